// Connection setup and authentication against the emulator over HTTPS:
// metadata token, service-account JWT with PEM and PKCS#12 keys, token renewal,
// connection reuse, and no secret in any log line.
#include <gtest/gtest.h>

#include "common/helpers.h"
#include "rest_env.h"
#include "support/crypto_fixtures.h"

namespace {

using namespace resttest;
using bxtest::split;

const std::string kGrantPrefix =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
const std::string kDiskPath = "demo-project/zones/us-central1-a/disks/data-disk-1";

class Connect : public RestEnv {
  protected:
    // The JWT of a token request as the emulator received it: verifies with the
    // account's public key and carries exactly the claim set.
    void expectJwtFor(const gce::JournalEntry& e, const gce::Emulator::ServiceAccountKeys& sa,
                      int64_t before, int64_t after) {
        EXPECT_EQ(e.method, "POST");
        EXPECT_EQ(e.path, "/token");
        ASSERT_EQ(e.body.rfind(kGrantPrefix, 0), 0u) << e.body;
        auto parts = split(e.body.substr(kGrantPrefix.size()), '.');
        ASSERT_EQ(parts.size(), 3u);
        std::string header64, claims, signature;
        ASSERT_TRUE(bxtest::base64UrlDecode(parts[0], &header64));
        ASSERT_TRUE(bxtest::base64UrlDecode(parts[1], &claims));
        ASSERT_TRUE(bxtest::base64UrlDecode(parts[2], &signature));
        EXPECT_EQ(header64, R"({"alg":"RS256","typ":"JWT"})");
        jsonxx::Object parsed;
        ASSERT_TRUE(parsed.parse(claims)) << claims;
        auto iat = static_cast<int64_t>(parsed.get<jsonxx::Number>("iat"));
        EXPECT_GE(iat, before);
        EXPECT_LE(iat, after);
        EXPECT_EQ(claims, "{\"iss\":\"" + sa.email +
                              "\",\"scope\":\"https://www.googleapis.com/auth/cloud-platform\","
                              "\"aud\":\"" +
                              emulator->tokenUrl() + "\",\"exp\":" + std::to_string(iat + 3600) +
                              ",\"iat\":" + std::to_string(iat) + "}");
        std::string pub = bxtest::publicPemOf(readFile(sa.pemFile));
        ASSERT_FALSE(pub.empty());
        EXPECT_TRUE(bxtest::verifyRs256(pub, parts[0] + "." + parts[1], signature));
    }

    // A Compute Engine GET through the connected client.
    bool getDisk(std::string* response = nullptr) {
        std::string body, out;
        bool ok = ctx->session().restClient->get(kDiskPath, body, out, false);
        if (response) {
            *response = out;
        }
        return ok;
    }
};

TEST_F(Connect, DefaultAccountUsesTheMetadataToken) {
    ASSERT_EQ(utils->rest_connectToArray(), 0) << ctx->errText();
    auto meta = journal("metadata");
    ASSERT_FALSE(meta.empty());
    EXPECT_EQ(meta[0].path, "/computeMetadata/v1/instance/service-accounts/default/token");
    EXPECT_TRUE(journal("api").empty()) << "the default account needs no token endpoint";

    std::string response;
    ASSERT_TRUE(getDisk(&response)) << response;
    jsonxx::Object disk;
    ASSERT_TRUE(disk.parse(response));
    EXPECT_EQ(disk.get<jsonxx::String>("name"), "data-disk-1");
    auto api = journal("api");
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].path, "/compute/v1/projects/" + kDiskPath);
    EXPECT_TRUE(capture.contains("GCP Connecting to GCP [gcp-array]... - done", 3));
}

// Every kind of key signs a token request the emulator accepts; the request's
// own base path and headers are put back for the API requests.
TEST_F(Connect, ServiceAccountWithPemKeyOrPkcs12FilesLegacyAndModern) {
    const auto& sa = env->account(kBackupAccount);
    bxtest::TempDir dir;
    bxtest::RsaKey key{readFile(sa.pemFile), bxtest::publicPemOf(readFile(sa.pemFile))};
    std::string modern = dir.file("modern.p12");
    ASSERT_TRUE(bxtest::writePkcs12(key, "pw-modern", bxtest::P12Kind::Modern, modern));
    struct Case {
        const char* name;
        bool pem;
        std::string file;
        std::string password;
    } cases[] = {
        {"PEM key", true, "", ""},
        {"emulator's (Google-style legacy) .p12", false, sa.p12File, sa.p12Password},
        {"modern .p12", false, modern, "pw-modern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newContext(DuVavaZid::GCP_OP_PREPARE);
        emulator->clearJournal();
        useServiceAccount(sa, c.pem, c.file);
        ctx->arrayDetails.PrivateKeyPswd = c.password;
        int64_t before = getCurTime();
        ASSERT_EQ(utils->rest_connectToArray(), 0) << ctx->errText();
        auto api = journal("api");
        ASSERT_EQ(api.size(), 1u);
        expectJwtFor(api[0], sa, before, getCurTime());
        EXPECT_EQ(api[0].status, 200);
        EXPECT_EQ(ctx->session().restClient->usesPemPrivateKey(), c.pem);
        EXPECT_TRUE(ctx->session().restClient->usesServiceAccountOAuth());
        EXPECT_EQ(ctx->session().restClient->getBasePath(),
                  emulator->apiHost() + "/compute/v1/projects/");
        EXPECT_TRUE(getDisk());
    }
    EXPECT_TRUE(capture.contains(
        "GCP Oauth for service account [backup-sa@demo-project.iam.gserviceaccount.com]... done",
        3));
}

// A key that cannot sign the token request: nothing reaches GCP, and the
// message says what is wrong with the key instead of quoting an empty answer.
TEST_F(Connect, KeyThatCannotSignSaysSo) {
    const auto& sa = env->account(kBackupAccount);
    struct Case {
        const char* name;
        bool pem;
        std::string key;
        std::string password;
        std::string reason;
    } cases[] = {
        {"wrong .p12 password", false, sa.p12File, "not-the-password",
         "could not be signed with the PKCS#12 file [" + sa.p12File + "]: "},
        {"wrong .p12 password, OpenSSL's reason", false, sa.p12File, "not-the-password",
         "mac verify failure"},
        {"not an RSA key", true, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "", "could not be signed with the private key"},
    };
    for (const auto& c : cases) {
        newContext(DuVavaZid::GCP_OP_PREPARE);
        emulator->clearJournal();
        useServiceAccount(sa, c.pem, c.pem ? "" : c.key);
        if (c.pem) {
            ctx->arrayDetails.PrivateKey = c.key;
        }
        ctx->arrayDetails.PrivateKeyPswd = c.password;
        EXPECT_EQ(utils->rest_connectToArray(), 15) << c.name;
        EXPECT_NE(ctx->errText().find(c.reason), std::string::npos)
            << c.name << ": " << ctx->errText();
        EXPECT_EQ(ctx->errText().find("tag not found"), std::string::npos) << ctx->errText();
        if (!c.password.empty()) {
            EXPECT_EQ(ctx->errText().find(c.password), std::string::npos) << "a secret in the text";
        }
        EXPECT_TRUE(journal("api").empty()) << c.name;
    }
}

TEST_F(Connect, DestinationAccountLogsOnWithAKeyFileUnderTheBaseDirectory) {
    const auto& sa = env->account(kBackupAccount);
    bxtest::TempDir base;
    std::filesystem::create_directories(base.file("certificates/external"));
    std::filesystem::copy_file(sa.p12File, base.file("certificates/external/dest.p12"));
    env->settings().set("Base", "dBASEHOME", base.path());
    ASSERT_EQ(utils->rest_connectToArray(), 0);
    emulator->clearJournal();
    ctx->restoreInfo.destUser = sa.email;
    ctx->restoreInfo.destKey = "dest.p12";
    ctx->restoreInfo.destPassword = sa.p12Password;
    int64_t before = getCurTime();
    ASSERT_EQ(utils->performDestAccLogon(), 0) << ctx->errText();
    EXPECT_TRUE(ctx->destAccountInUse);
    ASSERT_TRUE(ctx->session().destRestClient);
    EXPECT_TRUE(ctx->session().destRestClient->isConnected());
    EXPECT_NE(ctx->session().destRestClient.get(), ctx->session().restClient.get());
    auto all = journal();
    ASSERT_EQ(all.size(), 1u) << "one token request, no metadata query";
    expectJwtFor(all[0], sa, before, getCurTime());

    // A PEM destination key is used as text.
    newContext(DuVavaZid::GCP_OP_MAP);
    emulator->clearJournal();
    ctx->restoreInfo.destUser = sa.email;
    ctx->restoreInfo.destKey = readFile(sa.pemFile);
    ctx->restoreInfo.destKeyIsPem = true;
    ASSERT_EQ(utils->performDestAccLogon(), 0) << ctx->errText();
    EXPECT_TRUE(ctx->session().destRestClient->usesPemPrivateKey());
    EXPECT_TRUE(capture.contains("Logging into destination account... - done", 3));
}

TEST_F(Connect, MissingServiceAccountDetailsFailWithoutARequest) {
    struct Case {
        std::string id, key;
        const char* message;
    } cases[] = {
        {kBackupAccount, "",
         "Failed to perform oauth - Private key is empty Please add the missing details under "
         "Array Management"},
        {"", "key",
         "Failed to perform oauth - Service account ID is empty Please add the missing details "
         "under Array Management"},
        {"", "",
         "Failed to perform oauth - Service account ID is empty - Private key is empty Please add "
         "the missing details under Array Management"},
    };
    for (const auto& c : cases) {
        newContext(DuVavaZid::GCP_OP_SNAP);
        ctx->useServiceAccount = true;
        ctx->pemPrivateKey = true;
        ctx->arrayDetails.ServiceAccountId = c.id;
        ctx->arrayDetails.PrivateKey = c.key;
        EXPECT_EQ(utils->rest_connectToArray(), 17);
        EXPECT_EQ(ctx->session().ErrCode, 17);
        EXPECT_EQ(ctx->errText(), c.message);
        EXPECT_TRUE(capture.contains(std::string("GCP 17-") + c.message, -1));
    }
    EXPECT_TRUE(emulator->journal().empty());
}

TEST_F(Connect, RejectedJwtFailsWith15AndGcpsMessage) {
    // A key the emulator does not know for this account.
    useServiceAccount(env->account(kBackupAccount), true);
    ctx->arrayDetails.PrivateKey = bxtest::sharedRsaKey().privatePem;
    EXPECT_EQ(utils->rest_connectToArray(), 15);
    const std::string prefix = "Failed to perform oauth for service account [" +
                               std::string(kBackupAccount) + "]. REST error returned by GCP [";
    EXPECT_EQ(ctx->errText().rfind(prefix, 0), 0u) << ctx->errText();
    EXPECT_EQ(ctx->errText().substr(ctx->errText().size() - 2), "].");
    // The token endpoint's own reason, in the form it uses ({"error":"...","error_description"}).
    EXPECT_NE(ctx->errText().find("[invalid_grant: "), std::string::npos) << ctx->errText();
    EXPECT_EQ(ctx->errText().find("tag not found"), std::string::npos) << ctx->errText();
    EXPECT_EQ(ctx->session().restErrorFlag, 1);
    EXPECT_FALSE(ctx->session().restClient->isConnected());
    auto api = journal("api");
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].status, 400);
    // The failed exchange is logged, with the assertion masked.
    EXPECT_TRUE(capture.contains("GCP REST API-<<[]>> Request-<<[" + kGrantPrefix + "***", -1));
}

// Answers that are no GCP error document still say why: the metadata
// server's own text, or libcurl's reason when nothing was answered.
TEST_F(Connect, FailuresWithoutAGcpErrorDocumentSayWhy) {
    struct Case {
        const char* name;
        bool serviceAccount;
        gce::FaultSpec fault;
        const char* reason;
    };
    gce::FaultSpec refused = bxtest::httpFault("", "*/service-accounts/default/token", 404, -1);
    refused.body = "No service account is enabled on this instance.\n";
    gce::FaultSpec dropped = bxtest::httpFault("", "/token*", 0, -1);
    dropped.dropConnection = true;
    const Case cases[] = {
        {"metadata token refused", false, refused,
         "[HTTP status 404: No service account is enabled on this instance. ]"},
        {"token endpoint hangs up", true, dropped, "[no answer from the server: "},
    };
    for (const Case& c : cases) {
        newContext(DuVavaZid::GCP_OP_PREPARE);
        if (c.serviceAccount) {
            useServiceAccount(env->account(kBackupAccount), true);
        }
        emulator->clearFaults();
        emulator->injectFault(c.fault);
        EXPECT_NE(utils->rest_connectToArray(), 0) << c.name;
        EXPECT_NE(ctx->errText().find(c.reason), std::string::npos)
            << c.name << ": " << ctx->errText();
        EXPECT_EQ(ctx->errText().find("tag not found"), std::string::npos) << ctx->errText();
    }
}

TEST_F(Connect, ExpiredTokenIsRenewedOnceAndTheRequestRepeated) {
    for (bool serviceAccount : {false, true}) {
        SCOPED_TRACE(serviceAccount ? "service account" : "metadata token");
        newContext(DuVavaZid::GCP_OP_SNAP);
        if (serviceAccount) {
            useServiceAccount(env->account(kBackupAccount), true);
        }
        ASSERT_EQ(utils->rest_connectToArray(), 0) << ctx->errText();
        emulator->expireAllTokens();
        emulator->clearJournal();
        std::string response;
        ASSERT_TRUE(getDisk(&response)) << response;
        EXPECT_EQ(ctx->session().restClient->getHttpErrorCode(), 200);
        auto all = journal();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].path, "/compute/v1/projects/" + kDiskPath);
        EXPECT_EQ(all[0].status, 401);
        EXPECT_EQ(all[1].path, serviceAccount
                                   ? "/token"
                                   : "/computeMetadata/v1/instance/service-accounts/default/token");
        EXPECT_EQ(all[1].headers.count("authorization"), 0u) << "no token on the token request";
        EXPECT_EQ(all[2].path, all[0].path);
        EXPECT_EQ(all[2].status, 200);
        EXPECT_NE(header(all[2], "authorization"), header(all[0], "authorization"));
        EXPECT_TRUE(record->hostLogContains("Re-authenticating... "));

        // Still rejected after the renewal: returned to the caller, no second renewal.
        emulator->injectFault(bxtest::httpFault("GET", "*/disks/data-disk-1", 401, 2));
        emulator->clearJournal();
        EXPECT_FALSE(getDisk(&response));
        EXPECT_EQ(ctx->session().restClient->getHttpErrorCode(), 401);
        EXPECT_NE(response.find("UNAUTHENTICATED"), std::string::npos) << response;
        all = journal();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].status, 401);
        EXPECT_EQ(all[2].status, 401);
        EXPECT_TRUE(ctx->session().restClient->isConnected());
        emulator->clearFaults();
    }
}

TEST_F(Connect, NoSecretReachesAnyLogLine) {
    const auto& sa = env->account(kBackupAccount);
    bxtest::TempDir base;
    std::filesystem::create_directories(base.file("certificates/external"));
    std::filesystem::copy_file(sa.p12File, base.file("certificates/external/k.p12"));
    env->settings().set("Base", "dBASEHOME", base.path());

    // PKCS#12 flow with a renewal, a destination logon, and a rejected
    // assertion whose exchange is logged. The metadata and PEM flows are
    // audited in SecretsAudit's whole cycles.
    newContext(DuVavaZid::GCP_OP_SNAP);
    useServiceAccount(sa, false, base.file("certificates/external/k.p12"));
    ASSERT_EQ(utils->rest_connectToArray(), 0);
    emulator->expireAllTokens();
    ASSERT_TRUE(getDisk());
    ctx->restoreInfo.destUser = sa.email;
    ctx->restoreInfo.destKey = "k.p12";
    ctx->restoreInfo.destPassword = sa.p12Password;
    ASSERT_EQ(utils->performDestAccLogon(), 0);
    newContext(DuVavaZid::GCP_OP_SNAP);
    useServiceAccount(sa, true);
    ctx->arrayDetails.PrivateKey = bxtest::sharedRsaKey().privatePem;
    ASSERT_EQ(utils->rest_connectToArray(), 15);

    std::vector<std::string> secrets;
    for (const auto& e : emulator->journal()) {
        std::string auth = header(e, "authorization");
        if (auth.rfind("Bearer ", 0) == 0) {
            secrets.push_back(auth.substr(7));
        }
        if (e.body.rfind(kGrantPrefix, 0) == 0) {
            std::string jwt = e.body.substr(kGrantPrefix.size());
            secrets.push_back(jwt);
            secrets.push_back(split(jwt, '.')[2]);  // the signature alone
        }
    }
    ASSERT_GE(secrets.size(), 8u);
    for (const std::string& pem : {readFile(sa.pemFile), bxtest::sharedRsaKey().privatePem}) {
        auto lines = split(pem, '\n');
        ASSERT_GT(lines.size(), 3u);
        secrets.push_back(lines[1]);  // a line of the key's base64 body
        secrets.push_back(lines[lines.size() / 2]);
    }
    secrets.push_back(sa.p12Password);

    std::vector<std::string> logged;
    for (const auto& l : capture.lines()) {
        logged.push_back(l.text);
    }
    for (const auto& l : record->hostLog) {
        logged.push_back(l.prefix + " " + l.text);
    }
    ASSERT_GT(logged.size(), 50u);
    EXPECT_TRUE(capture.contains("GCP HTTP > Authorization: ******", 9)) << "trace was captured";
    for (const auto& secret : secrets) {
        ASSERT_GE(secret.size(), 8u) << secret;
        for (const auto& line : logged) {
            EXPECT_EQ(line.find(secret), std::string::npos) << "secret in: " << line;
        }
    }
}

}  // namespace
