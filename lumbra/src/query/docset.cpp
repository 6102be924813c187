/*
 * Fallbacks for iterators that supply little more than doc() and advance(): each walk starts at
 * the current document and uses up what it passes.
 */
#include "lumbra/src/query/docset.h"

namespace lumbra::query {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

std::pair<bool, DocId> DocSet::seek_exact(DocId target) {
  // With TERMINATED as target, an ended set would return the target itself and look like a match.
  if (target > TERMINATED - 1) return {false, target};
  DocId d = seek(target);
  return {d == target, d};
}

size_t DocSet::fill_buffer(BatchBuffer buffer) {
  if (doc() == TERMINATED) return 0;
  size_t n = 0;
  DocId d = doc();
  // The set is left on the first document not buffered, so the next call continues there.
  while (n < buffer.size() && d != TERMINATED) {
    buffer[n++] = d;
    d = advance();
  }
  return n;
}

uint32_t DocSet::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance())
    if (alive.is_alive(d)) ++n;
  return n;
}

const IoError* first_read_error(std::span<const ScorerPtr> scorers) {
  for (const ScorerPtr& s : scorers)
    if (const IoError* e = s ? s->read_error() : nullptr) return e;
  return nullptr;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

}  // namespace lumbra::query
