// The trust's cryptography against published vectors and values made by an independent
// implementation (python3-cryptography).
#include <gtest/gtest.h>

#include "tests/mobile_trust/trust_fakes.h"

#include "mobile_trust/crypto.h"
#include "support/hash.h"
#include "support/text.h"

using namespace tessaro_lib;
namespace mc = mobile_trust::crypto;
using support::hash::from_hex;
using support::hash::to_hex;

namespace {

using vx_test::hex;

// Checks the crypto wrappers one primitive at a time: AES-CMAC, HKDF, HMAC, P-256 keys with
// agreement and signatures, and base64url of a fixed length. Inputs and results are raw bytes in
// strings, so hex() reads the literals, to_hex() makes results comparable, and view() opens the
// buffers that hold derived or private bytes. Many refusals start from an accepted input with one
// byte or its length changed, so that the rule under test is what refuses it. The tests share no
// state.
TEST(TrustCrypto, AesCmacRfc4493) {
  const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto msg = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  // The lengths are prefixes of one message: empty, one block, two and a half blocks, four blocks.
  // CMAC treats a full last block and a padded one differently, and these reach both ways.
  struct Case {
    std::size_t len;
    const char* tag;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const auto& c : cases) {
    auto tag = mc::aes_cmac(key, std::string_view(msg).substr(0, c.len));
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(to_hex(*tag), c.tag) << c.len;
  }
  // A key of 15 bytes is an error; it is not padded to 16.
  EXPECT_FALSE(mc::aes_cmac(key.substr(0, 15), "x").ok());
}

TEST(TrustCrypto, HkdfRfc5869) {
  // Case 1, and case 3 (no salt, no info).
  auto prk = mc::hkdf_extract(hex("000102030405060708090a0b0c"), hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  ASSERT_TRUE(prk.ok());
  EXPECT_EQ(to_hex(mc::view(*prk)), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // SHA-256 gives 32 bytes a round, so 42 bytes need a second round cut to 10.
  auto okm = mc::hkdf_expand(mc::view(*prk), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(to_hex(mc::view(*okm)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // An empty salt acts like 32 zero bytes, since HMAC fills its key up with zeros.
  auto prk3 = mc::hkdf_extract("", hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  ASSERT_TRUE(prk3.ok());
  EXPECT_EQ(to_hex(mc::view(*prk3)), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  auto okm3 = mc::hkdf_expand(mc::view(*prk3), "", 42);
  ASSERT_TRUE(okm3.ok());
  EXPECT_EQ(to_hex(mc::view(*okm3)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(TrustCrypto, HmacRfc4231ComparedInConstantTime) {
  const auto key = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto mac = hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_TRUE(mc::hmac_sha256_equals(key, "Hi There", mac));
  auto wrong = mac;
  // The change sits in the last byte, which a comparison that stopped early would miss.
  wrong[31] ^= 1;
  EXPECT_FALSE(mc::hmac_sha256_equals(key, "Hi There", wrong));
  // All 31 bytes match, but a shortened MAC is still refused: the length is part of the
  // comparison.
  EXPECT_FALSE(mc::hmac_sha256_equals(key, "Hi There", mac.substr(0, 31)));
  EXPECT_TRUE(mc::hmac_sha256_equals("Jefe", "what do ya want for nothing?",
                                     hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")));
}

// Keys, agreement and signatures checked against python3-cryptography's values for the same scalars.
TEST(TrustCrypto, P256AgreesWithAnIndependentImplementation) {
  const auto a = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const auto b = hex("0f56db78ca460b055c500064824bed999a25aaf48ebb519ac201537b85479813");
  const auto pa = hex(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b2"
      "0c2d7e9f5177a3c294d4462299");
  auto ka = mc::EcKey::from_scalar(a);
  auto kb = mc::EcKey::from_scalar(b);
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(ka->public_point(), pa);
  // Only the 65 public bytes of the second key are used from here on, as with a real peer; the
  // agreement needs no more than that.
  auto pb = mc::EcKey::from_public_point(kb->public_point());
  ASSERT_TRUE(pb.ok());
  auto shared = ka->ecdh(*pb);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(to_hex(mc::view(*shared)), "90223373f75e989ab8965d8cc88f01ceb4c622875861771da7bf1a0faccae374");

  // python's signature of "sample" verifies; one flipped bit does not.
  auto sig = hex(
      "806ec1663ab3bfdd6e4b4d2730fd0f8462f3270cc86159ba93bc07988199ac6b4dcecf417d04fa70dc979088c9cedcc14f0adfd06"
      "bb8211b51db8871a34cd893");
  // This key has no private half, which is enough to verify.
  auto pub = mc::EcKey::from_public_point(pa);
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->verify("sample", sig));
  // Byte 40 lies in the second 32-byte half of the signature, the s value.
  sig[40] ^= 1;
  EXPECT_FALSE(pub->verify("sample", sig));
  EXPECT_FALSE(pub->verify("sample", sig.substr(0, 63)));

  // Our own signatures are 64 bytes and verify; the PKCS#8 document is python's byte for byte.
  auto mine = ka->sign("message");
  // Our signature is checked by verifying it with the public-only key, not against a fixed text.
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->size(), 64u);
  EXPECT_TRUE(pub->verify("message", *mine));
  auto doc = ka->pkcs8();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(to_hex(mc::view(*doc)),
            "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420c9afa9d845ba75166b5c215767b1d693"
            "4e50c3db36e89b127b8a622b120f6721a1440342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f2"
            "9fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // The way back from the document must lead to the same public point.
  auto again = mc::EcKey::from_pkcs8(mc::view(*doc));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_point(), pa);
}

TEST(TrustCrypto, OnlyUncompressedPointsOnTheCurveAndWholeDocumentsAreImported) {
  auto k = mc::EcKey::generate(mc::system_random());
  ASSERT_TRUE(k.ok());
  const auto point = k->public_point();
  // One format byte and two coordinates of 32 bytes: 1 + 32 + 32 = 65.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], '\x04');
  EXPECT_TRUE(mc::EcKey::from_public_point(point).ok());
  // The X is that of a real point, so 02 followed by X names a valid point in compressed form. It
  // is refused for the form alone.
  auto compressed = point.substr(0, 33);
  compressed[0] = '\x02';
  EXPECT_FALSE(mc::EcKey::from_public_point(compressed).ok());
  EXPECT_FALSE(mc::EcKey::from_public_point(point.substr(0, 64)).ok());
  auto off_curve = point;
  // Flipping the lowest bit of Y keeps the length and the prefix right, but the pair no longer
  // fits the curve equation.
  off_curve[64] ^= 1;
  EXPECT_FALSE(mc::EcKey::from_public_point(off_curve).ok());

  auto doc = k->pkcs8();
  ASSERT_TRUE(doc.ok());
  std::string trailing(mc::view(*doc));
  // One byte after the document's end is enough to refuse it: the import must use up its whole
  // input.
  trailing += '\0';
  EXPECT_FALSE(mc::EcKey::from_pkcs8(trailing).ok());
  EXPECT_FALSE(mc::EcKey::from_pkcs8(std::string_view(mc::view(*doc)).substr(0, doc->size() - 1)).ok());
  // A private scalar lies between 1 and the group order minus 1, so zero is refused as well as a
  // value that is too large.
  EXPECT_FALSE(mc::EcKey::from_scalar(std::string(32, '\0')).ok());
  EXPECT_FALSE(mc::EcKey::from_scalar(std::string(32, '\xff')).ok());  // above the group order
}

TEST(TrustCrypto, AFailingRandomSourceMakesNoKey) {
  // When the source fails, generate() must give an error and not a key built from a buffer that
  // was never filled.
  vx_test::FailingRandom none;
  auto k = mc::EcKey::generate(none);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error(), "MOBILE_CRYPTO_FAILED|secure randomness unavailable");
}

TEST(TrustCrypto, FixedLengthBase64url) {
  const std::string bytes(32, '\x01');
  const auto text = mc::sha256_base64url(bytes);
  // 32 bytes are 256 bits, and at six bits a character without padding that takes 43 characters.
  EXPECT_EQ(text.size(), 43u);
  auto key = support::text::encode_base64url(bytes);
  EXPECT_TRUE(mc::decode_fixed_base64url(key, 32).has_value());
  EXPECT_FALSE(mc::decode_fixed_base64url(key + "=", 32).has_value());
  EXPECT_FALSE(mc::decode_fixed_base64url(key, 31).has_value());
  // The last two bytes, 01 01, encode as A, Q, E. E is 000100 with its two low bits unused; F is
  // 000101, which sets one of them, so a lenient decoder would read the same bytes from two texts.
  auto stray = key;
  stray.back() = 'F';  // the last character carries two spare bits; "E" is canonical for these bytes
  EXPECT_FALSE(mc::decode_fixed_base64url(stray, 32).has_value());
  // The length is right here, but "+" belongs to the ordinary base64 alphabet and not to the URL
  // one.
  EXPECT_FALSE(mc::decode_fixed_base64url(std::string(43, '+'), 32).has_value());
}

}  // namespace
