// The safety rules every ZIP preview applies before it trusts an archive: the central
// directory's stated size, entry names that stay relative, and budgets on names, sizes and
// compression ratios. Entry data is never read.
#include <algorithm>
#include <limits>
#include <vector>

#include "preview/preview.h"
#include "scanner/parsers/zip.h"
#include "support/text.h"

namespace tessaro_lib::preview {

namespace zip = scanner::parsers::zip;

namespace {

std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 | std::uint32_t(u[3]) << 24;
}

// Refuses any single read larger than a central directory may be, so a ZIP64 record that
// claims more than the end record did cannot make the reader load it.
class CappedSource final : public zip::Source {
 public:
  explicit CappedSource(std::shared_ptr<zip::Source> inner) : inner_(std::move(inner)) {}
  std::uint64_t size() const override { return inner_->size(); }
  support::Result<std::size_t> read_at(std::uint64_t off, char* buf, std::size_t n) override {
    if (n > kMaxCentralDirectory) {
      refused_ = true;
      return support::err(kBombRisk);
    }
    return inner_->read_at(off, buf, n);
  }
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<zip::Source> inner_;
  bool refused_ = false;
};

}  // namespace

support::Result<bool> zip_directory_precheck(zip::Source& src) {
  const std::uint64_t size = src.size();
  if (size < 22) return support::err(kArchiveTruncated);
  const std::size_t tail_len = static_cast<std::size_t>(std::min(size, kEocdTail));
  std::string tail(tail_len, '\0');
  auto got = src.read_at(size - tail_len, tail.data(), tail_len);
  if (!got.ok() || got.value() != tail_len) return support::err(kReadFailed);
  const std::size_t sig = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (sig == std::string::npos || tail_len - sig < 16) return support::err(kArchiveTruncated);
  return le32(tail.data() + sig + 12) > kMaxCentralDirectory;
}

std::optional<std::string> normalize_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Windows prefixes: a root (which also starts every UNC and device path) or a drive letter.
  if (!s.empty() && s.front() == '/') return std::nullopt;
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string_view> kept;
  std::string_view rest = s;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

support::Result<std::string> EntryRules::admit(const zip::Entry& entry) {
  // A name that is not UTF-8 (an old code page) is shown with replacement characters.
  auto name = normalize_entry_name(entry.name);
  if (!name) return support::err(kBombRisk);
  name_bytes_ += name->size();
  if (name_bytes_ > kMaxNameBytes) return support::err(kBombRisk);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  uncompressed_ = entry.uncompressed_size > max - uncompressed_ ? max : uncompressed_ + entry.uncompressed_size;
  if (uncompressed_ > kMaxUncompressedTotal) return support::err(kBombRisk);
  if (entry.uncompressed_size > kRatioCheckedFrom && entry.compressed_size != 0 &&
      entry.uncompressed_size / entry.compressed_size > kMaxRatio)
    return support::err(kBombRisk);
  return support::text::utf8_lossy(*name);
}

support::Result<std::size_t> inspect_zip_entries(const std::shared_ptr<zip::Source>& src, const EntryVisitor& visit) {
  auto capped = std::make_shared<CappedSource>(src);
  auto archive = zip::Archive::open(capped);
  if (!archive.ok()) return support::err(capped->refused() ? kBombRisk : kArchiveTruncated);
  const zip::Archive& a = *archive.value();
  EntryRules rules;
  const std::size_t inspected = std::min(a.size(), kMaxInspectedEntries);
  for (std::size_t i = 0; i < inspected; ++i) {
    const zip::Entry& e = a.entry(i);
    VX_TRY_ASSIGN(std::string name, rules.admit(e));
    if (visit) visit(i, e, name);
  }
  return a.size();
}

}  // namespace tessaro_lib::preview
