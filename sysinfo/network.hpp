#pragma once
// Network byte counters (/proc/net/dev) and the interfaces with their addresses (netlink).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace sysinfo {

struct NetCounters {
    std::string name;
    std::uint64_t bytesRecv = 0, bytesSent = 0;
};

// One entry per interface of /proc/net/dev, in file order.
Error parseNetDev(std::string_view text, std::vector<NetCounters>& out);
Error readNetDev(std::vector<NetCounters>& out);

struct Interface {
    int index = 0;
    std::string name;
    int mtu = 0;
    std::vector<std::uint8_t> hardwareAddr;  // empty when the interface has none (all zero bytes count as none)
    std::vector<std::string> addrs;          // "192.168.0.15/24", "fe80::1/64": IPv4 first, each in kernel order
    unsigned flags = 0;                      // IFF_UP and the like
};

// Every interface in the kernel's order, with its addresses.
Error readInterfaces(std::vector<Interface>& out);

}  // namespace sysinfo
