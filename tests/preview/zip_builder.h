// Small ZIP archives written byte by byte, with sizes and flags that need not be true: the
// preview reads only the central directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx_test {

struct ZipEntrySpec {
  std::string name;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::uint16_t flags = 0;
};

inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, std::uint32_t(v));
  put32(s, std::uint32_t(v >> 32));
}

// `stated_cd_size` replaces the central directory size of the end record when set; `extras`
// gives entries (by position) a central directory extra field.
inline std::string make_zip(const std::vector<ZipEntrySpec>& entries, std::int64_t stated_cd_size = -1,
                            const std::vector<std::string>& extras = {}) {
  std::string out, cd;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string extra = i < extras.size() ? extras[i] : std::string();
    const auto offset = std::uint32_t(out.size());
    out += std::string("PK\x03\x04", 4);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, 0);  // stored
    put32(out, 0);  // time and date
    put32(out, 0);  // crc
    put32(out, 0);
    put32(out, 0);
    put16(out, std::uint32_t(e.name.size()));
    put16(out, 0);
    out += e.name;
    cd += std::string("PK\x01\x02", 4);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, 0);
    put32(cd, e.compressed);
    put32(cd, e.uncompressed);
    put16(cd, std::uint32_t(e.name.size()));
    put16(cd, std::uint32_t(extra.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    cd += e.name;
    cd += extra;
  }
  const auto cd_off = std::uint32_t(out.size());
  out += cd;
  out += std::string("PK\x05\x06", 4);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::uint32_t(entries.size()));
  put16(out, std::uint32_t(entries.size()));
  put32(out, stated_cd_size >= 0 ? std::uint32_t(stated_cd_size) : std::uint32_t(cd.size()));
  put32(out, cd_off);
  put16(out, 0);
  return out;
}

// An archive whose end record defers to a ZIP64 record that claims a central directory of
// `claimed` bytes at offset 0 (the file is padded so that the claim stays inside it).
inline std::string make_zip64_lie(std::uint64_t claimed) {
  std::string out(claimed + 16, '\0');
  const std::uint64_t z64 = out.size();
  out += std::string("PK\x06\x06", 4);
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, 1);
  put64(out, 1);
  put64(out, claimed);
  put64(out, 0);
  out += std::string("PK\x06\x07", 4);
  put32(out, 0);
  put64(out, z64);
  put32(out, 1);
  out += std::string("PK\x05\x06", 4);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put32(out, 46);
  put32(out, 0xFFFFFFFF);
  put16(out, 0);
  return out;
}

}  // namespace vx_test
