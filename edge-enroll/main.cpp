// edge-enroll: brings a new device into service. It registers the device with the back-end,
// connects it, installs its first certificates and reports its operating system and network
// addresses. Progress goes to standard output; any failure ends the program with status 2.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "edge-enroll/src/enroll.hpp"
#include "edge-enroll/src/hardware.hpp"
#include "foundation/http.hpp"
#include "foundation/options.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings_table.hpp"
#include "foundation/startup.hpp"

namespace {

// The value of an option that was not given.
constexpr const char* notGiven = "0";

// The end of a failed enrolment: the reason on standard error, exit status 2.
Error giveUp(const Error& err) {
    return Error::exit(2, fmt::format("{}\n", err.msg));
}

bool given(const std::string& value) {
    return !value.empty() && value != notGiven;
}

Error parseCommandLine(int argc, char** argv, std::string& organizationId, std::string& assetCode) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const OptionsResult parsed = parseOptions(argc > 0 ? argv[0] : "edge-enroll", args,
                                              {{"oid", notGiven, &organizationId}, {"acode", notGiven, &assetCode}});
    return endUnlessParsed(parsed);
}

// OVRA_API_URL without trailing slashes; the exit when it is unset or not a URL.
Result<std::string> backendAddress() {
    std::string base = processSettings().apiUrl;
    if (base.empty())
        return giveUp(
            fmt::format("{} is not set: enrolment needs the back-end's address (http://HOST:31731)", settingApiUrl));
    while (base.ends_with('/')) base.pop_back();
    http::Url parsed;
    if (Error err = http::parseUrl(base, parsed)) return giveUp(fmt::format("{}: {}", settingApiUrl, err));
    return base;
}

// The steps of enrolment, in order; none when all went through, otherwise the exit.
Error enrol(int argc, char** argv) {
    std::string organizationId = notGiven, assetCode = notGiven;
    if (Error e = parseCommandLine(argc, argv, organizationId, assetCode)) return e;
    if (!given(organizationId) || !given(assetCode)) return giveUp("Please fill in parameter!!");
    // Its settings, read and checked once: a bad one ends enrolment before anything is asked.
    if (Error e = loadSettings(program::enroll)) return giveUp(e);
    Result<std::string> address = backendAddress();
    if (!address) return std::move(address).takeError();
    const enroll::Backend backend{std::move(*address), organizationId};

    // This program has no Windows branch: the root is "/etc/ovra" unless OVRA_ROOT says otherwise.
    const std::string root = rootPath("");
    enroll::keepDirectory(root);  // failures show at file creation

    enroll::Credentials credentials;
    if (Error err = enroll::registerDevice(backend, assetCode, credentials)) return giveUp(err);
    if (Error err = enroll::connectDevice(backend, credentials, assetCode)) return giveUp(err);
    if (Error err = enroll::provisioningDevice(backend, assetCode, root)) return giveUp(err);

    const enroll::OsInfo os = enroll::getOS();
    enroll::NetTexts net;
    if (Error err = enroll::getNetwork(net)) return Error::exit(1, fmt::format("Oops: {}\n", err));
    if (Error err = enroll::sendHwInfo(backend, assetCode, os, net)) return giveUp(err);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (Error e = enrol(argc, argv)) exitsWith(e);
    std::fflush(stdout);
    return 0;
}
