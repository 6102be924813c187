#include "lumbra/automata/node.h"

#include "lumbra/automata/pack.h"

namespace lumbra::automata {

namespace {

constexpr char COMMON_INPUTS[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(COMMON_INPUTS) == 64);

struct CommonTable {
  std::array<uint8_t, 256> index{};
  CommonTable() {
    for (size_t i = 0; i < 63; ++i) index[static_cast<uint8_t>(COMMON_INPUTS[i])] = static_cast<uint8_t>(i + 1);
  }
};
const CommonTable COMMON;

constexpr uint8_t KIND_ONE_NEXT = 0b11;
constexpr uint8_t KIND_ONE = 0b10;

uint64_t delta_of(uint64_t end, uint64_t target) { return target == EMPTY_ADDRESS ? 0 : end - target; }

uint64_t target_of(uint64_t end, uint64_t delta) {
  if (delta == 0) return EMPTY_ADDRESS;
  if (delta > end) return INVALID_ADDRESS;
  return end - delta;
}

FstError corrupt(uint64_t addr, const char* what) {
  return FstError::corrupted(std::string(what) + " in the node at " + std::to_string(addr));
}

}  // namespace

uint8_t common_index(uint8_t input) { return COMMON.index[input]; }

uint8_t common_input(uint8_t index) { return static_cast<uint8_t>(COMMON_INPUTS[index - 1]); }

void write_node(std::vector<uint8_t>& out, const BuilderNode& node, uint64_t end, uint64_t last_addr) {
  if (node.trans.size() == 1 && !node.is_final) {
    const Transition& t = node.trans[0];
    uint8_t ci = common_index(t.input);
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
  if (n > 32) {
    std::array<uint8_t, 256> index;
    index.fill(255);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
    out.insert(out.end(), index.begin(), index.end());
  }
  out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
  bool in_state = n >= 1 && n <= 63;
  if (!in_state) out.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
  out.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | (in_state ? n : 0)));
}

Node Node::empty_final() { return Node(); }

FstResult<Node> Node::read(std::span<const uint8_t> data, uint64_t addr, uint64_t version) {
  Node n;
  if (const char* why = read_into(data, addr, version, n)) return fail(corrupt(addr, why));
  return n;
}

const char* Node::read_into(std::span<const uint8_t> data, uint64_t addr, uint64_t version, Node& n) {
  n = Node();
  if (addr == EMPTY_ADDRESS) return nullptr;
  // Nodes live between the 16-byte header and the footer.
  if (addr < 16 || addr >= data.size()) return "address out of range";
  n.d_ = data.data();
  n.addr_ = addr;
  n.state_ = data[addr];
  n.final_ = false;
  const uint8_t* d = data.data();
  switch (n.state_ >> 6) {
    case KIND_ONE_NEXT: {
      n.kind_ = NodeKind::OneNext;
      uint8_t ci = n.state_ & 0x3F;
      bool stored = ci == 0;
      n.single_.input = stored ? d[addr - 1] : common_input(ci);
      n.end_ = addr - (stored ? 1 : 0);
      n.single_.output = 0;
      n.single_.addr = n.end_ - 1;
      n.ntrans_ = 1;
      return nullptr;
    }
    case KIND_ONE: {
      n.kind_ = NodeKind::One;
      uint8_t ci = n.state_ & 0x3F;
      bool stored = ci == 0;
      uint64_t q = addr - 1 - (stored ? 1 : 0);
      n.single_.input = stored ? d[addr - 1] : common_input(ci);
      n.tsize_ = d[q] >> 4;
      n.osize_ = d[q] & 0x0F;
      if (n.tsize_ == 0 || n.tsize_ > 8 || n.osize_ > 8) return "bad size byte";
      if (q < static_cast<uint64_t>(n.tsize_) + n.osize_) return "node runs past the start";
      uint64_t delta = unpack_uint(d + q - n.tsize_, n.tsize_);
      n.single_.output = unpack_uint(d + q - n.tsize_ - n.osize_, n.osize_);
      n.end_ = q - n.tsize_ - n.osize_;
      n.single_.addr = target_of(n.end_, delta);
      n.ntrans_ = 1;
      return nullptr;
    }
    default: {
      n.kind_ = NodeKind::Many;
      n.final_ = (n.state_ & 0x40) != 0;
      uint64_t count = n.state_ & 0x3F;
      bool count_byte = count == 0;
      if (count_byte) {
        count = d[addr - 1];
        if (count == 1) count = 256;
      }
      uint64_t q = addr - 1 - (count_byte ? 1 : 0);
      n.tsize_ = d[q] >> 4;
      n.osize_ = d[q] & 0x0F;
      if (n.tsize_ > 8 || n.osize_ > 8 || (count > 0 && n.tsize_ == 0)) return "bad size byte";
      n.has_index_ = version >= 2 && count > 32;
      uint64_t index_len = n.has_index_ ? 256 : 0;
      if (q < index_len) return "node runs past the start";
      n.index_ = q - index_len;
      n.base_ = q - index_len;
      uint64_t body = count * (1 + n.tsize_ + n.osize_) + (n.final_ ? n.osize_ : 0);
      if (n.base_ < body) return "node runs past the start";
      n.end_ = n.base_ - body;
      n.ntrans_ = static_cast<uint32_t>(count);
      if (n.final_ && n.osize_) {
        n.final_output_ = unpack_uint(d + n.base_ - count * (1 + n.tsize_ + n.osize_) - n.osize_, n.osize_);
      }
      return nullptr;
    }
  }
}

uint8_t Node::input(size_t i) const {
  if (kind_ != NodeKind::Many) return single_.input;
  return d_[base_ - 1 - i];
}

Transition Node::transition(size_t i) const {
  if (kind_ != NodeKind::Many) return single_;
  Transition t;
  const uint64_t n = ntrans_;
  t.input = d_[base_ - 1 - i];
  uint64_t delta = unpack_uint(d_ + base_ - n - (i + 1) * tsize_, tsize_);
  t.addr = target_of(end_, delta);
  t.output = osize_ ? unpack_uint(d_ + base_ - n - n * tsize_ - (i + 1) * osize_, osize_) : 0;
  return t;
}

std::optional<size_t> Node::find_input(uint8_t b) const {
  switch (kind_) {
    case NodeKind::EmptyFinal: return std::nullopt;
    case NodeKind::OneNext:
    case NodeKind::One:
      if (single_.input == b) return size_t{0};
      return std::nullopt;
    case NodeKind::Many: break;
  }
  if (has_index_) {
    uint8_t i = d_[index_ + b];
    if (i < ntrans_) return size_t{i};
    return std::nullopt;
  }
  const uint8_t* lo = d_ + base_ - ntrans_;
  for (size_t k = 0; k < ntrans_; ++k) {
    if (lo[k] == b) return ntrans_ - 1 - k;
  }
  return std::nullopt;
}

}  // namespace lumbra::automata
