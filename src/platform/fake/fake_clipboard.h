// A clipboard for tests with the Windows clipboard's observable rules: the HTML Format bytes cut
// at the first NUL, the plain text required for a snapshot, a sequence number that every write
// (by anyone) advances, and a write refused when the sequence moved.
#pragma once

#include <mutex>

#include "platform/clipboard.h"
#include "support/text.h"

namespace tessaro_lib::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> html;  // the HTML Format payload as stored (may hold NULs)
  std::optional<std::string> text;
  std::string png;  // the picture offered beside the HTML by the last write
  uint32_t sequence = 1;
  bool busy = false;       // another program keeps it open
  bool refuse_text = false;
  bool change_before_write = false;  // another program copies between the snapshot and the write
  int writes = 0;

  // Another program puts something else on the clipboard.
  void copy_from_elsewhere(std::optional<std::string> h, std::optional<std::string> t) {
    html = std::move(h);
    text = std::move(t);
    ++sequence;
  }

  support::Result<RichClipboardSnapshot> read_rich() override {
    if (busy) return support::err("RICH_CLIPBOARD_BUSY");
    if (!html) return support::err("RICH_CLIPBOARD_FORMAT_READ_FAILED: the format is not on the clipboard");
    auto h = cut(*html);
    if (h.empty()) return support::err("RICH_CLIPBOARD_FORMAT_EMPTY");
    if (!support::text::is_valid_utf8(h)) return support::err("RICH_CLIPBOARD_HTML_NOT_UTF8");
    if (!text) return support::err("RICH_CLIPBOARD_TEXT_READ_FAILED: the format is not on the clipboard");
    return RichClipboardSnapshot{h, *text, sequence};
  }
  support::Result<std::optional<std::string>> read_html_format_text() override {
    if (busy) return support::err("RICH_CLIPBOARD_BUSY");
    if (!html) return std::optional<std::string>();
    auto h = cut(*html);
    if (h.empty()) return support::err("RICH_CLIPBOARD_FORMAT_EMPTY");
    if (!support::text::is_valid_utf8(h)) return support::err("RICH_CLIPBOARD_HTML_NOT_UTF8");
    return std::optional<std::string>(h);
  }
  support::Result<std::optional<std::string>> write_rich(const std::string& payload, const std::string& t,
                                                         uint32_t expected, const std::string& owner,
                                                         const std::string& picture) override {
    if (owner.empty()) return support::err("RICH_CLIPBOARD_WINDOW_HANDLE_INVALID");
    if (busy) return support::err("RICH_CLIPBOARD_BUSY");
    if (change_before_write) copy_from_elsewhere(std::string("<p>theirs</p>"), std::string("theirs"));
    if (sequence != expected) return support::err("RICH_CLIPBOARD_SEQUENCE_CHANGED");
    ++writes;
    ++sequence;
    html = payload;
    png = picture;
    if (refuse_text) {
      text.reset();
      return std::optional<std::string>("RICH_CLIPBOARD_TEXT_WRITE_FAILED: refused");
    }
    text = t;
    return std::optional<std::string>();
  }

 private:
  static std::string cut(const std::string& s) { return s.substr(0, s.find('\0')); }
};

}  // namespace tessaro_lib::platform::fake
