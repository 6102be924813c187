// Union of doc sets, loaded 4,096 documents at a time into a bit window with per-document sums.
#pragma once

#include <array>
#include <vector>

#include "lumbra/src/query/docset.h"

namespace lumbra::query {

inline constexpr uint32_t HORIZON = 4096;

class BufferedUnionScorer final : public Scorer {
 public:
  // sum_scores false: scores are not wanted and report 0.
  BufferedUnionScorer(std::vector<ScorerPtr> scorers, bool sum_scores, uint32_t num_docs);
  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return size_hint_; }
  const IoError* read_error() const override { return failed_ ? failed_->read_error() : first_read_error(docsets_); }
  Score score() override { return score_; }

 private:
  bool refill();
  bool advance_buffered();
  void clear_window();
  std::vector<ScorerPtr> docsets_;
  ScorerPtr failed_;  // see keep_if_failed
  bool sum_;
  std::array<uint64_t, HORIZON / 64> bits_{};
  std::vector<float> scores_;
  DocId offset_ = 0;
  size_t cursor_ = 0;
  DocId doc_ = TERMINATED;
  Score score_ = 0.0f;
  uint32_t size_hint_ = 0;
};

}  // namespace lumbra::query
