// ONNX Runtime as the OCR engine uses it: the library is loaded once per process, by absolute
// path from the program's own directory only (never the working directory or the library search
// path), and sessions run one float tensor in and take the first float tensor out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::ocr::ort {

struct Api;
struct OrtEnv;
struct OrtSession;

inline constexpr std::string_view kLibraryFileName = "libonnxruntime.so.1";

// Where the library is looked for: the executable's directory.
std::filesystem::path library_path();

// The function table, loaded on first call; a failed load stays failed and answers
// "OCR_ENGINE_UNAVAILABLE: ONNX Runtime library <path>: OCR_IO: <reason>".
support::Result<const Api*> api();
// The process's one environment.
support::Result<OrtEnv*> env();
// Takes an ONNX Runtime status: empty for success, else its message (the status is released).
std::optional<std::string> status_message(const Api& a, void* status);

// An output tensor: `values` points into ONNX Runtime's own output memory, which `owner` keeps
// alive (a recognition output is megabytes a line; copying it bought nothing).
struct Tensor {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
  std::shared_ptr<const void> owner;
};

struct SessionOptions {
  std::uint64_t intra_threads = 2;
  bool sequential = false;
  bool disable_mem_pattern = false;
  // Counted in the process-wide residency counters while the session lives (0 recognizer,
  // 1 CPU detector, 2 GPU detector).
  std::optional<std::uint8_t> residency_kind;
  // Off for a session several threads run at once: they would otherwise queue on its one arena.
  bool cpu_arena = true;
};

class Session {
 public:
  // From a model file on disk. Options that cannot be made, or a session that cannot be built,
  // are OCR_INFERENCE; a thread count ONNX Runtime refuses is OCR_MODEL.
  static support::Result<std::unique_ptr<Session>> create(const std::filesystem::path& model, const SessionOptions& o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs with `input` (shape `shape`) as the only input and returns the first output as floats.
  // Tensor creation, the run and reading the output fail with OCR_INFERENCE.
  support::Result<Tensor> run(std::span<float> input, std::span<const std::int64_t> shape);
  const std::string& input_name() const { return input_name_; }
  const std::string& output_name() const { return output_name_; }

 private:
  Session() = default;
  const Api* api_ = nullptr;
  OrtSession* session_ = nullptr;
  std::string input_name_;
  std::string output_name_;
  std::optional<std::uint8_t> residency_kind_;
};

}  // namespace tessaro_lib::ocr::ort
