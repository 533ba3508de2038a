#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// -version answers before anything else happens: the root named here does not exist, so a
// program that went on to open its log file would end with status 2.
TEST(Version, EveryProgramNamesItselfAndTheBuild) {
    const testsupport::TempDir dir;
    for (const char* program :
         {"edge-commander", "edge-vitals", "edge-steward", "edge-watch", "edge-pulse", "edge-enroll"}) {
        Process p = Process::start(testsupport::binDir() / program, {"-version"},
                                   {{"OVRA_ROOT", (dir.path / "missing").string()}});
        EXPECT_EQ(p.waitExit(10s), 0) << program;
        EXPECT_EQ(p.out(), std::string(program) + " " + EDGE_EXPECTED_VERSION + "\n");
        EXPECT_EQ(p.err(), "") << program;
    }
}

}  // namespace
