#include <gtest/gtest.h>

#include <fmt/format.h>

#include "foundation/options.hpp"

namespace {

struct Case {
    std::vector<std::string> args;
    OptionsOutcome outcome;
    std::string mqtt, arch, firstLine;
};

TEST(Options, GoStyleSingleDash) {
    const Case cases[] = {
        {{}, OptionsOutcome::Ok, "", "", ""},
        {{"-mqtt", "aws"}, OptionsOutcome::Ok, "aws", "", ""},
        {{"-mqtt=aws", "-arch=win"}, OptionsOutcome::Ok, "aws", "win", ""},
        {{"--mqtt", "mosq", "--arch=arm"}, OptionsOutcome::Ok, "mosq", "arm", ""},
        {{"-mqtt="}, OptionsOutcome::Ok, "", "", ""},
        {{"-mqtt", "-arch"}, OptionsOutcome::Ok, "-arch", "", ""},  // the next argument is the value, whatever it is
        {{"-mqtt", "aws", "rest", "-arch", "win"}, OptionsOutcome::Ok, "aws", "", ""},  // options end at "rest"
        {{"--", "-arch", "win"}, OptionsOutcome::Ok, "", "", ""},
        // The option texts below ("Usage of …", "flag provided but not defined: …"): kept (docs/compatibility.md).
        {{"-h"}, OptionsOutcome::Help, "", "", "Usage of prog:"},
        {{"-help"}, OptionsOutcome::Help, "", "", "Usage of prog:"},
        {{"--help"}, OptionsOutcome::Help, "", "", "Usage of prog:"},
        {{"-x"}, OptionsOutcome::Bad, "", "", "flag provided but not defined: -x"},
        {{"-m", "aws"}, OptionsOutcome::Bad, "", "", "flag provided but not defined: -m"},
        {{"-mqtt"}, OptionsOutcome::Bad, "", "", "flag needs an argument: -mqtt"},
        {{"---mqtt", "x"}, OptionsOutcome::Bad, "", "", "bad flag syntax: ---mqtt"},
        {{"-=x"}, OptionsOutcome::Bad, "", "", "bad flag syntax: -=x"},
    };
    for (const Case& c : cases) {
        std::string mqtt, arch;
        const OptionsResult r =
            parseOptions("prog", c.args, {{"mqtt", "mqtt help", &mqtt}, {"arch", "arch help", &arch}});
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.outcome, c.outcome) << label;
        if (c.outcome == OptionsOutcome::Ok) {
            EXPECT_EQ(mqtt, c.mqtt) << label;
            EXPECT_EQ(arch, c.arch) << label;
        } else if (c.outcome != OptionsOutcome::Version) {
            EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine) << label;
            EXPECT_NE(r.message.find("  -mqtt string\n    \tmqtt help\n"), std::string::npos) << label;
        }
    }
}

TEST(Options, VersionNamesTheProgram) {
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string name;  // "" when the arguments do not ask for the version
    } cases[] = {
        {"edge-pulse", {"-version"}, "edge-pulse"},
        {"/usr/bin/edge-steward", {"--version"}, "edge-steward"},
        {"./edge-enroll", {"-version=1"}, "edge-enroll"},
        {"edge-vitals", {"-mqtt", "aws", "-version"}, "edge-vitals"},
        {"edge-vitals", {"-mqtt", "-version"}, ""},  // the value of -mqtt
        {"edge-vitals", {"x", "-version"}, ""},      // after the options
        {"edge-vitals", {"-versions"}, ""},
    };
    ASSERT_FALSE(buildVersion().empty());
    for (const auto& c : cases) {
        std::string mqtt, arch;
        const OptionsResult r =
            parseOptions(c.program, c.args, {{"mqtt", "mqtt help", &mqtt}, {"arch", "arch help", &arch}});
        if (c.name.empty()) {
            EXPECT_NE(r.outcome, OptionsOutcome::Version) << c.args.back();
        } else {
            EXPECT_EQ(r.outcome, OptionsOutcome::Version) << c.program;
            EXPECT_EQ(r.message, fmt::format("{} {}\n", c.name, buildVersion())) << c.program;
        }
    }
}

TEST(Options, UsageSortedWithDefaults) {
    std::string oid = "0", acode = "0";
    // The usage text in this layout is what provisioning scripts read: kept (docs/compatibility.md).
    EXPECT_EQ(usageText("edge-enroll", {{"oid", "organisation", &oid}, {"acode", "asset", &acode}}),
              "Usage of edge-enroll:\n"
              "  -acode string\n    \tasset (default \"0\")\n"
              "  -oid string\n    \torganisation (default \"0\")\n");
}

}  // namespace
