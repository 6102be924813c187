// The safety rules every ZIP preview applies before it trusts an archive: the central
// directory's stated size, entry names that stay relative, and budgets on names, sizes and
// compression ratios. Entry data is never read.
#include <algorithm>
#include <limits>
#include <vector>

#include "preview/preview.h"
#include "scanner/parsers/zip.h"
#include "support/charset.h"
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

constexpr std::uint16_t kUtf8NameFlag = 0x0800;
constexpr std::size_t kEncodingSample = 64 * 1024;

bool legacy_name(const zip::Entry& e) {
  return (e.flags & kUtf8NameFlag) == 0 && support::charset::utf8_error(e.name) != std::string::npos;
}

bool latin_script_guess(std::string_view g) {
  static constexpr std::string_view kLatin[] = {
      "WINDOWS-1250", "WINDOWS-1252", "WINDOWS-1254", "WINDOWS-1257", "WINDOWS-1258", "ISO-8859-1", "ISO-8859-2",
      "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-9",   "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-15", "ISO-8859-16",
      "MAC-CENTRALEUROPE", "VISCII"};
  return std::find(std::begin(kLatin), std::end(kLatin), g) != std::end(kLatin);
}

// Names without the UTF-8 flag are in the code page of the machine that wrote the archive. For
// the archives our users get that is GBK far more often than the CP437 the format names, so the
// archive's legacy names are guessed together, Chinese first.
std::string legacy_encoding(const zip::Archive& a, std::size_t inspected) {
  std::string sample;
  for (std::size_t i = 0; i < inspected && sample.size() < kEncodingSample; ++i)
    if (legacy_name(a.entry(i))) sample.append(a.entry(i).name).push_back('\n');
  if (sample.empty()) return {};
  std::string guess = support::charset::detect(sample, {.tld_hint = "cn"});
  // Names are in a code page that keeps ASCII as it is; a guess of UTF-16 or UTF-32 is none.
  if (guess.empty() || guess == "UTF-8" || guess == "ASCII" || guess.rfind("UTF-16", 0) == 0 || guess.rfind("UTF-32", 0) == 0)
    guess = "GB18030";
  // Windows writes these names in its OEM code page, never in an ANSI or ISO one of the Latin
  // script, which is what the detector guesses for a few accented letters ("Caf\x82.txt" is
  // "Café.txt" in CP437 and "Caf‚.txt" in Windows-1250): those guesses read as CP850, the OEM code
  // page of Western Windows outside the US. It agrees with the US one, CP437, on the small
  // accented letters, and has the capitals and the "ã" and "õ" that CP437 draws boxes in.
  if (latin_script_guess(guess)) guess = "IBM850";
  return guess;
}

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
  // A legacy name is decoded before it is split: a GBK or Shift-JIS character may end in the
  // byte of "\\". One that is not in the archive's guessed code page is read as CP437, the
  // format's own.
  // A NUL in the stored name refuses it, whatever a decoding would make of it.
  if (entry.name.find('\0') != std::string::npos) return support::err(kBombRisk);
  std::optional<std::string> name;
  if (!legacy_encoding_.empty() && legacy_name(entry))
    for (std::string_view encoding : {std::string_view(legacy_encoding_), std::string_view("IBM437")})
      if (auto d = support::charset::decode(entry.name, encoding); d && d->replacements == 0) {
        name = normalize_entry_name(d->text);
        break;
      }
  if (!name) name = normalize_entry_name(entry.name);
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
  const std::size_t inspected = std::min(a.size(), kMaxInspectedEntries);
  EntryRules rules(legacy_encoding(a, inspected));
  for (std::size_t i = 0; i < inspected; ++i) {
    const zip::Entry& e = a.entry(i);
    VX_TRY_ASSIGN(std::string name, rules.admit(e));
    if (visit) visit(i, e, name);
  }
  return a.size();
}

}  // namespace tessaro_lib::preview
