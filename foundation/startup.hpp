#pragma once
// Start-up shared by the five services: command line, root directory, log file and loggers,
// and the ways a process ends.
//
// Code that finds the process must end does not end it: it returns an error of kind exit
// (Error::exit) whose text is what goes to standard error, byte for byte, and every caller
// passes it up unchanged. Each program's main hands it to exitsWith, the one place that
// ends the process.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.hpp"
#include "log.hpp"
#include "options.hpp"
#include "platform.hpp"
#include "profile.hpp"

// The start-up record handed to a service body.
struct ServiceRecord {
    std::string MqttType;
    Arch ArchType;  // the -arch option and the platform it names
    std::string RootPath;
};

struct Started {
    ServiceRecord service;
    LogTrio log;
    int logFd = -1;
    LogTrio requestLog;  // set by requestLoggers()
};

// Given the root directory, the version of the agent that ran before this start, or "" when it
// is the same or not known.
using ReplacedVersion = std::function<std::string(const std::string& root)>;

// Parses the command line (exit 0 for -h, exit 2 for bad options), chooses the root directory
// reads and checks the program's settings (processSettings; a bad value is the exit, status 2,
// once the log is open and has the line too), and opens the log file (exit 2 with "panic: " when it cannot be opened; these come back as
// the error, for exitsWith), whose loggers become
// the process's (processLog, and processRequestLog until requestLoggers bounds it). The log's first line
// of each start names the program and its version ("[MAIN] edge-pulse 1.0.0 started"), and the
// version it replaced where replaced tells one (" (was 1.0.0)"), so that the log shows when the
// device changed version.
Result<Started> startAgent(const AgentProfile& profile, int argc, char** argv, ReplacedVersion replaced = {});

// Mode of a log file the agent creates: not world-readable, since edge-commander's log holds
// command payloads.
inline constexpr mode_t logFileMode = 0640;

// Opens a log file for appending with synchronous writes, creating it with logFileMode whatever
// the umask. A symbolic link or anything but a regular file at path is refused: the agent runs
// as root, and must not append to whatever a link planted there names.
Error openLogFile(const std::string& path, int& fd);

// The setting that bounds what request handling adds to the log, in KiB: the most written at
// once, and what is regained each hour.
inline constexpr const char* settingLogRequestBudget = "OVRA_LOG_REQUEST_BUDGET_KIB";

// The loggers for the handling of requests: those of started.log within the budget of the
// setting above (checked at start, with the other settings), so that a flood of requests cannot
// fill the disk through the log; they become the process's processRequestLog.
LogTrio requestLoggers(Started& started);

// Writes what the request loggers left out and not yet reported, and closes the log file.
void closeLog(Started& started);

// None when the command line was parsed; otherwise the exit: the version line, written here on
// standard output, with status 0; the usage text on standard error with status 0; bad options
// with status 2.
[[nodiscard]] Error endUnlessParsed(const OptionsResult& parsed);

// The exit of a failed start-up: "panic: " and the error on standard error, exit status 2.
[[nodiscard]] Error abandonStartup(const Error& e);
// The exit with the local date and time, a blank and the message on standard error.
[[nodiscard]] Error fatalLine(std::string_view message, int status);
// Ends the process at once, without running destructors or handlers of other threads. Only
// exitsWith calls it.
[[noreturn]] void exitNow(int status);
// The local date and time, a blank and the message on standard error.
void stderrLine(std::string_view message);

// Ends the process as e asks: for an exit, its text on standard error and its status; a failure
// that no code made an exit is a failed start-up ("panic: ", status 2); none ends with status 0.
// Through exitNow: the threads and sessions that are still running are not waited for.
[[noreturn]] void exitsWith(const Error& e);

// The exit of a service that cannot go on (a failed subscription, a system facility it cannot
// read): the message goes to its log through logger here and, so that the service manager's
// journal tells why the service stopped, to standard error at the exit, with status.
template <class... Args>
[[nodiscard]] Error stopWith(const Logger& logger, int status, LogFormat<std::type_identity_t<Args>...> f,
                             Args&&... args) {
    const std::string message = logMessage(fmt::string_view(f.text), args...);
    logger.write(message, f.where);
    return fatalLine(message, status);
}
