// The transducer's node encoding: compiled nodes are written once, front to back, and read in place
// backwards from their address (the offset of their last byte, the state byte).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/automata/error.h"

namespace lumbra::automata {

// Address of the empty final node (final, no transitions, output 0); it is never written.
inline constexpr uint64_t EMPTY_ADDRESS = 0;
// The builder's placeholder for "no node written yet"; no written node has it.
inline constexpr uint64_t NONE_ADDRESS = 1;
// A target that cannot be read (a hostile delta larger than the node's end).
inline constexpr uint64_t INVALID_ADDRESS = UINT64_MAX;

inline constexpr uint64_t VERSION = 2;

// Common index (1..63) of an input byte, 0 when it is not common.
uint8_t common_index(uint8_t input);
// Input byte of a common index 1..63.
uint8_t common_input(uint8_t index);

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

// Read view of one compiled node; copies nothing.
class Node {
 public:
  // Reads the node at `addr` from `data` (the transducer's node bytes, footer excluded).
  static FstResult<Node> read(std::span<const uint8_t> data, uint64_t addr, uint64_t version);
  // read into n (left unspecified on failure): null, or what is wrong with the node. A key's
  // look-up reads a node per byte, and a result moved per node cost it as much as the reading.
  static const char* read_into(std::span<const uint8_t> data, uint64_t addr, uint64_t version, Node& n);
  static Node empty_final();

  uint64_t addr() const { return addr_; }
  uint64_t end() const { return end_; }
  NodeKind kind() const { return kind_; }
  uint8_t state_byte() const { return state_; }
  bool is_final() const { return final_; }
  uint64_t final_output() const { return final_output_; }
  size_t len() const { return ntrans_; }
  bool is_empty() const { return ntrans_ == 0; }

  // Transition at position i (i < len()), ascending input order.
  Transition transition(size_t i) const;
  uint8_t input(size_t i) const;
  std::optional<size_t> find_input(uint8_t b) const;

 private:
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
  uint64_t final_output_ = 0;
  Transition single_{};
};

}  // namespace lumbra::automata
