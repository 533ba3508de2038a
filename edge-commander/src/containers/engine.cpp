// The Engine API client settings from the environment, read as the engine's own command-line
// client reads them.

#include <cstdlib>
#include <string_view>

#include "foundation/files.hpp"
#include "containers/containers.hpp"

namespace model {
namespace {

constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
constexpr std::string_view kUnix = "unix://";
constexpr std::string_view kTcp = "tcp://";
// The engine's conventional ports without and with TLS.
constexpr std::string_view kPlainPort = "2375";
constexpr std::string_view kTlsPort = "2376";

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The character sets of the checks below, made by hand rather than with std::regex: compiling
// one at start set up the C++ locale machinery and cost edge-commander a quarter of a megabyte
// of memory for these few checks.
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
constexpr std::string_view kIpv6Chars = "0123456789ABCDEFabcdef:.";
constexpr std::string_view kDigits = "0123456789";

// Not empty, and every character one of allowed.
bool onlyOf(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// A name (letters, digits, ".", "_", "-", starting and ending with a letter or digit) or a
// bracketed IPv6 address.
bool validHostName(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return onlyOf(host.substr(1, host.size() - 2), kIpv6Chars);
    }
    return onlyOf(host, kNameChars) && onlyOf(host.substr(0, 1), kAlnum) && onlyOf(host.substr(host.size() - 1), kAlnum);
}

bool validPort(std::string_view port) {
    if (port.size() > 5 || !onlyOf(port, kDigits)) return false;
    const int n = std::atoi(std::string(port).c_str());
    return n >= 1 && n <= 65535;
}

// "HOST[:PORT][/]" of a tcp:// host -> "HOST:PORT".
Error tcpAuthority(std::string_view rest, bool tls, std::string& out) {
    if (rest.ends_with('/')) rest.remove_suffix(1);
    std::string_view host = rest, port;
    const auto bracket = rest.rfind(']');
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (!validPort(port)) return Error(fmt::format("invalid port \"{}\"", port));
    }
    if (!validHostName(host)) return Error(fmt::format("invalid host \"{}\"", host));
    out = fmt::format("{}:{}", host, port.empty() ? (tls ? kTlsPort : kPlainPort) : port);
    return {};
}

// The three PEM files of DOCKER_CERT_PATH (or ~/.docker), each of which must be readable.
Error tlsFiles(DockerClient& c) {
    std::string dir = envValue("DOCKER_CERT_PATH");
    if (dir.empty()) {
        const std::string home = envValue("HOME");
        if (home.empty()) return Error("DOCKER_TLS_VERIFY is set but neither DOCKER_CERT_PATH nor HOME is");
        dir = home + "/.docker";
    }
    c.caFile = dir + "/ca.pem";
    c.certFile = dir + "/cert.pem";
    c.keyFile = dir + "/key.pem";
    for (const std::string* file : {&c.caFile, &c.certFile, &c.keyFile}) {
        std::string content;
        if (Error e = readWholeFile(*file, content)) return Error("Could not load TLS certificates: " + e.msg);
    }
    return {};
}

Error apiVersionPrefix(std::string& prefix) {
    const std::string v = envValue("DOCKER_API_VERSION");
    prefix.clear();
    if (v.empty()) return {};
    // "MAJOR.MINOR", both digits only.
    const std::string_view text = v;
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || !onlyOf(text.substr(0, dot), kDigits) || !onlyOf(text.substr(dot + 1), kDigits))
        return Error(fmt::format("DOCKER_API_VERSION \"{}\" is not an API version such as 1.41", v));
    prefix = "/v" + v;
    return {};
}

}  // namespace

Error newClientFromEnv(DockerClient& client) {
    DockerClient c;
    c.host = envValue("DOCKER_HOST");
    if (c.host.empty()) c.host = kDefaultHost;
    std::string prefix;
    if (Error e = apiVersionPrefix(prefix)) return e;

    const std::string_view host = c.host;
    if (host.starts_with(kUnix)) {
        c.unixSocket = host.substr(kUnix.size());
        if (c.unixSocket.empty()) return Error(fmt::format("DOCKER_HOST \"{}\" names no socket", c.host));
        // The authority only becomes the Host header; the socket carries the request.
        c.apiBase = "http://docker" + prefix;
    } else if (host.starts_with(kTcp)) {
        const bool tls = !envValue("DOCKER_TLS_VERIFY").empty();
        std::string authority;
        if (Error e = tcpAuthority(host.substr(kTcp.size()), tls, authority))
            return Error(fmt::format("DOCKER_HOST \"{}\": {}", c.host, e.msg));
        if (tls) {
            if (Error e = tlsFiles(c)) return e;
        }
        c.apiBase = (tls ? "https://" : "http://") + authority + prefix;
    } else {
        return Error(fmt::format("DOCKER_HOST \"{}\": unsupported protocol (use unix:// or tcp://)", c.host));
    }
    client = std::move(c);
    return {};
}

}  // namespace model
