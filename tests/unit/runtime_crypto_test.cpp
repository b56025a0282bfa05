// SHA-256 and RSA signing of the host crypto, checked against OpenSSL's own
// verification with keys made in the test.
#include <gtest/gtest.h>

#include <cstring>

#include "host/crypto.h"
#include "support/crypto_fixtures.h"

namespace {

std::string hex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::vector<std::string>& parts) {
    BxcSHA256 sha;
    for (const auto& p : parts) {
        sha.addData(p.data(), p.size());
    }
    unsigned char digest[BxcSHA256::kDigestSize];
    sha.finish(digest);
    return hex(digest, sizeof digest);
}

TEST(HostCrypto, Sha256KnownVectorsInOneOrSeveralPieces) {
    struct Case {
        std::vector<std::string> parts;
        const char* digest;
    } cases[] = {
        {{""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"a", "b", "c"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.parts), c.digest);
    }
}

TEST(HostCrypto, FinishStartsANewDigest) {
    BxcSHA256 sha;
    sha.addData("xyz", 3);
    sha.finish();
    sha.addData("abc", 3);
    BxcBucket second = sha.finish();
    EXPECT_EQ(hex(second.getData(), second.getSize()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HostCrypto, Rs256SignatureVerifiesWithThePublicKey) {
    const auto& key = bxtest::sharedRsaKey();
    const std::string data = "header.claims";
    BxcSHA256 sha;
    sha.addData(data.data(), data.size());
    unsigned char digest[32];
    sha.finish(digest);

    BxcRSA rsa;
    rsa.enablePadding(true);
    rsa.setPriKeyPEM(key.privatePem, "");
    EXPECT_EQ(rsa.getModSize(), 256u);
    BxcBucket sig = rsa.sign(digest, sizeof digest);
    ASSERT_EQ(sig.getSize(), 256u);
    std::string signature(reinterpret_cast<const char*>(sig.getData()), sig.getSize());
    EXPECT_TRUE(bxtest::verifyRs256(key.publicPem, data, signature));
    EXPECT_FALSE(bxtest::verifyRs256(key.publicPem, data + "x", signature));
    EXPECT_FALSE(bxtest::verifyRs256(bxtest::makeRsaKey().publicPem, data, signature));
}

TEST(HostCrypto, EncryptedPemNeedsItsPassword) {
    const auto& key = bxtest::sharedRsaKey();
    std::string encrypted = bxtest::encryptedPrivatePem(key, "s3cret");
    BxcRSA rsa;
    EXPECT_THROW(rsa.setPriKeyPEM(encrypted, ""), BxException);
    EXPECT_THROW(rsa.setPriKeyPEM(encrypted, "wrong"), BxException);
    rsa.setPriKeyPEM(encrypted, "s3cret");
    EXPECT_EQ(rsa.getModSize(), 256u);
}

TEST(HostCrypto, UnusableKeysAndInputsThrowWithoutTheKeyInTheMessage) {
    const auto& key = bxtest::sharedRsaKey();
    unsigned char digest[32] = {0};
    struct Case {
        const char* name;
        std::string pem;
    } badKeys[] = {
        {"empty", ""},
        {"garbage", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"},
        {"truncated", key.privatePem.substr(0, key.privatePem.size() / 2)},
        {"not RSA", bxtest::makeEcPrivatePem()},
    };
    for (const auto& c : badKeys) {
        BxcRSA rsa;
        try {
            rsa.setPriKeyPEM(c.pem, "");
            ADD_FAILURE() << c.name << " accepted";
        } catch (const BxException& e) {
            EXPECT_EQ(std::string(e.what()).find("MII"), std::string::npos) << c.name;
        }
    }
    BxcRSA noKey;
    EXPECT_THROW(noKey.sign(digest, 32), BxException);
    BxcRSA rsa;
    rsa.setPriKeyPEM(key.privatePem, "");
    EXPECT_THROW(rsa.sign(digest, 31), BxException);  // no digest has this size
    EXPECT_THROW(rsa.sign(nullptr, 32), BxException);
}

TEST(HostCrypto, RawBlockWithoutPadding) {
    const auto& key = bxtest::sharedRsaKey();
    BxcRSA rsa;
    rsa.enablePadding(false);
    rsa.setPriKeyPEM(key.privatePem, "");
    std::vector<unsigned char> block(256, 0);
    block[255] = 7;
    EXPECT_EQ(rsa.sign(block.data(), block.size()).getSize(), 256u);
    EXPECT_THROW(rsa.sign(block.data(), 32), BxException);
}

}  // namespace
