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

namespace {
// k bytes (0..8) little-endian at p: one load where the buffer has eight bytes from p (a look-up's
// fields lie below their node, and a transducer's footer follows its nodes), else byte by byte.
inline uint64_t unpack_at(const uint8_t* p, uint8_t k, const uint8_t* limit) {
  if (k == 0) return 0;
  if (limit - p >= 8) {
    uint64_t v = load_u64_le(p);
    return k == 8 ? v : v & ((uint64_t{1} << (8 * k)) - 1);
  }
  return unpack_uint(p, k);
}
}  // namespace

FstResult<std::optional<uint64_t>> Fst::get_checked(std::span<const uint8_t> key) const {
  // The nodes are read in place as Node::read_into reads them, with the same checks, but only the
  // fields the step needs: a search looks a term up in every segment. A node that fails a check is
  // read again through Node for its error.
  auto node_error = [this](uint64_t addr) -> FstResult<std::optional<uint64_t>> {
    return fail(std::move(this->node(addr)).error());
  };
  const uint8_t* d = nodes_.data();
  const uint64_t size = nodes_.size();
  const uint8_t* limit = bytes_.data() + bytes_.size();
  uint64_t addr = root_;
  uint64_t out = 0;
  size_t at = 0;
  for (;;) {
    // The node at addr: checked as read_into checks it, then stepped on by key[at] (or ended).
    if (addr == EMPTY_ADDRESS) {
      if (at < key.size()) return std::optional<uint64_t>();
      return std::optional<uint64_t>(out);
    }
    if (addr < 16 || addr >= size) return node_error(addr);
    const uint8_t state = d[addr];
    const uint8_t kind = state >> 6;
    if (kind >= 0b10) {
      const uint8_t ci = state & 0x3F;
      const bool stored = ci == 0;
      const uint8_t input = stored ? d[addr - 1] : common_input(ci);
      if (kind == 0b11) {
        if (at == key.size()) return std::optional<uint64_t>();
        if (input != key[at]) return std::optional<uint64_t>();
        addr = addr - (stored ? 1 : 0) - 1;
        ++at;
        continue;
      }
      const uint64_t q = addr - 1 - (stored ? 1 : 0);
      const uint8_t tsize = d[q] >> 4;
      const uint8_t osize = d[q] & 0x0F;
      if (tsize == 0 || tsize > 8 || osize > 8) return node_error(addr);
      if (q < static_cast<uint64_t>(tsize) + osize) return node_error(addr);
      if (at == key.size() || input != key[at]) return std::optional<uint64_t>();
      const uint64_t delta = unpack_at(d + q - tsize, tsize, limit);
      out += unpack_at(d + q - tsize - osize, osize, limit);
      const uint64_t end = q - tsize - osize;
      addr = delta == 0 ? EMPTY_ADDRESS : delta > end ? INVALID_ADDRESS : end - delta;
      ++at;
      continue;
    }
    const bool final = (state & 0x40) != 0;
    uint64_t count = state & 0x3F;
    const bool count_byte = count == 0;
    if (count_byte) {
      count = d[addr - 1];
      if (count == 1) count = 256;
    }
    const uint64_t q = addr - 1 - (count_byte ? 1 : 0);
    const uint8_t tsize = d[q] >> 4;
    const uint8_t osize = d[q] & 0x0F;
    if (tsize > 8 || osize > 8 || (count > 0 && tsize == 0)) return node_error(addr);
    const bool has_index = version_ >= 2 && count > 32;
    const uint64_t index_len = has_index ? 256 : 0;
    if (q < index_len) return node_error(addr);
    const uint64_t base = q - index_len;
    const uint64_t body = count * (1 + tsize + osize) + (final ? osize : 0);
    if (base < body) return node_error(addr);
    const uint64_t end = base - body;
    if (at == key.size()) {
      if (!final) return std::optional<uint64_t>();
      return std::optional<uint64_t>(out + (osize ? unpack_at(d + base - count * (1 + tsize + osize) - osize, osize, limit) : 0));
    }
    const uint8_t b = key[at];
    uint64_t pos;
    if (has_index) {
      pos = d[base + b];
      if (pos >= count) return std::optional<uint64_t>();
    } else {
      const uint8_t* lo = d + base - count;
      uint64_t k = 0;
      while (k < count && lo[k] != b) ++k;
      if (k == count) return std::optional<uint64_t>();
      pos = count - 1 - k;
    }
    const uint64_t delta = unpack_at(d + base - count - (pos + 1) * tsize, tsize, limit);
    if (osize) out += unpack_at(d + base - count - count * tsize - (pos + 1) * osize, osize, limit);
    addr = delta == 0 ? EMPTY_ADDRESS : delta > end ? INVALID_ADDRESS : end - delta;
    ++at;
  }
}

std::optional<uint64_t> Fst::get(std::span<const uint8_t> key) const {
  auto r = get_checked(key);
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace lumbra::automata
