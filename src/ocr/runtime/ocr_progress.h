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

std::mutex& active_documents_mutex();
// Guarded by active_documents_mutex().
std::vector<ActiveOcrDocument>& active_documents();

void count_stored_unit(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                        std::int64_t epoch, const std::optional<std::string>& error);
void set_active_file_units(std::int64_t file_id, std::int64_t state_version, std::string_view processing_version,
                      std::int64_t epoch, const std::vector<PlannedUnit>& units, std::uint64_t done,
                      std::uint64_t failed);

}  // namespace tessaro_lib::ocr::runtime
