#include "network.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "foundation/files.hpp"
#include "text.hpp"

namespace sysinfo {

namespace {

constexpr const char* netDevPath = "/proc/net/dev";
// Position of the sent-bytes counter among the counters of a /proc/net/dev line.
constexpr int sentField = 8;

// A netlink route socket, closed when it goes out of scope.
struct RouteSocket {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ~RouteSocket() {
        if (fd >= 0) ::close(fd);
    }
};

using Visit = std::function<void(const nlmsghdr&)>;

Error sendDumpRequest(int fd, std::uint16_t type, std::uint32_t seq) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return Error(std::string("netlink send: ") + std::strerror(errno));
    return {};
}

// Hands every message of one dump answer to visit; true once the dump is complete.
Error readDumpPart(const char* data, long size, std::uint32_t seq, const Visit& visit, bool& done) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, size); h = NLMSG_NEXT(h, size)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
            return {};
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            return Error(std::string("netlink: ") + std::strerror(-err->error));
        }
        visit(*h);
    }
    return {};
}

Error dump(int fd, std::uint16_t type, std::uint32_t seq, const Visit& visit) {
    if (Error e = sendDumpRequest(fd, type, seq)) return e;
    // Larger than the biggest part the kernel sends of a dump; 8-byte words keep the alignment.
    std::vector<std::uint64_t> buf(8192);
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size() * sizeof buf[0], 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("netlink receive: ") + std::strerror(errno));
        }
        if (n == 0) return Error("netlink receive: connection closed");
        if (Error e = readDumpPart(reinterpret_cast<const char*>(buf.data()), static_cast<long>(n), seq, visit, done))
            return e;
    }
    return {};
}

void addLink(const nlmsghdr& h, std::vector<Interface>& out) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    Interface itf;
    itf.index = info->ifi_index;
    itf.flags = info->ifi_flags;
    long len = static_cast<long>(IFLA_PAYLOAD(&h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        const auto* value = static_cast<const std::uint8_t*>(RTA_DATA(a));
        const std::size_t size = RTA_PAYLOAD(a);
        switch (a->rta_type) {
            case IFLA_IFNAME:
                itf.name.assign(reinterpret_cast<const char*>(value),
                                strnlen(reinterpret_cast<const char*>(value), size));
                break;
            case IFLA_MTU:
                if (size >= sizeof(std::uint32_t)) {
                    std::uint32_t mtu = 0;
                    std::memcpy(&mtu, value, sizeof mtu);
                    itf.mtu = static_cast<int>(mtu);
                }
                break;
            case IFLA_ADDRESS:
                if (std::any_of(value, value + size, [](std::uint8_t b) { return b != 0; }))
                    itf.hardwareAddr.assign(value, value + size);
                break;
            default:
                break;
        }
    }
    out.push_back(std::move(itf));
}

std::string addressText(int family, const void* address, unsigned prefixLength) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, address, text, sizeof text)) return {};
    return std::string(text) + "/" + std::to_string(prefixLength);
}

void addAddress(const nlmsghdr& h, std::vector<Interface>& out) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
    // On point-to-point links IFA_ADDRESS is the peer's; the interface's own is IFA_LOCAL.
    const void* local = nullptr;
    const void* address = nullptr;
    long len = static_cast<long>(IFA_PAYLOAD(&h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (RTA_PAYLOAD(a) < size) continue;
        if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
        if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    const void* chosen = local ? local : address;
    if (!chosen) return;
    const auto itf = std::find_if(out.begin(), out.end(),
                                  [&](const Interface& i) { return i.index == static_cast<int>(info->ifa_index); });
    if (itf == out.end()) return;
    std::string text = addressText(info->ifa_family, chosen, info->ifa_prefixlen);
    if (!text.empty()) itf->addrs.push_back(std::move(text));
}

}  // namespace

Error parseNetDev(std::string_view text, std::vector<NetCounters>& out) {
    std::vector<NetCounters> counters;
    while (!text.empty()) {
        const std::string_view line = text::nextLine(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the two header lines
        std::string_view name = line.substr(0, colon);
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        std::string_view rest = line.substr(colon + 1);
        NetCounters c{std::string(name)};
        int field = 0;
        for (std::string_view f = text::nextField(rest); !f.empty() && field <= sentField;
             f = text::nextField(rest), ++field) {
            if (field == 0 && !text::toUnsigned(f, c.bytesRecv)) return Error("net/dev: bad counter of " + c.name);
            if (field == sentField && !text::toUnsigned(f, c.bytesSent))
                return Error("net/dev: bad counter of " + c.name);
        }
        if (field <= sentField) return Error("net/dev: short line for " + c.name);
        counters.push_back(std::move(c));
    }
    out = std::move(counters);
    return {};
}

Error readNetDev(std::vector<NetCounters>& out) {
    std::string content;
    if (Error e = readWholeFile(netDevPath, content)) return e;
    return parseNetDev(content, out);
}

Error readInterfaces(std::vector<Interface>& out) {
    RouteSocket sock;
    if (sock.fd < 0) return Error(std::string("netlink socket: ") + std::strerror(errno));
    std::vector<Interface> interfaces;
    if (Error e = dump(sock.fd, RTM_GETLINK, 1, [&](const nlmsghdr& h) {
            if (h.nlmsg_type == RTM_NEWLINK) addLink(h, interfaces);
        }))
        return e;
    if (Error e = dump(sock.fd, RTM_GETADDR, 2, [&](const nlmsghdr& h) {
            if (h.nlmsg_type == RTM_NEWADDR) addAddress(h, interfaces);
        }))
        return e;
    out = std::move(interfaces);
    return {};
}

}  // namespace sysinfo
