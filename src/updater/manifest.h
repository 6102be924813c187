// The signed release manifest: its exact byte form, the detached Ed25519 signature, the trusted
// key table, versions and release addresses. Everything here is pure: two byte strings and the
// settings in, one release or one error text out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "updater/release_settings.h"

namespace tessaro_lib::updater {

struct ReleaseManifest {
  std::uint32_t schemaVersion = 0;
  std::string version;
  std::string minimumSupportedVersion;
  std::string sourceCommit;
  std::string createdAt;
  std::string keyId;
  std::string platform;
  std::string architecture;
  std::string installerFilename;
  std::uint64_t installerSize = 0;
  std::string installerSha256;
  std::string downloadUrl;
  std::optional<std::string> releaseNotesUrl;
};

struct VerifiedRelease {
  std::string version;
  std::string minimumSupportedVersion;
  std::string keyId;
  std::string releaseNotesUrl;  // empty when the manifest has none
  std::string installerFilename;
  std::string installerSha256;
  std::string downloadUrl;
  std::uint64_t installerSize = 0;
};

// Decimal digits only, without overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// MAJOR.MINOR.PATCH[-pre][+build], Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence of Semantic Versioning, build metadata compared last as a tie-break.
int compare_versions(const SemVer& a, const SemVer& b);

support::Result<VerifiedRelease> verify_release_manifest(const ReleaseSettings& settings, std::string_view body,
                                                         std::string_view signature);
// Strict read: one object, no unknown or repeated member, nothing after it.
support::Result<ReleaseManifest> parse_release_manifest(std::string_view body);
support::Status require_stable_version(std::string_view text);
support::Status check_installer_filename(const PlatformRow& row, std::string_view version, std::string_view filename);
support::Status check_installer_record(std::string_view filename, std::uint64_t size, std::string_view sha256);
support::Status check_release_url(const ReleaseSettings& settings, std::string_view text);
support::Result<std::array<unsigned char, 32>> trusted_release_key(const ReleaseSettings& settings,
                                                                   std::string_view key_id);
bool is_source_commit(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_lower_sha256_hex(std::string_view text);

// The Ed25519 pieces checked by our own code before OpenSSL verifies: the encoding decompresses
// to a curve point, and S is below the group order.
bool is_ed25519_point(const unsigned char encoded[32]);
bool is_ed25519_scalar_canonical(const unsigned char s[32]);
// RFC 8032 Ed25519 (pure) over `message`.
bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char signature[64],
                    std::string_view message);

std::string expected_download_url(const ReleaseSettings& settings, std::string_view version);
std::string expected_notes_url(const ReleaseSettings& settings, std::string_view version);

}  // namespace tessaro_lib::updater
