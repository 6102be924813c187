/*
 * Bounds text extraction with the limits and the shared gate of an ExtractionRuntime. The
 * extension picks an input budget; a heavy file within it then reserves a slot and its bytes in
 * the gate, and the permit returned gives both back when released or destroyed. A refusal comes
 * back as a value, so nothing here waits for a slot. Extracted text is cut to size at the end. The
 * open and snapshot functions work on one descriptor, so the identity compared is that of the file
 * about to be read.
 */
#include "scanner/extraction_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/long_path.h"
#include "support/charset.h"
#include "support/file_time.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::extraction_runtime {

void HeavyExtractionPermit::release() {
  // A second call, or a call on a moved-from permit, does nothing, so the destructor may follow an
  // explicit release. released_ is read before the gate's lock is taken: one permit must not be
  // released from two threads at once.
  if (released_ || !gate_) return;
  std::lock_guard g(gate_->mu);
  // The counters stop at zero instead of wrapping; a wrapped value near 2^64 would hold off later
  // heavy files.
  gate_->active = gate_->active ? gate_->active - 1 : 0;
  gate_->reserved_bytes = gate_->reserved_bytes > bytes_ ? gate_->reserved_bytes - bytes_ : 0;
  if (is_pdf_) gate_->active_pdf = gate_->active_pdf ? gate_->active_pdf - 1 : 0;
  released_ = true;
}

std::shared_ptr<ExtractionRuntime> ExtractionRuntime::create(std::uint64_t max_concurrent, std::uint64_t max_reserved) {
  auto rt = std::make_shared<ExtractionRuntime>();
  rt->gate = std::make_shared<HeavyExtractionGate>();
  rt->max_concurrent_heavy = max_concurrent;
  rt->max_reserved_bytes = max_reserved;
  return rt;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // Only the last dot counts: a.tar.GZ gives gz, while README and .bashrc (dot at 0) give an empty
  // extension.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!support::text::is_valid_utf8(ext)) return {};
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return ext;
}

namespace {

enum class Heavy { No, Spreadsheet, Document };

// The match is exact, so the caller passes the lower-cased extension; XLSX would count as not
// heavy.
Heavy heavy_kind(const std::string& e) {
  for (auto* x : {"xlsx", "xlsm", "xlsb", "xls", "ods", "et"})
    if (e == x) return Heavy::Spreadsheet;
  for (auto* x : {"docx", "pptx", "odt", "odp", "epub", "pdf", "doc", "ppt", "zip", "wps", "dps"})
    if (e == x) return Heavy::Document;
  return Heavy::No;
}

}  // namespace

support::Status check_input_budget(const ExtractionRuntime& rt, const std::filesystem::path& path, std::uint64_t size) {
  Heavy h = heavy_kind(lowercase_extension(path));
  std::uint64_t budget = h == Heavy::Spreadsheet ? rt.limits.max_spreadsheet_bytes
                         : h == Heavy::Document  ? rt.limits.max_rich_document_bytes
                                                 : UINT64_MAX;
  // A size equal to the budget passes: with the default limits an xlsx of 52428800 bytes is
  // accepted and one of 52428801 is refused.
  if (h != Heavy::No && size > budget) return support::err(fmt::format("EXTRACTION_INPUT_BUDGET_EXCEEDED|bytes={}", size));
  return support::ok_status();
}

HeavyPermitOutcome acquire_heavy_permit(const ExtractionRuntime& rt, const std::filesystem::path& path,
                                        std::uint64_t size) {
  std::string ext = lowercase_extension(path);
  if (heavy_kind(ext) == Heavy::No) return NotHeavy{};
  if (auto s = check_input_budget(rt, path, size); !s.ok()) return BudgetExceeded{s.error()};
  bool pdf = ext == "pdf";
  // The test and the reservation happen under one lock, so two callers cannot both take the last
  // slot.
  std::lock_guard g(rt.gate->mu);
  std::uint64_t needed = rt.gate->reserved_bytes + size;
  // An overflowing sum wraps to less than size; pinning it to the maximum keeps it from passing as
  // a small reservation.
  if (needed < size) needed = UINT64_MAX;
  // With 60 bytes reserved and a limit of 100, a 40-byte file fits and a 41-byte one is Busy. A
  // second PDF is Busy even while slots are free.
  if (rt.gate->active >= rt.max_concurrent_heavy || needed > rt.max_reserved_bytes || (pdf && rt.gate->active_pdf != 0))
    return Busy{};
  rt.gate->active++;
  rt.gate->reserved_bytes = needed;
  if (pdf) rt.gate->active_pdf = 1;
  return std::make_unique<HeavyExtractionPermit>(size, rt.gate, pdf);
}

void apply_final_cap(const ExtractionRuntime& rt, std::string& text, const std::filesystem::path& path) {
  auto start = std::chrono::steady_clock::now();
  std::size_t in = text.size();
  // Rounds down: with a limit of 10 and a 3-byte character starting at offset 9, 9 bytes remain.
  if (text.size() > rt.limits.max_text_bytes)
    text.resize(support::text::floor_char_boundary(text, rt.limits.max_text_bytes));
  VX_DEBUG("extraction_stage", "stage=final_cap ext={} input_bytes={} output_bytes={} elapsed_ms={}",
           lowercase_extension(path), in, text.size(),
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak. Without the self-test,
    // assigning a file to itself would close it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<OpenFile> open_for_read(const std::filesystem::path& path) {
  const platform::AtPath at(path.native());
  if (!at.ok()) return support::err(std::strerror(at.error()));
  int fd = ::openat(at.dirfd(), at.rest(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::err(std::strerror(errno));
  return OpenFile(fd);
}

support::Result<PhysicalSnapshot> snapshot_of(int fd, const std::filesystem::path& path) {
  struct stat st {};
  // fstat asks the descriptor, so a file swapped in at the path after the open is not described by
  // mistake; the path supplies only the extension.
  if (::fstat(fd, &st) != 0) return support::err(std::strerror(errno));
  PhysicalSnapshot s;
  s.ext = lowercase_extension(path);
  s.size = std::uint64_t(st.st_size);
  s.modified_ns = support::file_time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.modified_at = support::stored_modified_secs(st.st_mtim.tv_sec);
  s.volume = std::uint64_t(st.st_dev);
  s.file_index = std::uint64_t(st.st_ino);
  return s;
}

support::Result<PhysicalSnapshot> stat_open_file(const std::filesystem::path& path) {
  VX_TRY_ASSIGN(OpenFile f, open_for_read(path));
  return snapshot_of(f.fd(), path);
}

support::Result<CheckedOpen> open_checked_source(const std::filesystem::path& path, const PhysicalSnapshot& expected) {
  VX_TRY_ASSIGN(OpenFile f, open_for_read(path));
  VX_TRY_ASSIGN(PhysicalSnapshot s, snapshot_of(f.fd(), path));
  // One differing field is enough, even the modification time alone. The descriptor closes on this
  // return, as f still owns it.
  if (!(s == expected)) return CheckedOpen(Changed{});
  return CheckedOpen(Unchanged{std::move(f)});
}

}  // namespace tessaro_lib::scanner::extraction_runtime
