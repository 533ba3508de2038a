#pragma once
// Start-up shared by the five services: command line, root directory, log file and loggers,
// and the ways a process ends during start-up.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "log.hpp"
#include "options.hpp"
#include "profile.hpp"

// The start-up record handed to a service body.
struct ServiceRecord {
    std::string MqttType;
    std::string ArchType;
    std::string RootPath;
};

struct Started {
    ServiceRecord service;
    LogTrio log;
    int logFd = -1;
};

// Parses the command line (exit 0 for -h, exit 2 for bad options), chooses the root directory
// and opens the log file (exit 2 with "panic: " when it cannot be opened).
Started startAgent(const AgentProfile& profile, int argc, char** argv);

void closeLog(Started& started);

// Returns when the command line was parsed; otherwise ends the process: the version line on
// standard output and the usage text on standard error with status 0, bad options with status 2.
void endUnlessParsed(const OptionsResult& parsed);

// "panic: " and the error on standard error, exit status 2.
[[noreturn]] void abandonStartup(const Error& e);
// The local date and time, a blank and the message on standard error, then exit at once.
[[noreturn]] void fatalLine(std::string_view message, int status);
// Ends the process at once, without running destructors or handlers of other threads.
[[noreturn]] void exitNow(int status);
// The local date and time, a blank and the message on standard error.
void stderrLine(std::string_view message);

// Ends a service that cannot go on (a failed subscription, a system facility it cannot read):
// the message goes to its log through logger and, so that the service manager's journal tells
// why the service stopped, to standard error as well; then exit at once with status.
template <class... Args>
[[noreturn]] void stopWith(const Logger& logger, int status, LogFormat<std::type_identity_t<Args>...> f,
                           Args&&... args) {
    const std::string message = fmt::format(f.text, std::forward<Args>(args)...);
    logger.write(message, f.where);
    fatalLine(message, status);
}
