// Forward-only iterators over matching document ids, and scorers that also score them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "lumbra/base/bitset.h"

namespace lumbra {
class IoError;
}

namespace lumbra::query {

using DocId = uint32_t;
using Score = float;
inline constexpr DocId TERMINATED = 0x7FFFFFFF;
inline constexpr size_t COLLECT_BLOCK_BUFFER_LEN = 64;
using BatchBuffer = std::span<DocId, COLLECT_BLOCK_BUFFER_LEN>;

class DocSet {
 public:
  virtual ~DocSet() = default;
  virtual DocId advance() = 0;
  virtual DocId seek(DocId target);
  virtual std::pair<bool, DocId> seek_exact(DocId target);
  virtual size_t fill_buffer(BatchBuffer buffer);
  virtual DocId doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  virtual uint64_t cost() const { return size_hint(); }
  virtual uint32_t count(const AliveBitSet& alive);
  virtual uint32_t count_including_deleted();
  // The first failure to read stored postings this doc set (or one it is built of) met, or null.
  // The doc set then ends where it failed: a walk must report it, not answer as if it ended there.
  virtual const IoError* read_error() const { return nullptr; }
};

// Concrete kinds the boolean grouping must recognise behind the interface.
enum class ScorerKind { Other, Term, All, Empty };

class Scorer : public DocSet {
 public:
  virtual ScorerKind kind() const { return ScorerKind::Other; }
  virtual Score score() = 0;
};

using ScorerPtr = std::unique_ptr<Scorer>;

// The first read failure among the scorers (null ones, taken by a walk, skipped).
const IoError* first_read_error(std::span<const ScorerPtr> scorers);
// For a combination that lets go of its scorers as they end: one that ended on a read failure is
// taken into `failed` (the first such only), so that the failure is still reported.
inline void keep_if_failed(ScorerPtr& ended, ScorerPtr& failed) {
  if (!failed && ended->read_error()) failed = std::move(ended);
}

}  // namespace lumbra::query
