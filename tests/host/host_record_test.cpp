// The host record against the contract the plug-in relies on, and its
// write-through to the catalog (a second catalog handle sees every change,
// as a process started after a crash would).
#include <gtest/gtest.h>

#include <cstring>

#include "host_record.h"
#include "session.h"
#include "support/files.h"

namespace {

using bxhost::HostRecord;

class HostRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bxhost::GlobalOptions o;
        o.catalogPath = dir.file("catalog.db");
        o.keyPath = dir.file("host.key");
        o.quiet = true;
        session = std::make_unique<bxhost::Session>(o);
        std::string error;
        ASSERT_TRUE(session->openCatalog(&error)) << error;
        job = *session->catalog().createJob("backup", "");
        session->setJob(job);
        std::vector<bxhost::SnapRow> rows(1);
        rows[0].jobId = job;
        rows[0].sourceDevice = "/dev/sdb";
        ASSERT_TRUE(session->catalog().createSnapshots(&rows, {}, [](const bxhost::SnapRow& r) {
            return "bx-test-" + std::to_string(r.num);
        }));
        record = std::make_unique<HostRecord>(*session, rows[0], session->catalog().metadata(1));
    }

    bxhost::SnapRow reread() {
        bxhost::Catalog other;
        EXPECT_TRUE(other.open(dir.file("catalog.db")));
        return *other.snapshot(1);
    }

    bxtest::TempDir dir;
    std::unique_ptr<bxhost::Session> session;
    int64_t job = 0;
    std::unique_ptr<HostRecord> record;
};

TEST_F(HostRecordTest, EveryChangeIsInTheCatalogWhenTheCallReturns) {
    record->setStatus(BXSO::SNAP_CREATE_SUCCESS);
    record->setError(60001, "failed [x]");
    record->setSnapDevice("/dev/sdf");
    record->setRevertDevice("/dev/sdd");
    record->setSnapFlag(0x8000000);
    EXPECT_EQ(record->setMetadata(6, "1|p|i||"), 0);
    record->setTransientMetadata(155, "host/compute/v1/op");
    int clone = record->getCloneNumber();
    EXPECT_GT(clone, 0);
    EXPECT_EQ(record->getCloneNumber(), clone) << "a record keeps its clone number";

    bxhost::SnapRow row = reread();
    EXPECT_EQ(row.status, 5);
    EXPECT_EQ(row.errorCode, 60001);
    EXPECT_EQ(row.errorText, "failed [x]");
    EXPECT_EQ(row.snapDevice, "/dev/sdf");
    EXPECT_EQ(row.revertDevice, "/dev/sdd");
    EXPECT_TRUE(row.flags & 0x8000000);
    EXPECT_EQ(row.cloneNumber, clone);
    bxhost::Catalog other;
    ASSERT_TRUE(other.open(dir.file("catalog.db")));
    auto meta = other.metadata(1);
    EXPECT_EQ(meta[6].value, "1|p|i||");
    EXPECT_EQ(meta[155].value, "host/compute/v1/op");
    EXPECT_TRUE(meta[155].transient);
}

TEST_F(HostRecordTest, ContractOfReadsAndLimits) {
    std::string value = "stale";
    EXPECT_FALSE(record->getMetadata(157, &value));
    EXPECT_TRUE(value.empty()) << "a failed read leaves the output empty";
    EXPECT_EQ(record->setMetadata(163, std::string(bxhost::kMaxMetadataLength + 1, 'x').c_str()),
              2);
    EXPECT_FALSE(record->getMetadata(163, &value));

    record->setError(15, "a long error text");
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    int code = 0;
    record->getError(&code, buf, 5);
    EXPECT_EQ(code, 15);
    EXPECT_STREQ(buf, "a lo");
    EXPECT_EQ(buf[5], 'z') << "nothing written past bufferSize";

    std::string name1, name2;
    std::bitset<64> options;
    options.set(0);
    ASSERT_TRUE(record->getSnapName("-", options, &name1));
    ASSERT_TRUE(record->getSnapName("-", options, &name2));
    EXPECT_EQ(name1, "bx-test-1");
    EXPECT_EQ(name1, name2);

    char info[4096] = {0};
    short length = 4096;
    ASSERT_EQ(record->getHostInfo(4, 153, 0, info, &length, 0), 0);
    EXPECT_EQ(std::string(info), session->catalog().hostId());
    EXPECT_NE(record->getHostInfo(4, 1, 0, info, &length, 0), 0);
    short tiny = 3;
    EXPECT_NE(record->getHostInfo(4, 153, 0, info, &tiny, 0), 0) << "too small a buffer";
    int jobId = 0;
    ASSERT_EQ(record->getIntProperty(13, &jobId), 0);
    EXPECT_EQ(jobId, job);

    std::string source;
    EXPECT_TRUE(record->getSourceDevice(&source));
    EXPECT_EQ(source, "/dev/sdb");
    EXPECT_FALSE(record->getSourceInfo(10, &source)) << "no HPX source info for a local disk";
    int configured = 0;
    EXPECT_NE(record->getConfigValue("SMCONFIG_NAME_SNAP_OP_RETRY_COUNT", &configured), 0)
        << "no array yet";
}

TEST_F(HostRecordTest, ArraysConfigurationAndSecretsThroughTheRecord) {
    std::string error;
    std::string sealedPassword = session->encrypt("array-password", &error);
    std::string sealedKey = session->encrypt("-----BEGIN PRIVATE KEY-----\nAAAA\n", &error);
    ASSERT_FALSE(sealedKey.empty()) << error;
    bxhost::ArrayRow array;
    array.name = "GCP-Default-IAM";
    array.user = "sa@p.iam";
    array.password = sealedPassword;
    ASSERT_TRUE(session->catalog().addArray(
        array, {{"SMCONFIG_NAME_SNAP_OP_RETRY_COUNT", "7", false},
                {"SMCONFIG_NAME_SNAP_OP_RETRY_INTERVAL_IN_SEC", "seven", false},
                {"SMCONFIG_P12_KEY_FILENAME_KEY", sealedKey, true}}));

    EXPECT_NE(record->setArrayName("unknown"), 0);
    ASSERT_EQ(record->setArrayName("GCP-Default-IAM"), 0);
    EXPECT_EQ(record->getArrayNumber(), 1);
    EXPECT_EQ(reread().arrayNum, 1);

    int value = 0;
    EXPECT_EQ(record->getConfigValue("SMCONFIG_NAME_SNAP_OP_RETRY_COUNT", &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_NE(record->getConfigValue("SMCONFIG_NAME_SNAP_OP_RETRY_INTERVAL_IN_SEC", &value), 0)
        << "a value that is not a number is not configured";
    EXPECT_NE(record->getConfigValue("SMCONFIG_SNAP_OP_THREAD_COUNT_KEY", &value), 0);

    HostArrayInfo* info = nullptr;
    ASSERT_FALSE(record->getArrayInfo(&info));
    ASSERT_NE(info, nullptr);
    std::string user, password;
    info->getUserName(&user);
    info->getPassword(&password);
    record->releaseArrayInfo(&info);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(user, "sa@p.iam");
    EXPECT_EQ(password, sealedPassword) << "the array hands out the encrypted form";
    std::string plain;
    record->decryptPassword(password, &plain);
    EXPECT_EQ(plain, "array-password");

    std::string key;
    ASSERT_TRUE(record->getConfigString("SMCONFIG_P12_KEY_FILENAME_KEY", &key));
    // The plug-in strips the first character of a key text before decrypting.
    ASSERT_TRUE(record->decryptString(key.substr(1), &plain, 0));
    EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_FALSE(record->decryptString("bxk1:garbage", &plain, 0));
    EXPECT_TRUE(plain.empty());
    // Decrypted secrets are masked in what the host stores afterwards.
    record->logMessage(1, "GCP ", "password is %s", "array-password");
    record->setError(17, "key AAAA-----BEGIN PRIVATE KEY-----\nAAAA\n leaked");
    for (const auto& line : session->catalog().log(job)) {
        EXPECT_EQ(line.text.find("array-password"), std::string::npos) << line.text;
    }
    EXPECT_EQ(reread().errorText.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST_F(HostRecordTest, OperationPropertiesAndCloneOptions) {
    std::map<std::string, std::string> wanted = {{"EnableGuestFlush", ""}, {"other", ""}};
    EXPECT_FALSE(record->getOperationProperties(&wanted)) << "none given for this call";
    EXPECT_EQ(wanted["EnableGuestFlush"], "");

    auto& call = session->callOptions();
    call.haveOperationProperties = true;
    call.operationProperties = {{"EnableGuestFlush", "true"}, {"unasked", "x"}};
    ASSERT_TRUE(record->getOperationProperties(&wanted));
    EXPECT_EQ(wanted["EnableGuestFlush"], "true");
    EXPECT_EQ(wanted["other"], "");
    EXPECT_EQ(wanted.count("unasked"), 0u) << "only the keys the plug-in asked for";

    std::map<std::string, std::string> clone = {{"destination-replica-zones", ""}};
    EXPECT_FALSE(record->getCloneOptions(&clone));
    call.haveCloneOptions = true;
    call.cloneOptions = {{"destination-replica-zones", "z-a,z-b"}};
    ASSERT_TRUE(record->getCloneOptions(&clone));
    EXPECT_EQ(clone["destination-replica-zones"], "z-a,z-b");

    ASSERT_TRUE(record->setOperationProperties({{"GuestFlushStatus", "1"}}));
    auto results = session->catalog().jobOptions(job, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].key, "GuestFlushStatus");
    EXPECT_EQ(results[0].value, "1");
}

}  // namespace
