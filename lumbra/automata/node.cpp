/*
 * Turns a builder's node into the bytes that Node::read_into decodes. The reader starts at the
 * state byte and moves down, so write_node appends outputs first and the state byte last. A lone
 * transition of a non-final node gets one of two short forms; other nodes take the general one.
 */
#include "lumbra/automata/node.h"

#include "lumbra/automata/pack.h"

namespace lumbra::automata {

namespace {

struct CommonTable {
  std::array<uint8_t, 256> index{};
  CommonTable() {
    for (size_t i = 0; i < 63; ++i) index[static_cast<uint8_t>(node_format::COMMON_INPUTS[i])] = static_cast<uint8_t>(i + 1);
  }
};
const CommonTable COMMON;

// Delta 0 is kept for EMPTY_ADDRESS, so a real target must lie below end: end 40 and target 30
// give 10, which target_of turns back into 30.
uint64_t delta_of(uint64_t end, uint64_t target) { return target == EMPTY_ADDRESS ? 0 : end - target; }

}  // namespace

FstError node_corruption(uint64_t addr, const char* what) {
  return FstError::corrupted(std::string(what) + " in the node at " + std::to_string(addr));
}

uint8_t common_index(uint8_t input) { return COMMON.index[input]; }

void write_node(std::vector<uint8_t>& out, const BuilderNode& node, uint64_t end, uint64_t last_addr) {
  if (node.trans.size() == 1 && !node.is_final) {
    const Transition& t = node.trans[0];
    uint8_t ci = common_index(t.input);
    // No target is stored here: the reader takes the byte just below the node, so last_addr must
    // be end - 1.
    if (t.output == 0 && t.addr == last_addr) {
      if (ci == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>(0xC0 | ci));
      return;
    }
    uint64_t delta = delta_of(end, t.addr);
    uint8_t tsize = pack_size(delta);
    uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    if (osize) pack_uint(out, t.output, osize);
    pack_uint(out, delta, tsize);
    out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
    if (ci == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(0x80 | ci));
    return;
  }
  const size_t n = node.trans.size();
  bool any_output = node.final_output != 0;
  uint8_t osize = 0, tsize = 0;
  for (const Transition& t : node.trans) {
    if (t.output != 0) any_output = true;
    tsize = std::max(tsize, pack_size(delta_of(end, t.addr)));
  }
  if (any_output) {
    osize = pack_size(node.final_output);
    for (const Transition& t : node.trans) osize = std::max(osize, pack_size(t.output));
  }
  if (node.is_final && osize) pack_uint(out, node.final_output, osize);
  if (osize) {
    for (size_t i = n; i-- > 0;) pack_uint(out, node.trans[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) pack_uint(out, delta_of(end, node.trans[i].addr), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  // 255 marks an absent input: it is not below n until n is 256, when every byte has a transition.
  if (n > 32) {
    std::array<uint8_t, 256> index;
    index.fill(255);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
    out.insert(out.end(), index.begin(), index.end());
  }
  out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
  // A count of 1 fits the state byte, which frees the count byte 1 to stand for 256.
  bool in_state = n >= 1 && n <= 63;
  if (!in_state) out.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
  out.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | (in_state ? n : 0)));
}

}  // namespace lumbra::automata
