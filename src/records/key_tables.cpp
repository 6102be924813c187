#include "records/key_tables.h"

namespace tessaro_lib::records {

bool signature_chars_are_base64(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tessaro_lib::records
