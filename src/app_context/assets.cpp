#include "app_context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "app_context/context.h"

namespace tessaro_lib::app_context {

namespace {

const AssetEntry* find_entry(const EmbeddedAssets& assets, std::string_view key) {
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == assets.entries.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string_view> stored_asset(const EmbeddedAssets& assets, std::string_view key) {
  const AssetEntry* it = find_entry(assets, key);
  if (!it) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(assets.blob + it->offset), static_cast<std::size_t>(it->stored));
}

std::optional<std::string> read_asset(const EmbeddedAssets& assets, std::string_view key) {
  const AssetEntry* it = find_entry(assets, key);
  if (!it) return std::nullopt;
  std::string out(static_cast<std::size_t>(it->size), '\0');
  std::size_t out_size = out.size();
  if (out_size == 0) return out;
  const auto rc = BrotliDecoderDecompress(static_cast<std::size_t>(it->stored), assets.blob + it->offset, &out_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != out.size()) return std::nullopt;
  return out;
}

std::string html_policy(const EmbeddedAssets& assets, std::string_view page, std::string_view nonce) {
  std::string sources = " 'nonce-" + std::string(nonce) + "'";
  for (const char* h : assets.script_hashes) sources += std::string(" ") + h;
  for (const auto& ih : assets.inline_hashes)
    if (std::string_view(ih.page) == page) sources += std::string(" ") + ih.hash;
  std::string policy(kContentSecurityPolicy);
  const std::string directive = "script-src ";
  const std::size_t at = policy.find(directive);
  const std::size_t end = policy.find(';', at);
  policy.insert(end, sources);
  return policy;
}

}  // namespace tessaro_lib::app_context
