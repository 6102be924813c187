/*
 * Turns a document's stored values into a flat byte record and back. The encoders append to a
 * caller's buffer: a visitor picks the type code and payload for a value and recurses through
 * encode_stored_value for array elements and object values. On the way back decode_stored_doc
 * drives a Decoder, whose one cursor moves through the record while nested values recurse with a
 * growing depth. Both directions share the type codes, so a payload change has to be made on both
 * sides. The store version matters only when dates are read.
 */
#include "lumbra/src/store/stored_doc.h"

#include <cstring>

#include "lumbra/base/binary.h"
#include "lumbra/base/utf8.h"
#include "lumbra/base/vint.h"

namespace lumbra {

// Makes unsigned integer order match numeric order: a positive number gets its top bit set, a
// negative one has all bits flipped so that larger magnitudes come lower. For example 1.0 has bits
// 0x3FF0000000000000 and becomes 0xBFF0000000000000, while -1.0 becomes 0x400FFFFFFFFFFFFF and
// sorts below it.
uint64_t f64_to_u64(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}

// A set top bit means the double's sign bit was clear, so only that bit is undone; otherwise all
// bits are flipped back.
double u64_to_f64(uint64_t u) {
  uint64_t b = (u & 0x8000000000000000ull) ? (u & ~0x8000000000000000ull) : ~u;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

namespace {
// These numbers are written into records, so renumbering them would misread existing stores. The
// encoder here writes objects as kObject; kJsonObj is only read.
enum Code : uint8_t {
  kText = 0, kU64 = 1, kI64 = 2, kFacet = 3, kBytes = 4, kDate = 5, kF64 = 6, kExt = 7, kJsonObj = 8,
  kBool = 9, kIp = 10, kNull = 11, kArray = 12, kObject = 13,
};

IoError count_error(uint64_t expected, uint64_t got) {
  return IoError(IoErrorKind::Other, "Unexpected number of entries written to serializer, expected " +
                                         std::to_string(expected) + " entries, got " + std::to_string(got) + " entries");
}

void put_ip(std::vector<uint8_t>& out, const IpAddr& ip) {
  for (size_t i = 0; i < 16; ++i) out.push_back(ip[15 - i]);
}
}  // namespace

// Appends one type code and its payload. On an error the bytes appended so far stay in out.
IoResult<void> encode_stored_value(const OwnedValue& value, std::vector<uint8_t>& out) {
  struct V {
    std::vector<uint8_t>& out;
    IoResult<void> operator()(const OwnedValue::Null&) {
      out.push_back(kNull);
      return {};
    }
    IoResult<void> operator()(const std::string& s) {
      out.push_back(kText);
      put_str(out, s);
      return {};
    }
    IoResult<void> operator()(const PreTokenizedString& p) {
      out.push_back(kExt);
      out.push_back(0);
      put_str(out, p.to_json_text());
      return {};
    }
    IoResult<void> operator()(uint64_t u) {
      out.push_back(kU64);
      put_u64_le(out, u);
      return {};
    }
    IoResult<void> operator()(int64_t i) {
      out.push_back(kI64);
      put_i64_le(out, i);
      return {};
    }
    // Stores the order-preserving image, not the raw bits, so reading must go through u64_to_f64.
    IoResult<void> operator()(double d) {
      out.push_back(kF64);
      put_u64_le(out, f64_to_u64(d));
      return {};
    }
    IoResult<void> operator()(bool b) {
      out.push_back(kBool);
      out.push_back(b ? 1 : 0);
      return {};
    }
    IoResult<void> operator()(const DateTime& d) {
      out.push_back(kDate);
      put_i64_le(out, d.into_timestamp_nanos());
      return {};
    }
    IoResult<void> operator()(const Facet& f) {
      out.push_back(kFacet);
      put_str(out, f.encoded());
      return {};
    }
    IoResult<void> operator()(const OwnedValue::Bytes& b) {
      out.push_back(kBytes);
      put_bytes(out, b);
      return {};
    }
    IoResult<void> operator()(const OwnedValue::Array& a) {
      out.push_back(kArray);
      vint::append_u64(out, a.size());
      uint64_t written = 0;
      for (const auto& e : a) {
        LUMBRA_TRY(encode_stored_value(e, out));
        ++written;
      }
      if (written != a.size()) return fail(count_error(a.size(), written));
      return {};
    }
    IoResult<void> operator()(const ObjectEntries& o) {
      out.push_back(kObject);
      // Keys and values are counted separately, so an object with 3 entries writes 6 and the
      // decoder halves it. Each key carries its own kText code, which the decoder checks.
      vint::append_u64(out, 2 * o.size());
      uint64_t written = 0;
      for (const auto& [k, v] : o) {
        out.push_back(kText);
        put_str(out, k);
        LUMBRA_TRY(encode_stored_value(v, out));
        written += 2;
      }
      if (written != 2 * o.size()) return fail(count_error(2 * o.size(), written));
      return {};
    }
    IoResult<void> operator()(const IpAddr& ip) {
      out.push_back(kIp);
      put_ip(out, ip);
      return {};
    }
  };
  return std::visit(V{out}, value.v);
}

// The count comes first in the record, so one pass counts the stored pairs and a second writes
// them. With three pairs of which one is in an unstored field, the count is 2 and that pair is
// skipped. A field number the schema lacks is skipped the same way.
IoResult<void> encode_stored_doc(const Schema& schema, const StoredDoc& doc, std::vector<uint8_t>& out) {
  auto stored = [&](Field f) { return f < schema.num_fields() && schema.get_field_entry(f).is_stored(); };
  uint64_t count = 0;
  for (const auto& [f, v] : doc)
    if (stored(f)) ++count;
  vint::append_u64(out, count);
  uint64_t written = 0;
  for (const auto& [f, v] : doc) {
    if (!stored(f)) continue;
    put_u32_le(out, f);
    LUMBRA_TRY(encode_stored_value(v, out));
    ++written;
  }
  if (written != count) return fail(count_error(count, written));
  return {};
}

IoResult<void> encode_stored_doc(const Schema& schema, const CompactDoc& doc, std::vector<uint8_t>& out) {
  return encode_stored_doc(schema, doc.to_owned_pairs(), out);
}

namespace {

// Names the found type in a TypeMismatch. The table must stay in the order of Code: code 5 picks
// DateTime.
ValueType value_type_of_code(uint8_t code) {
  static const ValueType kTypes[] = {ValueType::String, ValueType::U64,   ValueType::I64,        ValueType::Facet,
                                     ValueType::Bytes,  ValueType::DateTime, ValueType::F64,     ValueType::PreTokStr,
                                     ValueType::JSONObject, ValueType::Bool, ValueType::IpAddr,  ValueType::Null,
                                     ValueType::Array,  ValueType::Object};
  return code <= 13 ? kTypes[code] : ValueType::Null;
}

using DResult = Result<OwnedValue, DeserializeError>;
DeserializeError corrupted(IoError e) { return DeserializeError::corrupted(std::move(e)); }

// Unwraps a reader result or returns its IoError as a corrupted DeserializeError;
// LUMBRA_TRY_ASSIGN serves where the error already has that type. It expands to several
// statements, so it needs a braced scope.
#define D_TRY_ASSIGN(lhs, expr)                                                        \
  auto LUMBRA_CONCAT_(d_tmp_, __LINE__) = (expr);                                      \
  if (!LUMBRA_CONCAT_(d_tmp_, __LINE__).ok())                                          \
    return fail(corrupted(std::move(LUMBRA_CONCAT_(d_tmp_, __LINE__)).error()));       \
  lhs = std::move(LUMBRA_CONCAT_(d_tmp_, __LINE__)).value()

class Decoder {
 public:
  Decoder(std::span<const uint8_t> b, uint32_t version) : r_(b), version_(version) {}
  ByteReader& reader() { return r_; }

  Result<std::string, DeserializeError> text() {
    D_TRY_ASSIGN(auto bytes, r_.read_bytes());
    if (!is_valid_utf8(bytes)) return fail(corrupted(invalid_data("stream did not contain valid UTF-8")));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  DResult value(size_t depth) {
    D_TRY_ASSIGN(uint8_t code, r_.read_u8());
    return value_of(code, depth);
  }

  // Top-level values come in at depth 0 and containers pass depth + 1, so depth 256 is still
  // decoded and 257 is refused before its payload is read.
  DResult value_of(uint8_t code, size_t depth) {
    if (depth > kMaxStoredDepth) return fail(corrupted(invalid_data("stored value nested too deeply")));
    switch (code) {
      case kText: {
        LUMBRA_TRY_ASSIGN(std::string s, text());
        return OwnedValue(std::move(s));
      }
      case kU64: {
        D_TRY_ASSIGN(uint64_t u, r_.read_u64_le());
        return OwnedValue(u);
      }
      case kI64: {
        D_TRY_ASSIGN(int64_t i, r_.read_i64_le());
        return OwnedValue(i);
      }
      case kFacet: {
        D_TRY_ASSIGN(auto bytes, r_.read_bytes());
        if (!is_valid_utf8(bytes)) return fail(corrupted(invalid_data("stream did not contain valid UTF-8")));
        return OwnedValue(Facet::from_encoded(std::string(bytes.begin(), bytes.end())));
      }
      case kBytes: {
        D_TRY_ASSIGN(auto bytes, r_.read_bytes());
        return OwnedValue(OwnedValue::Bytes(bytes.begin(), bytes.end()));
      }
      case kDate: {
        D_TRY_ASSIGN(int64_t n, r_.read_i64_le());
        // Version 1 stores hold microseconds: 1500000 becomes 1500000000 ns, which is 1.5 seconds.
        // The multiplication is checked because signed overflow is undefined; other versions are
        // taken as nanoseconds.
        if (version_ == 1) {
          int64_t ns;
          if (__builtin_mul_overflow(n, int64_t{1000}, &ns)) {
            return fail(corrupted(invalid_data("stored date out of range")));
          }
          n = ns;
        }
        return OwnedValue(DateTime::from_timestamp_nanos(n));
      }
      case kF64: {
        D_TRY_ASSIGN(uint64_t u, r_.read_u64_le());
        return OwnedValue(u64_to_f64(u));
      }
      case kExt: {
        D_TRY_ASSIGN(uint8_t ext, r_.read_u8());
        if (ext != 0) {
          return fail(corrupted(invalid_data("No extended field type is associated with code " + std::to_string(ext))));
        }
        D_TRY_ASSIGN(auto bytes, r_.read_bytes());
        auto p = PreTokenizedString::from_json_text({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        if (!p.ok()) return fail(corrupted(std::move(p).error()));
        return OwnedValue(std::move(p).value());
      }
      case kJsonObj: {
        // This form has no length prefix, so the parser gets all remaining bytes and reports how
        // many it used; the reader then skips those to reach the next value. Parse failures here
        // are Custom errors, not corrupted ones.
        auto rest = r_.rest();
        size_t used = 0;
        auto parsed = json::parse_prefix({reinterpret_cast<const char*>(rest.data()), rest.size()}, used, 128);
        if (!parsed.ok()) return fail(DeserializeError{DeserializeError::Custom{parsed.error().display()}});
        if (!parsed->is_object()) {
          return fail(DeserializeError{DeserializeError::Custom{json::invalid_type(*parsed, "a map").display()}});
        }
        (void)r_.skip(used);
        return OwnedValue::from_json_value(*parsed);
      }
      case kBool: {
        D_TRY_ASSIGN(uint8_t b, r_.read_u8());
        if (b > 1) return fail(corrupted(invalid_data("invalid bool value on deserialization, data corrupted")));
        return OwnedValue(b == 1);
      }
      case kIp: {
        D_TRY_ASSIGN(auto bytes, r_.read_exact(16));
        IpAddr ip;
        for (size_t i = 0; i < 16; ++i) ip[i] = bytes[15 - i];
        return OwnedValue(ip);
      }
      case kNull: return OwnedValue::null();
      case kArray: {
        D_TRY_ASSIGN(uint64_t n, r_.read_vint());
        // Checked before the reserve, so a count of 2^60 with 10 bytes left fails here instead of
        // asking for that much memory. Three nulls pass with exactly 3 bytes left.
        if (n > r_.remaining()) return fail(corrupted(fill_buffer_error()));  // every element takes a byte
        OwnedValue::Array a;
        a.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
          LUMBRA_TRY_ASSIGN(OwnedValue e, value(depth + 1));
          a.push_back(std::move(e));
        }
        return OwnedValue(std::move(a));
      }
      case kObject: {
        D_TRY_ASSIGN(uint64_t n, r_.read_vint());
        if (n % 2 != 0) return fail(corrupted(invalid_data("object with an odd number of keys and values")));
        if (n > r_.remaining()) return fail(corrupted(fill_buffer_error()));
        ObjectEntries o;
        o.reserve(static_cast<size_t>(n / 2));
        for (uint64_t i = 0; i < n / 2; ++i) {
          D_TRY_ASSIGN(uint8_t key_code, r_.read_u8());
          // A key with a known but wrong code is a type mismatch, for example code 1 reports
          // String against U64; a code above 13 is corrupt data.
          if (key_code != kText) {
            if (key_code > 13) {
              return fail(corrupted(invalid_data("No field type is associated with code " + std::to_string(key_code))));
            }
            return fail(DeserializeError{DeserializeError::TypeMismatch{ValueType::String, value_type_of_code(key_code)}});
          }
          LUMBRA_TRY_ASSIGN(std::string key, text());
          LUMBRA_TRY_ASSIGN(OwnedValue v, value(depth + 1));
          o.emplace_back(std::move(key), std::move(v));
        }
        return OwnedValue(std::move(o));
      }
      default:
        return fail(corrupted(invalid_data("No field type is associated with code " + std::to_string(code))));
    }
  }

 private:
  ByteReader r_;
  uint32_t version_;
};

}  // namespace

// Reads the pair count, then that many pairs, and returns no partial document on failure. Bytes
// after the last pair are left unread and raise no error.
Result<StoredDoc, DeserializeError> decode_stored_doc(std::span<const uint8_t> bytes, uint32_t doc_store_version) {
  Decoder d(bytes, doc_store_version);
  D_TRY_ASSIGN(uint64_t n, d.reader().read_vint());
  // Each pair takes at least 5 bytes.
  if (n > d.reader().remaining() / 5) return fail(corrupted(fill_buffer_error()));
  StoredDoc doc;
  // The check above bounds this: 23 bytes left allow at most 23 / 5 = 4 pairs.
  doc.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    D_TRY_ASSIGN(uint32_t field, d.reader().read_u32_le());
    // The number is stored in 4 bytes but limited to 16 bits, so 65535 is accepted and 65536
    // refused.
    if (field > 0xFFFF) return fail(corrupted(invalid_data("support only up to u16::MAX field ids")));
    LUMBRA_TRY_ASSIGN(OwnedValue v, d.value(0));
    doc.emplace_back(field, std::move(v));
  }
  return doc;
}

}  // namespace lumbra
