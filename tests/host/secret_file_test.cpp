// Files bxso-host reads for secrets: only regular files of a sane size, with
// a message instead of a hang or an exhausted memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "catalog.h"
#include "run_app.h"
#include "secrets.h"
#include "support/files.h"

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(SecretFileTest, ReadsOnlyRegularFilesUpToTheLimit) {
    bxtest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    writeFile(dir.file("key.pem"), pem);
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("at-limit"), std::string(64, 'a'));
    writeFile(dir.file("over-limit"), "TOPSECRET" + std::string(56, 'b'));
    writeFile(dir.file("default-limit"), std::string(bxhost::kMaxSecretFileBytes, 'c'));
    writeFile(dir.file("over-default"), std::string(bxhost::kMaxSecretFileBytes + 1, 'd'));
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
        {dir.file("over-default"), bxhost::kMaxSecretFileBytes, false, "is larger than 1 MiB"},
        {"/dev/zero", bxhost::kMaxSecretFileBytes, false,
         "key file [/dev/zero] is not a regular file"},
        {fifo, bxhost::kMaxSecretFileBytes, false, "is not a regular file"},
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
    writeFile(dir.file("huge"), std::string(bxhost::kMaxSecretFileBytes + 1, 'p'));
    writeFile(dir.file("password"), "pass word\r\nsecond line\n");
    writeFile(dir.file("settings.ini"), "[Log]\nLevel = 3\n");
    const std::vector<std::string> global = {"--catalog",  dir.file("catalog.db"),
                                             "--key-file", dir.file("host.key"),
                                             "--settings", dir.file("settings.ini")};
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
        std::vector<std::string> args = global;
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        auto run = bxhosttest::runHost(args);
        EXPECT_EQ(run.rc, c.rc) << run.err;
        EXPECT_NE((c.rc == 0 ? run.out : run.err).find(c.expected), std::string::npos)
            << run.out << run.err;
    }
    // Only the first line, without its line end, is the password.
    bxhost::Catalog catalog;
    ASSERT_TRUE(catalog.open(dir.file("catalog.db"))) << catalog.error();
    auto array = catalog.arrayByName("A");
    ASSERT_TRUE(array.has_value());
    bxhost::HostKey key;
    ASSERT_TRUE(key.load(dir.file("host.key"), false)) << key.error();
    std::string password;
    ASSERT_TRUE(key.decrypt(array->password, &password)) << key.error();
    EXPECT_EQ(password, "pass word");
}

// Standard input as the password: its first line, up to the same bound.
TEST(SecretFileTest, PasswordOnStandardInputIsBounded) {
    bxtest::TempDir dir;
    writeFile(dir.file("settings.ini"), "");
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
        auto run = bxhosttest::runHost(
            {"--catalog", dir.file("catalog.db"), "--key-file", dir.file("host.key"), "--settings",
             dir.file("settings.ini"), "array", "add", name, "--password-stdin"});
        std::cin.rdbuf(saved);
        std::cin.clear();
        ASSERT_EQ(run.rc, c.rc) << run.err;
        if (c.rc != 0) {
            EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("ppppp"), std::string::npos);
            continue;
        }
        bxhost::Catalog catalog;
        ASSERT_TRUE(catalog.open(dir.file("catalog.db"))) << catalog.error();
        auto array = catalog.arrayByName(name);
        ASSERT_TRUE(array.has_value());
        bxhost::HostKey key;
        ASSERT_TRUE(key.load(dir.file("host.key"), false)) << key.error();
        std::string password;
        ASSERT_TRUE(key.decrypt(array->password, &password)) << key.error();
        EXPECT_EQ(password, c.expected);
    }
}

}  // namespace
