#include "ocr/paddle/recognize.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ocr/error.h"
#include "ocr/ort/runtime.h"
#include "ocr/paddle/tensor.h"
#include "ocr/timing/timing.h"
#include "support/text.h"

namespace tessaro_lib::ocr::paddle {
namespace {

// IEEE 754 totalOrder key.
std::int32_t order_key(float f) {
  auto v = std::bit_cast<std::int32_t>(f);
  return v ^ std::int32_t(std::uint32_t(v >> 31) >> 1);
}

std::uint32_t sat_u32(float v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0f ? 4294967295u : std::uint32_t(v);
}

std::size_t non_white_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) n += !support::text::is_white_space(support::text::next_char(s, i));
  return n;
}

// The model reads the gap before a short word or a number after a word ("Room 4B", "Call 555")
// as a blank far more often than as a space, but the space still draws this much of a step's
// score there; inside a word it stays well below.
constexpr float kGapSpaceGate = 0.05f;

// Whether a space the blanks between `before` and `next` suggest is kept: not at the line's
// start, not twice, not beside CJK or full-width text (written without spaces) or an underscore
// (identifiers: its low stroke leaves a gap above it), and only next to a letter or digit (a
// rule of dashes in a fixed-width font has gaps too).
bool spaced(std::string_view before, std::string_view next) {
  if (before.empty() || next.empty() || before.back() == ' ' || before.back() == '_' || next.front() == '_') return false;
  std::size_t i = before.size();
  while (i > 0 && (static_cast<unsigned char>(before[i - 1]) & 0xC0) == 0x80) --i;
  i -= i > 0;
  std::size_t j = 0;
  const char32_t a = support::text::next_char(before, i), b = support::text::next_char(next, j);
  return a < 0x2E80 && b < 0x2E80 && (support::text::is_letter_or_digit(a) || support::text::is_letter_or_digit(b));
}

}  // namespace

std::uint32_t width_bucket(const detector::Box& b) {
  const float w = float(b.right - b.left), h = float(b.bottom - b.top);
  const std::uint32_t u = sat_u32(std::ceil(48.0f * std::max(w, h) / std::min(w, h)));
  return std::clamp<std::uint32_t>(u, 320, 4096);
}

std::vector<Batch> plan_batches(const std::vector<detector::Box>& boxes) {
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < boxes.size(); ++i) groups[width_bucket(boxes[i])].push_back(i);
  std::vector<Batch> out;
  for (const auto& [bucket, members] : groups) {
    const std::size_t step = bucket <= 640 ? 4 : 1;
    for (std::size_t at = 0; at < members.size(); at += step) {
      Batch b{bucket, {}};
      b.boxes.assign(members.begin() + std::ptrdiff_t(at), members.begin() + std::ptrdiff_t(std::min(at + step, members.size())));
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::vector<Batch> split_for_lanes(std::vector<Batch> plans, std::size_t lanes) {
  while (plans.size() < lanes) {
    auto most = std::max_element(plans.begin(), plans.end(),
                                 [](const Batch& a, const Batch& b) { return a.boxes.size() < b.boxes.size(); });
    if (most == plans.end() || most->boxes.size() < 2) break;
    const auto half = std::ptrdiff_t(most->boxes.size() / 2);
    Batch tail{most->width, {most->boxes.begin() + half, most->boxes.end()}};
    most->boxes.resize(std::size_t(half));
    plans.insert(most + 1, std::move(tail));
  }
  return plans;
}

std::string consistent_case(std::string_view line) {
  std::string out(line);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alnum = [&](char c) { return upper(c) || digit(c) || (c >= 'a' && c <= 'z'); };
  // A neighbour is the next letter or digit across '-', ':', '.' and ',' inside a word; a space,
  // any other character or the line's end means none.
  auto neighbour = [&](std::size_t i, int step) -> char {
    for (std::ptrdiff_t j = std::ptrdiff_t(i) + step; j >= 0 && j < std::ptrdiff_t(line.size()); j += step) {
      const char c = line[std::size_t(j)];
      if (alnum(c)) return c;
      if (c != '-' && c != ':' && c != '.' && c != ',') return 0;
    }
    return 0;
  };
  auto round = [](char c) { return c == 'o' || c == 'O' || c == '0'; };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != 'l' && c != 'o' && c != 'O') continue;
    // Right after two capitals an `l` is an `I` whatever follows ("PCle", "MSls"): no word
    // has a lower-case l there.
    if (c == 'l' && i >= 2 && upper(line[i - 2]) && upper(line[i - 1])) {
      out[i] = 'I';
      continue;
    }
    if (c == 'l') {
      const char a = neighbour(i, -1), b = neighbour(i, +1);
      if ((a || b) && (!a || upper(a) || digit(a)) && (!b || upper(b) || digit(b))) out[i] = 'I';
      continue;
    }
    // A run of round characters ("2ooo", "o0") is judged as one, by what lies on either side:
    // digits only, and an `o` after a capital is often right ("To", "SoC").
    std::size_t end = i;
    while (end < line.size() && round(line[end])) ++end;
    const char a = neighbour(i, -1), b = neighbour(end - 1, +1);
    if ((a || b) && (!a || digit(a)) && (!b || digit(b)))
      for (std::size_t k = i; k < end; ++k) out[k] = '0';
    i = end - 1;
  }
  // A hex literal read with a letter o in front ("Oxb00d"): x, then hex digits to the word's end,
  // at least one of them a decimal digit.
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if ((out[i] != 'o' && out[i] != 'O') || out[i + 1] != 'x' || (i > 0 && alnum(out[i - 1]))) continue;
    std::size_t end = i + 2;
    bool decimal = false;
    while (end < out.size() && std::isxdigit(static_cast<unsigned char>(out[end]))) decimal |= digit(out[end++]);
    if (decimal && (end == out.size() || !alnum(out[end]))) out[i] = '0';
  }
  return out;
}

bool passes_reverse_gate(const RecognizedText& forward) {
  return forward.confidence >= 0.9f && non_white_count(forward.text) >= 3;
}

std::uint32_t page_rotation(const std::array<float, 4>& vote) {
  std::size_t best = vote[1] > vote[0] ? 1 : 0;
  if (vote[2] > std::max(vote[0], vote[1])) best = 2;
  if (vote[3] > vote[best]) best = 3;
  const float total = vote[0] + vote[1] + vote[2] + vote[3];
  return vote[best] > 0.6f * total ? std::uint32_t(best * 90) : 0;
}

std::vector<image::RgbImage> crop_boxes(const image::RgbImage& img, const std::vector<detector::Box>& boxes,
                                        std::span<const std::size_t> indices) {
  std::vector<image::RgbImage> crops;
  crops.reserve(indices.size());
  for (std::size_t i : indices) {
    const auto& b = boxes[i];
    const std::uint32_t left = std::min(b.left, img.width), top = std::min(b.top, img.height);
    const std::uint32_t w = std::min(b.right > b.left ? b.right - b.left : 0u, img.width - left);
    const std::uint32_t h = std::min(b.bottom > b.top ? b.bottom - b.top : 0u, img.height - top);
    auto c = image::crop(img, left, top, w, h);
    if (c.width < c.height) c = image::rotate90(c);
    crops.push_back(std::move(c));
  }
  return crops;
}

RecognizedText ctc_greedy_decode(std::span<const float> scores, const CharacterTable& table, std::size_t classes,
                                 bool fast) {
  RecognizedText out;
  if (classes == 0) return out;
  const std::size_t steps = scores.size() / classes;
  double sum = 0;
  std::uint64_t count = 0;
  std::size_t prev = 0;
  const std::size_t space = table.size() == classes && table.back() == " " ? classes - 1 : 0;
  float gap_space = 0;  // the likeliest space among the blanks since the last character
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = scores.data() + t * classes;
    std::size_t best = 0;
    if (fast) {
      std::int32_t best_key = order_key(row[0]);
      for (std::size_t c = 1; c < classes; ++c) {
        const std::int32_t k = order_key(row[c]);
        if (k >= best_key) {
          best_key = k;
          best = c;
        }
      }
    } else {
      // Two classes per iteration; ties still go to the later index.
      std::int32_t best_key = order_key(row[0]);
      std::size_t c = 1;
      for (; c + 1 < classes; c += 2) {
        const std::int32_t k0 = order_key(row[c]), k1 = order_key(row[c + 1]);
        if (k0 >= best_key) best_key = k0, best = c;
        if (k1 >= best_key) best_key = k1, best = c + 1;
      }
      if (c < classes && order_key(row[c]) >= best_key) best = c;
    }
    if (best == 0 && space) gap_space = std::max(gap_space, row[space]);
    if (best != 0 && best != prev && best < table.size()) {
      if (space && best != space && gap_space >= kGapSpaceGate && spaced(out.text, table[best])) out.text += ' ';
      gap_space = 0;
      out.text += table[best];
      sum += row[best];
      ++count;
    }
    prev = best;
  }
  out.confidence = count ? float(sum / double(count)) : 0.0f;
  return out;
}

std::vector<RecognizedText> decode_sequences(std::span<const float> values, std::size_t sequence_len,
                                             const CharacterTable& table, bool fast) {
  std::vector<RecognizedText> out;
  if (sequence_len == 0 || table.empty()) return out;
  for (std::size_t off = 0; off + sequence_len <= values.size(); off += sequence_len)
    out.push_back(ctc_greedy_decode(values.subspan(off, sequence_len), table, table.size(), fast));
  return out;
}

support::Status check_recognition_shape(std::span<const std::int64_t> shape, std::size_t n, std::size_t classes) {
  if (shape.size() != 3 || shape[0] != std::int64_t(n) || shape[1] <= 0 || shape[2] != std::int64_t(classes))
    return OcrError::model(fmt::format("recognition output [{}], dictionary {}", fmt::join(shape, ", "), classes));
  return {};
}

support::Result<std::vector<RecognizedText>> recognize_batch(ort::Session& session,
                                                             const std::vector<image::RgbImage>& crops,
                                                             std::uint32_t width, const CharacterTable& table,
                                                             std::string_view stage, std::uint64_t& calls,
                                                             const OcrRunOptions& options) {
  const std::size_t n = crops.size();
  if (n == 0) return std::vector<RecognizedText>{};
  const std::size_t slot = std::size_t(3) * kRecognitionHeight * width;
  std::vector<float> buf;
  {
    timing::StageTimer pre("recognition_preprocess");
    auto start = timing::start_if_pending();
    buf.assign(n * slot, 0.0f);
    if (start) timing::add_counter("tensor_allocation_us", timing::micros(timing::Clock::now() - *start));
    timing::add_counter("tensor_buffer_bytes", buf.size() * sizeof(float));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& c = crops[i];
      std::uint32_t rw = c.height ? sat_u32(std::ceil(float(c.width) * 48.0f / float(c.height))) : 1;
      // Never wider than the slot: a crop's width always fits its bucket, this only guards it.
      rw = std::clamp<std::uint32_t>(rw, 1, std::min<std::uint32_t>(4096, width));
      std::span<float> s(buf.data() + i * slot, slot);
      if (c.width == 0 || c.height == 0) continue;
      if (options.fast_tensor)
        fill_tensor_fast(s, c, rw, kRecognitionHeight, width);
      else
        fill_tensor(s, c, rw, kRecognitionHeight, width);
    }
  }
  const std::int64_t shape[] = {std::int64_t(n), 3, kRecognitionHeight, width};
  ++calls;
  support::Result<ort::Tensor> out = ort::Tensor{};
  {
    auto start = timing::start_if_pending();
    out = session.run(buf, shape);
    if (start) timing::add_stage(stage, timing::micros(timing::Clock::now() - *start));
  }
  timing::StageTimer dec("recognition_decode");
  if (!out) return std::move(out).take_error();
  VX_TRY(check_recognition_shape(out->shape, n, table.size()));
  const std::size_t seq = std::size_t(out->shape[1]) * table.size();
  return decode_sequences(out->values, seq, table, options.fast_ctc);
}

}  // namespace tessaro_lib::ocr::paddle
