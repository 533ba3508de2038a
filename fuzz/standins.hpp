#pragma once
// Recording stand-ins for the operations the command dispatcher starts (deployments, the
// application's configuration files, the reboot marker, containers and child programs): each
// call is recorded, and its outcome is taken from the fuzz input instead of the system.

#include <cstdint>
#include <string>
#include <vector>

#include "control/control.hpp"

namespace standins {

struct Call {
    std::string operation;  // "child::run", "deploy::Start", ...
    std::vector<std::string> args;
};

// Starts a run: bit i of `outcomes` (counted round) decides whether the i-th call fails, and
// every program prints `output`.
void reset(std::uint8_t outcomes, std::string output);
const std::vector<Call>& calls();
// The dispatcher's operations, each one recording its call and answering as reset chose.
const control::Operations& operations();

}  // namespace standins
