#pragma once
// The hardware inventory report of enrolment: the operating system and the addresses of the
// network interfaces, posted to the back-end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "foundation/error.hpp"
#include "sysinfo/network.hpp"

namespace enroll {

struct OsInfo {
    std::string osType;          // the distribution's identifier in lower case: debian, ubuntu, raspbian
    std::string osVersion;       // its version
    std::int64_t createdAt = 0;  // the last boot, in milliseconds since the epoch (whole seconds)
};

// The listing texts: entries "/ NAME: ADDRESS  " of the private interfaces and of the public
// ones (names containing "ham" or "ztt"), with the slashes at either end removed.
struct NetTexts {
    std::string inNet;
    std::string outNet;
};

// ID (in lower case) and VERSION_ID of os-release text; what is absent stays as it was.
void parseOsRelease(std::string_view text, OsInfo& out);
// The "btime" of /proc/stat text times 1000; 0 when absent.
std::int64_t parseBootTime(std::string_view procStat);
// From /etc/os-release (or /usr/lib/os-release) and /proc/stat; what cannot be read is empty or 0.
OsInfo getOS();

// Interfaces named "docker", without an address or with a single IPv6 address are left out;
// of several addresses the first is listed. The walk stops after the entry that makes either
// text longer than 250 bytes.
NetTexts interfaceListing(const std::vector<sysinfo::Interface>& interfaces);
// The listing of this machine's interfaces; fails only when they cannot be enumerated.
Error getNetwork(NetTexts& out);

// {"network":{"privateIP":…,"publicIP":…},"os":{"createdAt":…,"osType":…,"osVersion":…}}
Error hardwareBody(const OsInfo& os, const NetTexts& net, std::string& body);
Error sendHwInfo(const Backend& backend, const std::string& assetCode, const OsInfo& os, const NetTexts& net);

}  // namespace enroll
