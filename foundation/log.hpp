#pragma once
// The logger trio. Each line is the prefix, the local date and time, the issuing source file
// and line, and the message; a line feed is added unless the message ends with one. A line is
// handed to the kernel in one write, so lines of several threads never interleave.

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

// A format string together with the place in the source that uses it.
template <class... Args>
struct LogFormat {
    fmt::format_string<Args...> text;
    std::source_location where;

    template <class S>
    consteval LogFormat(const S& s, std::source_location loc = std::source_location::current()) : text(s), where(loc) {}
};

// A format string known only at run time (the per-agent texts of a profile).
struct RuntimeFormat {
    std::string_view text;
    std::source_location where;
    RuntimeFormat(std::string_view s, std::source_location loc = std::source_location::current())
        : text(s), where(loc) {}
    RuntimeFormat(const char* s, std::source_location loc = std::source_location::current()) : text(s), where(loc) {}
};

class Logger {
public:
    Logger() = default;
    Logger(int fd, std::string_view prefix) : fd_(fd), prefix_(prefix) {}

    template <class... Args>
    void operator()(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
        write(fmt::format(f.text, std::forward<Args>(args)...), f.where);
    }
    template <class... Args>
    void runtime(RuntimeFormat f, Args&&... args) const {
        write(fmt::format(fmt::runtime(f.text), std::forward<Args>(args)...), f.where);
    }
    void write(std::string_view message, const std::source_location& where) const;

private:
    int fd_ = -1;
    std::string prefix_;
};

struct LogTrio {
    Logger Warn;
    Logger Info;
    Logger Error;
};

// The three loggers of an agent, all writing to the open log file fd.
LogTrio initError(int fd);

// Writes text and a line feed to standard output in one write: the console lines that some
// operations show instead of logging.
void printLine(std::string_view text);

// "2026/12/15 11:43:39": the local date and time of log lines and standard error lines.
std::string localTimestamp();

// The whole log line for a message, as written (exposed for tests).
std::string formatLogLine(std::string_view prefix, std::string_view timestamp, const std::source_location& where,
                          std::string_view message);
