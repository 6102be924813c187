// One loaded OCR engine: the recognizer session, the character table and the detector it runs
// through. `recognize` turns one RGB picture into paragraphs in reading order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ocr/paddle/detector_service.h"
#include "ocr/paddle/recognize.h"
#include "records/ocr.h"
#include "support/cancel.h"
#include "support/result.h"

namespace tessaro_lib::ocr::ort {
class Session;
}

namespace tessaro_lib::ocr::paddle {

// Streams the file through SHA-256 in 64 KiB chunks. OCR_IO when it cannot be read,
// OCR_MODEL "checksum mismatch: {path}" when the digest differs (exact comparison).
support::Status verify_model_digest(const std::filesystem::path& path, std::string_view expected_sha256);

// Blank, then the lines of dict.txt in order (a line's trailing CR dropped), then one space.
support::Result<CharacterTable> read_character_table(const std::filesystem::path& dict);

struct RecognizeOutcome {
  std::vector<records::OcrBlock> blocks;  // one per paragraph, in reading order
  std::uint32_t rotation = 0;             // page rotation in degrees (0, 90, 180, 270)
};

class PaddleEngine {
 public:
  // Verifies every file of `model_dir` against the built-in manifest, reads the dictionary and
  // builds the recognizer, which reads `threads` batches of lines at a time, and a CPU detector
  // with `threads` intra-operation threads.
  static support::Result<std::unique_ptr<PaddleEngine>> load(const std::filesystem::path& model_dir,
                                                             std::uint64_t threads,
                                                             const support::CancellationToken& cancel);
  // As `load`, against the given manifest, on the given device: an adapter binds the shared
  // GPU detector service (with these factories), none builds a CPU detector of the engine's own.
  static support::Result<std::unique_ptr<PaddleEngine>> load_with(const records::ModelManifest& manifest,
                                                                  const std::filesystem::path& model_dir,
                                                                  std::uint64_t threads,
                                                                  const support::CancellationToken& cancel,
                                                                  const std::optional<QualifiedAdapter>& adapter = {},
                                                                  GpuFactory gpu = {});
  ~PaddleEngine();

  support::Result<RecognizeOutcome> recognize(const image::RgbImage& img, const support::CancellationToken& cancel);
  bool is_usable();
  bool prefer_to_keep();
  std::string processing_version();
  std::uint64_t threads() const { return threads_; }
  std::size_t class_count() const { return table_.size(); }

 private:
  PaddleEngine(CharacterTable table, std::string version, std::unique_ptr<ort::Session> rec, DetectorHandle det,
               std::uint64_t threads);
  CharacterTable table_;
  std::string version_;
  std::unique_ptr<ort::Session> recognizer_;
  DetectorHandle detector_;
  std::uint64_t threads_;
  std::mutex session_mu_;
};

// The model directory for a models root: root / package_version of the built-in manifest.
support::Result<std::filesystem::path> model_directory(const std::filesystem::path& models_root);

}  // namespace tessaro_lib::ocr::paddle
