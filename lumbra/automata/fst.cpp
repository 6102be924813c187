#include "lumbra/automata/fst.h"

#include "lumbra/automata/pack.h"
#include "lumbra/base/binary.h"

namespace lumbra::automata {

FstResult<Fst> Fst::open(OwnedBytes bytes) {
  if (bytes.size() < 32) return fail(FstError::format());
  Fst f;
  f.version_ = load_u64_le(bytes.data());
  if (f.version_ != 1 && f.version_ != 2) return fail(FstError::version(VERSION, f.version_));
  f.type_ = load_u64_le(bytes.data() + 8);
  f.len_ = load_u64_le(bytes.data() + bytes.size() - 16);
  f.root_ = load_u64_le(bytes.data() + bytes.size() - 8);
  if (f.root_ == EMPTY_ADDRESS && bytes.size() != 32) return fail(FstError::format());
  if (f.root_ != EMPTY_ADDRESS && (f.root_ < 16 || f.root_ >= bytes.size() - 16)) return fail(FstError::format());
  f.nodes_ = bytes.as_span().first(bytes.size() - 16);
  f.bytes_ = std::move(bytes);
  return f;
}

FstResult<Fst> Fst::from_vec(std::vector<uint8_t> bytes) {
  return open(OwnedBytes(std::move(bytes)));
}

FstResult<std::optional<uint64_t>> Fst::get_checked(std::span<const uint8_t> key) const {
  // One node read in place byte after byte; a corrupt one is read again for its error.
  auto node_error = [this](uint64_t addr) -> FstResult<std::optional<uint64_t>> {
    return fail(std::move(this->node(addr)).error());
  };
  Node node;
  if (Node::read_into(nodes_, root_, version_, node)) return node_error(root_);
  uint64_t out = 0;
  for (uint8_t b : key) {
    auto pos = node.find_input(b);
    if (!pos) return std::optional<uint64_t>();
    Transition t = node.transition(*pos);
    out += t.output;
    if (Node::read_into(nodes_, t.addr, version_, node)) return node_error(t.addr);
  }
  if (!node.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(out + node.final_output());
}

std::optional<uint64_t> Fst::get(std::span<const uint8_t> key) const {
  auto r = get_checked(key);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace lumbra::automata
