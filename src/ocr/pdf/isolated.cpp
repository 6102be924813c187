/*
 * Runs PDF enumeration and rendering either directly or in a helper process, behind the same pair
 * of `PdfAccess` functions. On the isolated path a request is encoded to bytes, `run_helper`
 * passes it to the child, and the answer is decoded back into units or a picture. `serve_request`
 * is the other end: it decodes a request, does the work and encodes the answer. Both ends share
 * the field order, so a change to a writer needs the same change in its reader.
 */
#include "ocr/pdf/isolated.h"

#include <cstring>

#include <fmt/format.h>

#include "ocr/error.h"
#include "platform/child_process.h"

namespace tessaro_lib::ocr::pdf {
namespace {

// Little-endian fields; texts and byte runs carry their length first.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(char(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(char((v >> (8 * i)) & 0xFF));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(char((v >> (8 * i)) & 0xFF));
  }
  // The length takes eight bytes, so "ab" becomes 02, seven zero bytes, then the two letters.
  void text(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  // Writes no length, so it has to be the last field; the other end takes it with `rest()`.
  void raw(std::string_view s) { out_.append(s); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields from the front of a view it does not own, so the bytes must outlive both the reader
// and what `rest()` returns. A read returns false when too few bytes remain, and callers then give
// up on the whole message.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u8(std::uint8_t& v) {
    if (in_.empty()) return false;
    v = std::uint8_t(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint64_t w = 0;
    if (!fixed(4, w)) return false;
    v = std::uint32_t(w);
    return true;
  }
  bool u64(std::uint64_t& v) { return fixed(8, v); }
  bool text(std::string& s) {
    std::uint64_t n = 0;
    // Comparing with the bytes left before assigning stops a false length from causing a huge
    // allocation.
    if (!u64(n) || n > in_.size()) return false;
    s.assign(in_.substr(0, std::size_t(n)));
    in_.remove_prefix(std::size_t(n));
    return true;
  }
  std::string_view rest() const { return in_; }

 private:
  bool fixed(int bytes, std::uint64_t& v) {
    if (in_.size() < std::size_t(bytes)) return false;
    v = 0;
    // The cast to an unsigned byte comes first because a signed char of 0x80 or more would
    // otherwise set all higher bits. Bytes 2C 01 00 00 give 0x2C + 0x100 = 300.
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(std::uint8_t(in_[std::size_t(i)])) << (8 * i);
    in_.remove_prefix(std::size_t(bytes));
    return true;
  }
  std::string_view in_;
};

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each optional field is preceded by a byte, 1 when present and 0 when absent. An `object` of {5,
// 7} is written as 1, then the count 2, then 5 and 7.
void write_entry(Writer& w, const PdfUnitEntry& e) {
  w.text(e.source_id);
  w.text(e.location);
  w.u8(e.object ? 1 : 0);
  if (e.object) {
    w.u32(std::uint32_t(e.object->size()));
    for (auto i : *e.object) w.u32(i);
  }
  w.u8(e.source_error ? 1 : 0);
  if (e.source_error) w.text(*e.source_error);
  w.u64(e.anchor);
  w.u32(e.page);
}

bool read_entry(Reader& r, PdfUnitEntry& e) {
  std::uint8_t has = 0;
  if (!r.text(e.source_id) || !r.text(e.location) || !r.u8(has)) return false;
  if (has) {
    std::uint32_t n = 0;
    // The count is checked before `emplace` allocates that many numbers; a longer path makes the
    // entry unreadable.
    if (!r.u32(n) || n > kFormNestingLimit + 1) return false;
    e.object.emplace(n);
    for (auto& i : *e.object)
      if (!r.u32(i)) return false;
  }
  if (!r.u8(has)) return false;
  if (has) {
    e.source_error.emplace();
    if (!r.text(*e.source_error)) return false;
  }
  return r.u64(e.anchor) && r.u32(e.page);
}

// Only the error's text crosses the process boundary; `answer_body` builds a new error from it.
std::string failure_answer(const support::Error& e) {
  Writer w;
  w.u8(0);
  w.text(e.text);
  return w.take();
}

// The answer's first byte says whether it carries a result or an error text.
support::Result<std::string_view> answer_body(std::string_view answer) {
  Reader r(answer);
  std::uint8_t ok = 0;
  if (!r.u8(ok)) return OcrError::image("PDF renderer gave no answer");
  // The returned view points into `answer`, which must stay alive while the body is decoded.
  if (ok) return r.rest();
  std::string text;
  if (!r.text(text)) return OcrError::image("PDF renderer answer unreadable");
  return support::err(std::move(text));
}

// Returns the child's raw output only after a clean exit; every other outcome becomes an error
// here. A null `cancel` means the run can't be cancelled and ends early only through the limits.
support::Result<std::string> run_helper(const std::filesystem::path& helper, std::string_view mode,
                                        const std::string& request, int seconds,
                                        const support::CancellationToken* cancel) {
  platform::ChildLimits limits;
  limits.timeout = std::chrono::seconds(seconds);
  auto run = platform::run_child({helper.string(), std::string(mode)}, request, limits,
                                 [cancel] { return cancel && cancel->is_cancelled(); });
  if (!run) return OcrError::image("PDF renderer unavailable: " + run.error());
  auto& outcome = *run;
  // Cancellation, timeout and cut output are tested before the signal and exit code, so the
  // specific cause is reported even when the outcome carries a signal too.
  if (outcome.cancelled) return OcrError::cancelled();
  if (outcome.timed_out) return OcrError::image(fmt::format("PDF renderer stopped after {} s", seconds));
  if (outcome.output_cut) return OcrError::image("PDF renderer answer too large");
  if (outcome.term_signal != 0)
    return OcrError::image(fmt::format("PDF renderer crashed (signal {}: {})", outcome.term_signal,
                                       strsignal(outcome.term_signal)));
  if (outcome.exit_code != 0) return OcrError::image(fmt::format("PDF renderer failed (exit {})", outcome.exit_code));
  return std::move(outcome.output);
}

}  // namespace

std::string encode_enumerate_request(std::span<const std::uint8_t> pdf, std::string_view native_text, bool image_only) {
  Writer w;
  w.u8(image_only ? 1 : 0);
  w.text(native_text);
  w.raw(as_chars(pdf));
  return w.take();
}

std::string encode_render_request(std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry) {
  Writer w;
  write_entry(w, entry);
  w.raw(as_chars(pdf));
  return w.take();
}

support::Result<PdfUnits> decode_units_answer(std::string_view answer) {
  VX_TRY_ASSIGN(std::string_view body, answer_body(answer));
  Reader r(body);
  PdfUnits out;
  std::uint32_t n = 0;
  if (!r.u32(out.page_count) || !r.u32(n)) return OcrError::image("PDF renderer answer unreadable");
  // Nothing is reserved from `n`: entries are read one by one, so a count larger than the data
  // fails at the first missing field.
  for (std::uint32_t i = 0; i < n; ++i) {
    PdfUnitEntry e;
    if (!read_entry(r, e)) return OcrError::image("PDF renderer answer unreadable");
    out.entries.push_back(std::move(e));
  }
  return out;
}

support::Result<image::RgbImage> decode_image_answer(std::string_view answer) {
  VX_TRY_ASSIGN(std::string_view body, answer_body(answer));
  Reader r(body);
  image::RgbImage img;
  // The pixels carry no length of their own, so the remaining bytes must match the size exactly: a
  // 2 × 2 picture needs 12.
  if (!r.u32(img.width) || !r.u32(img.height) ||
      r.rest().size() != std::uint64_t(img.width) * img.height * 3)
    return OcrError::image("PDF renderer answer unreadable");
  img.data.assign(r.rest().begin(), r.rest().end());
  return img;
}

// Failures are returned as encoded answers too, so the calling side can report their text rather
// than just an exit code.
std::string serve_request(std::string_view mode, std::span<const std::uint8_t> request, const LooksGarbled& looks_garbled) {
  Reader r(as_chars(request));
  Writer w;
  if (mode == "enumerate") {
    std::uint8_t image_only = 0;
    std::string native;
    if (!r.u8(image_only) || !r.text(native)) return failure_answer(OcrError::image("PDF request unreadable"));
    // This token is never cancelled; on the isolated path the caller's token is polled through
    // `run_helper` instead.
    support::CancellationToken never;
    auto units = enumerate_units(as_bytes(r.rest()), native, never, image_only != 0, looks_garbled);
    if (!units) return failure_answer(units.error_info());
    w.u8(1);
    w.u32(units->page_count);
    w.u32(std::uint32_t(units->entries.size()));
    for (const auto& e : units->entries) write_entry(w, e);
    return w.take();
  }
  if (mode == "render") {
    PdfUnitEntry entry;
    if (!read_entry(r, entry)) return failure_answer(OcrError::image("PDF request unreadable"));
    // The PDF is passed as a view into `request`, without a copy.
    auto img = render_unit(as_bytes(r.rest()), entry);
    if (!img) return failure_answer(img.error_info());
    w.u8(1);
    w.u32(img->width);
    w.u32(img->height);
    w.raw(std::string_view(reinterpret_cast<const char*>(img->data.data()), img->data.size()));
    return w.take();
  }
  return failure_answer(OcrError::image("unknown PDF request"));
}

PdfAccess in_process_access(LooksGarbled looks_garbled) {
  PdfAccess a;
  a.enumerate = [looks_garbled](std::span<const std::uint8_t> pdf, std::string_view native,
                                const support::CancellationToken& cancel, bool image_only) {
    return enumerate_units(pdf, native, cancel, image_only, looks_garbled);
  };
  a.render = [](std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry) { return render_unit(pdf, entry); };
  return a;
}

// Both functions hold their own copy of the helper path. There is no `looks_garbled` here because
// that check runs where `serve_request` is called.
PdfAccess isolated_access(std::filesystem::path helper) {
  PdfAccess a;
  a.enumerate = [helper](std::span<const std::uint8_t> pdf, std::string_view native,
                         const support::CancellationToken& cancel, bool image_only) -> support::Result<PdfUnits> {
    // Checked first so that a cancelled call neither copies the PDF into a request nor starts a
    // process.
    if (cancel.is_cancelled()) return OcrError::cancelled();
    VX_TRY_ASSIGN(auto answer, run_helper(helper, "enumerate", encode_enumerate_request(pdf, native, image_only),
                                          kEnumerateSeconds, &cancel));
    return decode_units_answer(answer);
  };
  a.render = [helper](std::span<const std::uint8_t> pdf, const PdfUnitEntry& entry) -> support::Result<image::RgbImage> {
    // A stored page error needs no helper.
    if (entry.source_error) return support::err(*entry.source_error);
    // Rendering takes no token, so null is passed and `kRenderSeconds` bounds the wait.
    VX_TRY_ASSIGN(auto answer, run_helper(helper, "render", encode_render_request(pdf, entry), kRenderSeconds, nullptr));
    return decode_image_answer(answer);
  };
  return a;
}

}  // namespace tessaro_lib::ocr::pdf
