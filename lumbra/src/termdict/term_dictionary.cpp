/*
 * Opens, queries and builds a dictionary that maps a key to its term info in two steps: the
 * transducer gives the key's ordinal, and the ordinal indexes the term info store. Opening works
 * from the end of the section inwards, since the trailing fields say how to read what precedes
 * them. The builder numbers keys as they are inserted, so term infos must be written once per
 * accepted key and in the same order.
 */
#include "lumbra/src/termdict/term_dictionary.h"

#include <string>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"

namespace lumbra::termdict {

// The result is a view into the argument, so the term's bytes must outlive it.
std::span<const uint8_t> term_key(std::span<const uint8_t> serialized_term) {
  if (serialized_term.empty()) internal_fault("a term always carries its type code");
  return serialized_term.subspan(1);
}

IoResult<TermDictionary> TermDictionary::open(const FileSlice& section) {
  if (section.len() < 4) return fail(fill_buffer_error());
  auto [rest, type_slice] = section.split_from_end(4);
  LUMBRA_TRY_ASSIGN(OwnedBytes type_bytes, type_slice.read_bytes());
  uint32_t type = load_u32_le(type_bytes.data());
  if (type == DICTIONARY_TYPE_SSTABLE) {
    return fail(IoError(IoErrorKind::Other, "Unsupported dictionary type, this build reads Fst, but got SSTable"));
  }
  if (type != DICTIONARY_TYPE_FST) {
    return fail(IoError(IoErrorKind::Other, "Unsupported dictionary type, found " + std::to_string(type)));
  }
  return fst_termdict_open(rest);
}

IoResult<TermDictionary> TermDictionary::fst_termdict_open(const FileSlice& section) {
  if (section.len() < 12) return fail(fill_buffer_error());
  auto [body, footer_slice] = section.split_from_end(12);
  LUMBRA_TRY_ASSIGN(OwnedBytes footer, footer_slice.read_bytes());
  uint64_t store_len = load_u64_le(footer.data());
  uint32_t version = load_u32_le(footer.data() + 8);
  if (version != FST_FORMAT_VERSION) {
    return fail(IoError(IoErrorKind::Other, "Unsupported fst version, expected " +
                                                std::to_string(FST_FORMAT_VERSION) + ", found " +
                                                std::to_string(version)));
  }
  // Checked before the split, since the length comes from the footer. With a 100-byte body and
  // store_len 40, the first 60 bytes are the transducer and the last 40 the store.
  if (store_len > body.len()) return fail(fill_buffer_error());
  auto [fst_slice, store_slice] = body.split_from_end(store_len);
  LUMBRA_TRY_ASSIGN(OwnedBytes fst_bytes, fst_slice.read_bytes());
  auto fst = automata::Fst::open(std::move(fst_bytes));
  if (!fst.ok()) return fail(invalid_data("Fst data is corrupted: " + fst.error().debug()));
  LUMBRA_TRY_ASSIGN(TermInfoStore store, TermInfoStore::open(store_slice));
  return TermDictionary(std::move(fst).value(), std::move(store));
}

TermDictionary TermDictionary::empty() {
  // Static initialisation runs this once, even with several threads. finish appends no dictionary
  // type, so the bytes go to fst_termdict_open and not to open.
  static const OwnedBytes bytes = [] {
    VecWriter out;
    auto b = TermDictionaryBuilder::create(out);
    if (!b.ok() || !b->finish().ok()) internal_fault("building the empty term dictionary failed");
    return OwnedBytes(std::move(out.bytes()));
  }();
  auto d = fst_termdict_open(FileSlice(bytes));
  if (!d.ok()) internal_fault("opening the empty term dictionary failed: " + d.error().message());
  return std::move(d).value();
}

IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  auto ord = term_ord(key);
  if (!ord) return std::optional<TermInfo>();
  LUMBRA_TRY_ASSIGN(TermInfo info, store_.get(*ord));
  return std::optional<TermInfo>(info);
}

IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(Write& out) {
  auto fst = automata::FstBuilder::create(out);
  if (!fst.ok()) return fail(automata::fst_error_into_io_error(fst.error()));
  return TermDictionaryBuilder(out, std::move(fst).value());
}

IoResult<void> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  auto r = fst_.insert(key, term_ord_);
  if (!r.ok()) return fail(automata::fst_error_into_io_error(r.error()));
  // Advanced only after a successful insert, so ordinals stay gapless from 0 and match positions
  // in the store.
  ++term_ord_;
  return {};
}

IoResult<void> TermDictionaryBuilder::finish() {
  auto r = fst_.finish();
  if (!r.ok()) return fail(automata::fst_error_into_io_error(r.error()));
  // Counts the store's bytes alone, because the transducer is already finished on out_; the reader
  // splits the body by this number.
  CountingWriter counted(*out_);
  LUMBRA_TRY(store_.serialize(counted));
  std::vector<uint8_t> footer;
  put_u64_le(footer, counted.written_bytes());
  put_u32_le(footer, FST_FORMAT_VERSION);
  LUMBRA_TRY(out_->write_all(footer));
  return {};
}

}  // namespace lumbra::termdict
