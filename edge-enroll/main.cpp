// edge-enroll: brings a new device into service. It registers the device with the back-end,
// connects it, installs its first certificates and reports its operating system and network
// addresses. Progress goes to standard output; any failure ends the program with status 2.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "enroll.hpp"
#include "hardware.hpp"
#include "http.hpp"
#include "options.hpp"
#include "paths.hpp"
#include "startup.hpp"

namespace {

// The value of an option that was not given.
constexpr const char* notGiven = "0";

void writeStderr(std::string_view text) {
    std::fflush(stdout);
    std::fputs(fmt::format("{}\n", text).c_str(), stderr);
}

[[noreturn]] void giveUp(const Error& err) {
    writeStderr(err.msg);
    exitNow(2);
}

void check(const Error& err) {
    if (err) giveUp(err);
}

bool given(const std::string& value) {
    return !value.empty() && value != notGiven;
}

void parseCommandLine(int argc, char** argv, std::string& organizationId, std::string& assetCode) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const OptionsResult parsed = parseOptions(argc > 0 ? argv[0] : "edge-enroll", args,
                                              {{"oid", notGiven, &organizationId}, {"acode", notGiven, &assetCode}});
    endUnlessParsed(parsed);
}

// OVRA_API_URL without trailing slashes; the program ends when it is unset or not a URL.
std::string backendAddress() {
    std::string base = setting(settingApiUrl);
    if (base.empty())
        giveUp(fmt::format("{} is not set: enrolment needs the back-end's address (http://HOST:31731)", settingApiUrl));
    while (base.ends_with('/')) base.pop_back();
    http::Url parsed;
    if (Error err = http::parseUrl(base, parsed)) giveUp(fmt::format("{}: {}", settingApiUrl, err));
    return base;
}

}  // namespace

int main(int argc, char** argv) {
    std::string organizationId = notGiven, assetCode = notGiven;
    parseCommandLine(argc, argv, organizationId, assetCode);
    if (!given(organizationId) || !given(assetCode)) giveUp("Please fill in parameter!!");
    const enroll::Backend backend{backendAddress(), organizationId};

    // This program has no Windows branch: the root is "/etc/ovra" unless OVRA_ROOT says otherwise.
    const std::string root = rootPath("");
    enroll::keepDirectory(root);  // failures show at file creation

    enroll::Credentials credentials;
    check(enroll::registerDevice(backend, assetCode, credentials));
    check(enroll::connectDevice(backend, credentials, assetCode));
    check(enroll::provisioningDevice(backend, assetCode, root));

    const enroll::OsInfo os = enroll::getOS();
    enroll::NetTexts net;
    if (Error err = enroll::getNetwork(net)) {
        writeStderr(fmt::format("Oops: {}", err));
        exitNow(1);
    }
    check(enroll::sendHwInfo(backend, assetCode, os, net));
    std::fflush(stdout);
    return 0;
}
