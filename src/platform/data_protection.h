// Secrets kept at rest (a saved refresh token, the signed-in e-mail, phone trust keys) are sealed
// with a key that belongs to the user and lives outside the runtime root: AES-256-GCM, the
// caller's context as associated data (a value moved to another column does not open), stored as
// "vxp1:" + base64url("VXK1" ‖ nonce ‖ ciphertext ‖ tag).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::platform {

inline constexpr std::string_view kProtectedPrefix = "vxp1:";

// True for a stored value in the protected form; anything else is a legacy clear value.
bool is_protected_value(std::string_view stored);

class DataProtector {
 public:
  static constexpr const char* kManagedKind = "data_protector";
  virtual ~DataProtector() = default;
  // The stored form of `secret`; fails (and gives nothing to store) when no key can be had.
  virtual support::Result<std::string> protect(std::string_view secret, std::string_view context) = 0;
  // The secret of a stored form; fails on a damaged value, another context or another key. The
  // failure text is a fixed reason that never holds the value.
  virtual support::Result<std::string> unprotect(std::string_view stored, std::string_view context) = 0;
};

// Seals with a raw 32-byte key (the form both implementations share).
support::Result<std::string> seal_with_key(std::string_view key, std::string_view secret, std::string_view context);
support::Result<std::string> open_with_key(std::string_view key, std::string_view stored, std::string_view context);

// The per-user key file `data-protection.key` in `key_dir` (default: the XDG data folder's
// "com.vornix.desktop"): 32 random bytes, created once (0700 folder, 0600 file, written whole and
// renamed into place without replacing), never rewritten; refused when foreign-owned, open to
// others or not 32 bytes long.
std::shared_ptr<DataProtector> make_linux_data_protector(std::string key_dir = "");
// $XDG_DATA_HOME/com.vornix.desktop, or ~/.local/share/com.vornix.desktop.
std::string default_data_protection_dir();

}  // namespace tessaro_lib::platform
