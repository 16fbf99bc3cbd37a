#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "values/Base64.h"

namespace zun {
namespace {

template <typename Bytes>
std::string hex(const Bytes& bytes) {
  std::string text;
  for (const auto byte : bytes) text += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  return text;
}

std::string decoded(std::string_view base64) {
  return base64Decode(base64).value_or("<not Base64>");
}

// A key and a signature that the openssl command made.
const std::string kSigned = "a bag to be signed";
const std::string kRSAPublicKey = decoded(
    "MIGJAoGBAJ1FvUpCsABI/vnBIDhCFyx+zXklhi50CCZ6Sh6+dI7j5N6lyGoEDPZNbrBCQRWmubCNYNj0xhZ7TOJu+Kx84yi6lJTR"
    "8a+h+HHr6MawDIM8ZlSsM2XtQBXXNv124KvAJbFwfDj9Ttiu29G+dNlc2SrqRmM1bKPa22p3Sskvw5LTAgMBAAE=");
const std::string kSubjectPublicKeyInfo = decoded(
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCdRb1KQrAASP75wSA4Qhcsfs15JYYudAgmekoevnSO4+TepchqBAz2TW6wQkEV"
    "prmwjWDY9MYWe0zibvisfOMoupSU0fGvofhx6+jGsAyDPGZUrDNl7UAV1zb9duCrwCWxcHw4/U7YrtvRvnTZXNkq6kZjNWyj2ttq"
    "d0rJL8OS0wIDAQAB");
const std::string kSignature = decoded(
    "KeDXi810d0Z1f2TIGWK2X5+dCHib9migixh/AyXG/fRn1v8/bGKlfdoMxQUQ67fYW0vTZXU402wloNKYsHQTe0fZRx3vHORakKgz"
    "eULDP0xWRRaNThpttkocTMlkzyYgxQdekYS0pyo2STfky8Xqf8Df3sfmV61z08DDVLrvfi0=");
const std::string kEllipticCurveKey = decoded(
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEzrMUNdDs74slmyU2W27vhcpqZF9qFoaYTPUioMl/MIpwbZsUbErznxXdPvKMNczz"
    "0zMYHZhwgzRX2hHRBiPe+g==");
const std::string kShortKey = decoded(
    "MEgCQQDK/j3rozVvAX0+kfO234XovxCpGp+Xnt7+5VASY7SiU4y1z5sUbpPH6cGs5tfLY+90eS2otqifMj9jV4ZLa13JAgMBAAE=");

// FIPS 180 examples.
TEST(DigestTest, SHA1KnownAnswers) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(sha1(std::string(1'000'000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(DigestTest, SHA256KnownAnswers) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// RFC 2202, section 3.
TEST(DigestTest, HMACSHA1KnownAnswers) {
  EXPECT_EQ(hex(hmacSHA1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmacSHA1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmacSHA1(std::string(20, '\xaa'), std::string(50, '\xdd'))),
            "125d7342b9ac11cd91a39af48aa17b4f63f175d3");
  EXPECT_EQ(hex(hmacSHA1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hex(hmacSHA1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(hex(hmacSHA1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// RFC 4648, section 10.
TEST(Base64Test, KnownAnswersBothWays) {
  const std::vector<std::pair<std::string, std::string>> pairs{{"", ""},
                                                               {"f", "Zg=="},
                                                               {"fo", "Zm8="},
                                                               {"foo", "Zm9v"},
                                                               {"foob", "Zm9vYg=="},
                                                               {"fooba", "Zm9vYmE="},
                                                               {"foobar", "Zm9vYmFy"},
                                                               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes);
  }
}

TEST(Base64Test, EveryLengthAndByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    bytes += static_cast<char>(i * 7);
  }
}

TEST(Base64Test, CharactersOutsideTheAlphabetAreSkipped) {
  EXPECT_EQ(base64Decode(" Z\n m\t9\r\nv-_*\xff"), "foo");
  EXPECT_EQ(base64Decode("Zg=\n="), "f");
  EXPECT_EQ(base64Decode("\n\t "), "");
}

TEST(Base64Test, WhatIsNotBase64IsNone) {
  for (const char* text : {"Z", "Zg", "Zm9", "Zg=", "Zg===", "=", "====", "Zm9v=", "Zg==Zg==", "Zm9vY"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
}

TEST(RSATest, BothFormsOfAKeyVerifyAForeignSignature) {
  for (const std::string& der : {kRSAPublicKey, kSubjectPublicKeyInfo}) {
    const auto key = RSAPublicKey::fromDER(der);
    ASSERT_TRUE(key);
    EXPECT_NE(key->identity(), nullptr);
    EXPECT_TRUE(key->verifySHA1Signature(kSigned, kSignature));
  }
}

TEST(RSATest, AnyChangeFailsVerification) {
  const auto key = RSAPublicKey::fromDER(kRSAPublicKey);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->verifySHA1Signature(kSigned + " ", kSignature));
  EXPECT_FALSE(key->verifySHA1Signature("", kSignature));
  EXPECT_FALSE(key->verifySHA1Signature(kSigned, ""));
  EXPECT_FALSE(key->verifySHA1Signature(kSigned, {}));
  EXPECT_FALSE(key->verifySHA1Signature(kSigned, kSignature.substr(1)));
  EXPECT_FALSE(key->verifySHA1Signature(kSigned, kSignature + "x"));
  EXPECT_FALSE(key->verifySHA1Signature(kSigned, std::string(kSignature.size(), '\xff')));
  for (size_t i = 0; i < kSignature.size(); i += 9) {
    std::string forged = kSignature;
    forged[i] = static_cast<char>(forged[i] ^ 0x10);
    EXPECT_FALSE(key->verifySHA1Signature(kSigned, forged));
  }
}

TEST(RSATest, WhatIsNoRSAPublicKeyIsNone) {
  EXPECT_FALSE(RSAPublicKey::fromDER(""));
  EXPECT_FALSE(RSAPublicKey::fromDER("garbage"));
  EXPECT_EQ(ERR_peek_error(), 0U) << "left for whoever uses this thread next";
  EXPECT_FALSE(RSAPublicKey::fromDER(kRSAPublicKey + "x")) << "bytes behind the key";
  EXPECT_FALSE(RSAPublicKey::fromDER(kSubjectPublicKeyInfo + "x")) << "bytes behind the key";
  EXPECT_FALSE(RSAPublicKey::fromDER(kEllipticCurveKey));
  EXPECT_FALSE(RSAPublicKey::fromDER(kShortKey)) << "512 bits";
  EXPECT_FALSE(RSAPublicKey::fromDER(std::string(100'000, '\x30')));
  for (size_t length = 0; length < kSubjectPublicKeyInfo.size(); ++length) {
    EXPECT_FALSE(RSAPublicKey::fromDER(kSubjectPublicKeyInfo.substr(0, length)));
  }
}

TEST(RSATest, BrokenKeysAreNoneOrVerifyNothing) {
  for (size_t i = 0; i < kRSAPublicKey.size(); ++i) {
    std::string broken = kRSAPublicKey;
    broken[i] = static_cast<char>(broken[i] ^ 0xff);
    const auto key = RSAPublicKey::fromDER(broken);
    if (key) {
      EXPECT_FALSE(key->verifySHA1Signature(kSigned, kSignature)) << i;
    }
  }
}

TEST(RSATest, GeneratedKeySignsWhatItsPublicKeyVerifies) {
  const auto key = RSAPrivateKey::generate(1024);
  ASSERT_TRUE(key);
  const auto again = RSAPrivateKey::fromPEM(key->pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKeyDER(), key->publicKeyDER());
  const auto publicKey = RSAPublicKey::fromDER(again->publicKeyDER());
  ASSERT_TRUE(publicKey);
  for (const std::string& text : {std::string(), kSigned, std::string(100'000, 'x')}) {
    const auto signature = again->signSHA1(text);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 128u);
    EXPECT_TRUE(publicKey->verifySHA1Signature(text, *signature));
    EXPECT_FALSE(publicKey->verifySHA1Signature(text + "x", *signature));
  }
}

TEST(RSATest, WhatIsNoPrivateKeyIsNone) {
  EXPECT_FALSE(RSAPrivateKey::fromPEM(""));
  EXPECT_FALSE(RSAPrivateKey::fromPEM("-----BEGIN PRIVATE KEY-----\nZm9v\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(RSAPrivateKey::generate(512));
  EXPECT_FALSE(RSAPrivateKey::generate(-1));
  EXPECT_FALSE(RSAPrivateKey::generate(1 << 20));
}

TEST(RSATest, OneKeyMayVerifyOnManyThreads) {
  const auto key = RSAPublicKey::fromDER(kRSAPublicKey);
  ASSERT_TRUE(key);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&key] {
      for (int n = 0; n < 50; ++n) EXPECT_TRUE(key->verifySHA1Signature(kSigned, kSignature));
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace zun
