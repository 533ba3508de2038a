#include "log.hpp"

#include <unistd.h>

#include <algorithm>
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

std::string formatLogLine(std::string_view prefix, std::string_view timestamp, const SourceLocation& where,
                          std::string_view message) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string line = fmt::format("{}{} {}:{}: {}", prefix, timestamp, file, where.line(), message);
    if (line.back() != '\n') line += '\n';
    return line;
}

namespace {

void appendEscaped(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
}

bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// One write for the whole text where the kernel takes it; loop only on a short write.
void writeWhole(int fd, std::string_view rest) {
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string logSafe(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), logValueLimit) + 16);
    std::size_t used = 0;
    for (; used < text.size() && out.size() < logValueLimit; ++used) {
        if (isControl(text[used]))
            appendEscaped(out, text[used]);
        else
            out += text[used];
    }
    if (used == text.size()) return out;
    // Never end inside a UTF-8 sequence: drop the continuation bytes and their lead byte.
    while (used > 0 && (static_cast<unsigned char>(text[used]) & 0xC0) == 0x80) {
        --used;
        out.pop_back();
    }
    return fmt::format("{}... ({} bytes, cut)", out, text.size());
}

void Logger::write(std::string_view message, const SourceLocation& where) const {
    if (fd_ < 0) return;
    // O_APPEND makes each write land whole at the end of the file.
    writeWhole(fd_, formatLogLine(prefix_, localTimestamp(), where, message));
}

void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeWhole(STDOUT_FILENO, line);
}

LogTrio initError(int fd) {
    return LogTrio{Logger(fd, "[WARNING] "), Logger(fd, "[INFO] "), Logger(fd, "[ERROR] ")};
}
