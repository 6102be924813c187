// Ed25519 keys made at test time (none is kept in the repository) and signed manifests.
#pragma once

#include <openssl/evp.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/text.h"
#include "updater/release_settings.h"

namespace vx_updater_test {

// Reads the bytes unchanged up to the end of the stream. A file that cannot be opened gives an
// empty string, the same as an empty file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory below the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  // The process id keeps test programs running side by side apart, and the shared counter keeps
  // objects within one program apart: process 4711 gets vx-updater-4711-0, then vx-updater-4711-1.
  ScratchDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vx-updater-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Process ids are reused, so a directory left by an earlier run that was cut short may have
    // this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // With an error code a failed removal does not throw; an exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new key pair for each object, so two objects stand for two unrelated signers. The unique_ptr
// member makes it impossible to copy, hence the const references in test_settings.
class TestKey {
 public:
  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
    // Must start as null: keygen then allocates the key itself, and key_ takes ownership of it
    // below.
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
  }
  std::string public_raw() const {
    unsigned char buf[32];
    // Goes in as the room in the buffer and comes back as the bytes written, 32 for Ed25519.
    std::size_t len = sizeof buf;
    EVP_PKEY_get_raw_public_key(key_.get(), buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  // 32 bytes become 44 Base64 characters, the last one a '=' of padding.
  std::string public_b64() const { return tessaro_lib::support::text::encode_base64(public_raw()); }
  std::string sign_raw(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest stays null because Ed25519 hashes the message itself; OpenSSL refuses a digest
    // named here.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 signs in one call over the whole message, with no update steps, and gives 64 bytes.
    EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  // The signature file as served: 88 Base64 characters and one LF.
  std::string sign(const std::string& message) const {
    return tessaro_lib::support::text::encode_base64(sign_raw(message)) + "\n";
  }

 private:
  // The deleter is a function pointer, so it has to be given even while there is no key yet.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// The hosts and the repository address here are repeated in manifest_text and in the update
// decision test's rows; change them together.
inline tessaro_lib::updater::ReleaseSettings test_settings(const TestKey& primary, const TestKey& backup) {
  tessaro_lib::updater::ReleaseSettings s;
  s.service_api_host = "api.vornix.test";
  s.release_host = "code.vornix.test";
  s.release_asset_hosts = {"assets-1.vornix.test", "assets-2.vornix.test"};
  s.release_repository_url = "https://code.vornix.test/vornix-release/vornix";
  // Entries are an id, '=' and the key, parted by a comma and a space. The key's own padding adds
  // another '=', so an entry holds more than one.
  s.release_trusted_keys =
      "release-key-2026-01=" + primary.public_b64() + ", release-key-backup-2026-01=" + backup.public_b64();
  s.row = tessaro_lib::updater::linux_row();
  return s;
}

// A manifest as the release tool writes it (pretty, one final LF).
inline std::string manifest_text(const std::string& version, const std::string& sha256, unsigned long long size,
                                 const std::string& key_id = "release-key-2026-01") {
  // The values are joined in without JSON escaping, so arguments must need none. Version 26.11.209
  // gives a download address ending in /v26.11.209/Vornix-26.11.209-linux-x86_64.tar.gz.
  const std::string repo = "https://code.vornix.test/vornix-release/vornix";
  return "{\n  \"schemaVersion\": 2,\n  \"version\": \"" + version + "\",\n  \"minimumSupportedVersion\": \"26.1.0\",\n" +
         "  \"sourceCommit\": \"0123456789abcdef0123456789abcdef01234567\",\n" +
         "  \"createdAt\": \"2026-12-01T10:00:00Z\",\n  \"keyId\": \"" + key_id + "\",\n" +
         "  \"platform\": \"linux\",\n  \"architecture\": \"x86_64\",\n" + "  \"installerFilename\": \"Vornix-" +
         version + "-linux-x86_64.tar.gz\",\n  \"installerSize\": " + std::to_string(size) + ",\n" +
         "  \"installerSha256\": \"" + sha256 + "\",\n  \"downloadUrl\": \"" + repo + "/releases/download/v" +
         version + "/Vornix-" + version + "-linux-x86_64.tar.gz\",\n  \"releaseNotesUrl\": \"" + repo +
         "/releases/tag/v" + version + "\"\n}\n";
}

}  // namespace vx_updater_test
