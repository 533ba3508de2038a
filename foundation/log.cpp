#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

std::string formatLogLine(std::string_view prefix, std::string_view timestamp, const std::source_location& where,
                          std::string_view message) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string line = fmt::format("{}{} {}:{}: {}", prefix, timestamp, file, where.line(), message);
    if (line.back() != '\n') line += '\n';
    return line;
}

void Logger::write(std::string_view message, const std::source_location& where) const {
    if (fd_ < 0) return;
    const std::string line = formatLogLine(prefix_, localTimestamp(), where, message);
    // O_APPEND makes each write land whole at the end; loop only on a short write.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

LogTrio initError(int fd) {
    return LogTrio{Logger(fd, "[WARNING] "), Logger(fd, "[INFO] "), Logger(fd, "[ERROR] ")};
}
