// Progress counters of the documents the OCR runtime is recognising: the runtime adds a file
// when it takes it into flight, counts each settled unit and removes it when the file leaves.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::ocr::runtime {

struct ActiveOcrDocument {
  std::int64_t file_id = 0;
  std::int64_t state_version = 0;
  std::string processing_version;
  std::int64_t epoch = 0;
  std::uint64_t units_total = 0;
  std::uint64_t units_done = 0;
  std::uint64_t units_failed = 0;
  bool plan_settled = false;
};

// One planned unit of a document: an image, a PDF page or an image inside an Office file.
struct PlannedUnit {
  enum class Source { Image, PdfPage, OfficeImage };
  Source source = Source::Image;
  // Set while a PDF page still waits to be rendered.
  std::optional<std::string> pending_render;
};

// The documents in flight with their counters; shared by the scheduler and the status readers.
class ActiveDocuments {
 public:
  void add(std::int64_t file_id, std::int64_t state_version, std::string processing_version, std::int64_t epoch);
  void remove(std::int64_t file_id);
  // Counts only the file's first record, when it belongs to this run.
  void count_stored_unit(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                         std::int64_t epoch, const std::optional<std::string>& error);
  void set_units(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                 std::int64_t epoch, const std::vector<PlannedUnit>& units, std::uint64_t done, std::uint64_t failed);
  std::vector<ActiveOcrDocument> snapshot() const;

 private:
  ActiveOcrDocument* matching(std::int64_t file_id, std::int64_t state_version, std::string_view pv,
                              std::int64_t epoch);

  mutable std::mutex mu_;
  std::vector<ActiveOcrDocument> docs_;
};

}  // namespace tessaro_lib::ocr::runtime
