#include "platform/data_protection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include "support/text.h"

namespace tessaro_lib::platform {

namespace {

constexpr std::string_view kBlobMagic = "VXK1";
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool is_protected_value(std::string_view stored) { return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

support::Result<std::string> seal_with_key(std::string_view key, std::string_view secret, std::string_view context) {
  if (key.size() != 32) return support::err("protection key has the wrong length");
  unsigned char nonce[kNonceLen];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return support::err("no random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return support::err("cipher unavailable");
  int len = 0;
  std::string blob(kBlobMagic);
  blob.append(reinterpret_cast<const char*>(nonce), kNonceLen);
  const size_t head = blob.size();
  blob.resize(head + secret.size() + kTagLen);
  auto* out = reinterpret_cast<unsigned char*>(blob.data() + head);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out + secret.size()) != 1)
    return support::err("encryption failed");
  return std::string(kProtectedPrefix) + support::text::encode_base64url(blob);
}

support::Result<std::string> open_with_key(std::string_view key, std::string_view stored, std::string_view context) {
  if (key.size() != 32) return support::err("protection key has the wrong length");
  if (!is_protected_value(stored)) return support::err("value is not in the protected form");
  auto blob = support::text::decode_base64url(stored.substr(kProtectedPrefix.size()));
  if (!blob || blob->size() < kBlobMagic.size() + kNonceLen + kTagLen ||
      std::string_view(*blob).substr(0, kBlobMagic.size()) != kBlobMagic)
    return support::err("protected value is damaged");
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob->data() + kBlobMagic.size());
  const size_t body = blob->size() - kBlobMagic.size() - kNonceLen - kTagLen;
  const auto* cipher = nonce + kNonceLen;
  std::string tag(blob->data() + blob->size() - kTagLen, kTagLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return support::err("cipher unavailable");
  std::string plain(body, '\0');
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1)
    return support::err("protected value does not open with this key");
  return plain;
}

}  // namespace tessaro_lib::platform
