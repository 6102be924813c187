/*
 * Tells the two device-login answers apart and tests signature characters. The tag reader finds
 * its member by hand and leaves the text-to-enum step to the table in json_enum.
 */
#include "records/key_tables.h"

namespace tessaro_lib::records {

const support::json::EnumSpec<LoginWireTag>& json_enum(const LoginWireTag*) {
  static const support::json::EnumSpec<LoginWireTag> spec{
      "LoginWire", {{LoginWireTag::Authenticated, "authenticated"}, {LoginWireTag::DeviceSelection, "device_selection"}}};
  return spec;
}

support::Result<LoginWireTag> read_login_wire_tag(const support::json::Ctx& ctx, const support::json::Node& object) {
  namespace json = support::json;
  if (object.kind != json::Node::Kind::Object) return json::invalid_type(ctx, object, "internally tagged enum LoginWire");
  // keys and items run in parallel, so k picks the value; the first "state" decides and a later
  // duplicate is not looked at.
  for (std::size_t k = 0; k < object.keys.size(); ++k)
    if (object.keys[k] == "state") return json::read_node<LoginWireTag>(ctx, object.items[k]);
  return json::missing_field(ctx, object, "state");
}

bool signature_chars_are_base64(std::string_view s) {
  // One line feed at most is dropped: "QUJD\n" passes, "QUJD\n\n" fails.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tessaro_lib::records
