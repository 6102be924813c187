/*
 * Wraps OpenSSL handles in owning types and turns its failures into one error family, a false or
 * an empty value. Private keys, whether drawn at random or read from a document, are reduced to a
 * 32-byte scalar and go through one constructor that checks the range, derives the point and tests
 * the pair. Public keys enter as an encoded point and share the same builder and its check.
 * Signing, verifying and key agreement then work on keys that passed those checks, while the MAC
 * and key derivation functions stand alone and keep no state between calls.
 */
#include "mobile_trust/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::mobile_trust::crypto {

namespace {

constexpr const char* kCurve = "prime256v1";
// One form byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kScalarBytes = 32;

support::Error crypto_error(std::string_view what) { return support::err("MOBILE_CRYPTO_FAILED|" + std::string(what)); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
// Frees with a wipe, because these numbers hold private scalars.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

class SystemRandom final : public RandomSource {
 public:
  bool fill(void* out, std::size_t n) override {
    // RAND_bytes takes an int length, so a larger request is refused before the cast could change
    // it.
    return n <= static_cast<std::size_t>(INT32_MAX) && RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
  }
};

// The key of `priv` (may be null) and the encoded point `pub`.
Pkey build_ec_key(const BIGNUM* priv, std::string_view pub) {
  // The builder keeps pointers to the scalar and the point until OSSL_PARAM_BLD_to_param copies
  // them, so both must stay alive up to that call.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) == 1 &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed", 0) == 1 &&
            (!priv || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1);
  if (ok) params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Stays null if the context, the init or the import fails, so the single null check on the
  // wrapped key covers all three.
  EVP_PKEY* raw = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  Pkey key(raw);
  if (!key) return nullptr;
  // fromdata does not prove the point lies on the curve, nor that it matches the scalar.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return nullptr;
  if ((priv ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get())) != 1) return nullptr;
  return key;
}

// The uncompressed point of scalar × G.
std::optional<std::string> point_of_scalar(const BIGNUM* scalar) {
  // EC_POINT_mul multiplies the generator by its third argument; the null point and factor leave
  // out the optional second term. Both handles are freed on the common way out, and the free calls
  // accept null.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (!group) return std::nullopt;
  EC_POINT* pt = EC_POINT_new(group);
  std::optional<std::string> out;
  if (pt && EC_POINT_mul(group, pt, scalar, nullptr, nullptr, nullptr) == 1) {
    std::string buf(kPointBytes, '\0');
    if (EC_POINT_point2oct(group, pt, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(buf.data()),
                           buf.size(), nullptr) == kPointBytes)
      out = std::move(buf);
  }
  EC_POINT_free(pt);
  EC_GROUP_free(group);
  return out;
}

// A scalar in [1, n-1] from 32 bytes, or null.
Bn scalar_from_bytes(std::string_view bytes) {
  if (bytes.size() != kScalarBytes) return nullptr;
  Bn d(BN_secure_new());
  if (!d || !BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), d.get()))
    return nullptr;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (!group) return nullptr;
  // Zero and the group order n are both refused, since either would give the point at infinity
  // instead of a usable public key. The value is not reduced modulo n: n + 1 is an error, not
  // another spelling of 1.
  const bool in_range = !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group)) < 0;
  EC_GROUP_free(group);
  return in_range ? std::move(d) : nullptr;
}

}  // namespace

void cleanse(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

RandomSource& system_random() {
  static SystemRandom r;
  return r;
}

// A default-constructed key has neither a handle nor the private flag. The flag is set in
// from_scalar alone, so a key from a public point keeps it false and the private operations refuse
// it.
struct EcKey::Impl {
  Pkey key;
  bool priv = false;
};

EcKey::EcKey() : impl_(std::make_unique<Impl>()) {}
EcKey::~EcKey() = default;
// Moving takes the Impl away and leaves a null pointer behind, so a moved-from key may only be
// destroyed or assigned to; its other methods would dereference null.
EcKey::EcKey(EcKey&&) noexcept = default;
EcKey& EcKey::operator=(EcKey&&) noexcept = default;

// The one way to a private key: generate and from_pkcs8 both end here. The public point is
// computed from the scalar, never taken from the caller, so the two halves belong together.
support::Result<EcKey> EcKey::from_scalar(std::string_view scalar) {
  Bn d = scalar_from_bytes(scalar);
  if (!d) return crypto_error("invalid scalar");
  auto pub = point_of_scalar(d.get());
  if (!pub) return crypto_error("invalid scalar");
  Pkey key = build_ec_key(d.get(), *pub);
  if (!key) return crypto_error("invalid key");
  EcKey k;
  k.impl_->key = std::move(key);
  k.impl_->priv = true;
  return k;
}

support::Result<EcKey> EcKey::generate(RandomSource& rng) {
  // A 32-byte draw is out of range with probability about 2^-32: draw again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Secret bytes(kScalarBytes, '\0');
    // A failing source ends the loop at once; only a scalar that from_scalar rejects leads to
    // another draw. Each draw sits in its own Secret, so rejected bytes are wiped too.
    if (!rng.fill(bytes.data(), bytes.size())) return crypto_error("secure randomness unavailable");
    auto k = from_scalar(view(bytes));
    if (k.ok()) return k;
  }
  return crypto_error("secure randomness unavailable");
}

support::Result<EcKey> EcKey::from_pkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return crypto_error("invalid key document");
  // Parsing moves p to the end of the structure it read. If p stops short of the end of the input,
  // bytes follow the document and it is refused.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  Pkey key(whole ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return crypto_error("invalid key document");
  char group[64] = {0};
  std::size_t glen = 0;
  // Being an EC key is not enough: one on secp384r1, for instance, passes the type test and is
  // turned away here by its group name.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &glen) != 1 ||
      std::string_view(group, glen) != kCurve)
    return crypto_error("invalid key document");
  // Rebuilt from its scalar, so the key is checked and its point written uncompressed.
  BIGNUM* raw = nullptr;
  // OpenSSL allocates the number because raw is null; the Bn below takes ownership and wipes it.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return crypto_error("invalid key document");
  Bn d(raw);
  Secret scalar(kScalarBytes, '\0');
  // Pads on the left to the fixed width from_scalar demands: a scalar of 5 becomes 31 zero bytes
  // and then 0x05. A number too large for 32 bytes gives -1.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(scalar.data()), static_cast<int>(scalar.size())) < 0)
    return crypto_error("invalid key document");
  return from_scalar(view(scalar));
}

support::Result<EcKey> EcKey::from_public_point(std::string_view point) {
  // The size test comes first, so reading point[0] is valid even for empty input.
  if (point.size() != kPointBytes || static_cast<unsigned char>(point[0]) != 0x04) return crypto_error("invalid point");
  Pkey key = build_ec_key(nullptr, point);
  if (!key) return crypto_error("invalid point");
  EcKey k;
  k.impl_->key = std::move(key);
  return k;
}

bool EcKey::has_private() const { return impl_->key && impl_->priv; }

// Returns an empty string when there is no key or OpenSSL cannot give the 65-byte form, so callers
// must check for empty before using the result.
std::string EcKey::public_point() const {
  if (!impl_->key) return {};
  std::string out(kPointBytes, '\0');
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(impl_->key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) != 1 ||
      len != kPointBytes)
    return {};
  return out;
}

support::Result<Secret> EcKey::pkcs8() const {
  if (!has_private()) return crypto_error("no private key");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(impl_->key.get());
  if (!info) return crypto_error("key document failed");
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0 || !der) return crypto_error("key document failed");
  // Copied into wiped-on-release memory, after which OpenSSL's own buffer is cleared as well; a
  // plain free would leave the private key in the heap.
  Secret out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

support::Result<std::string> EcKey::sign(std::string_view message) const {
  if (!has_private()) return crypto_error("no private key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return crypto_error("signing failed");
  std::string der;
  std::size_t len = 0;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return crypto_error("signing failed");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return crypto_error("signing failed");
  std::string out(64, '\0');
  // DER integers vary in length, while the result needs fixed halves: an r that fits in 31 bytes
  // gets one leading zero so that s still starts at offset 32.
  const bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fits) return crypto_error("signing failed");
  return out;
}

// Reverses the conversion done in sign: the two halves become numbers, then DER, which is the form
// EVP_DigestVerify reads. Malformed input and OpenSSL failures give false just like a wrong
// signature.
bool EcKey::verify(std::string_view message, std::string_view sig) const {
  if (!impl_->key || sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // On success the signature object owns r and ss, and freeing it frees them. On failure they
  // still belong to this function, so they are released separately.
  if (!s || !r || !ss || ECDSA_SIG_set0(s, r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (len <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(len),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// This key must be private, while the peer needs only its public half. The length is asked for
// first and must be 32, the width of a P-256 coordinate; the result is the raw shared value with
// no hashing applied.
support::Result<Secret> EcKey::ecdh(const EcKey& peer) const {
  if (!has_private() || !peer.impl_->key) return crypto_error("key agreement failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.impl_->key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != kScalarBytes)
    return crypto_error("key agreement failed");
  Secret out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != kScalarBytes)
    return crypto_error("key agreement failed");
  return out;
}

support::Result<std::string> aes_cmac(std::string_view key, std::string_view message) {
  if (key.size() != 16) return crypto_error("CMAC key must be 16 bytes");
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // CMAC is set up through the CBC form of its block cipher. The parameter entry points at this
  // array instead of copying it, so it must live until EVP_MAC_init has run.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  std::string out(16, '\0');
  std::size_t len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                  EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) == 1 && len == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return crypto_error("CMAC failed");
  return out;
}

namespace {

// Serves both halves of HKDF. Extract reads the salt and ignores info; expand reads info and
// ignores the salt. The key is the input material in the first case and the extracted key in the
// second.
support::Result<Secret> hkdf(int mode, std::string_view salt, std::string_view key, std::string_view info,
                             std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // The entries hold addresses, here of the by-value parameter and the local array, so the
  // derivation must finish before this function returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  // An absent salt is HashLen zero bytes (RFC 5869); OpenSSL does the same for no salt.
  static const char zeros[32] = {0};
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.empty() ? zeros : salt.data()),
                                                    salt.empty() ? sizeof(zeros) : salt.size());
  else
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Secret out(length, '\0');
  const bool ok = ctx && EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) {
    cleanse(out.data(), out.size());
    return crypto_error("HKDF failed");
  }
  return out;
}

}  // namespace

support::Result<Secret> hkdf_extract(std::string_view salt, std::string_view ikm) {
  // Extraction yields exactly one SHA-256 output, hence the fixed 32.
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, 32);
}

support::Result<Secret> hkdf_expand(std::string_view prk, std::string_view info, std::size_t length) {
  // Expansion numbers its 32-byte blocks with a single byte, so 255 blocks or 8160 bytes is the
  // limit.
  if (length == 0 || length > 255 * 32) return crypto_error("HKDF length");
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch returns early and so shows in the timing; the contents do not. Two empty
  // strings are equal without a call to CRYPTO_memcmp.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool hmac_sha256_equals(std::string_view key, std::string_view data, std::string_view mac) {
  return constant_time_equal(support::hash::hmac_sha256(key, data), mac);
}

std::string sha256_base64url(std::string_view bytes) {
  return support::text::encode_base64url(support::hash::sha256(bytes));
}

std::optional<std::string> decode_fixed_base64url(std::string_view text, std::size_t n) {
  // The unpadded length is 8n bits divided by 6, rounded up: 32 bytes give (256 + 5) / 6 = 43
  // characters. Checking it first rejects padded or oversized text before any decoding.
  if (text.size() != (8 * n + 5) / 6) return std::nullopt;
  auto bytes = support::text::decode_base64url(text);
  if (!bytes || bytes->size() != n) return std::nullopt;
  // The decoder refuses spare bits that are not zero, so the text is the canonical one.
  return bytes;
}

}  // namespace tessaro_lib::mobile_trust::crypto
