#include <gtest/gtest.h>

#include "context/gcp_ctx.h"
#include "support/fake_host.h"
#include "support/log_capture.h"
#include "support/settings_file.h"

using namespace DuVavaZid;
using bxtest::RecordSet;

namespace {

constexpr const char* kKeyCfg = "SMCONFIG_P12_KEY_FILENAME_KEY";

class ArrayDetailsTest : public ::testing::Test {
  protected:
    bxtest::LogCapture log{9};
    bxtest::FakeOSUtil util;
    RecordSet records{1};

    // A context with its objects built, ready for the array steps.
    std::unique_ptr<GcpCtx> preparedCtx(bool hpx) {
        auto& r = records[0];
        r.arrayNumber = 0;
        if (hpx) {
            r.sourceDevice = "demo-project|1234";
            r.arrayInfoFails = true;  // keep initialize from fetching details itself
        }
        auto ctx = std::make_unique<GcpCtx>(&util, 0, GCP_OP_PREPARE);
        ctx->initialize(records.data(), 1);
        r.arrayInfoFails = false;
        ctx->hpxMode = hpx;
        ctx->resetError();
        return ctx;
    }
};

TEST_F(ArrayDetailsTest, FillsDetailsAndReleasesTheRecord) {
    auto ctx = preparedCtx(false);
    auto& r = records[0];
    r.array.number = 3;
    r.array.name = "gcp-prod";
    r.array.encryptedPassword = "enc:pa55";
    ctx->arrayDetails.arrayConfigs.ThreadCount = 2;
    ASSERT_EQ(ctx->getArrayDetailsFromDB(), 0);
    EXPECT_EQ(ctx->arrayDetails.ArrayNum, 3);
    EXPECT_EQ(ctx->arrayDetails.ArrayId, "gcp-prod");
    EXPECT_EQ(ctx->arrayDetails.SCSIArrayId, "gcp-prod");
    EXPECT_EQ(ctx->arrayDetails.UserPswd, "pa55");
    EXPECT_EQ(ctx->arrayDetails.arrayConfigs.ThreadCount, 8);  // the lookup resets the values
    EXPECT_FALSE(ctx->useServiceAccount);
    EXPECT_EQ(r.arrayInfoOutstanding, 0);
    EXPECT_TRUE(log.contains("UserPswd [******]\n", 5));
    EXPECT_FALSE(log.contains("pa55"));
    // An empty password shows nothing between the brackets.
    r.array.encryptedPassword = "";
    ASSERT_EQ(ctx->getArrayDetailsFromDB(), 0);
    EXPECT_TRUE(log.contains("] UserPswd []\n", 5));
}

TEST_F(ArrayDetailsTest, MissingArrayIsReleasedAndReported) {
    auto ctx = preparedCtx(false);
    records[0].arrayInfoFails = true;
    records[0].arrayInfoSetsPointerOnFailure = true;
    records[0].arrayNumber = 4;
    EXPECT_EQ(ctx->getArrayDetailsFromDB(), 6);
    EXPECT_EQ(records[0].arrayInfoOutstanding, 0);
    EXPECT_EQ(ctx->errText(),
              "Failed to get GCP array details for array num [4] from database. Please ensure "
              "that GCP array details are properly entered and configured in Array Management "
              "and host has connectivity to Taldserver");
}

TEST_F(ArrayDetailsTest, ConfigValuesAndDefaults) {
    auto ctx = preparedCtx(false);
    auto& r = records[0];
    r.configValues = {{"SMCONFIG_NAME_SNAP_OP_RETRY_COUNT", 3},
                      {"SMCONFIG_CREATE_SAFE_POINT_SNAPSHOT_BEFORE_REVERT_KEY", 0},
                      {"SMCONFIG_SNAP_OP_THREAD_COUNT_KEY", 16}};
    ASSERT_EQ(ctx->readAndSetArrayConfigs(), 0);
    const auto& cfg = ctx->arrayDetails.arrayConfigs;
    EXPECT_EQ(cfg.RetryMaxCount, 3);
    EXPECT_EQ(cfg.RetrySleepInterval, 60);
    EXPECT_EQ(cfg.RestApiLogging, 1);
    EXPECT_FALSE(cfg.CreateSafepointSnapBeforeRevert);
    EXPECT_EQ(cfg.ThreadCount, 16);
    EXPECT_TRUE(log.contains(
        "GCP Config [SMCONFIG_NAME_SNAP_OP_RETRY_INTERVAL_IN_SEC] not found - setting default "
        "value [60]",
        2));
    EXPECT_TRUE(log.contains(
        "GCP Config [SMCONFIG_CREATE_SAFE_POINT_SNAPSHOT_BEFORE_REVERT_KEY] found - value [false]",
        2));
    EXPECT_TRUE(log.contains(
        "GCP >> RetryMaxCount [3] RetrySleepInterval [60] (seconds) REST API Logging [1] "
        "CreateSafepointSnapBeforeRevert [false] ThreadCount [16]",
        0));

    r.configValues = {{"SMCONFIG_CREATE_SAFE_POINT_SNAPSHOT_BEFORE_REVERT_KEY", 7}};
    ASSERT_EQ(ctx->readAndSetArrayConfigs(), 0);
    EXPECT_TRUE(ctx->arrayDetails.arrayConfigs.CreateSafepointSnapBeforeRevert);
}

TEST_F(ArrayDetailsTest, HpxKeyChecks) {
    struct Case {
        bool present;
        const char* key;
        int code;
        const char* text;
    } cases[] = {
        {false, "", 17,
         "Failed to get private key. Please check if private key is set in array management for "
         "array [gcp-array]"},
        {true, "", 17,
         "Private key is empty. Please set the private key from hypervisor properties or from "
         "array management for array [gcp-array]"},
        {true, "abc", 17,
         "Private key is incorrect. Please set the correct private key from hypervisor "
         "properties or from array management for array [gcp-array]"},
    };
    for (const auto& c : cases) {
        auto ctx = preparedCtx(true);
        ctx->arrayDetails.ArrayId = "gcp-array";
        records[0].configStrings.clear();
        if (c.present) {
            records[0].configStrings[kKeyCfg] = c.key;
        }
        EXPECT_EQ(ctx->readAndSetArrayConfigs(), c.code) << c.key;
        EXPECT_EQ(ctx->errText(), c.text);
    }
}

TEST_F(ArrayDetailsTest, PemKeyIsDecryptedFromItsSecondCharacter) {
    auto ctx = preparedCtx(true);
    records[0].configStrings[kKeyCfg] = "Zenc:-----BEGIN PRIVATE KEY-----";
    ASSERT_EQ(ctx->readAndSetArrayConfigs(), 0);
    EXPECT_TRUE(ctx->pemPrivateKey);
    EXPECT_EQ(records[0].decryptedInputs.back(), "enc:-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(ctx->arrayDetails.PrivateKey, "-----BEGIN PRIVATE KEY-----");
    // The lookup that follows keeps the prepared key and does not take the password for it.
    ASSERT_EQ(ctx->getArrayDetailsFromDB(), 0);
    EXPECT_EQ(ctx->arrayDetails.PrivateKey, "-----BEGIN PRIVATE KEY-----");
    EXPECT_TRUE(ctx->arrayDetails.PrivateKeyPswd.empty());
    EXPECT_EQ(ctx->arrayDetails.ServiceAccountId, records[0].array.user);
    EXPECT_TRUE(ctx->useServiceAccount);
    EXPECT_FALSE(log.contains("BEGIN PRIVATE KEY"));
}

TEST_F(ArrayDetailsTest, UndecryptablePemKeyIsOnlyLogged) {
    auto ctx = preparedCtx(true);
    records[0].configStrings[kKeyCfg] = "Zgarbage-key";
    EXPECT_EQ(ctx->readAndSetArrayConfigs(), 0);
    EXPECT_TRUE(log.contains(
        "GCP Unable to decrypt private key. Encrypted key length [12] decrypted key length [0]",
        -1));
}

TEST_F(ArrayDetailsTest, P12FileNameIsResolvedUnderTheBaseDirectory) {
    bxtest::SettingsFile settings;
    settings.set("Base", "dBASEHOME", "/opt/taldrix");
    auto ctx = preparedCtx(true);
    records[0].configStrings[kKeyCfg] = "Account-Key.P12";
    ASSERT_EQ(ctx->readAndSetArrayConfigs(), 0);
    EXPECT_FALSE(ctx->pemPrivateKey);
    EXPECT_EQ(ctx->arrayDetails.PrivateKey, "/opt/taldrix/certificates/external/Account-Key.P12");
    records[0].array.encryptedPassword = "enc:notasecret";
    ASSERT_EQ(ctx->getArrayDetailsFromDB(), 0);
    EXPECT_EQ(ctx->arrayDetails.PrivateKeyPswd, "notasecret");

    settings.remove("Base", "dBASEHOME");
    auto other = preparedCtx(true);
    EXPECT_EQ(other->readAndSetArrayConfigs(), 17);
    EXPECT_EQ(other->errText(), "Failed to get Taldrix base directory.");
}

}  // namespace
