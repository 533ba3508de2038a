#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "session.hpp"
#include "signals.hpp"
#include "support.hpp"

namespace {

TEST(Topics, Builder) {
    EXPECT_EQ(topic("P1", "A1", "heartbeat"), "ovracloud/P1/A1/tavik/heartbeat");
    EXPECT_EQ(topic("P1", "A1", "control/request"), "ovracloud/P1/A1/tavik/control/request");
    EXPECT_EQ(topic("", "", "heartbeat"), "ovracloud///tavik/heartbeat");
}

TEST(BrokerAddress, SchemeAndLocalHost) {
    EXPECT_EQ(brokerUri("broker.local:1883"), "tcp://broker.local:1883");
    EXPECT_EQ(brokerUri(":1883"), "tcp://127.0.0.1:1883");
    EXPECT_EQ(brokerUri("tcp://h:1"), "tcp://h:1");
    EXPECT_EQ(brokerUri("ssl://h:8883"), "ssl://h:8883");
    EXPECT_EQ(brokerUri("tls://h:8883"), "ssl://h:8883");

    EXPECT_EQ(awsUri("abc-ats.iot.eu-west-1.amazonaws.com"), "ssl://abc-ats.iot.eu-west-1.amazonaws.com:8883");
    EXPECT_EQ(awsUri("localhost:18883"), "ssl://localhost:18883");
}

class AwsChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir;
        pki_ = new testsupport::Pki(testsupport::makePki(dir_->path));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }
    static CertPaths good() { return {pki_->caCert.string(), pki_->clientKey.string(), pki_->clientCert.string()}; }
    static inline testsupport::TempDir* dir_ = nullptr;
    static inline testsupport::Pki* pki_ = nullptr;
};

TEST_F(AwsChecks, EachStepNamesItsFailure) {
    using Step = AwsCheck::Step;
    EXPECT_EQ(checkAwsCertificates(good()).failed, Step::None);

    const std::string missing = (dir_->path / "missing.pem").string();
    const std::string garbage = (dir_->path / "garbage.pem").string();
    testsupport::writeFile(garbage, "not a pem file\n");
    const std::string badDer = (dir_->path / "bad-der.pem").string();
    testsupport::writeFile(badDer, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

    struct Case {
        const char* name;
        CertPaths paths;
        Step step;
    };
    const Case cases[] = {
        {"CA file missing", {missing, good().privateKey, good().certificate}, Step::CaFile},
        {"certificate missing", {good().rootCa, good().privateKey, missing}, Step::KeyPair},
        {"certificate not PEM", {good().rootCa, good().privateKey, garbage}, Step::KeyPair},
        {"key missing", {good().rootCa, missing, good().certificate}, Step::KeyPair},
        {"key not PEM", {good().rootCa, garbage, good().certificate}, Step::KeyPair},
        {"key of another certificate", {good().rootCa, pki_->serverKey.string(), good().certificate}, Step::KeyPair},
        {"leaf not DER", {good().rootCa, good().privateKey, badDer}, Step::Leaf},
        // A CA file without a certificate passes here; the connection then fails verification.
        {"CA file without certificates", {garbage, good().privateKey, good().certificate}, Step::None},
    };
    for (const Case& c : cases) {
        const AwsCheck check = checkAwsCertificates(c.paths);
        EXPECT_EQ(check.failed, c.step) << c.name << ": " << check.error.msg;
        EXPECT_EQ(static_cast<bool>(check.error), c.step != Step::None) << c.name;
    }
    EXPECT_EQ(checkAwsCertificates({missing, "", ""}).error.msg, "open " + missing + ": no such file or directory");
}

TEST(InterruptWait, ReturnsOnSigint) {
    blockInterrupt();
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGINT);
    });
    waitInterrupt();
    sender.join();
}

}  // namespace
