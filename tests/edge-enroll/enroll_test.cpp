// edge-enroll from the outside: the real binary against a real HTTP server on loopback that
// plays the back-end and the certificate store. Every run is checked for the secret key.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "edge-enroll/src/hardware.hpp"
#include "foundation/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;

namespace {

constexpr const char* organization = "org-7";
constexpr const char* keyId = "AKIAEXAMPLE0001";
constexpr const char* secret = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYzEXAMPLEKEY";
// Signed download addresses carry their signature in the query.
constexpr const char* signature = "?X-Amz-Signature=5ign4ture";

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The back-end and certificate store of one enrolment, answering as a healthy back-end does.
struct Backend {
    testsupport::HttpServer server;
    testsupport::TempDir dir;
    fs::path root = dir.path / "root";
    fs::path certDir = root / "cert";
    // The store's files: a root CA, and the device's key and certificate signed by it.
    testsupport::Pki pki = testsupport::makePki(dir.path / "pki");
    std::string caPem = testsupport::readFile(pki.caCert), keyPem = testsupport::readFile(pki.clientKey),
                certPem = testsupport::readFile(pki.clientCert);

    // Started under this umask (octal), when set.
    std::optional<std::string> umask;

    Backend() { serveHealthy(); }

    // Every route answering as a healthy back-end does.
    void serveHealthy() {
        server.serve("/init/assets", fmt::format(R"({{"accessKeyId":"{}","secretAccessKey":"{}"}})", keyId, secret));
        server.serve("/init/assets/dev-1/connection", "");
        provisions({{"rootCa", "/files/ca.pem"}, {"privateKey", "/files/key.pem"}, {"certificate", "/files/cert.pem"}});
        server.serve("/files/ca.pem", caPem);
        server.serve("/files/key.pem", keyPem);
        server.serve("/files/cert.pem", certPem);
        server.serve("/init/assets/dev-1/hardware", R"({"result":"ok"})");
    }

    // The provisioning answer: each member the signed address of a file of the store.
    void provisions(const std::vector<std::pair<std::string, std::string>>& members) {
        std::string answer;
        for (const auto& [member, path] : members)
            answer += fmt::format(R"({}"{}":"{}{}")", answer.empty() ? "{" : ",", member, server.url(path), signature);
        server.serve("/init/assets/dev-1/provisions", answer + "}");
    }

    void answer(const std::string& path, int status, std::string reason) {
        server.route(path, [=](const HttpRequest&) { return HttpReply{status, reason, {}, ""}; });
    }

    Outcome enroll(const std::vector<std::string>& args = {"-oid=org-7", "-acode", "dev-1"},
                   std::optional<std::string> apiUrl = {},
                   std::map<std::string, std::optional<std::string>> env = {}) const {
        env.emplace("OVRA_API_URL", apiUrl ? apiUrl : server.url());
        env.emplace("OVRA_ROOT", root.string());
        const fs::path exe = testsupport::binDir() / "edge-enroll";
        // The program inherits the umask, also through the emulator of a cross build.
        const mode_t before = umask ? ::umask(static_cast<mode_t>(std::stoi(*umask, nullptr, 8))) : 0;
        auto process = testsupport::Process::start(exe, args, env);
        if (umask) ::umask(before);
        Outcome run{process.waitExit(30s).value_or(-1), process.out(), process.err()};
        // Not even a part of it.
        const std::string_view part = std::string_view(secret).substr(0, 8);
        EXPECT_EQ(run.out.find(part), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(part), std::string::npos) << run.err;
        return run;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> list;
        for (const HttpRequest& r : server.requests()) list.push_back(r.path);
        return list;
    }
    std::string file(const char* name) const { return testsupport::readFile(certDir / name); }
    // What the cert directory holds besides the three files.
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> stray;
        if (!fs::exists(certDir)) return stray;
        for (const auto& entry : fs::directory_iterator(certDir)) {
            const std::string name = entry.path().filename();
            if (name != "AmazonRootCA1.pem" && name != "no_project-private.pem" && name != "no_project-certificate.pem")
                stray.push_back(name);
        }
        return stray;
    }
};

// "equirement" and the two blanks before the status are what provisioning scripts read (docs/compatibility.md).
std::string registered() {
    return "[INFO]: 1-1. Register equirement:  200 OK\n[INFO]: Success register.\n";
}
std::string connected() {
    return "[INFO]: 1-2. Connection equirement:  200 OK\n[INFO]: Success connection.\n";
}
std::string provisioned() {
    return "[INFO]: 1-3. Provisioning:  200 OK\n[INFO]: Success provisioning.\n";
}
// "[DEBUG]  URL" with its two blanks is output provisioning scripts read: kept (docs/compatibility.md).
std::string downloaded(const Backend& b, const char* path, const char* file, std::size_t size) {
    return fmt::format("[DEBUG]  {}\n[INFO]: Downloaded a file {}/{} with size {}\n", b.server.url(path),
                       b.certDir.string(), file, size);
}

mode_t modeOf(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
}

void expectApiCall(const HttpRequest& r, const std::string& path, const std::string& body) {
    EXPECT_EQ(r.method, "POST") << path;
    EXPECT_EQ(r.target, path);
    EXPECT_EQ(r.headers.at("content-type"), "application/json") << path;
    EXPECT_EQ(r.headers.at("x-organizationid"), organization) << path;
    EXPECT_EQ(r.body, body) << path;
}

TEST(EnrollRun, RegistersConnectsProvisionsAndReports) {
    Backend b;
    const Outcome run = b.enroll();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // Signatures are not shown.
    EXPECT_EQ(run.out, registered() + connected() + provisioned() +
                           downloaded(b, "/files/ca.pem", "AmazonRootCA1.pem", b.caPem.size()) +
                           downloaded(b, "/files/key.pem", "no_project-private.pem", b.keyPem.size()) +
                           downloaded(b, "/files/cert.pem", "no_project-certificate.pem", b.certPem.size()) +
                           "[INFO]: 1-4. Send H/W information:  200 OK\n[INFO]: Success send data.\n");

    const std::vector<HttpRequest> requests = b.server.requests();
    ASSERT_EQ(requests.size(), 7u);
    expectApiCall(requests[0], "/init/assets", R"({"code":"dev-1"})");
    expectApiCall(requests[1], "/init/assets/dev-1/connection",
                  fmt::format(R"({{"accessKeyId":"{}","secretAccessKey":"{}"}})", keyId, secret));
    expectApiCall(requests[2], "/init/assets/dev-1/provisions", "");
    const char* files[] = {"/files/ca.pem", "/files/key.pem", "/files/cert.pem"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[3 + i].method, "GET");
        EXPECT_EQ(requests[3 + i].target, std::string(files[i]) + signature);
    }
    // The report of this machine: its own listing and operating system.
    enroll::NetTexts net;
    ASSERT_FALSE(enroll::getNetwork(net));
    std::string report;
    ASSERT_FALSE(enroll::hardwareBody(enroll::getOS(), net, report));
    expectApiCall(requests[6], "/init/assets/dev-1/hardware", report);

    EXPECT_EQ(b.file("AmazonRootCA1.pem"), b.caPem);
    EXPECT_EQ(b.file("no_project-private.pem"), b.keyPem);
    EXPECT_EQ(b.file("no_project-certificate.pem"), b.certPem);
    EXPECT_EQ(modeOf(b.certDir / "AmazonRootCA1.pem"), 0644u);
    EXPECT_EQ(modeOf(b.certDir / "no_project-private.pem"), 0600u);
    EXPECT_EQ(modeOf(b.certDir / "no_project-certificate.pem"), 0644u);
    EXPECT_EQ(b.strayFiles(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(b.root / "device.config")) << "enrolment writes no configuration";
}

TEST(EnrollRun, RefusesToStartWithoutItsParameters) {
    const struct {
        std::vector<std::string> args;
        const char* apiUrl;  // nullptr: the back-end's
        int status;
        const char* err;
    } cases[] = {
        // "Please fill in parameter!!" and the option texts below are read by scripts (docs/compatibility.md).
        {{}, nullptr, 2, "Please fill in parameter!!\n"},
        {{"-oid", "0", "-acode", "dev-1"}, nullptr, 2, "Please fill in parameter!!\n"},
        {{"-oid=org-7"}, nullptr, 2, "Please fill in parameter!!\n"},
        {{"-acode=dev-1", "-oid="}, nullptr, 2, "Please fill in parameter!!\n"},
        {{"-oid=org-7", "-acode=dev-1", "-mqtt=aws"}, nullptr, 2, "flag provided but not defined: -mqtt\n"},
        {{"-oid=org-7", "-acode=dev-1"}, "", 2, "OVRA_API_URL is not set"},
        {{"-h"}, nullptr, 0, "  -acode string\n    \t0 (default \"0\")\n  -oid string\n    \t0 (default \"0\")\n"},
    };
    for (const auto& c : cases) {
        Backend b;
        const Outcome run = b.enroll(c.args, c.apiUrl ? std::optional<std::string>(c.apiUrl) : std::nullopt);
        const std::string what = fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << what << ": " << run.err;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_FALSE(fs::exists(b.root)) << what;
        EXPECT_EQ(b.server.requests().size(), 0u) << what;
    }
}

// The certificate download's time limit is read with the other settings before anything is asked
// of the back-end: a bad one stops enrolment at once, naming it.
TEST(EnrollRun, ABadSettingStopsBeforeTheFirstRequest) {
    Backend b;
    const Outcome run = b.enroll({"-oid=org-7", "-acode", "dev-1"}, {}, {{"OVRA_CERT_TIMEOUT", "2m"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "setting OVRA_CERT_TIMEOUT \"2m\": expected a whole number of seconds above 0\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(b.server.requests().size(), 0u);
}

TEST(EnrollRun, FailedConnectionStopsBeforeProvisioning) {
    Backend b;
    b.answer("/init/assets/dev-1/connection", 500, "Internal Server Error");
    const Outcome run = b.enroll();
    EXPECT_EQ(run.status, 2);
    // "equirement" and the two blanks before the status are what provisioning scripts read (docs/compatibility.md).
    EXPECT_EQ(run.out, registered() + "[INFO]: 1-2. Connection equirement:  500 Internal Server Error\n");
    // "Fail api call." is what provisioning scripts read: kept byte for byte (docs/compatibility.md).
    EXPECT_EQ(run.err, "Fail api call.\n");
    EXPECT_EQ(b.paths(), (std::vector<std::string>{"/init/assets", "/init/assets/dev-1/connection"}));
    EXPECT_FALSE(fs::exists(b.certDir));
}

TEST(EnrollRun, RedirectedCallsAreFollowed) {
    // 301, 302 and 303 are repeated as a GET without body, 307 and 308 as they were.
    const struct {
        int status;
        const char* method;
        const char* body;
    } cases[] = {{301, "GET", ""},
                 {302, "GET", ""},
                 {303, "GET", ""},
                 {307, "POST", R"({"code":"dev-1"})"},
                 {308, "POST", R"({"code":"dev-1"})"}};
    for (const auto& c : cases) {
        Backend b;
        b.server.route("/init/assets", [&](const HttpRequest&) {
            return HttpReply{
                c.status, std::string(http::reasonPhrase(c.status)), {{"Location", "/v2/init/assets"}}, ""};
        });
        b.server.serve("/v2/init/assets",
                       fmt::format(R"({{"accessKeyId":"{}","secretAccessKey":"{}"}})", keyId, secret));
        const Outcome run = b.enroll();
        EXPECT_EQ(run.status, 0) << c.status << run.err;
        EXPECT_TRUE(run.out.starts_with(registered() + connected())) << c.status << run.out;
        const std::vector<HttpRequest> requests = b.server.requests();
        ASSERT_GE(requests.size(), 3u) << c.status;
        EXPECT_EQ(requests[1].path, "/v2/init/assets") << c.status;
        EXPECT_EQ(requests[1].method, c.method) << c.status;
        EXPECT_EQ(requests[1].body, c.body) << c.status;
        EXPECT_EQ(requests[1].headers.at("x-organizationid"), organization) << c.status;
        EXPECT_EQ(requests[2].body, fmt::format(R"({{"accessKeyId":"{}","secretAccessKey":"{}"}})", keyId, secret));
    }
}

TEST(EnrollRun, ProvisioningAnswerWithoutKeyStopsAfterTheRootCertificate) {
    Backend b;
    b.provisions({{"rootCa", "/files/ca.pem"}, {"certificate", "/files/cert.pem"}});
    const Outcome run = b.enroll();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, registered() + connected() + provisioned() +
                           downloaded(b, "/files/ca.pem", "AmazonRootCA1.pem", b.caPem.size()));
    EXPECT_EQ(run.err, "provisioning answer: no \"privateKey\"\n");
    // Installed only with the other two.
    EXPECT_FALSE(fs::exists(b.certDir / "AmazonRootCA1.pem"));
    EXPECT_FALSE(fs::exists(b.certDir / "no_project-private.pem"));
    EXPECT_FALSE(fs::exists(b.certDir / "no_project-certificate.pem"));
    EXPECT_EQ(b.paths().back(), "/files/ca.pem");
}

TEST(EnrollRun, RefusedKeyDownloadKeepsTheKeyThereWas) {
    // A first enrolment, and a repeated one over a working key.
    for (const char* oldKey : {"", "-----BEGIN PRIVATE KEY-----\nOLD\n-----END PRIVATE KEY-----\n"}) {
        Backend b;
        if (*oldKey) testsupport::writeFile(b.certDir / "no_project-private.pem", oldKey);
        b.server.route("/files/key.pem", [](const HttpRequest&) { return HttpReply{403, "Forbidden", {}, "denied"}; });
        const Outcome run = b.enroll();
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, registered() + connected() + provisioned() +
                               downloaded(b, "/files/ca.pem", "AmazonRootCA1.pem", b.caPem.size()) + "[DEBUG]  " +
                               b.server.url("/files/key.pem") + "\nDownload error: 403 Forbidden\n");
        EXPECT_EQ(run.err, "Download error: 403 Forbidden\n");
        EXPECT_EQ(fs::exists(b.certDir / "no_project-private.pem"), *oldKey != 0);
        EXPECT_EQ(b.file("no_project-private.pem"), oldKey);
        EXPECT_FALSE(fs::exists(b.certDir / "no_project-certificate.pem"));
        EXPECT_EQ(b.paths().back(), "/files/key.pem");
        EXPECT_EQ(b.strayFiles(), std::vector<std::string>{});
    }
}

TEST(EnrollRun, UnusableOrUnboundedFilesAreRefusedAndTheOldOnesKept) {
    const char* bad = "PKPK not a PEM file";
    const struct {
        const char* name;
        std::function<void(Backend&)> serve;
        std::string err;  // a part of the error on standard error
    } cases[] = {
        {"CA not a certificate", [&](Backend& b) { b.server.serve("/files/ca.pem", bad); },
         "AmazonRootCA1.pem refused: not a certificate: no PEM certificate found"},
        {"key not a key", [&](Backend& b) { b.server.serve("/files/key.pem", bad); },
         "no_project-certificate.pem refused: not a usable private key: "},
        {"certificate not one", [&](Backend& b) { b.server.serve("/files/cert.pem", bad); },
         "no_project-certificate.pem refused: not a certificate: "},
        {"key of another certificate",
         [&](Backend& b) { b.server.serve("/files/cert.pem", testsupport::readFile(b.pki.serverCert)); },
         "refused: the private key does not belong to the certificate"},
        {"key and certificate swapped",
         [&](Backend& b) {
             b.server.serve("/files/key.pem", b.certPem);
             b.server.serve("/files/cert.pem", b.keyPem);
         },
         "refused: not a usable private key"},
        {"endless key", [&](Backend& b) { b.server.route("/files/key.pem", testsupport::endlessBody(0ms, 64 * 1024)); },
         "Download error: larger than 1048576 bytes"},
        {"trickling certificate",
         [&](Backend& b) { b.server.route("/files/cert.pem", testsupport::endlessBody(500ms, 1)); },
         "Operation timed out"},
    };
    for (const auto& c : cases) {
        Backend b;
        const std::string oldFiles[] = {"OLD CA", "OLD KEY", "OLD CERT"};
        const char* names[] = {"AmazonRootCA1.pem", "no_project-private.pem", "no_project-certificate.pem"};
        for (int i = 0; i < 3; ++i) testsupport::writeFile(b.certDir / names[i], oldFiles[i]);
        c.serve(b);
        const Outcome run = b.enroll({"-oid=org-7", "-acode", "dev-1"}, {}, {{http::settingCertTimeout, "2"}});
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(b.file("AmazonRootCA1.pem"), oldFiles[0]) << c.name;
        EXPECT_EQ(b.file("no_project-private.pem"), oldFiles[1]) << c.name;
        EXPECT_EQ(b.file("no_project-certificate.pem"), oldFiles[2]) << c.name;
        EXPECT_EQ(b.strayFiles(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(b.paths().back().find("/hardware"), std::string::npos) << c.name;
    }
}

TEST(EnrollRun, AccessKeyPairIsNeverRedirectedToAnotherHost) {
    Backend b;
    testsupport::HttpServer elsewhere;
    elsewhere.serve("/init/assets/dev-1/connection", "");
    b.server.route("/init/assets/dev-1/connection", [&](const HttpRequest&) {
        return HttpReply{307, "Temporary Redirect", {{"Location", elsewhere.url("/init/assets/dev-1/connection")}}, ""};
    });
    const Outcome run = b.enroll();
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("redirect to another host refused: " + elsewhere.url("/init/assets/dev-1/connection")),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_FALSE(fs::exists(b.certDir));
}

constexpr const char* certNames[] = {"AmazonRootCA1.pem", "no_project-private.pem", "no_project-certificate.pem"};

// The working set of an earlier enrolment, from a PKI of its own.
std::vector<std::string> installPreviousSet(const Backend& b) {
    const testsupport::Pki old = testsupport::makePki(b.dir.path / "old-pki");
    const std::vector<std::string> files{testsupport::readFile(old.caCert), testsupport::readFile(old.clientKey),
                                         testsupport::readFile(old.clientCert)};
    for (int i = 0; i < 3; ++i) testsupport::writeFile(b.certDir / certNames[i], files[i]);
    return files;
}

std::vector<std::string> certFiles(const Backend& b) {
    return {b.file(certNames[0]), b.file(certNames[1]), b.file(certNames[2])};
}

using Breakage = std::function<void(Backend&, testsupport::HttpServer& elsewhere)>;

// The call at path answers with a redirect to the same path on another port of this host.
Breakage redirectedElsewhere(int status, std::string path) {
    return [status, path](Backend& b, testsupport::HttpServer& elsewhere) {
        elsewhere.serve(path, "{}");
        const std::string location = elsewhere.url(path);
        b.server.route(path, [status, location](const HttpRequest&) {
            return HttpReply{status, std::string(http::reasonPhrase(status)), {{"Location", location}}, ""};
        });
    };
}

TEST(EnrollRun, FailedReEnrolmentKeepsTheDeviceAsItWas) {
    const struct {
        const char* name;
        Breakage breakIt;
        std::string err;    // a part of the error on standard error
        bool afterInstall;  // fails in the report, after the new set is in place
    } cases[] = {
        {"certificate answered 500",
         [](Backend& b, testsupport::HttpServer&) { b.answer("/files/cert.pem", 500, "Internal Server Error"); },
         "Download error: 500 Internal Server Error", false},
        {"root CA holding a private key",
         [](Backend& b, testsupport::HttpServer&) { b.server.serve("/files/ca.pem", b.caPem + b.keyPem); },
         "AmazonRootCA1.pem refused: it holds a \"PRIVATE KEY\" PEM block besides certificates", false},
        {"certificate holding its key",
         [](Backend& b, testsupport::HttpServer&) { b.server.serve("/files/cert.pem", b.certPem + b.keyPem); },
         "no_project-certificate.pem refused: it holds a \"PRIVATE KEY\" PEM block besides certificates", false},
        {"register answer past its limit",
         [](Backend& b, testsupport::HttpServer&) { b.server.serve("/init/assets", std::string(2 << 20, ' ') + "{}"); },
         "reply body larger than 1048576 bytes", false},
        {"register redirected elsewhere", redirectedElsewhere(307, "/init/assets"), "redirect to another host refused",
         false},
        {"connect redirected elsewhere", redirectedElsewhere(308, "/init/assets/dev-1/connection"),
         "redirect to another host refused", false},
        {"provisioning redirected elsewhere", redirectedElsewhere(302, "/init/assets/dev-1/provisions"),
         "redirect to another host refused", false},
        {"report redirected elsewhere", redirectedElsewhere(307, "/init/assets/dev-1/hardware"),
         "redirect to another host refused", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend b;
        testsupport::HttpServer elsewhere;
        const std::vector<std::string> previous = installPreviousSet(b);
        const std::vector<std::string> fresh{b.caPem, b.keyPem, b.certPem};
        c.breakIt(b, elsewhere);
        const Outcome failed = b.enroll();
        EXPECT_EQ(failed.status, 2);
        EXPECT_NE(failed.err.find(c.err), std::string::npos) << failed.err;
        EXPECT_TRUE(elsewhere.requests().empty());
        EXPECT_EQ(certFiles(b), c.afterInstall ? fresh : previous);
        EXPECT_EQ(b.strayFiles(), std::vector<std::string>{});

        b.serveHealthy();
        const Outcome good = b.enroll();
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(certFiles(b), fresh);
    }
}

TEST(EnrollRun, InterruptedInstallPutsThePreviousFilesBack) {
    for (const bool enrolledBefore : {true, false}) {
        SCOPED_TRACE(enrolledBefore);
        Backend b;
        const std::vector<std::string> previous = enrolledBefore ? installPreviousSet(b) : std::vector<std::string>{};
        // A directory where the certificate goes: the root CA and key are in place when it fails.
        fs::remove(b.certDir / certNames[2]);
        fs::create_directories(b.certDir / certNames[2] / "inside");
        const Outcome run = b.enroll();
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find((b.certDir / certNames[2]).string()), std::string::npos) << run.err;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(fs::exists(b.certDir / certNames[i]), enrolledBefore) << certNames[i];
            if (enrolledBefore) {
                EXPECT_EQ(b.file(certNames[i]), previous[i]) << certNames[i];
            }
        }
        EXPECT_EQ(b.strayFiles(), std::vector<std::string>{});

        fs::remove_all(b.certDir / certNames[2]);
        const Outcome good = b.enroll();
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(certFiles(b), (std::vector<std::string>{b.caPem, b.keyPem, b.certPem}));
    }
}

TEST(EnrollRun, ModesHoldWhateverTheUmask) {
    const struct {
        const char* name;
        const char* umask;
        mode_t existingDirs;  // 0: enrolment makes them
    } cases[] = {
        {"new directories, no umask", "000", 0},
        {"new directories, strict umask", "077", 0},
        {"directories others may write to", "000", 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend b;
        b.umask = c.umask;
        if (c.existingDirs) {
            fs::create_directories(b.certDir);
            fs::permissions(b.root, fs::perms(c.existingDirs));
            fs::permissions(b.certDir, fs::perms(c.existingDirs));
        }
        const Outcome run = b.enroll();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(modeOf(b.root), 0755u);
        EXPECT_EQ(modeOf(b.certDir), 0755u);
        EXPECT_EQ(modeOf(b.certDir / "AmazonRootCA1.pem"), 0644u);
        EXPECT_EQ(modeOf(b.certDir / "no_project-private.pem"), 0600u);
        EXPECT_EQ(modeOf(b.certDir / "no_project-certificate.pem"), 0644u);
        if (c.existingDirs) {
            for (const fs::path& dir : {b.root, b.certDir}) {
                const std::string said =
                    fmt::format("[INFO]: {} was writable by other users; its mode is now 0755\n", dir.string());
                EXPECT_NE(run.out.find(said), std::string::npos) << run.out;
            }
        }
    }
}

TEST(EnrollRun, UndecodableRegisterAnswerStopsAfterItsSuccessLine) {
    const struct {
        const char* answer;
        const char* err;
    } cases[] = {
        {"", "unexpected end of JSON input\n"},
        // Cut off, and broken, inside the key: the error must not quote it.
        {R"({"accessKeyId":"AKIAEXAMPLE0001","secretAccessKey":"wJalrXUtnFEMI-K7MDENG)", nullptr},
        {R"({"accessKeyId":"AKIAEXAMPLE0001","secretAccessKey":"wJalrXUtnFEMI\q"})", nullptr},
        {R"(["wJalrXUtnFEMI-K7MDENG-bPxRfiCYzEXAMPLEKEY"])", "json: cannot decode array as an object\n"},
    };
    for (const auto& c : cases) {
        Backend b;
        b.server.serve("/init/assets", c.answer);
        const Outcome run = b.enroll();
        EXPECT_EQ(run.status, 2) << c.answer;
        EXPECT_EQ(run.out, registered()) << c.answer;
        if (c.err) {
            EXPECT_EQ(run.err, c.err) << c.answer;
        }
        EXPECT_NE(run.err, "") << c.answer;
        EXPECT_EQ(b.server.requests().size(), 1u) << c.answer;
        EXPECT_FALSE(fs::exists(b.certDir)) << c.answer;
    }
}

// libcurl is loaded on the first request: where the loader finds an unusable one, the program
// stops with the loader's reason instead of crashing, and nothing is sent or written.
TEST(EnrollRun, UnloadableHttpLibraryStopsWithTheReason) {
    Backend b;
    testsupport::TempDir libraries;
    testsupport::writeFile(libraries.path / "libcurl.so.4", "");
    const Outcome run = b.enroll({"-oid=org-7", "-acode", "dev-1"}, {}, {{"LD_LIBRARY_PATH", libraries.path.string()}});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("HTTP client library cannot be loaded: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("libcurl.so.4"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(b.server.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(b.root));
}

}  // namespace

// The demo's back-end stand-in, as the README tells an operator to use it.
TEST(EnrollDemo, BackendStandInEnrolsADevice) {
    testsupport::TempDir dir;
    const int port = testsupport::freePort();
    auto backend =
        testsupport::Process::start("bash", {(testsupport::sourceDir() / "scripts/enroll-backend.sh").string(),
                                             (dir.path / "backend").string(), std::to_string(port)});
    const std::string api = fmt::format("http://127.0.0.1:{}/cgi-bin/api", port);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return backend.out().find("OVRA_API_URL=" + api) != std::string::npos; }, 10s));
    const fs::path root = dir.path / "root";
    std::optional<int> status;
    std::string output;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            auto enroll = testsupport::Process::start(testsupport::binDir() / "edge-enroll",
                                                      {"-oid", "demo-org", "-acode", "demo-asset"},
                                                      {{"OVRA_API_URL", api}, {"OVRA_ROOT", root.string()}});
            status = enroll.waitExit(30s);
            output = enroll.out() + enroll.err();
            // Until the server listens, the register call cannot connect.
            return output.find("1-1.") != std::string::npos;
        },
        10s));
    EXPECT_EQ(status, 0);
    const std::string pair = testsupport::readFile(dir.path / "backend/state/demo-asset.pair");
    const auto key = pair.find("\"secretAccessKey\":\"");
    ASSERT_NE(key, std::string::npos) << pair;
    EXPECT_EQ(output.find(pair.substr(key + 19, 40)), std::string::npos) << output;
    EXPECT_EQ(testsupport::runCommand({"openssl", "verify", "-CAfile", (root / "cert/AmazonRootCA1.pem").string(),
                                       (root / "cert/no_project-certificate.pem").string()}),
              (root / "cert/no_project-certificate.pem").string() + ": OK\n");
    EXPECT_NE(testsupport::readFile(dir.path / "backend/state/demo-asset-hardware.json").find("\"osType\""),
              std::string::npos);
}
