// The phone trust's cryptography over OpenSSL 3: P-256 identity and ephemeral keys (ES256 as
// r‖s, ECDH), AES-128-CMAC, HKDF-SHA256, HMAC-SHA256 compared in constant time, the secure
// random source, and memory for secrets that is wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::mobile_trust::crypto {

// An allocator whose memory is overwritten with zeros (its whole capacity) before it goes back.
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n);
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const { return true; }
};
void cleanse(void* p, std::size_t n);
template <class T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n) {
  cleanse(p, n * sizeof(T));
  ::operator delete(p);
}

// Key material, ECDH secrets, unprotected private keys.
using Secret = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;
inline std::string_view view(const Secret& s) { return {s.data(), s.size()}; }

// Where secure random bytes come from; tests hand in one that fails.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `n` bytes, or fails (nothing usable is returned).
  virtual bool fill(void* out, std::size_t n) = 0;
};
// OpenSSL's RAND_bytes.
RandomSource& system_random();

// P-256 key pair, or a public key alone.
class EcKey {
 public:
  EcKey();
  ~EcKey();
  EcKey(EcKey&&) noexcept;
  EcKey& operator=(EcKey&&) noexcept;
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;

  // A fresh key pair from the random source (its failure is checked before OpenSSL draws).
  static support::Result<EcKey> generate(RandomSource& rng);
  // A key pair from a PKCS#8 document (P-256 only).
  static support::Result<EcKey> from_pkcs8(std::string_view der);
  // A key pair from its 32-byte scalar.
  static support::Result<EcKey> from_scalar(std::string_view scalar);
  // A public key from the 65-byte uncompressed point (0x04 first); any other form is refused,
  // and so is a point not on the curve.
  static support::Result<EcKey> from_public_point(std::string_view point);

  bool has_private() const;
  // 65 bytes, 0x04 ‖ X ‖ Y.
  std::string public_point() const;
  // The PKCS#8 v1 document of the private key.
  support::Result<Secret> pkcs8() const;
  // ES256 over `message`: 64 bytes r ‖ s, big-endian.
  support::Result<std::string> sign(std::string_view message) const;
  // Whether `sig` (64 bytes r ‖ s) is a valid ES256 signature of `message`.
  bool verify(std::string_view message, std::string_view sig) const;
  // X coordinate of this private key times `peer`'s point.
  support::Result<Secret> ecdh(const EcKey& peer) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-128-CMAC (RFC 4493); the key must be 16 bytes.
support::Result<std::string> aes_cmac(std::string_view key, std::string_view message);
// HKDF-SHA256 (RFC 5869). Extract with an empty salt uses 32 zero bytes.
support::Result<Secret> hkdf_extract(std::string_view salt, std::string_view ikm);
support::Result<Secret> hkdf_expand(std::string_view prk, std::string_view info, std::size_t length);
// Whether `mac` is HMAC-SHA256 (support::hash) of `data`, compared in constant time.
bool hmac_sha256_equals(std::string_view key, std::string_view data, std::string_view mac);
// Byte strings compared in constant time (lengths compared first).
bool constant_time_equal(std::string_view a, std::string_view b);

// Base64url without "=" of SHA-256 of `bytes`: 43 characters.
std::string sha256_base64url(std::string_view bytes);
// A text that is the canonical unpadded base64url form of exactly `n` bytes.
std::optional<std::string> decode_fixed_base64url(std::string_view text, std::size_t n);

}  // namespace tessaro_lib::mobile_trust::crypto
