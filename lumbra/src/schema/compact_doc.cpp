/*
 * Packs field values into two byte buffers and reads them back on demand. Writing runs from
 * add_field_value through push_value, which appends the payload to nodes_ and returns a type code
 * and an address; these two and the field number then form one entry in entries_. Arrays and
 * objects are stored children first, and their own payload lists codes and addresses that point
 * back at the children. A CompactDocValue holds just the document pointer, a code and an address,
 * so the document must outlive it and stay at the same place in memory. Writer and reader have to
 * agree on the layout behind each code.
 */
#include "lumbra/src/schema/compact_doc.h"

#include <cstring>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"

namespace lumbra {

namespace {
// The numbers go into entries and into array and object blocks, and is_null() in the header
// compares with a literal 0, so kNull has to stay 0. A new code needs a writer in push_value and a
// case in to_owned, whose default branch faults.
enum NodeCode : uint8_t {
  kNull = 0, kText = 1, kU64 = 2, kI64 = 3, kF64 = 4, kDate = 5, kFacet = 6, kBytes = 7, kIp = 8, kBool = 9,
  kPreTok = 10, kObject = 11, kArray = 12,
};
std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

CompactDoc::CompactDoc(size_t node_capacity) {
  nodes_.reserve(node_capacity);
  entries_.reserve(4 * kEntrySize);
}

uint32_t CompactDoc::push_len_prefixed(std::span<const uint8_t> bytes) {
  // Taken before the append, so the address is that of the length prefix, which is where
  // len_prefixed starts reading.
  uint32_t addr = static_cast<uint32_t>(nodes_.size());
  put_bytes(nodes_, bytes);
  return addr;
}

uint32_t CompactDoc::push_fixed8(uint64_t v) {
  uint32_t addr = static_cast<uint32_t>(nodes_.size());
  put_u64_le(nodes_, v);
  return addr;
}

std::pair<uint8_t, uint32_t> CompactDoc::push_value(const OwnedValue& value) {
  // A local class has the access rights of its enclosing member function, so the overloads can use
  // the private push helpers and nodes_.
  struct V {
    CompactDoc& d;
    std::pair<uint8_t, uint32_t> operator()(const OwnedValue::Null&) { return {kNull, 0}; }
    std::pair<uint8_t, uint32_t> operator()(const std::string& s) { return {kText, d.push_len_prefixed(as_bytes(s))}; }
    std::pair<uint8_t, uint32_t> operator()(const PreTokenizedString& p) {
      return {kPreTok, d.push_len_prefixed(as_bytes(p.to_json_text()))};
    }
    std::pair<uint8_t, uint32_t> operator()(uint64_t u) { return {kU64, d.push_fixed8(u)}; }
    std::pair<uint8_t, uint32_t> operator()(int64_t i) { return {kI64, d.push_fixed8(static_cast<uint64_t>(i))}; }
    std::pair<uint8_t, uint32_t> operator()(double f) {
      uint64_t b;
      std::memcpy(&b, &f, 8);
      return {kF64, d.push_fixed8(b)};
    }
    // The flag travels in the address itself and nothing goes into nodes_: true is (kBool, 1).
    // Such an address must not be used as an offset.
    std::pair<uint8_t, uint32_t> operator()(bool b) { return {kBool, b ? 1u : 0u}; }
    std::pair<uint8_t, uint32_t> operator()(const DateTime& t) {
      // The full nanosecond count is kept; no field precision is applied here. A time before the
      // epoch survives the unsigned cast because as_date casts it back.
      return {kDate, d.push_fixed8(static_cast<uint64_t>(t.into_timestamp_nanos()))};
    }
    std::pair<uint8_t, uint32_t> operator()(const Facet& f) { return {kFacet, d.push_len_prefixed(as_bytes(f.encoded()))}; }
    std::pair<uint8_t, uint32_t> operator()(const OwnedValue::Bytes& b) { return {kBytes, d.push_len_prefixed(b)}; }
    std::pair<uint8_t, uint32_t> operator()(const IpAddr& ip) {
      uint32_t addr = static_cast<uint32_t>(d.nodes_.size());
      // Stored last byte first: ip[15] lands at addr and ip[0] at addr + 15. to_owned undoes this.
      for (size_t i = 0; i < 16; ++i) d.nodes_.push_back(ip[15 - i]);
      return {kIp, addr};
    }
    std::pair<uint8_t, uint32_t> operator()(const OwnedValue::Array& a) {
      // The block is built aside because each child appends its own payload to nodes_ first. In an
      // empty document, [true, 7] with an unsigned 7 puts eight bytes at address 0, collects the
      // pairs (kBool, 1) and (kU64, 0), and then stores the block at address 8.
      std::vector<uint8_t> block;
      for (const auto& e : a) {
        auto [c, addr] = d.push_value(e);
        block.push_back(c);
        vint::append_u64(block, addr);
      }
      return {kArray, d.push_len_prefixed(block)};
    }
    std::pair<uint8_t, uint32_t> operator()(const ObjectEntries& o) {
      std::vector<uint8_t> block;
      for (const auto& [k, v] : o) {
        // Each key becomes a text node of its own; repeated keys are neither merged nor shared.
        // The block then takes four items per member: kText, key address, value code, value
        // address.
        uint32_t key = d.push_len_prefixed(as_bytes(k));
        auto [c, addr] = d.push_value(v);
        block.push_back(kText);
        vint::append_u64(block, key);
        block.push_back(c);
        vint::append_u64(block, addr);
      }
      return {kObject, d.push_len_prefixed(block)};
    }
  };
  return std::visit(V{*this}, value.v);
}

void CompactDoc::add_field_value(Field field, const OwnedValue& value) {
  // Checked first because the entry keeps two bytes of the field number: 65,536 would be stored as
  // field 0.
  if (field > 0xFFFF) internal_fault("support only up to u16::MAX field ids");
  auto [code, addr] = push_value(value);
  // Little-endian, to match load_u16_le. Field 258 with the value true gives the seven bytes 02 01
  // 09 01 00 00 00.
  entries_.push_back(static_cast<uint8_t>(field));
  entries_.push_back(static_cast<uint8_t>(field >> 8));
  entries_.push_back(code);
  put_u32_le(entries_, addr);
}

std::vector<std::pair<Field, CompactDocValue>> CompactDoc::field_values() const {
  std::vector<std::pair<Field, CompactDocValue>> out;
  out.reserve(len());
  for (size_t i = 0; i + kEntrySize <= entries_.size(); i += kEntrySize) {
    const uint8_t* e = entries_.data() + i;
    // Byte 2 is the type code and the address starts at byte 3. The values refer to this document
    // and copy no payload.
    out.emplace_back(load_u16_le(e), CompactDocValue(this, e[2], load_u32_le(e + 3)));
  }
  return out;
}

// Scans from the front, so the value added earliest wins when a field has several, and a miss
// walks all entries.
std::optional<CompactDocValue> CompactDoc::get_first(Field field) const {
  for (size_t i = 0; i + kEntrySize <= entries_.size(); i += kEntrySize) {
    const uint8_t* e = entries_.data() + i;
    if (load_u16_le(e) == field) return CompactDocValue(this, e[2], load_u32_le(e + 3));
  }
  return std::nullopt;
}

CompactDoc CompactDoc::from_stored(const std::vector<std::pair<Field, OwnedValue>>& pairs) {
  CompactDoc d;
  for (const auto& [f, v] : pairs) d.add_field_value(f, v);
  return d;
}

std::vector<std::pair<Field, OwnedValue>> CompactDoc::to_owned_pairs() const {
  std::vector<std::pair<Field, OwnedValue>> out;
  for (const auto& [f, v] : field_values()) out.emplace_back(f, v.to_owned());
  return out;
}

// ---- reading ----
namespace {
// Node data is written by the document itself: a read past its end is an internal fault.
std::span<const uint8_t> len_prefixed(const std::vector<uint8_t>& nodes, uint32_t addr) {
  if (addr > nodes.size()) internal_fault("failed to fill whole buffer");
  std::span<const uint8_t> s(nodes.data() + addr, nodes.size() - addr);
  // read_u64 moves s past the prefix, so the length is checked against the bytes left after it and
  // first() begins at the payload.
  auto len = vint::read_u64(s);
  if (!len.ok() || *len > s.size()) internal_fault("failed to fill whole buffer");
  return s.first(static_cast<size_t>(*len));
}
uint64_t fixed8(const std::vector<uint8_t>& nodes, uint32_t addr) {
  // Widened before adding, since a 32-bit sum could wrap: 4,294,967,290 + 8 would become 2 and
  // pass the check.
  if (static_cast<size_t>(addr) + 8 > nodes.size()) internal_fault("failed to fill whole buffer");
  return load_u64_le(nodes.data() + addr);
}
// Reads (code, VInt address) pairs from a block.
bool next_addr(std::span<const uint8_t>& block, uint8_t& code, uint32_t& addr) {
  // False means the end of the block or an address that could not be read; either one ends the
  // caller's loop without an error.
  if (block.empty()) return false;
  code = block[0];
  block = block.subspan(1);
  auto a = vint::read_u64(block);
  if (!a.ok()) return false;
  addr = static_cast<uint32_t>(*a);
  return true;
}
}  // namespace

// The view points into nodes_, so adding another value to the document may reallocate the buffer
// and leave the view dangling.
std::optional<std::string_view> CompactDocValue::as_str() const {
  if (code_ != kText) return std::nullopt;
  auto s = len_prefixed(doc_->nodes_, addr_);
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}
// The code must match exactly: a number stored as kI64 gives nullopt here even when it is not
// negative.
std::optional<uint64_t> CompactDocValue::as_u64() const {
  return code_ == kU64 ? std::optional<uint64_t>(fixed8(doc_->nodes_, addr_)) : std::nullopt;
}
std::optional<int64_t> CompactDocValue::as_i64() const {
  return code_ == kI64 ? std::optional<int64_t>(static_cast<int64_t>(fixed8(doc_->nodes_, addr_))) : std::nullopt;
}
std::optional<double> CompactDocValue::as_f64() const {
  if (code_ != kF64) return std::nullopt;
  uint64_t b = fixed8(doc_->nodes_, addr_);
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
std::optional<bool> CompactDocValue::as_bool() const {
  return code_ == kBool ? std::optional<bool>(addr_ != 0) : std::nullopt;
}
std::optional<DateTime> CompactDocValue::as_date() const {
  if (code_ != kDate) return std::nullopt;
  return DateTime::from_timestamp_nanos(static_cast<int64_t>(fixed8(doc_->nodes_, addr_)));
}

// Decodes one level; nested arrays and objects come back as values to be opened in turn. A value
// of another type gives an empty list, just like an empty array.
std::vector<CompactDocValue> CompactDocValue::array_items() const {
  std::vector<CompactDocValue> out;
  if (code_ != kArray) return out;
  auto block = len_prefixed(doc_->nodes_, addr_);
  uint8_t c;
  uint32_t a;
  while (next_addr(block, c, a)) out.emplace_back(doc_, c, a);
  return out;
}

std::vector<std::pair<std::string_view, CompactDocValue>> CompactDocValue::object_entries() const {
  std::vector<std::pair<std::string_view, CompactDocValue>> out;
  if (code_ != kObject) return out;
  auto block = len_prefixed(doc_->nodes_, addr_);
  uint8_t kc, vc;
  uint32_t ka, va;
  // The && keeps the key pair ahead of the value pair, as push_value wrote them.
  while (next_addr(block, kc, ka) && next_addr(block, vc, va)) {
    auto key = len_prefixed(doc_->nodes_, ka);
    out.emplace_back(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                     CompactDocValue(doc_, vc, va));
  }
  return out;
}

// Makes a deep copy, recursing through arrays and objects, so the result no longer depends on the
// document.
OwnedValue CompactDocValue::to_owned() const {
  const auto& n = doc_->nodes_;
  switch (code_) {
    case kNull: return OwnedValue::null();
    // The code has just been matched, so the optional is filled here and in the four cases that
    // follow.
    case kText: return OwnedValue(std::string(*as_str()));
    case kU64: return OwnedValue(*as_u64());
    case kI64: return OwnedValue(*as_i64());
    case kF64: return OwnedValue(*as_f64());
    case kDate: return OwnedValue(*as_date());
    case kFacet: {
      auto s = len_prefixed(n, addr_);
      return OwnedValue(Facet::from_encoded(std::string(s.begin(), s.end())));
    }
    case kBytes: {
      auto s = len_prefixed(n, addr_);
      return OwnedValue(OwnedValue::Bytes(s.begin(), s.end()));
    }
    case kIp: {
      if (static_cast<size_t>(addr_) + 16 > n.size()) internal_fault("failed to fill whole buffer");
      IpAddr ip;
      for (size_t i = 0; i < 16; ++i) ip[i] = n[addr_ + 15 - i];
      return OwnedValue(ip);
    }
    case kBool: return OwnedValue(addr_ != 0);
    case kPreTok: {
      auto s = len_prefixed(n, addr_);
      // push_value wrote this text with to_json_text, so a parse failure means broken node data
      // and faults instead of returning an error.
      auto p = PreTokenizedString::from_json_text({reinterpret_cast<const char*>(s.data()), s.size()});
      if (!p.ok()) internal_fault(p.error().message());
      return OwnedValue(std::move(p).value());
    }
    case kObject: {
      ObjectEntries o;
      for (const auto& [k, v] : object_entries()) o.emplace_back(std::string(k), v.to_owned());
      return OwnedValue(std::move(o));
    }
    case kArray: {
      OwnedValue::Array a;
      for (const auto& v : array_items()) a.push_back(v.to_owned());
      return OwnedValue(std::move(a));
    }
    default: internal_fault("unknown node type code " + std::to_string(code_));
  }
}

}  // namespace lumbra
