// The byte form of one stored document: VInt count, then per stored value its u32 field number
// and a type-coded value (arrays and objects nest). Decoding never trusts counts or lengths.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lumbra/src/common/error.h"
#include "lumbra/src/schema/compact_doc.h"
#include "lumbra/src/schema/schema.h"
#include "lumbra/src/schema/value.h"

namespace lumbra {

// A document as (field, value) pairs in insertion order.
using StoredDoc = std::vector<std::pair<Field, OwnedValue>>;

inline constexpr uint32_t kDocStoreVersion = 2;
// Deeper nesting is refused on reading, so hostile bytes cannot exhaust the stack.
inline constexpr size_t kMaxStoredDepth = 256;

// Appends the record of the document's stored fields.
IoResult<void> encode_stored_doc(const Schema& schema, const StoredDoc& doc, std::vector<uint8_t>& out);
IoResult<void> encode_stored_value(const OwnedValue& v, std::vector<uint8_t>& out);
// The same bytes from the compact form.
IoResult<void> encode_stored_doc(const Schema& schema, const CompactDoc& doc, std::vector<uint8_t>& out);

// Order-preserving image of a double's bits, and back.
uint64_t f64_to_u64(double d);
double u64_to_f64(uint64_t u);

Result<StoredDoc, DeserializeError> decode_stored_doc(std::span<const uint8_t> bytes, uint32_t doc_store_version);

}  // namespace lumbra
