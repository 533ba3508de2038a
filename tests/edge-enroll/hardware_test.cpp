// The hardware report's parts on fixtures: the interface listing, the operating-system facts
// and the request body.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "edge-enroll/src/hardware.hpp"

namespace {

sysinfo::Interface itf(std::string name, std::vector<std::string> addrs) {
    sysinfo::Interface i;
    i.name = std::move(name);
    i.addrs = std::move(addrs);
    return i;
}

// count interfaces PREFIX00, PREFIX01, ... with the addresses 10.0.0.1/24, 10.0.0.2/24, ...
std::vector<sysinfo::Interface> numbered(const std::string& prefix, int count) {
    std::vector<sysinfo::Interface> list;
    for (int n = 0; n < count; ++n)
        list.push_back(itf(fmt::format("{}{:02}", prefix, n), {fmt::format("10.0.0.{}/24", n + 1)}));
    return list;
}

// The listing text of the first count interfaces of numbered(prefix, ...).
std::string numberedText(const std::string& prefix, int count) {
    std::string text;
    for (int n = 0; n < count; ++n) text += fmt::format("/ {}{:02}: 10.0.0.{}/24  ", prefix, n, n + 1);
    return text.substr(1);
}

std::vector<sysinfo::Interface> operator+(std::vector<sysinfo::Interface> a, const std::vector<sysinfo::Interface>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ListingCase {
    const char* what;
    std::vector<sysinfo::Interface> interfaces;
    std::string inNet, outNet;
};

TEST(EnrollListing, SplitsFiltersAndCutsTheInterfaces) {
    // Each entry is 22 bytes: twelve make a text longer than 250 bytes.
    const ListingCase cases[] = {
        {"loopback, container bridge, ethernet and ham network",
         {itf("lo", {"127.0.0.1/8", "::1/128"}), itf("docker0", {"172.17.0.1/16"}), itf("eth0", {"192.168.0.5/24"}),
          itf("ham0", {"25.1.2.3/8", "fe80::1/64"})},
         " lo: 127.0.0.1/8  / eth0: 192.168.0.5/24  ",
         " ham0: 25.1.2.3/8  "},
        {"a ztt interface is public",
         {itf("ztt0", {"10.147.17.5/24"}), itf("br-docker1", {"10.9.0.1/16"})},
         "",
         " ztt0: 10.147.17.5/24  "},
        {"no address or a single IPv6 one: left out",
         {itf("wlan0", {}), itf("eth1", {"fe80::2/64"}), itf("eth0", {"192.168.0.5/24"})},
         " eth0: 192.168.0.5/24  ",
         ""},
        {"of several addresses the first, whatever its family",
         {itf("eth0", {"fe80::1/64", "10.0.0.9/8"})},
         " eth0: fe80::1/64  ",
         ""},
        {"the walk ends after the private entry that crosses 250 bytes",
         numbered("eth", 14) + std::vector{itf("ham0", {"25.1.2.3/8"})}, numberedText("eth", 12), ""},
        {"the walk ends after the public entry that crosses 250 bytes",
         numbered("ham", 13) + std::vector{itf("eth0", {"192.168.0.5/24"})}, "", numberedText("ham", 12)},
    };
    for (const ListingCase& c : cases) {
        const enroll::NetTexts texts = enroll::interfaceListing(c.interfaces);
        EXPECT_EQ(texts.inNet, c.inNet) << c.what;
        EXPECT_EQ(texts.outNet, c.outNet) << c.what;
    }
}

TEST(EnrollOs, ReadsTheDistributionAndItsVersion) {
    const struct {
        const char* text;
        const char* osType;
        const char* osVersion;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         "debian", "12"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n", "ubuntu", "22.04"},
        {"ID='Raspbian'\nVERSION_ID='11'\n# ID=other\n", "raspbian", "11"},
        {"ID=debian\n", "debian", ""},  // testing releases carry no version
        {"", "", ""},
    };
    for (const auto& c : cases) {
        enroll::OsInfo os;
        enroll::parseOsRelease(c.text, os);
        EXPECT_EQ(os.osType, c.osType) << c.text;
        EXPECT_EQ(os.osVersion, c.osVersion) << c.text;
    }
}

TEST(EnrollOs, BootTimeInMilliseconds) {
    EXPECT_EQ(enroll::parseBootTime("cpu  1 2 3 4\nctxt 99\nbtime 1700000000\nprocesses 5\n"), 1700000000000);
    EXPECT_EQ(enroll::parseBootTime("cpu  1 2 3 4\n"), 0);
    EXPECT_EQ(enroll::parseBootTime("btime soon\n"), 0);
    // The largest boot time whose milliseconds fit, and the first that does not.
    EXPECT_EQ(enroll::parseBootTime("btime 9223372036854775\n"), 9223372036854775000);
    EXPECT_EQ(enroll::parseBootTime("btime 9223372036854776\n"), 0);

    // The running system: a whole second, the same until the next boot.
    const enroll::OsInfo first = enroll::getOS(), second = enroll::getOS();
    EXPECT_GT(first.createdAt, 0);
    // "createdAt" is whole seconds times 1000, as the back-end has always had it (docs/compatibility.md).
    EXPECT_EQ(first.createdAt % 1000, 0);
    EXPECT_EQ(first.createdAt, second.createdAt);
}

TEST(EnrollReport, BodyHasItsMembersInKeyOrder) {
    std::string body;
    ASSERT_FALSE(
        enroll::hardwareBody({"debian", "12", 1700000000000}, {" lo: 127.0.0.1/8  ", " ham0: 25.1.2.3/8  "}, body));
    EXPECT_EQ(body, R"({"network":{"privateIP":" lo: 127.0.0.1/8  ","publicIP":" ham0: 25.1.2.3/8  "},)"
                    R"("os":{"createdAt":1700000000000,"osType":"debian","osVersion":"12"}})");
}

}  // namespace
