#include "startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "paths.hpp"
#include "settings.hpp"
#include "settings_table.hpp"

namespace {

void writeStderr(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

Error notAPlainFile(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return Error(fmt::format("open {}: is a symbolic link; a log file is never written through one", path));
    return Error(fmt::format("open {}: not a regular file", path));
}

}  // namespace

void exitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

Error abandonStartup(const Error& e) {
    return Error::exit(2, fmt::format("panic: {}\n", e));
}

namespace {

// The local date and time, a blank and the message, ending in one line feed.
std::string timedLine(std::string_view message) {
    std::string line = fmt::format("{} {}", localTimestamp(), message);
    if (line.back() != '\n') line += '\n';
    return line;
}

}  // namespace

void stderrLine(std::string_view message) {
    writeStderr(timedLine(message));
}

Error fatalLine(std::string_view message, int status) {
    return Error::exit(status, timedLine(message));
}

Error endUnlessParsed(const OptionsResult& parsed) {
    if (parsed.outcome == OptionsOutcome::Ok) return {};
    if (parsed.outcome == OptionsOutcome::Version) {
        std::fwrite(parsed.message.data(), 1, parsed.message.size(), stdout);
        return Error::exit(0);
    }
    return Error::exit(parsed.outcome == OptionsOutcome::Help ? 0 : 2, parsed.message);
}

void exitsWith(const Error& e) {
    if (e.exits()) {
        if (!e.msg.empty()) writeStderr(e.msg);
        exitNow(e.exitStatus);
    }
    if (e) {
        writeStderr(fmt::format("panic: {}\n", e));
        exitNow(2);
    }
    exitNow(0);
}

Result<Started> startAgent(const AgentProfile& profile, int argc, char** argv, ReplacedVersion replaced) {
    Started s;
    std::string arch;
    const std::vector<std::string> args =
        argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
    const OptionsResult parsed = parseOptions(argc > 0 ? argv[0] : profile.program, args,
                                              {
                                                  {"mqtt", mqttHelp, &s.service.MqttType},
                                                  {"arch", profile.archHelp, &arch},
                                              });
    if (Error e = endUnlessParsed(parsed)) return e;
    s.service.ArchType = Arch(arch);
    // The settings first, since the root is one; a bad value ends the start once the log is open.
    // (A program the table does not name, a test's, reads what the five services read.)
    const unsigned reads = program::named(profile.program) ? program::named(profile.program) : program::services;
    const Error badSetting = loadSettings(reads, s.service.MqttType == "aws");
    s.service.RootPath = rootPath(s.service.ArchType);

    const std::string was = replaced ? replaced(s.service.RootPath) : std::string();
    if (Error e = openLogFile(logPath(s.service.RootPath, profile.logFile), s.logFd)) return abandonStartup(e);
    s.log = initError(s.logFd);
    setProcessLog(s.log);
    // Until requestLoggers bounds them, requests are logged as everything else is.
    setProcessRequestLog(s.log);
    s.log.Info("[MAIN] {} {} started{}\n", profile.program, buildVersion(),
               was.empty() ? std::string() : fmt::format(" (was {})", was));
    if (badSetting) {
        s.log.Error("{}", badSetting);
        return abandonStartup(badSetting);
    }
    return s;
}

Error openLogFile(const std::string& path, int& fd) {
    // O_NONBLOCK only for the open: a FIFO planted at the path must not hold start-up.
    constexpr int flags = O_WRONLY | O_APPEND | O_SYNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool created = false;
    fd = -1;
    // Create it, or open the one there; the second round covers a file removed in between.
    for (int round = 0; round < 2 && fd < 0; ++round) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, logFileMode);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno != ENOENT) break;
    }
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return osError("open", path, err);
        return notAPlainFile(path, st);
    }
    struct stat st {};
    Error err;
    if (::fstat(fd, &st) != 0)
        err = osError("stat", path, errno);
    else if (!S_ISREG(st.st_mode))
        err = notAPlainFile(path, st);
    else if (created && ::fchmod(fd, logFileMode) != 0)
        err = osError("chmod", path, errno);
    else if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = osError("fcntl", path, errno);
    if (err) {
        ::close(fd);
        fd = -1;
    }
    return err;
}

LogTrio requestLoggers(Started& started) {
    // Read and checked at start: at most 4 TiB, no overflow in bytes.
    const std::uint64_t kib = processSettings().logRequestBudgetKiB;
    const LogBudgetLimits limits{kib << 10, kib << 10};
    started.requestLog = started.log.limitedBy(std::make_shared<LogBudget>(limits));
    setProcessRequestLog(started.requestLog);
    return started.requestLog;
}

void closeLog(Started& started) {
    started.requestLog.Warn.writeLeftOut();
    if (started.logFd >= 0) ::close(started.logFd);
    started.logFd = -1;
}
