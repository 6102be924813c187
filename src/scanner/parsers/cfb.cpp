/*
 * Opens a compound file held in memory and pulls named streams out of it. The parse in open has a
 * fixed order, because each stage needs an earlier one: the sector table, then the directory found
 * through it, then the mini table and the mini stream held by the root entry. To read a stream,
 * find turns the path into a directory entry and chain follows its sectors, through the mini table
 * or the main one depending on the stream's size.
 */
#include "scanner/parsers/cfb.h"

#include <cstring>

namespace tessaro_lib::scanner::parsers::cfb {

using support::err;
namespace {
constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF;
// Little-endian reads with no bounds check: the caller must make sure that both bytes lie inside
// b, or all four for u32.
std::uint16_t u16(std::string_view b, std::size_t o) { return std::uint16_t((unsigned char)b[o] | ((unsigned char)b[o + 1] << 8)); }
std::uint32_t u32(std::string_view b, std::size_t o) { return u16(b, o) | (std::uint32_t(u16(b, o + 2)) << 16); }
char16_t fold(char16_t c) { return (c >= 'a' && c <= 'z') ? char16_t(c - 32) : c; }
}  // namespace

support::Result<CompoundFile> CompoundFile::open(std::string_view b) {
  if (b.size() < 512 || b.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
    return err("not a compound file");
  CompoundFile f;
  f.data_ = b;
  f.sector_shift_ = u16(b, 0x1E);
  f.mini_shift_ = u16(b, 0x20);
  if ((f.sector_shift_ != 9 && f.sector_shift_ != 12) || f.mini_shift_ != 6) return err("compound file: bad sector size");
  const std::size_t ss = std::size_t(1) << f.sector_shift_;
  // Sectors after the header one, rounded up: 1300 bytes with 512-byte sectors give (788 + 511) /
  // 512 = 2. The count caps the allocation table size and the DIFAT walk below.
  const std::size_t nsect = b.size() > ss ? (b.size() - ss + ss - 1) / ss : 0;
  f.mini_cutoff_ = u32(b, 0x38);
  std::uint32_t nfat = u32(b, 0x2C), first_dir = u32(b, 0x30), first_minifat = u32(b, 0x3C), nminifat = u32(b, 0x40);
  std::uint32_t first_difat = u32(b, 0x44), ndifat = u32(b, 0x48);
  if (nfat > nsect + 1) return err("compound file: bad allocation table count");
  auto sector = [&](std::uint32_t s) -> std::string_view {
    // The header takes the place of one sector, so sector 3 of 512 bytes starts at 2048. The view
    // is empty for a reserved or out-of-range number and may be short at the end of the file, so
    // table readers test its size.
    std::size_t off = (std::size_t(s) + 1) << f.sector_shift_;
    if (s >= kEnd - 5 || off >= b.size()) return {};
    return b.substr(off, std::min(ss, b.size() - off));
  };
  std::vector<std::uint32_t> fat_sectors;
  // The 109 header slots start at 0x4C and end exactly at byte 512, the least file size accepted
  // above.
  for (int i = 0; i < 109 && fat_sectors.size() < nfat; ++i) {
    std::uint32_t s = u32(b, 0x4C + 4 * i);
    if (s == kFree || s == kEnd) break;
    fat_sectors.push_back(s);
  }
  std::uint32_t d = first_difat;
  // A looping or overlong DIFAT chain ends after as many sectors as the file has.
  for (std::uint32_t k = 0; k < ndifat && k <= nsect && fat_sectors.size() < nfat && d < kEnd - 5; ++k) {
    auto sv = sector(d);
    if (sv.size() < ss) return err("compound file: bad DIFAT sector");
    // The last four bytes of the sector link to the next one, so a 512-byte sector yields at most
    // 127 entries.
    for (std::size_t i = 0; i + 1 < ss / 4 && fat_sectors.size() < nfat; ++i) {
      std::uint32_t s = u32(sv, 4 * i);
      if (s == kFree || s == kEnd) break;
      fat_sectors.push_back(s);
    }
    d = u32(sv, ss - 4);
  }
  for (auto s : fat_sectors) {
    auto sv = sector(s);
    if (sv.size() < ss) return err("compound file: allocation table sector out of range");
    for (std::size_t i = 0; i < ss / 4; ++i) f.fat_.push_back(u32(sv, 4 * i));
  }
  // Directory
  VX_TRY_ASSIGN(auto dchain, f.chain(f.fat_, first_dir));
  for (auto s : dchain) {
    auto sv = sector(s);
    for (std::size_t o = 0; o + 128 <= sv.size(); o += 128) {
      DirEntry e;
      // The stored length counts bytes with the terminator: 10 bytes give 5 units, of which the
      // loop keeps 4. The cap of 64 keeps the read inside the name field.
      std::size_t nlen = std::min<std::size_t>(u16(sv, o + 0x40), 64) / 2;
      for (std::size_t k = 0; k + 1 < nlen; ++k) e.name.push_back(char16_t(u16(sv, o + 2 * k)));
      e.type = (unsigned char)sv[o + 0x42];
      e.left = u32(sv, o + 0x44);
      e.right = u32(sv, o + 0x48);
      e.child = u32(sv, o + 0x4C);
      e.start = u32(sv, o + 0x74);
      e.size = u32(sv, o + 0x78);
      // The upper half of the size is taken only with 4096-byte sectors; with 512-byte ones it is
      // ignored.
      if (f.sector_shift_ == 12) e.size |= std::uint64_t(u32(sv, o + 0x7C)) << 32;
      f.dir_.push_back(std::move(e));
    }
  }
  if (f.dir_.empty() || f.dir_[0].type != 5) return err("compound file: no root entry");
  // Mini allocation table and the mini stream held by the root entry.
  if (nminifat > 0) {
    VX_TRY_ASSIGN(auto mchain, f.chain(f.fat_, first_minifat));
    for (auto s : mchain) {
      auto sv = sector(s);
      for (std::size_t i = 0; i + 4 <= sv.size(); i += 4) f.minifat_.push_back(u32(sv, i));
    }
  }
  const DirEntry& root = f.dir_[0];
  if (root.start < kEnd - 5) {
    VX_TRY_ASSIGN(auto rchain, f.chain(f.fat_, root.start));
    std::uint64_t want = std::min<std::uint64_t>(root.size, std::uint64_t(rchain.size()) * ss);
    f.mini_stream_.reserve(std::size_t(want));
    for (auto s : rchain) {
      auto sv = sector(s);
      f.mini_stream_.append(sv.data(), sv.size());
      if (f.mini_stream_.size() >= want) break;
    }
    if (f.mini_stream_.size() > want) f.mini_stream_.resize(std::size_t(want));
  }
  return f;
}

support::Result<std::vector<std::uint32_t>> CompoundFile::chain(const std::vector<std::uint32_t>& fat,
                                                                std::uint32_t start) const {
  std::vector<std::uint32_t> out;
  std::uint32_t s = start;
  while (s != kEnd && s != kFree) {
    if (s >= fat.size()) return err("compound file: sector chain out of range");
    // A chain without repeats cannot have more sectors than the table has entries, so a longer one
    // must loop.
    if (out.size() > fat.size()) return err("compound file: sector chain loops");
    out.push_back(s);
    s = fat[s];
  }
  return out;
}

// Resolves one path component at a time, starting at the root and descending through child. An
// empty path or "/" gives entry 0.
support::Result<std::uint32_t> CompoundFile::find(std::string_view path) const {
  std::uint32_t cur = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::u16string want;
    for (char c : path.substr(i, j - i)) want.push_back(fold(char16_t((unsigned char)c)));
    i = j;
    // Walk the sibling tree under `cur` with an explicit stack; visited marks stop loops.
    std::vector<std::uint32_t> stack{dir_[cur].child};
    std::vector<bool> seen(dir_.size(), false);
    std::uint32_t found = kFree;
    while (!stack.empty()) {
      std::uint32_t k = stack.back();
      stack.pop_back();
      // An absent link holds a number beyond the directory and is dropped here. Both siblings are
      // pushed below, so the search does not rely on the tree being sorted.
      if (k >= dir_.size() || seen[k]) continue;
      seen[k] = true;
      const auto& e = dir_[k];
      std::u16string n;
      for (char16_t c : e.name) n.push_back(fold(c));
      if (n == want) {
        found = k;
        break;
      }
      stack.push_back(e.left);
      stack.push_back(e.right);
    }
    if (found == kFree) return err("stream not found: " + std::string(path));
    cur = found;
  }
  return cur;
}

bool CompoundFile::has_stream(std::string_view path) const {
  auto r = find(path);
  return r.ok() && dir_[*r].type == 2;
}

support::Result<std::string> CompoundFile::read_stream(std::string_view path) const {
  VX_TRY_ASSIGN(std::uint32_t k, find(path));
  const DirEntry& e = dir_[k];
  if (e.type != 2) return err("not a stream: " + std::string(path));
  std::string out;
  // Small streams live in the mini stream. A size of 100 under a cutoff of 4096 takes two 64-byte
  // mini sectors, and the 128 bytes gathered are cut to 100 at the end.
  if (e.size < mini_cutoff_) {
    const std::size_t ms = std::size_t(1) << mini_shift_;
    VX_TRY_ASSIGN(auto ch, chain(minifat_, e.start));
    for (auto s : ch) {
      std::size_t off = std::size_t(s) * ms;
      if (off >= mini_stream_.size()) return err("compound file: mini sector out of range");
      out.append(mini_stream_, off, std::min(ms, mini_stream_.size() - off));
      if (out.size() >= e.size) break;
    }
  } else {
    const std::size_t ss = std::size_t(1) << sector_shift_;
    // Checked before the reserve, so a false size cannot ask for more memory than the file's
    // length.
    if (e.size > data_.size()) return err("compound file: stream larger than file");
    VX_TRY_ASSIGN(auto ch, chain(fat_, e.start));
    out.reserve(std::size_t(e.size));
    for (auto s : ch) {
      std::size_t off = (std::size_t(s) + 1) << sector_shift_;
      if (off >= data_.size()) return err("compound file: sector out of range");
      out.append(data_.data() + off, std::min(ss, data_.size() - off));
      if (out.size() >= e.size) break;
    }
  }
  if (out.size() < e.size) return err("compound file: stream shorter than its size");
  out.resize(std::size_t(e.size));
  return out;
}

}  // namespace tessaro_lib::scanner::parsers::cfb
