#include "hardware.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "foundation/files.hpp"

namespace enroll {
namespace {

constexpr Step hardwareStep{"[INFO]: 1-4. Send H/W information: ", "[INFO]: Success send data."};

// Longest listing text before the interface walk stops.
constexpr std::size_t listingLimit = 250;

// The lines of text, without their line feeds.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        out.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// An os-release value: quotes around it and backslashes before a character removed.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The address listed for an interface, or nullptr when it is left out.
const std::string* listedAddress(const std::vector<std::string>& addrs) {
    if (addrs.empty()) return nullptr;
    if (addrs.size() == 1 && addrs.front().find(':') != std::string::npos) return nullptr;
    return &addrs.front();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string withoutSlashesAround(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of('/') + 1 - first));
}

}  // namespace

void parseOsRelease(std::string_view text, OsInfo& out) {
    for (const std::string_view line : lines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        if (key == "ID") out.osType = lowerCase(unquoted(line.substr(eq + 1)));
        if (key == "VERSION_ID") out.osVersion = unquoted(line.substr(eq + 1));
    }
}

std::int64_t parseBootTime(std::string_view procStat) {
    for (std::string_view line : lines(procStat)) {
        if (!line.starts_with("btime ")) continue;
        const std::string_view digits = line.substr(std::min(line.find_first_not_of(' ', 5), line.size()));
        std::int64_t seconds = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
        // A boot time whose milliseconds do not fit is no boot time this machine had.
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
        return seconds > limit || seconds < -limit ? 0 : seconds * 1000;
    }
    return 0;
}

OsInfo getOS() {
    OsInfo os;
    std::string text;
    if (!readWholeFile("/etc/os-release", text) || !readWholeFile("/usr/lib/os-release", text))
        parseOsRelease(text, os);
    if (!readWholeFile("/proc/stat", text)) os.createdAt = parseBootTime(text);
    return os;
}

NetTexts interfaceListing(const std::vector<sysinfo::Interface>& interfaces) {
    NetTexts texts;
    for (const sysinfo::Interface& itf : interfaces) {
        if (contains(itf.name, "docker")) continue;
        const std::string* address = listedAddress(itf.addrs);
        if (!address) continue;
        const bool isPublic = contains(itf.name, "ham") || contains(itf.name, "ztt");
        (isPublic ? texts.outNet : texts.inNet) += fmt::format("/ {}: {}  ", itf.name, *address);
        // The entry that crosses the limit stays.
        if (texts.inNet.size() > listingLimit || texts.outNet.size() > listingLimit) break;
    }
    texts.inNet = withoutSlashesAround(texts.inNet);
    texts.outNet = withoutSlashesAround(texts.outNet);
    return texts;
}

Error getNetwork(NetTexts& out) {
    std::vector<sysinfo::Interface> interfaces;
    if (Error err = sysinfo::readInterfaces(interfaces)) return err;
    out = interfaceListing(interfaces);
    return {};
}

Error hardwareBody(const OsInfo& os, const NetTexts& net, std::string& body) {
    const json::Object report{
        {"network", json::Object{{"privateIP", net.inNet}, {"publicIP", net.outNet}}},
        {"os", json::Object{{"createdAt", os.createdAt}, {"osType", os.osType}, {"osVersion", os.osVersion}}},
    };
    return json::encode(report, body);
}

Error sendHwInfo(const Backend& backend, const std::string& assetCode, const OsInfo& os, const NetTexts& net) {
    std::string body, answer;
    if (Error err = hardwareBody(os, net, body)) return err;
    if (Error err = callApi(backend, assetPath(assetCode, "hardware"), hardwareStep, body, answer)) return err;
    return decodeAnswer(answer).error();
}

}  // namespace enroll
