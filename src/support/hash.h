// Hashes whose bits are stored or compared across runs, and digests through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::support::hash {

// SipHash with `c` compression and `d` finalisation rounds over `data` with the 128-bit key
// (k0, k1). sip13 is SipHash-1-3, the keyed form the program stores; sip24 is SipHash-2-4.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data);
inline std::uint64_t sip13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash(1, 3, k0, k1, data);
}
inline std::uint64_t sip13(std::string_view data) { return siphash(1, 3, 0, 0, data); }
inline std::uint64_t sip24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash(2, 4, k0, k1, data);
}

// MurmurHash2, 32-bit, as published (multiplier 0x5BD1E995).
std::uint32_t murmur2_32(std::string_view data, std::uint32_t seed);

// FNV-1a, 64-bit. `mix` folds one whole number into the hash (XOR, then multiply).
constexpr std::uint64_t kFnvOffset64 = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime64 = 0x100000001b3ull;
constexpr std::uint64_t fnv1a64_mix(std::uint64_t h, std::uint64_t value) { return (h ^ value) * kFnvPrime64; }
std::uint64_t fnv1a64(std::string_view data, std::uint64_t h = kFnvOffset64);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);
std::string to_hex(const std::uint8_t* data, std::size_t len);
// Reads hexadecimal (either case); nullopt on an odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// 16 lower-case hex digits with leading zeros.
std::string hex_u64(std::uint64_t v);

// Incremental digests (OpenSSL EVP).
class Digest {
 public:
  enum class Kind { Md5, Sha256 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t len);
  // The raw digest; the object is reset for reuse.
  std::string finish();
  std::string finish_hex() { return to_hex(finish()); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string md5(std::string_view bytes);        // 16 raw bytes
std::string md5_hex(std::string_view bytes);    // 32 hex digits
std::string sha256(std::string_view bytes);     // 32 raw bytes
std::string sha256_hex(std::string_view bytes); // 64 hex digits
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

}  // namespace tessaro_lib::support::hash
