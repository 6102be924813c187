#include "platform/clipboard.h"

namespace tessaro_lib::platform {

namespace {

constexpr const char* kUnavailable = "RICH_CLIPBOARD_HTML_FORMAT_UNAVAILABLE";

class HeadlessClipboard final : public Clipboard {
 public:
  support::Result<RichClipboardSnapshot> read_rich() override { return support::err(kUnavailable); }
  support::Result<std::optional<std::string>> read_html_format_text() override { return support::err(kUnavailable); }
  support::Result<std::optional<std::string>> write_rich(const std::string&, const std::string&, uint32_t,
                                                         const std::string&) override {
    return support::err(kUnavailable);
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_headless_clipboard() { return std::make_shared<HeadlessClipboard>(); }

}  // namespace tessaro_lib::platform
