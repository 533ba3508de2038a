#pragma once
// Child programs started with an argument list (no shell), standard input from /dev/null,
// inheriting the working directory and the environment less the settings that hold secrets
// (the broker credentials), waited for without a time limit.

#include <cstddef>
#include <string>
#include <vector>

#include "error.hpp"

namespace child {

// Captured output beyond this many bytes is read but not kept: the text ends with cutMarker.
inline constexpr std::size_t outputLimit = 1 << 20;
inline constexpr const char* cutMarker = "\n[output cut: {} more bytes left out]\n";

enum class Capture {
    Stdout,    // standard output; standard error is discarded
    Combined,  // standard output and standard error interleaved as produced
};

// Runs argv[0] (looked up on PATH when it has no "/") and collects its output. The error is
// "exit status N" for a non-zero exit, "signal: NAME" for a child killed by a signal, and
// `exec: "NAME": executable file not found in $PATH` (or the system's reason) when it cannot
// be started; output holds whatever was captured in every case. Output that a background
// process left behind by the child writes after the child has ended is not waited for.
Error run(const std::vector<std::string>& argv, std::string& output, Capture capture = Capture::Stdout);

// The program's path as it would be started: argv[0] when it holds a "/", else the first
// executable match on PATH; "" when there is none.
std::string lookPath(const std::string& name);

// The command line as written in log lines: the resolved program path (or the name when it
// is not found) and the arguments, separated by blanks.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace child
