// The front end compiled into the program: every file of the built front end, Brotli-compressed
// under its path ("/index.html", "/assets/index-<hash>.js"), with the policy hashes of its scripts.
// The table is generated when the program is built (app/vornix-embed) and linked into the
// program only; tests hand in tables of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace tessaro_lib::app_context {

struct AssetEntry {
  const char* key;       // "/" + the path below the front-end directory
  std::uint64_t offset;  // of its Brotli stream in the blob
  std::uint64_t stored;  // bytes of the stream
  std::uint64_t size;    // bytes once decompressed
};

// An inline script of an HTML asset: its page and its hash.
struct InlineHash {
  const char* page;
  const char* hash;
};

// Hashes are in the policy's form: "'sha256-<base64>'".
struct EmbeddedAssets {
  std::span<const AssetEntry> entries;  // sorted by key
  const unsigned char* blob = nullptr;
  std::span<const char* const> script_hashes;
  std::span<const InlineHash> inline_hashes;
};

// The decompressed bytes of `key`; none when the table has no such file or its stream is damaged.
std::optional<std::string> read_asset(const EmbeddedAssets& assets, std::string_view key);
// The stored Brotli stream of `key`; none when the table has no such file.
std::optional<std::string_view> stored_asset(const EmbeddedAssets& assets, std::string_view key);

// The policy of one HTML page: the configured policy with the nonce, every script hash and the
// page's inline-script hashes added to script-src. Styles get no nonce: a nonce would make
// browsers ignore 'unsafe-inline', which the documents' own styles need.
std::string html_policy(const EmbeddedAssets& assets, std::string_view page, std::string_view nonce);

// The table as the shell serves it.
class EmbeddedAssetProvider final : public platform::AssetProvider {
 public:
  explicit EmbeddedAssetProvider(const EmbeddedAssets& assets) : assets_(assets) {}
  std::optional<std::string> read(std::string_view key) const override { return read_asset(assets_, key); }
  std::string html_policy(std::string_view key, std::string_view nonce) const override {
    return app_context::html_policy(assets_, key, nonce);
  }
  std::optional<std::string_view> brotli(std::string_view key) const override { return stored_asset(assets_, key); }

 private:
  EmbeddedAssets assets_;
};

}  // namespace tessaro_lib::app_context
