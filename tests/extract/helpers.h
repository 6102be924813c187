// Shared helpers of the extraction tests: fixture access, word sets, in-memory ZIP packages.
#pragma once

#include <fcntl.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/pdfium.h"
#include "scanner/parsers/extract.h"
#include "tests/fixtures/test_paths.h"

namespace vx_test {

// Supplies the extraction tests with inputs and a way to run them. A test reads a fixture or
// builds a package in memory, writes changed bytes into a temporary directory, and passes the path
// on to the extractor. Results are compared as text or, where layout may differ, as sets of words.
// Nothing here reports a test failure itself, so callers must check what they get.
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(VX_SOURCE_DIR) / "tests/fixtures/extract" / name;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower-cased ASCII words of three letters or more.
inline std::set<std::string> words(const std::string& text) {
  // Digits count as letters, and every byte outside ASCII ends a word, so "café" gives "caf".
  std::set<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 3) out.insert(cur);
    cur.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) cur.push_back(c);
    else if (c >= 'A' && c <= 'Z') cur.push_back(char(c + 32));
    else flush();
  }
  // The last word has no separator after it and would be lost without this.
  flush();
  return out;
}

// Share of `expected` found in `got`.
inline double recall(const std::set<std::string>& expected, const std::set<std::string>& got) {
  // Avoids 0/0 when there is nothing to find.
  if (expected.empty()) return 1.0;
  std::size_t hit = 0;
  for (auto& w : expected) hit += got.count(w);
  return double(hit) / double(expected.size());
}

inline tessaro_lib::scanner::ExtractResult extract_file(const std::filesystem::path& p,
                                                        const tessaro_lib::scanner::parsers::ExtractionLimits& limits = {}) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // This overload throws on a missing path. The size is passed on as the admitted size of the
  // file.
  auto size = std::filesystem::file_size(p);
  return tessaro_lib::scanner::parsers::extract_text(p, fd, size, limits);
}

// Low byte first, as ZIP stores numbers: 0x0201 becomes 01 02.
inline void put16(std::string& s, unsigned v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

struct ZipEntry {
  std::string name, data;
  bool deflate = true;
  // Negative means the real size. Only the size field in both headers changes; the checksum and
  // the data stay true, which lets a test make an entry that lies.
  std::int64_t declared = -1;  // override of the declared uncompressed size
};

// A ZIP package in memory (stored or raw-deflate entries).
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, cd;
  for (auto& e : entries) {
    std::string body = e.data;
    if (e.deflate) {
      z_stream z{};
      // The negative window size gives raw deflate without zlib's header and trailer, which is
      // what ZIP entries hold.
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // Large enough for the whole result, so the single Z_FINISH call below can complete.
      std::string buf(deflateBound(&z, uLong(e.data.size())) + 16, '\0');
      z.next_in = (Bytef*)e.data.data();
      z.avail_in = uInt(e.data.size());
      z.next_out = (Bytef*)buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, Z_FINISH);
      buf.resize(z.total_out);
      deflateEnd(&z);
      body = buf;
    }
    // ZIP keeps the checksum of the uncompressed data, so it is taken from e.data and not from
    // body.
    std::uint32_t crc = std::uint32_t(crc32(0, (const Bytef*)e.data.data(), uInt(e.data.size())));
    std::uint32_t usize = e.declared >= 0 ? std::uint32_t(e.declared) : std::uint32_t(e.data.size());
    // Must be read before the local header is appended, since the central directory points at the
    // header's first byte.
    std::uint32_t off = std::uint32_t(out.size());
    out += "PK\x03\x04";
    put16(out, 20); put16(out, 0); put16(out, e.deflate ? 8 : 0); put16(out, 0); put16(out, 0);
    put32(out, crc); put32(out, std::uint32_t(body.size())); put32(out, usize);
    put16(out, unsigned(e.name.size())); put16(out, 0);
    out += e.name;
    out += body;
    cd += "PK\x01\x02";
    put16(cd, 20); put16(cd, 20); put16(cd, 0); put16(cd, e.deflate ? 8 : 0); put16(cd, 0); put16(cd, 0);
    put32(cd, crc); put32(cd, std::uint32_t(body.size())); put32(cd, usize);
    put16(cd, unsigned(e.name.size())); put16(cd, 0); put16(cd, 0); put16(cd, 0); put16(cd, 0);
    put32(cd, 0); put32(cd, off);
    cd += e.name;
  }
  // Taken before the directory is appended, for the end record needs its start.
  std::uint32_t cd_off = std::uint32_t(out.size());
  out += cd;
  out += "PK\x05\x06";
  put16(out, 0); put16(out, 0); put16(out, unsigned(entries.size())); put16(out, unsigned(entries.size()));
  put32(out, std::uint32_t(cd.size())); put32(out, cd_off); put16(out, 0);
  return out;
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vx-extract-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const std::string& data) const {
    auto p = path / name;
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

}  // namespace vx_test
