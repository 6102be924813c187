/*
 * Computes SipHash, MurmurHash2 and FNV-1a directly, and MD5, SHA-256 and HMAC through OpenSSL,
 * with hexadecimal conversion both ways. SipHash and MurmurHash2 assemble their words from bytes
 * in little-endian order, so the results do not depend on the host. One-shot digests share a
 * Digest per thread and kind: update() feeds it, and finish() reads the result and opens the
 * context again for the next call.
 */
#include "support/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

namespace tessaro_lib::support::hash {

namespace {

// b must lie in 1 to 63: at 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Goes from the highest byte down, so p[0] ends in the low 8 bits on any host.
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  // SipHash's fixed starting constants, each mixed with one half of the key. With any of them
  // changed, new hashes would no longer match stored ones.
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t off = 0; off < whole; off += 8) {
    std::uint64_t m = load_le64(p + off);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The final block holds the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below it. For 11 bytes, whole is 8, bytes 8 to 10 fill the low 24 bits and 11 goes on top. The
  // block is mixed in even when no bytes are left over.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; k < n % 8; ++k) last |= static_cast<std::uint64_t>(p[whole + k]) << (8 * k);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint32_t murmur2_32(std::string_view data, std::uint32_t seed) {
  constexpr std::uint32_t m = 0x5bd1e995;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  while (len >= 4) {
    std::uint32_t k = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  // With 7 bytes, one block is consumed and 3 bytes remain, so all three cases run and the
  // multiplication happens once, in the last. With nothing left, h goes on unchanged.
  switch (len) {
    case 3: h ^= static_cast<std::uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<std::uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

std::uint64_t fnv1a64(std::string_view data, std::uint64_t h) {
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the 64-bit value. Passing
  // an earlier result as h continues that hash over more data.
  for (unsigned char c : data) h = fnv1a64_mix(h, c);
  return h;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t k = 0; k < len; ++k) {
    out += digits[data[k] >> 4];
    out += digits[data[k] & 15];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
  // An empty input passes and gives an empty string, which is not the same as nullopt.
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    int hi = val(hex[k]), lo = val(hex[k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string hex_u64(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int k = 15; k >= 0; --k) {
    // Filled from the right, so 255 gives fourteen zeros and then ff.
    out[static_cast<std::size_t>(k)] = digits[v & 15];
    v >>= 4;
  }
  return out;
}

struct Digest::Impl {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
};

namespace {
// Fetched once: a digest named by EVP_sha256() is looked up in the provider store at every init
// (a lock and a search), which cost more than hashing a path.
const EVP_MD* digest_of(Digest::Kind kind) {
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  // A fetch that found nothing leaves a null pointer, and OpenSSL's built-in method object is used
  // instead.
  if (kind == Digest::Kind::Md5) return md5 ? md5 : EVP_md5();
  return sha256 ? sha256 : EVP_sha256();
}
}  // namespace

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->md = digest_of(kind);
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) throw std::bad_alloc();
}

Digest::~Digest() {
  // impl_ is null after a move; such an object may only be destroyed or assigned to.
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&& o) noexcept {
  if (this != &o) {
    // Impl does not free its context itself, so the old one is released here before impl_ is
    // replaced. md is shared by all digests of its kind and is not freed.
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(o.impl_);
  }
  return *this;
}

void Digest::update(const void* data, std::size_t len) { EVP_DigestUpdate(impl_->ctx, data, len); }
void Digest::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Digest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  // The final call closes the context to further updates; thread_digest() relies on it being
  // opened again here.
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {
// One context a thread and kind, reset by finish(): a context made for every call (its
// allocations and the provider's own context) cost more than hashing a path. Each kind's is made
// on its first use, so a provider without MD5 leaves sha256() working.
Digest& thread_digest(Digest::Kind kind) {
  if (kind == Digest::Kind::Md5) {
    thread_local Digest md5(Digest::Kind::Md5);
    return md5;
  }
  thread_local Digest sha256(Digest::Kind::Sha256);
  return sha256;
}

std::string digest_of_bytes(Digest::Kind kind, std::string_view bytes) {
  Digest& d = thread_digest(kind);
  d.update(bytes);
  return d.finish();
}
}  // namespace

std::string md5(std::string_view bytes) { return digest_of_bytes(Digest::Kind::Md5, bytes); }
std::string md5_hex(std::string_view bytes) { return to_hex(md5(bytes)); }
std::string sha256(std::string_view bytes) { return digest_of_bytes(Digest::Kind::Sha256, bytes); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // out has room for the largest digest; len cuts it to the 32 bytes of SHA-256.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace tessaro_lib::support::hash
