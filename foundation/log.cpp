#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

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

// The report of request lines a log budget left out: counts, and since when.
constexpr const char* floodSummary = "[MAIN] Log flood: {} lines ({} bytes) of request handling left out since {}\n";

std::string summaryLine(std::string_view summary) {
    return formatLogLine("[WARNING] ", localTimestamp(), SourceLocation::current(), summary);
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

LogBudget::LogBudget(LogBudgetLimits limits, Clock now)
    : limits_(limits), now_(std::move(now)), available_(static_cast<double>(limits.burstBytes)), refilledAt_(now_()) {}

LogBudget::Verdict LogBudget::admit(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    const auto now = now_();
    const std::chrono::duration<double> passed = now - refilledAt_;
    refilledAt_ = now;
    const double regained = passed.count() * static_cast<double>(limits_.bytesPerHour) / 3600.0;
    available_ = std::min(static_cast<double>(limits_.burstBytes), available_ + std::max(0.0, regained));

    Verdict v;
    if (leftOutLines_ > 0 && now - firstLeftOut_ >= summaryInterval) v.summary = takeSummary();
    if (static_cast<double>(bytes) <= available_) {
        available_ -= static_cast<double>(bytes);
        v.write = true;
        return v;
    }
    if (leftOutLines_ == 0) {
        firstLeftOut_ = now;
        leftOutSince_ = localTimestamp();
    }
    ++leftOutLines_;
    leftOutBytes_ += bytes;
    return v;
}

std::string LogBudget::pending() {
    const std::lock_guard lock(mutex_);
    return takeSummary();
}

std::string LogBudget::takeSummary() {
    if (leftOutLines_ == 0) return {};
    std::string summary = fmt::format(floodSummary, leftOutLines_, leftOutBytes_, leftOutSince_);
    leftOutLines_ = 0;
    leftOutBytes_ = 0;
    return summary;
}

void Logger::write(std::string_view message, const SourceLocation& where) const {
    if (fd_ < 0) return;
    std::string line = formatLogLine(prefix_, localTimestamp(), where, message);
    if (budget_) {
        LogBudget::Verdict v = budget_->admit(line.size());
        std::string summary = v.summary.empty() ? std::string() : summaryLine(v.summary);
        line = v.write ? summary + line : summary;
    }
    // O_APPEND makes each write land whole at the end of the file.
    writeWhole(fd_, line);
}

Logger Logger::limitedBy(std::shared_ptr<LogBudget> budget) const {
    Logger limited = *this;
    limited.budget_ = std::move(budget);
    return limited;
}

void Logger::writeLeftOut() const {
    if (fd_ < 0 || !budget_) return;
    if (const std::string summary = budget_->pending(); !summary.empty()) writeWhole(fd_, summaryLine(summary));
}

LogTrio LogTrio::limitedBy(const std::shared_ptr<LogBudget>& budget) const {
    return LogTrio{Warn.limitedBy(budget), Info.limitedBy(budget), Error.limitedBy(budget)};
}

void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeWhole(STDOUT_FILENO, line);
}

LogTrio initError(int fd) {
    return LogTrio{Logger(fd, "[WARNING] "), Logger(fd, "[INFO] "), Logger(fd, "[ERROR] ")};
}

namespace {

LogTrio& mainSlot() {
    static LogTrio log = initError(STDERR_FILENO);
    return log;
}

LogTrio& requestSlot() {
    static LogTrio log = initError(STDERR_FILENO);
    return log;
}

}  // namespace

const LogTrio& processLog() {
    return mainSlot();
}

const LogTrio& processRequestLog() {
    return requestSlot();
}

void setProcessLog(const LogTrio& log) {
    mainSlot() = log;
}

void setProcessRequestLog(const LogTrio& log) {
    requestSlot() = log;
}
