// The engine's document: every value packed into one node buffer, plus one 7-byte entry
// (u16 field, node type code, u32 address) per (field, value) pair in insertion order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumbra/src/schema/schema.h"
#include "lumbra/src/schema/value.h"

namespace lumbra {

class CompactDoc;

// A value inside a CompactDoc, decoded on demand.
class CompactDocValue {
 public:
  CompactDocValue(const CompactDoc* doc, uint8_t code, uint32_t addr) : doc_(doc), code_(code), addr_(addr) {}
  uint8_t code() const { return code_; }
  uint32_t addr() const { return addr_; }
  bool is_null() const { return code_ == 0; }
  std::optional<std::string_view> as_str() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  std::vector<CompactDocValue> array_items() const;
  std::vector<std::pair<std::string_view, CompactDocValue>> object_entries() const;
  OwnedValue to_owned() const;

 private:
  const CompactDoc* doc_;
  uint8_t code_;
  uint32_t addr_;
};

class CompactDoc {
 public:
  static constexpr size_t kEntrySize = 7;
  CompactDoc() : CompactDoc(1024) {}
  explicit CompactDoc(size_t node_capacity);
  // Field numbers above 65,535 are a programming error ("support only up to u16::MAX field ids").
  void add_field_value(Field field, const OwnedValue& value);
  void add_u64(Field field, uint64_t v) { add_field_value(field, OwnedValue(v)); }
  void add_i64(Field field, int64_t v) { add_field_value(field, OwnedValue(v)); }
  void add_text(Field field, std::string_view text) { add_field_value(field, OwnedValue(std::string(text))); }

  size_t len() const { return entries_.size() / kEntrySize; }
  std::optional<CompactDocValue> get_first(Field field) const;
  std::vector<std::pair<Field, CompactDocValue>> field_values() const;
  // The pairs the stored-document reader delivers, appended in order.
  static CompactDoc from_stored(const std::vector<std::pair<Field, OwnedValue>>& pairs);
  std::vector<std::pair<Field, OwnedValue>> to_owned_pairs() const;

  const std::vector<uint8_t>& node_data() const { return nodes_; }
  const std::vector<uint8_t>& entry_bytes() const { return entries_; }

 private:
  friend class CompactDocValue;
  std::pair<uint8_t, uint32_t> push_value(const OwnedValue& v);
  uint32_t push_len_prefixed(std::span<const uint8_t> bytes);
  uint32_t push_fixed8(uint64_t v);
  std::vector<uint8_t> nodes_;
  std::vector<uint8_t> entries_;
};

}  // namespace lumbra
