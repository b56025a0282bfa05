#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "redact.h"
#include "secrets.h"
#include "support/files.h"

namespace {

using bxhost::HostKey;

TEST(HostKeyTest, CreatedOwnerOnlyAndRoundTrips) {
    bxtest::TempDir dir;
    std::string path = dir.file("sub/dir/host.key");
    HostKey key;
    ASSERT_TRUE(key.load(path, true)) << key.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(dir.file("sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    for (std::string plain :
         {std::string("p"), std::string("pass word\n with\0nul", 19), std::string(5000, 'x')}) {
        std::string sealed = key.encrypt(plain);
        ASSERT_EQ(sealed.rfind(bxhost::kSecretPrefix, 0), 0u);
        if (plain.size() >= 8) {  // a short text may turn up in base64 by chance
            EXPECT_EQ(sealed.find(plain), std::string::npos);
        }
        std::string out;
        ASSERT_TRUE(key.decrypt(sealed, &out)) << key.error();
        EXPECT_EQ(out, plain);
        // The plug-in hands a key text back without its first character.
        ASSERT_TRUE(key.decrypt(sealed.substr(1), &out));
        EXPECT_EQ(out, plain);
    }
    EXPECT_NE(key.encrypt("same"), key.encrypt("same")) << "IVs must differ";

    HostKey again;
    ASSERT_TRUE(again.load(path, false)) << again.error();
    std::string out;
    EXPECT_TRUE(again.decrypt(key.encrypt("kept"), &out));
    EXPECT_EQ(out, "kept");
}

TEST(HostKeyTest, RefusesAlteredTextsAndOtherKeys) {
    bxtest::TempDir dir;
    HostKey key, other;
    ASSERT_TRUE(key.load(dir.file("a.key"), true));
    ASSERT_TRUE(other.load(dir.file("b.key"), true));
    std::string sealed = key.encrypt("secret value");
    std::string out = "left over";
    EXPECT_FALSE(other.decrypt(sealed, &out));
    EXPECT_TRUE(out.empty());
    std::string flipped = sealed;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(key.decrypt(flipped, &out));
    for (const char* bad : {"", "secret value", "~bxk1:", "~bxk1:AAAA", "~bxk1:not base64!"}) {
        EXPECT_FALSE(key.decrypt(bad, &out)) << bad;
    }
}

TEST(HostKeyTest, RefusesKeyFilesOthersMayReadOrOfWrongSize) {
    bxtest::TempDir dir;
    HostKey key;
    EXPECT_FALSE(key.load(dir.file("missing.key"), false));
    EXPECT_NE(key.error().find("array add"), std::string::npos) << key.error();

    std::string path = dir.file("host.key");
    ASSERT_TRUE(key.load(path, true));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    HostKey loose;
    EXPECT_FALSE(loose.load(path, false));
    EXPECT_NE(loose.error().find("chmod 600"), std::string::npos) << loose.error();

    std::string shortKey = dir.file("short.key");
    std::ofstream(shortKey) << "too short";
    ASSERT_EQ(::chmod(shortKey.c_str(), 0600), 0);
    HostKey small;
    EXPECT_FALSE(small.load(shortKey, false));
    EXPECT_NE(small.error().find("32-byte"), std::string::npos);
}

TEST(RedactorTest, MasksRegisteredSecretsAndCredentialShapes) {
    bxhost::Redactor r;
    std::string pem =
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n"
        "-----END PRIVATE KEY-----\n";
    r.addSecret("Sup3r-Secret");
    r.addSecret(pem);
    r.addSecret("abc");  // too short to be masked without mangling text
    struct {
        std::string in;
        std::string mustNotContain;
    } cases[] = {
        {"login with Sup3r-Secret failed", "Sup3r-Secret"},
        {"key: " + pem, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
        {"only a line MIIEvQIBADANBgkqhkiG9w0BAQEFAASC of it", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
        {"Authorization: Bearer ya29.c.abcdef", "ya29.c.abcdef"},
        {R"({"access_token":"ya29.zzz","expires_in":3600})", "ya29.zzz"},
        {"grant_type=jwt&assertion=eyJhbGciOi.eyJpc3Mi.c2ln", "eyJhbGciOi"},
        {"-----BEGIN RSA PRIVATE KEY-----\nUNREGISTERED\n-----END RSA PRIVATE KEY-----",
         "UNREGISTERED"},
    };
    for (const auto& c : cases) {
        std::string out = r.apply(c.in);
        EXPECT_EQ(out.find(c.mustNotContain), std::string::npos) << out;
        EXPECT_NE(out.find(bxhost::kMask), std::string::npos) << out;
    }
    EXPECT_EQ(r.apply("abc and tokens of text"), "abc and tokens of text");
}

}  // namespace
