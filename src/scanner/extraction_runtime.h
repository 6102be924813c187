// Keeps text extraction within bounds: default byte limits, input budgets of heavy files, a
// non-blocking gate over concurrent heavy extractions, identity-checked opens and the final cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "support/result.h"

namespace tessaro_lib::scanner::extraction_runtime {

struct ExtractionLimits {
  // 10493952 is max_text_bytes plus 8192, so a full read can exceed the final cap.
  std::uint64_t read_limit_bytes = 10493952;
  std::uint64_t max_rich_document_bytes = 209715200;
  std::uint64_t max_spreadsheet_bytes = 52428800;
  std::uint64_t max_archive_uncompressed_bytes = 67108864;
  std::uint64_t max_text_bytes = 10485760;
};

// Shared by the runtime and its permits, which keep it alive through shared_ptr. The counters are
// read and written under mu; active_pdf is 0 or 1, because a second PDF is not admitted.
struct HeavyExtractionGate {
  std::mutex mu;
  std::uint64_t active = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t active_pdf = 0;
};

// Owns one reservation in the gate. The constructor reserves nothing itself: acquire_heavy_permit
// raises the counters first and then builds the permit with the same byte count, which is what
// release subtracts.
class HeavyExtractionPermit {
 public:
  HeavyExtractionPermit(std::uint64_t bytes, std::shared_ptr<HeavyExtractionGate> gate, bool is_pdf)
      : bytes_(bytes), gate_(std::move(gate)), is_pdf_(is_pdf) {}
  HeavyExtractionPermit(HeavyExtractionPermit&& o) noexcept
      : bytes_(o.bytes_), gate_(std::move(o.gate_)), is_pdf_(o.is_pdf_), released_(o.released_) {
    // The source must count as released, so that the reservation is given back once, by the new
    // owner.
    o.released_ = true;
  }
  // Assigning over a live permit would have to give back its reservation first, so it is ruled
  // out.
  HeavyExtractionPermit& operator=(HeavyExtractionPermit&&) = delete;
  HeavyExtractionPermit(const HeavyExtractionPermit&) = delete;
  ~HeavyExtractionPermit() { release(); }
  void release();
  std::uint64_t bytes() const { return bytes_; }
  bool is_pdf() const { return is_pdf_; }

 private:
  std::uint64_t bytes_;
  std::shared_ptr<HeavyExtractionGate> gate_;
  bool is_pdf_;
  bool released_ = false;
};

// No permit is needed: the extension is not a heavy one, and the gate was not touched.
struct NotHeavy {};
// Depends on the permits held at that moment, so the same file may be admitted later.
struct Busy {};
// Depends on the file's own size and the limits, so a release by others does not change it.
struct BudgetExceeded {
  std::string error;
};
using HeavyPermitOutcome = std::variant<NotHeavy, std::unique_ptr<HeavyExtractionPermit>, Busy, BudgetExceeded>;

// Build it with create(): the two maxima have no default values, and acquire_heavy_permit
// dereferences gate without a null check.
struct ExtractionRuntime {
  std::shared_ptr<HeavyExtractionGate> gate;
  std::uint64_t max_concurrent_heavy;
  std::uint64_t max_reserved_bytes;
  ExtractionLimits limits;
  static std::shared_ptr<ExtractionRuntime> create(std::uint64_t max_concurrent, std::uint64_t max_reserved);
};

// Lower-cased (ASCII) extension of the path's file name; empty when missing or not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

support::Status check_input_budget(const ExtractionRuntime& rt, const std::filesystem::path& path, std::uint64_t size);
HeavyPermitOutcome acquire_heavy_permit(const ExtractionRuntime& rt, const std::filesystem::path& path,
                                        std::uint64_t size);
inline void release_heavy_permit(HeavyExtractionPermit& p) { p.release(); }

// Cuts the text to max_text_bytes at a character boundary.
void apply_final_cap(const ExtractionRuntime& rt, std::string& text, const std::filesystem::path& path);

// The physical identity of an open file.
struct PhysicalSnapshot {
  // Taken from the path, not from the file, so a rename that changes the extension makes two
  // snapshots unequal.
  std::string ext;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  // As the file's row stores it.
  std::uint64_t modified_at = 0;
  // The device number; an inode number identifies a file only together with it.
  std::uint64_t volume = 0;
  std::uint64_t file_index = 0;
  bool operator==(const PhysicalSnapshot&) const = default;
};

// An open file descriptor that closes itself.
class OpenFile {
 public:
  OpenFile() = default;
  // Takes ownership: the caller must not close fd afterwards. A negative value means that nothing
  // is held.
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the destructor then has nothing to do.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

support::Result<OpenFile> open_for_read(const std::filesystem::path& path);
support::Result<PhysicalSnapshot> snapshot_of(int fd, const std::filesystem::path& path);
support::Result<PhysicalSnapshot> stat_open_file(const std::filesystem::path& path);

// Carries the very descriptor that was compared, so the caller reads from it without opening the
// path again.
struct Unchanged {
  OpenFile file;
};
struct Changed {};
using CheckedOpen = std::variant<Unchanged, Changed>;
support::Result<CheckedOpen> open_checked_source(const std::filesystem::path& path, const PhysicalSnapshot& expected);

}  // namespace tessaro_lib::scanner::extraction_runtime
