#include "lumbra/src/query/boolean_query/block_wand.h"

#include <algorithm>
#include <optional>

namespace lumbra::query {
namespace {

struct Entry {
  TermScorer* scorer;
  Score max_score;
  size_t clause;  // place among the scorers handed in
  DocId at;       // the scorer's document, kept here: sorting and pivoting read it often
  // Last document of the scorer's current block once shallow_seek has set it; the scorer leaves
  // that block only by moving past it.
  DocId block_last = 0;
  bool block_known = false;
  DocId doc() const { return at; }
  void seek(DocId target) { moved(scorer->seek(target)); }
  void advance() { moved(scorer->advance()); }
  void shallow_seek(DocId target) {
    if (block_known && target <= block_last) return;
    scorer->shallow_seek(target);
    block_last = scorer->last_doc_in_block();
    block_known = true;
  }

 private:
  void moved(DocId d) {
    at = d;
    if (d > block_last) block_known = false;
  }
};

// Stable, as the scorers' order breaks ties. A handful of scorers, nearly in order after each
// step: insertion sort, where std::stable_sort would allocate its buffer every call.
void sort_by_doc(std::vector<Entry>& es) {
  for (size_t i = 1; i < es.size(); ++i) {
    Entry e = es[i];
    const DocId d = e.doc();
    size_t j = i;
    for (; j > 0 && es[j - 1].doc() > d; --j) es[j] = es[j - 1];
    es[j] = e;
  }
}

struct Pivot {
  size_t before_pivot_len;
  size_t pivot_len;
  DocId pivot_doc;
};

std::optional<Pivot> find_pivot_doc(const std::vector<Entry>& es, Score threshold) {
  Score sum = 0.0f;
  for (size_t i = 0; i < es.size(); ++i) {
    sum += es[i].max_score;
    if (sum > threshold) {
      DocId pivot_doc = es[i].doc();
      if (pivot_doc == TERMINATED) return std::nullopt;
      size_t len = i + 1;
      while (len < es.size() && es[len].doc() == pivot_doc) ++len;
      return Pivot{i, len, pivot_doc};
    }
  }
  return std::nullopt;
}

void restore_ordering(std::vector<Entry>& es, size_t pos) {
  DocId d = es[pos].doc();
  for (size_t i = pos; i + 1 < es.size() && es[i + 1].doc() < d; ++i) std::swap(es[i], es[i + 1]);
}

void advance_one_scorer(std::vector<Entry>& es, size_t pivot_len) {
  size_t to_move = pivot_len - 1;
  DocId min_last = es[to_move].block_last;
  Score best = es[to_move].max_score;
  for (size_t i = pivot_len - 1; i-- > 0;) {
    min_last = std::min(min_last, es[i].block_last);
    if (es[i].max_score > best) {
      best = es[i].max_score;
      to_move = i;
    }
  }
  DocId target = min_last == TERMINATED ? TERMINATED : min_last + 1;
  for (size_t i = pivot_len; i < es.size(); ++i) target = std::min(target, es[i].doc());
  es[to_move].seek(target);
  if (es[to_move].doc() == TERMINATED) {
    es[to_move] = es.back();
    es.pop_back();
    sort_by_doc(es);
  } else {
    restore_ordering(es, to_move);
  }
}

}  // namespace

void block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold, const PruningCallback& cb) {
  std::vector<Entry> es;
  es.reserve(scorers.size());
  for (auto& s : scorers) es.push_back(Entry{s.get(), s->max_score(), es.size(), s->doc()});
  // Each pivot's scores by clause, summed in clause order.
  std::vector<Score> part(scorers.size(), 0.0f);
  std::vector<char> has(scorers.size(), 0);
  sort_by_doc(es);
  for (;;) {
    std::optional<Pivot> p = find_pivot_doc(es, threshold);
    if (!p) return;
    Score bound = 0.0f;
    for (size_t i = 0; i < p->pivot_len; ++i) {
      es[i].shallow_seek(p->pivot_doc);
      bound += es[i].scorer->block_max_score();
    }
    if (bound <= threshold) {
      advance_one_scorer(es, p->pivot_len);
      continue;
    }
    bool aligned = true;
    for (size_t i = p->before_pivot_len; i-- > 0;) {
      es[i].seek(p->pivot_doc);
      const DocId d = es[i].doc();
      if (d != p->pivot_doc) {
        if (d == TERMINATED) {
          es[i] = es.back();
          es.pop_back();
          sort_by_doc(es);
        } else {
          restore_ordering(es, i);
        }
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;
    // Summed in clause order, whatever order the scorers stand in now: the score of a document
    // does not depend on the threshold that led here, nor differ from the unpruned union's.
    for (size_t i = 0; i < p->pivot_len; ++i) {
      part[es[i].clause] = es[i].scorer->score();
      has[es[i].clause] = 1;
    }
    Score score = 0.0f;
    for (size_t c = 0; c < part.size(); ++c)
      if (has[c]) {
        score += part[c];
        has[c] = 0;
      }
    if (score > threshold) threshold = cb(p->pivot_doc, score);
    for (size_t i = 0; i < p->pivot_len; ++i) es[i].advance();
    for (size_t i = 0; i < es.size();) {
      if (es[i].doc() == TERMINATED) {
        es[i] = es.back();
        es.pop_back();
      } else {
        ++i;
      }
    }
    sort_by_doc(es);
  }
}

}  // namespace lumbra::query
