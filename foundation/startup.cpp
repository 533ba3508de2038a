#include "startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "paths.hpp"

namespace {

void writeStderr(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void exitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void abandonStartup(const Error& e) {
    writeStderr(fmt::format("panic: {}\n", e));
    exitNow(2);
}

void stderrLine(std::string_view message) {
    std::string line = fmt::format("{} {}", localTimestamp(), message);
    if (line.back() != '\n') line += '\n';
    writeStderr(line);
}

void fatalLine(std::string_view message, int status) {
    stderrLine(message);
    exitNow(status);
}

void endUnlessParsed(const OptionsResult& parsed) {
    if (parsed.outcome == OptionsOutcome::Ok) return;
    if (parsed.outcome == OptionsOutcome::Version) {
        std::fwrite(parsed.message.data(), 1, parsed.message.size(), stdout);
        exitNow(0);
    }
    writeStderr(parsed.message);
    exitNow(parsed.outcome == OptionsOutcome::Help ? 0 : 2);
}

Started startAgent(const AgentProfile& profile, int argc, char** argv) {
    Started s;
    const std::vector<std::string> args =
        argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
    const OptionsResult parsed = parseOptions(argc > 0 ? argv[0] : profile.program, args,
                                              {
                                                  {"mqtt", mqttHelp, &s.service.MqttType},
                                                  {"arch", profile.archHelp, &s.service.ArchType},
                                              });
    endUnlessParsed(parsed);
    s.service.RootPath = rootPath(s.service.ArchType);

    const std::string path = logPath(s.service.RootPath, profile.logFile);
    // Not world-readable: edge-commander's log holds command payloads.
    s.logFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC, 0640);
    if (s.logFd < 0) abandonStartup(osError("open", path, errno));
    s.log = initError(s.logFd);
    return s;
}

void closeLog(Started& started) {
    if (started.logFd >= 0) ::close(started.logFd);
    started.logFd = -1;
}
