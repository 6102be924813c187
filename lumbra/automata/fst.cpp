/*
 * Opens a transducer over its bytes and looks keys up in it. open checks the header and footer
 * words before any node is read. get_checked then starts at root_ and follows one transition per
 * key byte, adding up the outputs; get is the same walk with an error turned into nothing.
 */
#include "lumbra/automata/fst.h"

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
  // With 32 bytes no address passes this test, so root must be 0 there; with 40 bytes, 16 to 23
  // pass.
  if (f.root_ != EMPTY_ADDRESS && (f.root_ < 16 || f.root_ >= bytes.size() - 16)) return fail(FstError::format());
  // The footer is left out of the span yet follows it in memory, which the eight-byte loads of
  // node fields rely on.
  f.nodes_ = bytes.as_span().first(bytes.size() - 16);
  f.bytes_ = std::move(bytes);
  return f;
}

FstResult<Fst> Fst::from_vec(std::vector<uint8_t> bytes) {
  return open(OwnedBytes(std::move(bytes)));
}

namespace {
// Out of the look-up's loop: building the error's text would crowd it.
[[gnu::cold, gnu::noinline]] FstResult<std::optional<uint64_t>> damaged(uint64_t addr, const char* why) {
  return fail(node_corruption(addr, why));
}
}  // namespace

FstResult<std::optional<uint64_t>> Fst::get_checked(std::span<const uint8_t> key) const {
  uint64_t addr = root_;
  uint64_t out = 0;
  for (size_t at = 0;; ++at) {
    // The node reader every walk uses, a node per key byte, its fields kept in registers.
    Node n;
    if (const char* why = Node::read_into(nodes_, addr, version_, n)) return damaged(addr, why);
    // Tested after the read, so damage in the node the last byte leads to is still reported.
    if (at == key.size()) {
      if (!n.is_final()) return std::optional<uint64_t>();
      return std::optional<uint64_t>(out + n.final_output());
    }
    Transition t;
    if (!n.transition_on(key[at], t)) return std::optional<uint64_t>();
    out += t.output;
    addr = t.addr;
  }
}

std::optional<uint64_t> Fst::get(std::span<const uint8_t> key) const {
  auto r = get_checked(key);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace lumbra::automata
