// A field's term dictionary: a transducer from term keys to term ordinals plus the term info
// store, in one section of the segment's ".term" file:
//   transducer | term info store (S bytes) | u64 S | u32 1 (transducer format) | u32 dictionary type
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lumbra/automata/build.h"
#include "lumbra/automata/fst.h"
#include "lumbra/automata/stream.h"
#include "lumbra/base/file_slice.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/write.h"
#include "lumbra/src/termdict/term_info_store.h"

namespace lumbra::termdict {

inline constexpr uint32_t DICTIONARY_TYPE_FST = 1;
inline constexpr uint32_t DICTIONARY_TYPE_SSTABLE = 2;
inline constexpr uint32_t FST_FORMAT_VERSION = 1;

// The dictionary key of a serialized term: its bytes after the one-byte type code.
std::span<const uint8_t> term_key(std::span<const uint8_t> serialized_term);

class TermDictionary {
 public:
  // A whole field section, dictionary type included.
  static IoResult<TermDictionary> open(const FileSlice& section);
  // A section without its trailing dictionary type.
  static IoResult<TermDictionary> fst_termdict_open(const FileSlice& section);
  // No terms; shares bytes built once per process.
  static TermDictionary empty();

  uint64_t num_terms() const { return fst_.len(); }
  // Ordinal of a key; nothing when absent.
  std::optional<uint64_t> term_ord(std::span<const uint8_t> key) const { return fst_.get(key); }
  IoResult<TermInfo> term_info_from_ord(uint64_t ordinal) const { return store_.get(ordinal); }
  // The key's term info, or nothing when the key is absent.
  IoResult<std::optional<TermInfo>> get(std::span<const uint8_t> key) const;

  const automata::Fst& fst() const { return fst_; }
  const TermInfoStore& term_info_store() const { return store_; }

  // Keys between the bounds accepted by the automaton, with their ordinals.
  template <automata::Automaton A = automata::AlwaysMatch>
  automata::FstStream<A> range(automata::KeyBound lower, automata::KeyBound upper, A aut = A{},
                               bool backward = false) const {
    return automata::FstStream<A>(fst_, std::move(aut), std::move(lower), std::move(upper), backward);
  }

 private:
  TermDictionary(automata::Fst fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  automata::Fst fst_;
  TermInfoStore store_;
};

class TermDictionaryBuilder {
 public:
  // Starts the transducer on `out` (which must outlive the builder): its header comes first.
  static IoResult<TermDictionaryBuilder> create(Write& out);

  // Keys strictly increasing; the empty key only first. Errors leave the dictionary unchanged.
  IoResult<void> insert_key(std::span<const uint8_t> key);
  void write_term_info(const TermInfo& info) { store_.write_term_info(info); }
  // Transducer, term info store, S and the format version; the caller appends the dictionary type.
  IoResult<void> finish();

 private:
  TermDictionaryBuilder(Write& out, automata::FstBuilder fst)
      : out_(&out), fst_(std::move(fst)) {}
  Write* out_;
  automata::FstBuilder fst_;
  uint64_t term_ord_ = 0;
  TermInfoStoreWriter store_;
};

}  // namespace lumbra::termdict
