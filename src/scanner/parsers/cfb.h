// Compound files (OLE2): header, sector allocation tables, directory and streams, all read
// from a buffer in memory with every offset checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::scanner::parsers::cfb {

class CompoundFile {
 public:
  static support::Result<CompoundFile> open(std::string_view bytes);  // bytes must outlive the object
  // Stream by path such as "/WordDocument" or "/Workbook"; names compare without ASCII case.
  support::Result<std::string> read_stream(std::string_view path) const;
  bool has_stream(std::string_view path) const;

 private:
  struct DirEntry {
    std::u16string name;
    std::uint8_t type = 0;
    std::uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF, child = 0xFFFFFFFF;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  support::Result<std::vector<std::uint32_t>> chain(const std::vector<std::uint32_t>& fat, std::uint32_t start) const;
  support::Result<std::uint32_t> find(std::string_view path) const;
  std::string_view data_;
  unsigned sector_shift_ = 9, mini_shift_ = 6;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, minifat_;
  std::vector<DirEntry> dir_;
  std::string mini_stream_;
};

}  // namespace tessaro_lib::scanner::parsers::cfb
