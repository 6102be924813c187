// An opened transducer: sorted byte-string keys, each with an unsigned 64-bit value, read in place
// from shared immutable bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/automata/error.h"
#include "lumbra/automata/node.h"
#include "lumbra/base/owned_bytes.h"

namespace lumbra::automata {

class Fst {
 public:
  // Checks the framing: at least 32 bytes, version 1 or 2, root address 0 only for exactly 32 bytes,
  // root inside the node region. The bytes are shared, not copied.
  static FstResult<Fst> open(OwnedBytes bytes);
  static FstResult<Fst> from_vec(std::vector<uint8_t> bytes);

  uint64_t version() const { return version_; }
  uint64_t type() const { return type_; }
  uint64_t len() const { return len_; }  // number of keys
  uint64_t root_addr() const { return root_; }
  std::span<const uint8_t> as_bytes() const { return bytes_.as_span(); }
  const OwnedBytes& owned_bytes() const { return bytes_; }

  FstResult<Node> root() const { return node(root_); }
  FstResult<Node> node(uint64_t addr) const { return Node::read(nodes_, addr, version_); }

  // Value of a key; nothing when it is absent (or when the walk meets a corrupt node).
  std::optional<uint64_t> get(std::span<const uint8_t> key) const;
  // Same, telling a corrupt node apart from an absent key.
  FstResult<std::optional<uint64_t>> get_checked(std::span<const uint8_t> key) const;
  bool contains_key(std::span<const uint8_t> key) const { return get(key).has_value(); }

 private:
  OwnedBytes bytes_;
  std::span<const uint8_t> nodes_;  // the bytes before the footer (which a node's read may load)
  uint64_t version_ = 0;
  uint64_t type_ = 0;
  uint64_t len_ = 0;
  uint64_t root_ = 0;
};

}  // namespace lumbra::automata
