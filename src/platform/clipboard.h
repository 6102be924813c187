// The system clipboard as the rich copy needs it: one read of the HTML data, the plain text and
// the sequence number; the HTML text alone; and a write of both (and a picture) that happens only
// when nobody changed the clipboard since the read. A service in the managed state. On Linux the
// HTML is the display clipboard's text/html, the sequence number counts its owner changes; a
// machine without a display clipboard reports the format unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace tessaro_lib::platform {

struct RichClipboardSnapshot {
  std::string html;   // the HTML Format bytes up to the first NUL, UTF-8
  std::string text;   // the plain text
  uint32_t sequence = 0;
};

class Clipboard {
 public:
  static constexpr const char* kManagedKind = "clipboard";
  virtual ~Clipboard() = default;
  virtual support::Result<RichClipboardSnapshot> read_rich() = 0;
  // None when the clipboard holds no HTML Format.
  virtual support::Result<std::optional<std::string>> read_html_format_text() = 0;
  // `payload` is a whole HTML Format payload (header, document, NUL); `png`, when not empty, is
  // offered as image/png beside it. Refused with "RICH_CLIPBOARD_SEQUENCE_CHANGED" when the
  // sequence differs from `expected_sequence`; on success an optional warning (the plain text
  // could not be set).
  virtual support::Result<std::optional<std::string>> write_rich(const std::string& payload, const std::string& text,
                                                                 uint32_t expected_sequence,
                                                                 const std::string& owner_window,
                                                                 const std::string& png) = 0;
};

// The most a read takes from the clipboard (more is refused unread).
inline constexpr std::size_t kMaxRichClipboardBytes = 33554432;

// The document of an HTML Format payload by its StartHTML and EndHTML offsets; none when the
// header does not hold them.
std::optional<std::string> html_format_body(const std::string& payload);

// The clipboard of the headless shell: every operation answers
// "RICH_CLIPBOARD_HTML_FORMAT_UNAVAILABLE".
std::shared_ptr<Clipboard> make_headless_clipboard();
// The display's clipboard: wl-paste/wl-copy on Wayland (WAYLAND_DISPLAY) where they are installed,
// X11's CLIPBOARD selection when DISPLAY names a display, else the headless one (one debug line).
std::shared_ptr<Clipboard> make_desktop_clipboard();

}  // namespace tessaro_lib::platform
