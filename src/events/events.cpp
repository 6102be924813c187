/*
 * Sends named events through the shell after checking the name, so a bad name is answered with an
 * error and nothing is emitted. The payload form also turns the JSON into text first, and both
 * forms end in deliver.
 */
#include "events/events.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace tessaro_lib::events {

bool is_valid_event_name(std::string_view name) {
  int32_t i = 0, n = static_cast<int32_t>(name.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    // U8_NEXT moves `i` past one code point and yields a negative value for malformed UTF-8, which
    // makes the name invalid.
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    int8_t t = u_charType(c);
    if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) continue;
    return false;
  }
  return true;
}

namespace {
support::Status deliver(platform::Shell& app, std::string_view name, const std::string& text) {
  return app.emit(name, text);
}
std::string invalid(std::string_view name) {
  return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name);
}
}  // namespace

support::Status emit_app_event(platform::Shell& app, std::string_view name) {
  if (!is_valid_event_name(name)) return support::err(invalid(name));
  return deliver(app, name, "null");
}

support::Status emit_app_event_with_payload(platform::Shell& app, std::string_view name, const nlohmann::json& payload) {
  if (!is_valid_event_name(name)) return support::err(invalid(name));
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an error
    // result.
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return support::err(e.what());
  }
  return deliver(app, name, text);
}

}  // namespace tessaro_lib::events
