// Ordered walks over a transducer's keys between two bounds, filtered by an automaton, and the
// union of several ascending walks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lumbra/automata/automaton.h"
#include "lumbra/automata/fst.h"

namespace lumbra::automata {

// One end of a key range, with its own copy of the key. Keys compare byte by byte and a prefix
// sorts before its extensions, so a lower bound excluding "ab" still admits "aba".
class KeyBound {
 public:
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  static KeyBound included(std::span<const uint8_t> k) { return KeyBound(Kind::Included, k); }
  static KeyBound excluded(std::span<const uint8_t> k) { return KeyBound(Kind::Excluded, k); }
  static KeyBound unbounded() { return KeyBound(Kind::Unbounded, {}); }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::Unbounded; }
  std::span<const uint8_t> key() const { return key_; }

  bool admits_as_lower(std::span<const uint8_t> x) const {
    if (kind_ == Kind::Unbounded) return true;
    auto c = cmp(x);
    return kind_ == Kind::Included ? c >= 0 : c > 0;
  }
  bool admits_as_upper(std::span<const uint8_t> x) const {
    if (kind_ == Kind::Unbounded) return true;
    auto c = cmp(x);
    return kind_ == Kind::Included ? c <= 0 : c < 0;
  }
  // An ascending walk past this upper bound is over.
  bool exceeded_by(std::span<const uint8_t> x) const { return !admits_as_upper(x); }

 private:
  KeyBound(Kind k, std::span<const uint8_t> key) : kind_(k), key_(key.begin(), key.end()) {}
  std::strong_ordering cmp(std::span<const uint8_t> x) const {
    return std::lexicographical_compare_three_way(x.begin(), x.end(), key_.begin(), key_.end());
  }
  Kind kind_;
  std::vector<uint8_t> key_;
};

// Depth-first walk with an explicit stack, one frame per node on the current path. Between steps
// key_ holds one byte for each frame above the root, so pushing or popping a frame must go with
// pushing or popping a byte. Forward, a key is given on entering its node; backward, on leaving
// it, as a prefix sorts before its extensions.
template <Automaton A>
class FstStream {
 public:
  using State = typename A::State;

  FstStream(Fst fst, A aut, KeyBound lower, KeyBound upper, bool backward)
      : fst_(std::move(fst)), aut_(std::move(aut)), lower_(std::move(lower)), upper_(std::move(upper)),
        backward_(backward) {
    key_.reserve(128);
    auto root = fst_.root();
    if (!root.ok()) {
      corrupt(std::move(root).error());
      return;
    }
    const Node& r = *root;
    // The empty key is settled here because neither direction gives out a key at the root frame.
    // It sorts first, so a non-empty lower bound shuts it out, while an upper bound does so only
    // by excluding the empty key itself.
    auto is_empty_key = [](const KeyBound& b) { return !b.is_unbounded() && b.key().empty(); };
    bool lower_ok = lower_.is_unbounded() || (is_empty_key(lower_) && lower_.kind() == KeyBound::Kind::Included);
    bool upper_ok = !(is_empty_key(upper_) && upper_.kind() == KeyBound::Kind::Excluded);
    if (lower_ok && upper_ok && aut_.is_accepting(aut_.initial_state()) && r.is_final()) {
      empty_output_ = r.final_output();
    }
    seek(r);
  }

  // The next key (valid until the following call) and its value; nothing once exhausted.
  std::optional<std::pair<std::span<const uint8_t>, uint64_t>> next() {
    // The backward walk returned a span over key_ after popping the frame; the matching byte could
    // only go once the caller was done with it.
    if (pending_pop_) {
      key_.pop_back();
      pending_pop_ = false;
    }
    return backward_ ? next_backward() : next_forward();
  }

  // Set when the walk stopped at an inconsistent node.
  const std::optional<FstError>& error() const { return error_; }

 private:
  // output sums the transitions down to this node, without its final output. While done is set,
  // next may be out of range and must not be used.
  struct Frame {
    Node node;
    int next;  // position of the transition to take next
    bool done;
    uint64_t output;
    State state;
  };

  // Clearing both the stack and the empty key's value makes later calls return nothing, so no key
  // follows an error.
  void corrupt(FstError e) {
    error_ = std::move(e);
    stack_.clear();
    empty_output_.reset();
  }

  Frame start_frame(const Node& n, uint64_t out, State s) const {
    int ntrans = static_cast<int>(n.len());
    if (backward_) return Frame{n, ntrans - 1, ntrans == 0, out, s};
    return Frame{n, 0, ntrans == 0, out, s};
  }

  // Follows the starting bound's key down from the root, leaving each frame on the transition
  // beyond the one taken, so what lies before the start is not visited. Damage met here sets
  // error() before the first next().
  void seek(const Node& root) {
    const KeyBound& from = backward_ ? upper_ : lower_;
    // Backward from an empty upper bound this still covers the whole graph; next_backward drops
    // the keys above it.
    if (from.is_unbounded() || from.key().empty()) {
      stack_.push_back(start_frame(root, 0, aut_.initial_state()));
      return;
    }
    std::span<const uint8_t> k = from.key();
    Node node = root;
    uint64_t out = 0;
    State s = aut_.initial_state();
    for (size_t j = 0; j < k.size(); ++j) {
      uint8_t b = k[j];
      auto pos = node.find_input(b);
      int ntrans = static_cast<int>(node.len());
      // With inputs a, c, e and bound byte c, the frame resumes at position 2 going forward and at
      // 0 going backward.
      if (pos) {
        int i = static_cast<int>(*pos);
        if (backward_) {
          stack_.push_back(Frame{node, i - 1, i == 0, out, s});
        } else {
          stack_.push_back(Frame{node, i + 1, i + 1 >= ntrans, out, s});
        }
        key_.push_back(b);
        Transition t = node.transition(*pos);
        out += t.output;
        s = aut_.next_state(s, b);
        auto child = fst_.node(t.addr);
        if (!child.ok()) {
          corrupt(std::move(child).error());
          return;
        }
        node = *child;
        continue;
      }
      // Not found: position at the neighbour transition; the seek ends here.
      int i;
      // With inputs a, c, e and bound byte d, backward resumes at c (position 1) and forward at e
      // (position 2). With no such neighbour the frame is done at once.
      if (backward_) {
        i = -1;
        for (int p = ntrans - 1; p >= 0; --p) {
          if (node.input(p) < b) {
            i = p;
            break;
          }
        }
        stack_.push_back(Frame{node, i, i < 0, out, s});
      } else {
        i = ntrans;
        for (int p = 0; p < ntrans; ++p) {
          if (node.input(p) > b) {
            i = p;
            break;
          }
        }
        stack_.push_back(Frame{node, i, i >= ntrans, out, s});
      }
      return;
    }
    // Every byte of the bound key was found.
    if (from.kind() == KeyBound::Kind::Included) {
      Frame& top = stack_.back();
      top.next += backward_ ? 1 : -1;
      top.done = false;
      key_.pop_back();
    } else {
      // Forward, the bound key is passed over because its node is already entered. Backward, its
      // extensions are walked first, and admits_as_upper rejects both them and the key.
      stack_.push_back(start_frame(node, out, s));
    }
  }

  std::optional<std::pair<std::span<const uint8_t>, uint64_t>> next_forward() {
    if (!started_) {
      started_ = true;
      if (empty_output_) {
        uint64_t v = *empty_output_;
        empty_output_.reset();
        return std::make_pair(std::span<const uint8_t>(), v);
      }
    }
    while (!stack_.empty()) {
      Frame f = stack_.back();
      stack_.pop_back();
      // A dead automaton state cuts off the whole subtree. The root has no byte in key_, hence the
      // test before the pop.
      if (f.done || !aut_.is_alive(f.state)) {
        if (!stack_.empty()) key_.pop_back();
        continue;
      }
      Transition t = f.node.transition(static_cast<size_t>(f.next));
      key_.push_back(t.input);
      f.next += 1;
      f.done = f.next >= static_cast<int>(f.node.len());
      // The parent goes back below its child, already moved on, so the walk resumes there when the
      // child's subtree is finished.
      stack_.push_back(f);
      State s2 = aut_.next_state(f.state, t.input);
      auto child = fst_.node(t.addr);
      if (!child.ok()) {
        corrupt(std::move(child).error());
        return std::nullopt;
      }
      Frame c = start_frame(*child, f.output + t.output, s2);
      stack_.push_back(c);
      // Tested for every prefix, final or not: once one is past the upper bound, so are its
      // extensions and all that follows in ascending order.
      if (upper_.exceeded_by(key_)) {
        stack_.clear();
        return std::nullopt;
      }
      if (c.node.is_final() && aut_.is_accepting(s2)) {
        return std::make_pair(std::span<const uint8_t>(key_), c.output + c.node.final_output());
      }
    }
    return std::nullopt;
  }

  std::optional<std::pair<std::span<const uint8_t>, uint64_t>> next_backward() {
    while (!stack_.empty()) {
      Frame f = stack_.back();
      stack_.pop_back();
      // A dead state skips the remaining transitions, but the node's own key is still tested
      // below.
      if (f.done || !aut_.is_alive(f.state)) {
        if (stack_.empty()) continue;  // the root: the empty key comes last
        // Both bounds filter key by key here: seek may start on extensions of the upper bound, and
        // keys below the lower one are passed over.
        if (f.node.is_final() && aut_.is_accepting(f.state) && lower_.admits_as_lower(key_) &&
            upper_.admits_as_upper(key_)) {
          pending_pop_ = true;
          return std::make_pair(std::span<const uint8_t>(key_), f.output + f.node.final_output());
        }
        key_.pop_back();
        continue;
      }
      Transition t = f.node.transition(static_cast<size_t>(f.next));
      key_.push_back(t.input);
      // Set before the decrement: position 0 is the last one taken, after which next is -1.
      f.done = f.next == 0;
      f.next -= 1;
      stack_.push_back(f);
      auto child = fst_.node(t.addr);
      if (!child.ok()) {
        corrupt(std::move(child).error());
        return std::nullopt;
      }
      stack_.push_back(start_frame(*child, f.output + t.output, aut_.next_state(f.state, t.input)));
    }
    if (empty_output_) {
      uint64_t v = *empty_output_;
      empty_output_.reset();
      return std::make_pair(std::span<const uint8_t>(), v);
    }
    return std::nullopt;
  }

  // Nodes in the frames point into this transducer's bytes, so the stream keeps its own Fst.
  Fst fst_;
  A aut_;
  KeyBound lower_;
  KeyBound upper_;
  bool backward_;
  bool started_ = false;
  bool pending_pop_ = false;
  std::optional<uint64_t> empty_output_;
  std::vector<Frame> stack_;
  std::vector<uint8_t> key_;
  std::optional<FstError> error_;
};

// Convenience constructors.
template <Automaton A = AlwaysMatch>
FstStream<A> fst_range(const Fst& fst, KeyBound lower, KeyBound upper, A aut = A{}, bool backward = false) {
  return FstStream<A>(fst, std::move(aut), std::move(lower), std::move(upper), backward);
}

// Walks several ascending streams together: each key once, with the (stream index, value) pairs of
// every stream that holds it, smaller values first.
template <class S>
class StreamUnion {
 public:
  // Primes the heap with each stream's first key; a stream with none gets no slot.
  explicit StreamUnion(std::vector<S> streams) : streams_(std::move(streams)) {
    for (size_t i = 0; i < streams_.size(); ++i) {
      Slot slot;
      slot.key.reserve(64);
      slot.index = i;
      advance_into(slot);
    }
  }

  std::optional<std::pair<std::span<const uint8_t>, std::span<const std::pair<size_t, uint64_t>>>> next() {
    // The stream behind the last returned key is advanced only now, because the returned span
    // points into its slot's key.
    if (current_) {
      Slot slot = std::move(*current_);
      current_.reset();
      advance_into(slot);
    }
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    current_ = std::move(heap_.back());
    heap_.pop_back();
    outputs_.clear();
    outputs_.emplace_back(current_->index, current_->output);
    // Values 5 from stream 0 and 3 from stream 1 for one key come out as (1, 3), (0, 5). Advancing
    // a slot inside the loop needs strictly ascending streams: a repeated key would join the same
    // group again.
    while (!heap_.empty() && heap_.front().key == current_->key) {
      std::pop_heap(heap_.begin(), heap_.end(), greater);
      Slot slot = std::move(heap_.back());
      heap_.pop_back();
      outputs_.emplace_back(slot.index, slot.output);
      advance_into(slot);
    }
    return std::make_pair(std::span<const uint8_t>(current_->key),
                          std::span<const std::pair<size_t, uint64_t>>(outputs_));
  }

 private:
  struct Slot {
    std::vector<uint8_t> key;
    size_t index = 0;
    uint64_t output = 0;
  };
  // Heap order: smallest (key, output) on top.
  static bool greater(const Slot& a, const Slot& b) {
    // The standard heap calls keep the greatest element in front, so the reversed comparison
    // brings the smallest there.
    if (a.key != b.key) return b.key < a.key;
    return b.output < a.output;
  }
  // Copies the key, since the stream's span lasts only until its next call. When the stream is
  // exhausted the slot is not put back, which takes the stream out of the union.
  void advance_into(Slot& slot) {
    auto kv = streams_[slot.index].next();
    if (!kv) return;
    slot.key.assign(kv->first.begin(), kv->first.end());
    slot.output = kv->second;
    heap_.push_back(std::move(slot));
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }

  std::vector<S> streams_;
  // Between calls, each stream not yet exhausted has one slot, either here or in current_.
  std::vector<Slot> heap_;
  std::optional<Slot> current_;
  std::vector<std::pair<size_t, uint64_t>> outputs_;
};

}  // namespace lumbra::automata
