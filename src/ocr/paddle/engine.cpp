/*
 * Loads the OCR models and turns a page image into text blocks in reading order. Loading checks
 * the manifest's files against their digests before the recognizer session and the detector handle
 * are made. recognize then detects boxes, reads them in batches on parallel lanes, with a second,
 * upside-down reading for doubtful lines, sorts the lines back into box order and makes blocks of
 * them, while their votes set the page rotation. One mutex admits one page at a time up to the
 * layout step, which works on the call's own data.
 */
#include "ocr/paddle/engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "ocr/error.h"
#include "ocr/ort/runtime.h"
#include "ocr/reading_order/reading_order.h"
#include "ocr/timing/timing.h"
#include "support/hash.h"
#include "support/parallel.h"
#include "support/text.h"

namespace tessaro_lib::ocr::paddle {
namespace {

// The first three constants go only to the timing record below; whether a line is read again is
// decided by passes_reverse_gate.
constexpr std::size_t kBatchLimit = 4;
constexpr float kReverseGate = 0.9f;
constexpr std::size_t kReverseMinChars = 3;
constexpr float kMinConfidence = 0.5f;

std::size_t non_white_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) n += !support::text::is_white_space(support::text::next_char(s, i));
  return n;
}

// box is the index into the page's box list, which is how a line finds its place again after
// batching; reversed marks text read from the crop turned by 180 degrees.
struct LineResult {
  std::string text;
  float confidence = 0;
  std::size_t box = 0;
  bool reversed = false;
};

// What one batch hands back from its lane. Each batch fills its own, so the lanes share no
// counters or line lists and need no lock for them.
struct BatchOutcome {
  support::Status status;
  std::vector<LineResult> lines;
  std::uint64_t calls = 0;
  std::uint64_t skipped_reverse = 0;
  std::optional<timing::TimingRecord> timing;  // a helper lane's stages
};

// One batch: the forward pass, and the reverse pass for the lines that fail its gate.
support::Status recognize_plan(const Batch& plan, const image::RgbImage& img, const std::vector<detector::Box>& boxes,
                               ort::Session& recognizer, const CharacterTable& table,
                               const support::CancellationToken& cancel, const OcrRunOptions& opts, BatchOutcome& o) {
  if (cancel.is_cancelled()) return OcrError::cancelled();
  std::span<const std::size_t> batch(plan.boxes);
  std::vector<image::RgbImage> crops;
  {
    timing::StageTimer t("crop_rotation");
    crops = crop_boxes(img, boxes, batch);
  }
  VX_TRY_ASSIGN(auto fwd, recognize_batch(recognizer, crops, plan.width, table, "recognition_forward", o.calls, opts));
  if (cancel.is_cancelled()) return OcrError::cancelled();
  std::vector<std::size_t> kept;
  std::vector<image::RgbImage> turned;
  {
    timing::StageTimer t("crop_rotation");
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (passes_reverse_gate(fwd[k])) {
        o.lines.push_back({fwd[k].text, fwd[k].confidence, batch[k], false});
        ++o.skipped_reverse;
      } else {
        kept.push_back(k);
        turned.push_back(image::rotate180(crops[k]));
      }
    }
  }
  if (kept.empty()) return {};
  VX_TRY_ASSIGN(auto rev, recognize_batch(recognizer, turned, plan.width, table, "recognition_reverse", o.calls, opts));
  if (cancel.is_cancelled()) return OcrError::cancelled();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto& f = fwd[kept[k]];
    // The reverse reading must be strictly better: 0.62 against 0.62 keeps the forward text, and
    // so does a line for which the reverse run gave no result.
    if (k < rev.size() && rev[k].confidence > f.confidence)
      o.lines.push_back({rev[k].text, rev[k].confidence, batch[kept[k]], true});
    else
      o.lines.push_back({f.text, f.confidence, batch[kept[k]], false});
  }
  return {};
}

}  // namespace

support::Status verify_model_digest(const std::filesystem::path& path, std::string_view expected_sha256) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return OcrError::io(std::error_code(errno ? errno : ENOENT, std::generic_category()).message() + ": " +
                               path.string());
  support::hash::Digest d(support::hash::Digest::Kind::Sha256);
  std::vector<char> buf(65536);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last short read sets the stream's fail state but still delivers bytes: a 70000-byte file
    // gives 65536 and then 4464, and skipping that tail would change the digest.
    if (in.gcount() > 0) d.update(buf.data(), std::size_t(in.gcount()));
  }
  if (in.bad()) return OcrError::io("read failed: " + path.string());
  // Compared as exact text, so expected_sha256 must use the same letter case as finish_hex.
  if (d.finish_hex() != expected_sha256) return OcrError::model("checksum mismatch: " + path.string());
  return {};
}

support::Result<CharacterTable> read_character_table(const std::filesystem::path& dict) {
  std::ifstream in(dict, std::ios::binary);
  if (!in) return OcrError::io("cannot open " + dict.string());
  // Positions matter: one entry precedes the file's own, so line n, counted from 1, sits at index
  // n. With 3 lines, the space appended at the end lands at index 4.
  CharacterTable t{""};
  std::string line;
  while (std::getline(in, line)) {
    // Files with CRLF endings give the same table. An empty line still becomes an entry, as
    // dropping it would shift the later indexes.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    t.push_back(line);
  }
  if (in.bad()) return OcrError::io("read failed: " + dict.string());
  t.push_back(" ");
  return t;
}

support::Result<std::filesystem::path> model_directory(const std::filesystem::path& models_root) {
  VX_TRY_ASSIGN(auto manifest, records::read_builtin_model_manifest());
  return models_root / manifest.package_version;
}

PaddleEngine::PaddleEngine(CharacterTable table, std::string version, std::unique_ptr<ort::Session> rec,
                           DetectorHandle det, std::uint64_t threads)
    : table_(std::move(table)),
      version_(std::move(version)),
      recognizer_(std::move(rec)),
      detector_(std::move(det)),
      threads_(threads) {}

PaddleEngine::~PaddleEngine() = default;

support::Result<std::unique_ptr<PaddleEngine>> PaddleEngine::load(const std::filesystem::path& model_dir,
                                                                  std::uint64_t threads,
                                                                  const support::CancellationToken& cancel) {
  VX_TRY_ASSIGN(auto manifest, records::read_builtin_model_manifest());
  return load_with(manifest, model_dir, threads, cancel);
}

support::Result<std::unique_ptr<PaddleEngine>> PaddleEngine::load_with(const records::ModelManifest& manifest,
                                                                       const std::filesystem::path& model_dir,
                                                                       std::uint64_t threads,
                                                                       const support::CancellationToken& cancel,
                                                                       const std::optional<QualifiedAdapter>& adapter,
                                                                       GpuFactory gpu) {
  auto scope = timing::begin_record_scope("model_load");
  // A lambda, so that each early return still reaches the one finish_scope below.
  auto body = [&]() -> support::Result<std::unique_ptr<PaddleEngine>> {
    if (threads == 0) return OcrError::model("threads must be positive");
    timing::set_count("threads", threads);
    {
      timing::StageTimer t("model_verification");
      for (const auto& f : manifest.files) VX_TRY(verify_model_digest(model_dir / f.name, f.sha256));
    }
    if (cancel.is_cancelled()) return OcrError::cancelled();
    const auto* det = manifest.find("det.onnx");
    if (!det) return OcrError::model("detector missing from model manifest");
    VX_TRY_ASSIGN(auto table, read_character_table(model_dir / "dict.txt"));
    // Also part of the detector spec, so engines with different package versions do not share a
    // GPU service.
    const std::string version = "paddle-onnx-1:" + manifest.package_version + ":params-6";
    timing::set_text("processing_version", version);
    std::unique_ptr<ort::Session> rec;
    {
      timing::StageTimer t("model_initialization");
      // Single-threaded runs, `threads` at a time (see recognize).
      ort::SessionOptions o{1, false, false, std::uint8_t{0}};
      // With 1 thread the arena stays on; from 2 up, several lanes may run this session at once
      // and it is off.
      o.cpu_arena = threads < 2;
      VX_TRY_ASSIGN(rec, ort::Session::create(model_dir / "rec.onnx", o));
    }
    // The detector gets the full thread count, unlike the recognizer, because an engine runs one
    // detection at a time.
    const DetectorSpec spec{model_dir / "det.onnx", det->sha256, version, threads};
    const CpuFactory cpu = [](const DetectorSpec& s) { return build_cpu_detector(s.model_path, s.threads); };
    std::optional<DetectorHandle> handle;
    {
      timing::StageTimer t("detector_initialization");
      // The GPU path needs both an adapter and a non-empty factory. There cancel becomes the
      // service's parent token, so cancelling it after the load makes the engine unusable, as
      // is_usable then shows.
      if (adapter && gpu) {
        VX_TRY_ASSIGN(auto h, detector_service::bind(spec, *adapter, cancel, std::move(gpu), cpu));
        handle.emplace(std::move(h));
      } else {
        VX_TRY_ASSIGN(auto h, detector_service::create_cpu_handle(spec, cancel, cpu));
        handle.emplace(std::move(h));
      }
    }
    return std::unique_ptr<PaddleEngine>(
        new PaddleEngine(std::move(table), version, std::move(rec), std::move(*handle), threads));
  };
  auto r = body();
  timing::finish_scope(scope, r.ok() ? support::Status() : support::Status(r.error_info()));
  return r;
}

// Waits for a page in progress, since recognize holds the same mutex through detection and
// recognition; the two methods below wait likewise.
bool PaddleEngine::is_usable() {
  std::lock_guard g(session_mu_);
  return detector_.is_current();
}

// True for a CPU engine, and for a GPU engine once a fallback has built its own CPU detector.
bool PaddleEngine::prefer_to_keep() {
  std::lock_guard g(session_mu_);
  return detector_.holds_cpu_detector();
}

std::string PaddleEngine::processing_version() {
  std::lock_guard g(session_mu_);
  return version_;
}

support::Result<RecognizeOutcome> PaddleEngine::recognize(const image::RgbImage& img,
                                                          const support::CancellationToken& cancel) {
  const bool began = timing::enabled() && timing::begin_record("image");
  const auto engine_start = timing::start_if_pending();
  const timing::RecordScope scope{0, began ? engine_start : std::nullopt};
  timing::set_count("threads", threads_);
  timing::set_text("processing_version", version_);
  timing::set_count("width", img.width);
  timing::set_count("height", img.height);
  timing::set_count("recognition_batch_limit", std::uint64_t{kBatchLimit});
  timing::set_flag("fast_ctc", true);
  timing::set_flag("fast_tensor", true);
  timing::set_flag("adaptive_reverse", true);
  timing::set_float("reverse_confidence_gate", kReverseGate);
  timing::set_count("reverse_min_chars", std::uint64_t{kReverseMinChars});

  std::uint64_t calls = 0, skipped_reverse = 0;
  std::uint32_t rotation = 0;
  auto run = [&]() -> support::Result<std::vector<records::OcrBlock>> {
    if (cancel.is_cancelled()) return OcrError::cancelled();
    const auto wait_start = timing::start_if_pending();
    // Guards the detector handle, which a fallback changes by storing a CPU detector in it, and
    // keeps two pages from running on this engine at once.
    std::unique_lock lock(session_mu_);
    if (wait_start) timing::add_stage("session_lock_wait", timing::micros(timing::Clock::now() - *wait_start));
    const OcrRunOptions opts;
    VX_TRY_ASSIGN(auto boxes, detector_.detect(img, opts, cancel));
    timing::set_count("detected_boxes", std::uint64_t(boxes.size()));

    // The batches run on `threads_` lanes, each a single-threaded run of the one session: a
    // line's small convolutions split poorly across threads, whole lines side by side do not.
    // Widest first, so that the last batch to start is a short one.
    // No more lanes than the batches' thread pool will run.
    const unsigned lanes = unsigned(std::min<std::uint64_t>(
        {threads_, 64, std::max(1u, std::thread::hardware_concurrency())}));
    // With threads_ at 8 on a machine that reports 4 hardware threads, lanes is 4; a report of 0
    // counts as 1.
    const auto plans = split_for_lanes(plan_batches(boxes), lanes);
    const bool timed = timing::pending();
    std::atomic<bool> failed{false};  // a failed batch fails the page: the other lanes stop
    auto one_batch = [&](std::size_t i) {
      BatchOutcome o;
      // A skipped batch returns an empty outcome without an error; the page still fails through
      // the batch that set the flag.
      if (failed.load()) return o;
      // A helper lane has no pending record of its own, so it gets an empty one, whose stages
      // travel back in the outcome and are merged by the calling thread.
      const bool helper = timed && !timing::pending();
      if (helper) timing::install_record({});
      // Plans are taken from the end: with 5 plans, i = 0 gets plans[4].
      o.status = recognize_plan(plans[plans.size() - 1 - i], img, boxes, *recognizer_, table_, cancel, opts, o);
      if (helper) o.timing = timing::take_record();
      if (!o.status.ok()) failed = true;
      return o;
    };
    auto outcomes = support::map_parallel<BatchOutcome>(plans.size(), one_batch, lanes, 2);
    std::vector<LineResult> lines;
    std::optional<support::Status> failure;
    for (auto& o : outcomes) {
      calls += o.calls;
      skipped_reverse += o.skipped_reverse;
      if (o.timing) timing::merge_stages(*o.timing);
      // The error reported is the first in batch order, not the first in time.
      if (!o.status.ok() && !failure) failure = std::move(o.status);
      for (auto& l : o.lines) lines.push_back(std::move(l));
    }
    if (failure) return failure->error_info();
    // Lines arrive batch by batch; sorting on the box index restores the detector's order.
    std::stable_sort(lines.begin(), lines.end(), [](const LineResult& a, const LineResult& b) { return a.box < b.box; });

    // Slots: 0 horizontal forward, 1 vertical forward, 2 horizontal reversed, 3 vertical reversed.
    std::array<float, 4> vote{};
    std::vector<records::OcrBlock> blocks;
    const float W = float(img.width), H = float(img.height);
    for (const auto& l : lines) {
      if (cancel.is_cancelled()) return OcrError::cancelled();
      // Written as a negation so that a NaN confidence is dropped too; exactly 0.5 stays.
      if (!(l.confidence >= kMinConfidence) || non_white_count(l.text) == 0) continue;
      const auto& b = boxes[l.box];
      const bool vertical = (b.right - b.left) < (b.bottom - b.top);
      const auto chars = std::min<std::size_t>(support::text::char_count(l.text), 64);
      // Longer and surer lines weigh more, but the cap limits what one long line can add: 80
      // characters at 0.9 count as 64 * 0.9 = 57.6.
      vote[(l.reversed ? 2 : 0) + (vertical ? 1 : 0)] += float(chars) * l.confidence;
      records::OcrBlock blk;
      blk.text = consistent_case(l.text);
      blk.confidence = l.confidence;
      // Corners are fractions of the page, clockwise from the top left: a left edge at 100 on a
      // width of 400 gives 0.25.
      const float x0 = float(b.left) / W, y0 = float(b.top) / H, x1 = float(b.right) / W, y1 = float(b.bottom) / H;
      blk.bbox = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
      blocks.push_back(std::move(blk));
    }
    // A service retired during recognition voids the page, even though its text is complete.
    if (cancel.is_cancelled() || !detector_.is_current()) return OcrError::cancelled();
    lock.unlock();

    timing::StageTimer layout("layout_rebuild");
    // Kept outside the lambda because the outcome returns it beside the ordered blocks.
    rotation = page_rotation(vote);
    timing::set_count("page_rotation", rotation);
    return reading_order::order_boxes(blocks, img.width, img.height, rotation);
  };
  auto r = run();
  // On every way out, a failed or cancelled run included.
  timing::set_count("recognition_calls", calls);
  timing::set_count("skipped_reverse_lines", skipped_reverse);
  if (engine_start) timing::record_elapsed("engine_total_us", engine_start);
  if (began) timing::finish_scope(scope, r.ok() ? support::Status() : support::Status(r.error_info()));
  if (!r) return std::move(r).take_error();
  return RecognizeOutcome{std::move(*r), rotation};
}

}  // namespace tessaro_lib::ocr::paddle
