// How a score came about: a tree of (value, description) nodes built only by explain.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumbra::query {

// The value is stored as given, never summed from the children, so whoever builds the tree must
// keep the two consistent.
class Explanation {
 public:
  Explanation(std::string description, float value) : description_(std::move(description)), value_(value) {}
  void add_detail(Explanation child) {
    // Created with the first child, so a node without children has an unset list rather than an
    // empty one.
    if (!details_) details_.emplace();
    details_->push_back(std::move(child));
  }
  void add_const(std::string description, float value) { add_detail(Explanation(std::move(description), value)); }
  void add_context(std::string line) {
    if (!context_) context_.emplace();
    context_->push_back(std::move(line));
  }
  float value() const { return value_; }
  const std::string& description() const { return description_; }
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

 private:
  std::string description_;
  float value_;
  // The vector holds the children on the heap, which lets a node contain nodes of its own type.
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace lumbra::query
