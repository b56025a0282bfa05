// `array add/set --key-json`: Google's JSON key files. The account and the key
// come from the file; the key is stored encrypted like a PEM key, and a file
// that is not a usable service-account key is refused without quoting it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "run_app.h"
#include "support/crypto_fixtures.h"

namespace {

const std::string kEmail = "backup-sa@demo-project.iam.gserviceaccount.com";

// A key file as the console downloads it.
std::string jsonKey(const std::string& email, const std::string& pem) {
    return nlohmann::json({{"type", "service_account"},
                           {"project_id", "demo-project"},
                           {"private_key_id", "0123456789abcdef"},
                           {"private_key", pem},
                           {"client_email", email},
                           {"client_id", "108000000000000000001"},
                           {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                           {"token_uri", "https://oauth2.googleapis.com/token"},
                           {"universe_domain", "googleapis.com"}})
        .dump(2);
}

// A line from the middle of a PEM key: it must not appear in any output.
std::string keyLine(const std::string& pem) {
    std::istringstream in(pem);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
}

class KeyJsonTest : public ::testing::Test {
  protected:
    void SetUp() override { dir.write("settings.ini", ""); }
    bxhosttest::AppRun host(const std::vector<std::string>& args) {
        return bxhosttest::runHostIn(dir, args);
    }
    // The array's user and its stored key in clear (decrypted with the host key).
    void storedKey(const std::string& array, std::string* user, std::string* pem) {
        auto row = bxhosttest::arrayIn(dir, array);
        ASSERT_TRUE(row.has_value());
        *user = row->user;
        bxhost::Catalog catalog;
        ASSERT_TRUE(catalog.open(dir.file("catalog.db"))) << catalog.error();
        for (const auto& c : catalog.config(row->num)) {
            if (c.key == "SMCONFIG_P12_KEY_FILENAME_KEY") {
                EXPECT_TRUE(c.secret);
                *pem = bxhosttest::decryptIn(dir, c.value);
                return;
            }
        }
        ADD_FAILURE() << "no key stored for " << array;
    }

    bxtest::TempDir dir;
};

TEST_F(KeyJsonTest, TakesTheAccountAndStoresTheKeyEncrypted) {
    const auto& rsa = bxtest::sharedRsaKey();
    dir.write("key.json", jsonKey(kEmail, rsa.privatePem));
    auto run = host({"array", "add", "backup-sa", "--key-json", dir.file("key.json")});
    ASSERT_EQ(run.rc, 0) << run.err;
    std::string user, pem;
    storedKey("backup-sa", &user, &pem);
    EXPECT_EQ(user, kEmail);
    EXPECT_EQ(pem, rsa.privatePem);
    // Only ciphertext reaches the catalog file (WAL included).
    for (const char* file : {"catalog.db", "catalog.db-wal"}) {
        std::string bytes = bxtest::readFile(dir.file(file));
        EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos) << file;
        EXPECT_EQ(bytes.find(keyLine(rsa.privatePem)), std::string::npos) << file;
    }
    auto list = host({"--json", "array", "list"});
    ASSERT_EQ(list.rc, 0) << list.err;
    auto arrays = nlohmann::json::parse(list.out);
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0]["user"], kEmail);
    EXPECT_EQ(arrays[0]["key"], "PEM (encrypted)");
    EXPECT_EQ(list.out.find(keyLine(rsa.privatePem)), std::string::npos);
}

TEST_F(KeyJsonTest, SetReplacesTheKeyAndTheAccount) {
    const auto& first = bxtest::sharedRsaKey();
    auto second = bxtest::makeRsaKey();
    dir.write("first.json", jsonKey(kEmail, first.privatePem));
    dir.write("second.json",
              jsonKey("other-sa@demo-project.iam.gserviceaccount.com", second.privatePem));
    // A --user that names the key's own account is accepted.
    auto add = host({"array", "add", "sa", "--user", kEmail, "--key-json", dir.file("first.json")});
    ASSERT_EQ(add.rc, 0) << add.err;
    auto run = host({"array", "set", "sa", "--key-json", dir.file("second.json")});
    ASSERT_EQ(run.rc, 0) << run.err;
    std::string user, pem;
    storedKey("sa", &user, &pem);
    EXPECT_EQ(user, "other-sa@demo-project.iam.gserviceaccount.com");
    EXPECT_EQ(pem, second.privatePem);
}

TEST_F(KeyJsonTest, RefusesWhatIsNotAServiceAccountKey) {
    const auto& rsa = bxtest::sharedRsaKey();
    const std::string ec = bxtest::makeEcPrivatePem();
    auto withField = [&](const std::string& name, const nlohmann::json& value) {
        auto j = nlohmann::json::parse(jsonKey(kEmail, rsa.privatePem));
        if (value.is_null()) {
            j.erase(name);
        } else {
            j[name] = value;
        }
        return j.dump();
    };
    std::string text = jsonKey(kEmail, rsa.privatePem);
    struct Case {
        std::string name;
        std::string contents;
        std::vector<std::string> extra;
        std::string error;
    } cases[] = {
        {"NoEmail", withField("client_email", nullptr), {}, "lacks client_email"},
        {"NoKey", withField("private_key", nullptr), {}, "lacks private_key"},
        {"EmptyKey", withField("private_key", ""), {}, "lacks private_key"},
        {"NeitherField",
         R"({"type":"service_account","project_id":"p"})",
         {},
         "lacks client_email, private_key"},
        {"EmailNotAString", withField("client_email", 42), {}, "lacks client_email"},
        {"EmailNotAnAddress", withField("client_email", "backup-sa"), {}, "not an e-mail"},
        {"NotJson", "client_email=" + kEmail + "\n" + rsa.privatePem, {}, "not a JSON key file"},
        {"Truncated", text.substr(0, text.size() / 2), {}, "not a JSON key file"},
        {"JsonArray", "[" + text + "]", {}, "not a JSON key file"},
        {"UserAccount", withField("type", "authorized_user"), {}, "not a service-account key"},
        {"EcKey", withField("private_key", ec), {}, "is EC, not RSA"},
        {"KeyDoesNotParse",
         withField("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         {},
         "does not parse"},
        {"EncryptedKey",
         withField("private_key", bxtest::encryptedPrivatePem(rsa, "pw")),
         {},
         "is encrypted"},
        {"OtherUser", text, {"--user", "someone@p.iam.gserviceaccount.com"}, "leave --user out"},
        {"TwoKeyForms", text, {"--key-pem", dir.file("key.json")}, "give one of --key-json"},
        {"Missing", "", {}, "cannot read JSON key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file(c.name + ".json");
        if (c.name != "Missing") {
            dir.write(c.name + ".json", c.contents);
        }
        std::vector<std::string> args = {"array", "add", "a-" + c.name, "--key-json", file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto run = host(args);
        EXPECT_EQ(run.rc, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(keyLine(rsa.privatePem)), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(keyLine(ec)), std::string::npos) << run.err;
    }
    // Nothing was added by a refused key.
    auto list = host({"--json", "array", "list"});
    ASSERT_EQ(list.rc, 0) << list.err;
    EXPECT_EQ(nlohmann::json::parse(list.out).size(), 0u);
}

// The PEM form is held to the same test: a key Google cannot use is refused
// when it is given, not at the first backup.
TEST_F(KeyJsonTest, PemKeysMustBeRsaToo) {
    dir.write("ec.pem", bxtest::makeEcPrivatePem());
    dir.write("rsa.pem", bxtest::sharedRsaKey().privatePem);
    auto ec = host({"array", "add", "ec", "--key-pem", dir.file("ec.pem")});
    EXPECT_EQ(ec.rc, 2);
    EXPECT_NE(ec.err.find("not RSA"), std::string::npos) << ec.err;
    auto rsa = host({"array", "add", "rsa", "--key-pem", dir.file("rsa.pem")});
    EXPECT_EQ(rsa.rc, 0) << rsa.err;
}

}  // namespace
