// The transducer's node encoding: compiled nodes are written once, front to back, and read in place
// backwards from their address (the offset of their last byte, the state byte).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/automata/error.h"
#include "lumbra/automata/pack.h"

namespace lumbra::automata {

// Address of the empty final node (final, no transitions, output 0); it is never written.
inline constexpr uint64_t EMPTY_ADDRESS = 0;
// The builder's placeholder for "no node written yet"; no written node has it.
inline constexpr uint64_t NONE_ADDRESS = 1;
// A target that cannot be read (a hostile delta larger than the node's end).
inline constexpr uint64_t INVALID_ADDRESS = UINT64_MAX;

inline constexpr uint64_t VERSION = 2;

// Common index (1..63) of an input byte, 0 when it is not common; common_input (below) is its inverse.
uint8_t common_index(uint8_t input);

struct Transition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t addr = 0;
  bool operator==(const Transition&) const = default;
};

// A node as the builder holds it before it is compiled.
struct BuilderNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<Transition> trans;
  bool operator==(const BuilderNode&) const = default;
};

// Appends the compiled form of a node whose lowest byte lands at `end`; `last_addr` is the address
// of the node written just before (it decides between the single-next and single kinds).
void write_node(std::vector<uint8_t>& out, const BuilderNode& node, uint64_t end, uint64_t last_addr);

enum class NodeKind : uint8_t { EmptyFinal, OneNext, One, Many };

// What is wrong with the node at addr, as the error a read of it reports.
FstError node_corruption(uint64_t addr, const char* what);

// Read view of one compiled node; copies nothing. Every field is read with one load, and the final
// output only when asked for: a key's look-up reads a node per byte, in every segment of a search.
class Node {
 public:
  // Reads the node at `addr` from `data`: the transducer's node bytes, footer excluded, which must
  // follow them in memory (a field's load may read up to seven bytes past a node, never used).
  static FstResult<Node> read(std::span<const uint8_t> data, uint64_t addr, uint64_t version);
  // read into n (left unspecified on failure): null, or what is wrong with the node.
  static const char* read_into(std::span<const uint8_t> data, uint64_t addr, uint64_t version, Node& n);
  static Node empty_final() { return Node(); }

  uint64_t addr() const { return addr_; }
  uint64_t end() const { return end_; }
  NodeKind kind() const { return kind_; }
  uint8_t state_byte() const { return state_; }
  bool is_final() const { return final_; }
  // A final node of several transitions keeps its output at its lowest bytes.
  uint64_t final_output() const { return final_ && osize_ ? unpack_loaded(d_ + end_, osize_) : 0; }
  size_t len() const { return ntrans_; }
  bool is_empty() const { return ntrans_ == 0; }

  // Transition at position i (i < len()), ascending input order.
  [[gnu::always_inline]] Transition transition(size_t i) const {
    if (kind_ != NodeKind::Many) return single_;
    const uint64_t n = ntrans_;
    Transition t;
    t.input = d_[base_ - 1 - i];
    t.addr = target_of(end_, unpack_loaded(d_ + base_ - n - (i + 1) * tsize_, tsize_));
    t.output = osize_ ? unpack_loaded(d_ + base_ - n - n * tsize_ - (i + 1) * osize_, osize_) : 0;
    return t;
  }
  uint8_t input(size_t i) const { return kind_ != NodeKind::Many ? single_.input : d_[base_ - 1 - i]; }
  // The transition on input b into t, found and read in one step (a look-up's per byte); false
  // when there is none.
  [[gnu::always_inline]] bool transition_on(uint8_t b, Transition& t) const {
    if (kind_ != NodeKind::Many) {
      if (kind_ == NodeKind::EmptyFinal || single_.input != b) return false;
      t = single_;
      return true;
    }
    const std::optional<size_t> i = find_input(b);
    if (!i) return false;
    t = transition(*i);
    return true;
  }
  [[gnu::always_inline]] std::optional<size_t> find_input(uint8_t b) const {
    switch (kind_) {
      case NodeKind::EmptyFinal: return std::nullopt;
      case NodeKind::OneNext:
      case NodeKind::One:
        if (single_.input == b) return size_t{0};
        return std::nullopt;
      case NodeKind::Many: break;
    }
    if (has_index_) {
      const uint8_t i = d_[index_ + b];
      if (i < ntrans_) return size_t{i};
      return std::nullopt;
    }
    const uint8_t* lo = d_ + base_ - ntrans_;
    for (size_t k = 0; k < ntrans_; ++k)
      if (lo[k] == b) return ntrans_ - 1 - k;
    return std::nullopt;
  }

 private:
  static uint64_t target_of(uint64_t end, uint64_t delta) {
    if (delta == 0) return EMPTY_ADDRESS;
    if (delta > end) return INVALID_ADDRESS;
    return end - delta;
  }
  const uint8_t* d_ = nullptr;
  uint64_t addr_ = 0;
  uint64_t end_ = 0;
  uint64_t base_ = 0;   // multi: one past the input bytes
  uint64_t index_ = 0;  // multi with a transition index: its first byte
  NodeKind kind_ = NodeKind::EmptyFinal;
  uint8_t state_ = 0;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  bool final_ = true;
  bool has_index_ = false;
  uint32_t ntrans_ = 0;
  Transition single_{};
};

namespace node_format {
inline constexpr char COMMON_INPUTS[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(COMMON_INPUTS) == 64);
inline constexpr uint8_t KIND_ONE_NEXT = 0b11;
inline constexpr uint8_t KIND_ONE = 0b10;
}  // namespace node_format

inline uint8_t common_input(uint8_t index) { return static_cast<uint8_t>(node_format::COMMON_INPUTS[index - 1]); }

[[gnu::always_inline]] inline const char* Node::read_into(std::span<const uint8_t> data, uint64_t addr,
                                                         uint64_t version, Node& n) {
  if (addr == EMPTY_ADDRESS) {
    n = Node();
    return nullptr;
  }
  // Nodes live between the 16-byte header and the footer.
  if (addr < 16 || addr >= data.size()) return "address out of range";
  const uint8_t* d = data.data();
  n.d_ = d;
  n.addr_ = addr;
  n.state_ = d[addr];
  n.final_ = false;
  n.osize_ = 0;
  switch (n.state_ >> 6) {
    case node_format::KIND_ONE_NEXT: {
      n.kind_ = NodeKind::OneNext;
      const uint8_t ci = n.state_ & 0x3F;
      const bool stored = ci == 0;
      n.single_.input = stored ? d[addr - 1] : common_input(ci);
      n.end_ = addr - (stored ? 1 : 0);
      n.single_.output = 0;
      n.single_.addr = n.end_ - 1;
      n.ntrans_ = 1;
      return nullptr;
    }
    case node_format::KIND_ONE: {
      n.kind_ = NodeKind::One;
      const uint8_t ci = n.state_ & 0x3F;
      const bool stored = ci == 0;
      const uint64_t q = addr - 1 - (stored ? 1 : 0);
      n.single_.input = stored ? d[addr - 1] : common_input(ci);
      const uint8_t tsize = d[q] >> 4, osize = d[q] & 0x0F;
      if (tsize == 0 || tsize > 8 || osize > 8) return "bad size byte";
      if (q < static_cast<uint64_t>(tsize) + osize) return "node runs past the start";
      n.tsize_ = tsize;
      const uint64_t delta = unpack_loaded(d + q - tsize, tsize);
      n.single_.output = osize ? unpack_loaded(d + q - tsize - osize, osize) : 0;
      n.end_ = q - tsize - osize;
      n.single_.addr = target_of(n.end_, delta);
      n.ntrans_ = 1;
      return nullptr;
    }
    default: {
      n.kind_ = NodeKind::Many;
      n.final_ = (n.state_ & 0x40) != 0;
      uint64_t count = n.state_ & 0x3F;
      const bool count_byte = count == 0;
      if (count_byte) {
        count = d[addr - 1];
        if (count == 1) count = 256;
      }
      const uint64_t q = addr - 1 - (count_byte ? 1 : 0);
      const uint8_t tsize = d[q] >> 4, osize = d[q] & 0x0F;
      if (tsize > 8 || osize > 8 || (count > 0 && tsize == 0)) return "bad size byte";
      n.tsize_ = tsize;
      n.osize_ = osize;
      n.has_index_ = version >= 2 && count > 32;
      const uint64_t index_len = n.has_index_ ? 256 : 0;
      if (q < index_len) return "node runs past the start";
      n.index_ = q - index_len;
      n.base_ = q - index_len;
      const uint64_t body = count * (1 + tsize + osize) + (n.final_ ? osize : 0);
      if (n.base_ < body) return "node runs past the start";
      n.end_ = n.base_ - body;
      n.ntrans_ = static_cast<uint32_t>(count);
      return nullptr;
    }
  }
}

inline FstResult<Node> Node::read(std::span<const uint8_t> data, uint64_t addr, uint64_t version) {
  Node n;
  if (const char* why = read_into(data, addr, version, n)) return fail(node_corruption(addr, why));
  return n;
}

}  // namespace lumbra::automata
