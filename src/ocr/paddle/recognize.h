// Recognition of cropped text lines: crops are packed into one [n, 3, 48, width] tensor, the
// recognition model runs once per batch, and each output sequence is read by greedy CTC.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ocr/detector/detector.h"
#include "ocr/image/image.h"
#include "support/result.h"

namespace tessaro_lib::ocr::ort {
class Session;
}

namespace tessaro_lib::ocr::paddle {

inline constexpr std::uint32_t kRecognitionHeight = 48;

struct RecognizedText {
  std::string text;
  float confidence = 0;
};

struct OcrRunOptions {
  std::uint32_t detection_side_limit = 960;
  bool fast_tensor = true;
  bool fast_ctc = true;
};

// Cuts each box (clamped to the picture) out; crops narrower than tall are turned 90° clockwise.
std::vector<image::RgbImage> crop_boxes(const image::RgbImage& img, const std::vector<detector::Box>& boxes,
                                        std::span<const std::size_t> indices);

// The label of each class; index 0 is the CTC blank.
using CharacterTable = std::vector<std::string>;

RecognizedText ctc_greedy_decode(std::span<const float> scores, const CharacterTable& table, std::size_t classes,
                                 bool fast);
std::vector<RecognizedText> decode_sequences(std::span<const float> values, std::size_t sequence_len,
                                             const CharacterTable& table, bool fast);

// One run of the recognizer over `crops` at tensor width `width`. `stage` names the timed
// inference stage; `calls` counts recognizer runs.
support::Result<std::vector<RecognizedText>> recognize_batch(ort::Session& session,
                                                             const std::vector<image::RgbImage>& crops,
                                                             std::uint32_t width, const CharacterTable& table,
                                                             std::string_view stage, std::uint64_t& calls,
                                                             const OcrRunOptions& options);

// Width bucket of a box: ceil(48 × long side / short side), kept within 320..4096.
std::uint32_t width_bucket(const detector::Box& b);
struct Batch {
  std::uint32_t width = 0;           // the tensor width (the bucket)
  std::vector<std::size_t> boxes;    // box indices in index order
};
// Boxes grouped by bucket in ascending order; buckets up to 640 in batches of 4, wider alone.
std::vector<Batch> plan_batches(const std::vector<detector::Box>& boxes);
// With fewer batches than lanes, the batch of most lines is halved (same width, lines in order)
// until every lane has one or no batch holds two lines.
std::vector<Batch> split_for_lanes(std::vector<Batch> plans, std::size_t lanes);
// Case slips in Latin text: an `l` whose nearest letters or digits on both sides (one side at a
// word's edge) are capitals or digits, or that follows two capitals, becomes `I`; a run of `o`,
// `O` and `0` among digits becomes zeros, and so does the `o` of a hex literal ("ACPl" reads
// "ACPI", "PCle" "PCIe", "oo:00" "00:00", "HT2ooo" "HT2000", "Oxb00d" "0xb00d"). Other
// characters are left alone.
std::string consistent_case(std::string_view line);
// A forward line is kept without the reverse pass at confidence ≥ 0.9 with ≥ 3 non-space
// characters.
bool passes_reverse_gate(const RecognizedText& forward);
// Page rotation in degrees from the orientation vote (forward/reversed × horizontal/vertical).
std::uint32_t page_rotation(const std::array<float, 4>& vote);

// Checks the picture count against the output shape [n, T, C]; OCR_MODEL
// "recognition output [..], dictionary C" otherwise.
support::Status check_recognition_shape(std::span<const std::int64_t> shape, std::size_t n, std::size_t classes);

}  // namespace tessaro_lib::ocr::paddle
