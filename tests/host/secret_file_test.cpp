// Files bxso-host reads for secrets: only regular files of a sane size, with
// a message instead of a hang or an exhausted memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>
#include <string>

#include "run_app.h"

namespace {

TEST(SecretFileTest, ReadsOnlyRegularFilesUpToTheLimit) {
    bxtest::TempDir dir;
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    dir.write("key.pem", pem);
    dir.write("empty", "");
    dir.write("at-limit", std::string(64, 'a'));
    dir.write("over-limit", "TOPSECRET" + std::string(56, 'b'));
    dir.write("default-limit", std::string(bxhost::kMaxSecretFileBytes, 'c'));
    struct Case {
        std::string path;
        size_t limit;
        bool ok;
        std::string expected;  // the contents, or a part of the error
    } cases[] = {
        {dir.file("key.pem"), bxhost::kMaxSecretFileBytes, true, pem},
        {dir.file("empty"), 64, true, ""},
        {dir.file("at-limit"), 64, true, std::string(64, 'a')},
        {dir.file("over-limit"), 64, false,
         "key file [" + dir.file("over-limit") + "] is larger than 64 bytes: not a key file"},
        {dir.file("default-limit"), bxhost::kMaxSecretFileBytes, true,
         std::string(bxhost::kMaxSecretFileBytes, 'c')},
        {dir.file(""), bxhost::kMaxSecretFileBytes, false, "is not a regular file"},
        {dir.file("absent"), bxhost::kMaxSecretFileBytes, false,
         "cannot read key file [" + dir.file("absent") + "]: No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = "left over";
        std::string error;
        bool ok = bxhost::readSecretFile(c.path, "key file", &out, &error, c.limit);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(out, c.expected);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
            EXPECT_EQ(error.find("TOPSECRET"), std::string::npos) << error;
        }
    }
}

TEST(SecretFileTest, TheCommandsRefuseFilesThatAreNoSecretFiles) {
    bxtest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dir.write("huge", std::string(bxhost::kMaxSecretFileBytes + 1, 'p'));
    dir.write("password", "pass word\r\nsecond line\n");
    dir.write("settings.ini", "[Log]\nLevel = 3\n");
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string expected;  // in the error, or in the output on success
    } cases[] = {
        {{"array", "add", "A", "--password-file", "/dev/zero"},
         2,
         "error: password file [/dev/zero] is not a regular file"},
        {{"array", "add", "A", "--password-file", fifo}, 2, "is not a regular file"},
        {{"array", "add", "A", "--password-file", dir.file("huge")},
         2,
         "is larger than 1 MiB: not a password file"},
        {{"array", "add", "A", "--key-pem", "/dev/zero"},
         2,
         "error: key file [/dev/zero] is not a regular file"},
        {{"array", "add", "A", "--key-pem", dir.file("huge")}, 2, "is larger than 1 MiB"},
        {{"array", "add", "A", "--password-file", dir.file("password")}, 0, "array 1 [A] added"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto run = bxhosttest::runHostIn(dir, c.args);
        EXPECT_EQ(run.rc, c.rc) << run.err;
        EXPECT_NE((c.rc == 0 ? run.out : run.err).find(c.expected), std::string::npos)
            << run.out << run.err;
    }
    // Only the first line, without its line end, is the password.
    auto array = bxhosttest::arrayIn(dir, "A");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(bxhosttest::decryptIn(dir, array->password), "pass word");
}

// Standard input as the password: its first line, up to the same bound.
TEST(SecretFileTest, PasswordOnStandardInputIsBounded) {
    bxtest::TempDir dir;
    dir.write("settings.ini", "");
    struct Case {
        std::string input;
        int rc;
        std::string expected;  // the stored password, or a part of the error
    } cases[] = {
        {"typed pass\r\nnext line\n", 0, "typed pass"},
        {std::string(bxhost::kMaxSecretFileBytes, 'p'), 0,
         std::string(bxhost::kMaxSecretFileBytes, 'p')},
        {std::string(bxhost::kMaxSecretFileBytes + 1, 'p'), 2,
         "the password on standard input is longer than"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        std::string name = "S" + std::to_string(n++);
        std::istringstream in(c.input);
        std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
        auto run = bxhosttest::runHostIn(dir, {"array", "add", name, "--password-stdin"});
        std::cin.rdbuf(saved);
        std::cin.clear();
        ASSERT_EQ(run.rc, c.rc) << run.err;
        if (c.rc != 0) {
            EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("ppppp"), std::string::npos);
            continue;
        }
        auto array = bxhosttest::arrayIn(dir, name);
        ASSERT_TRUE(array.has_value());
        EXPECT_EQ(bxhosttest::decryptIn(dir, array->password), c.expected);
    }
}

}  // namespace
