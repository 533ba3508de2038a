#include "process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "foundation/files.hpp"
#include "text.hpp"

namespace sysinfo {

namespace {

// Positions in /proc/<pid>/stat counted from the state field (field 3) on.
constexpr int fieldParent = 4, fieldUser = 14, fieldSystem = 15, fieldStart = 22, fieldResident = 24, fieldBlockIo = 42;

bool pidOf(const char* name, int& pid) {
    const char* end = name;
    while (*end) ++end;
    const auto [ptr, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && ptr == end && name != end;
}

}  // namespace

Error parseProcessStat(std::string_view text, ProcessStat& out) {
    // "pid (name) state ...": the name may hold blanks and parentheses, so it ends at the last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return Error("stat: no process name");
    ProcessStat p;
    std::string_view head = text.substr(0, open);
    std::uint64_t pid = 0;
    if (!text::toUnsigned(text::nextField(head), pid)) return Error("stat: bad process id");
    p.pid = static_cast<int>(pid);
    p.name = text.substr(open + 1, close - open - 1);

    // Fields are single-blank separated after the name; rest starts at the blank before field 3.
    std::string_view rest = text.substr(close + 1);
    struct Wanted {
        int field;
        std::uint64_t* target;
        bool required;
    };
    std::uint64_t ppid = 0;
    const Wanted wanted[] = {{fieldParent, &ppid, true},
                             {fieldUser, &p.userTicks, true},
                             {fieldSystem, &p.systemTicks, true},
                             {fieldStart, &p.startTicks, true},
                             {fieldResident, &p.residentPages, true},
                             {fieldBlockIo, &p.blockIoTicks, false}};
    int field = 2;
    for (const Wanted& w : wanted) {
        const std::string_view f = text::skipFields(rest, w.field - field);
        field = w.field;
        if (f.empty()) {
            if (w.required) return Error("stat: too few fields");
            break;
        }
        // A negative resident size (never seen in practice) reads as 0.
        if (!text::toUnsigned(f, *w.target) && w.field != fieldResident) {
            return Error("stat: bad field " + std::to_string(w.field));
        }
    }
    p.ppid = static_cast<int>(ppid);
    out = std::move(p);
    return {};
}

Error readProcessStat(int pid, ProcessStat& out) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    // One buffer for the many small reads of a process table walk.
    thread_local std::string content;
    if (Error e = readWholeFile(path, content, FileShape::OnePiece)) return e;
    return parseProcessStat(content, out);
}

Error listPids(std::vector<int>& out) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return osError("open", "/proc", errno);
    out.clear();
    while (const dirent* entry = ::readdir(dir)) {
        int pid = 0;
        if (pidOf(entry->d_name, pid)) out.push_back(pid);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return {};
}

Error parseUptime(std::string_view text, double& seconds) {
    const std::string_view first = text::nextField(text);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
    if (ec != std::errc() || ptr != first.data() + first.size() || first.empty()) return Error("uptime: bad value");
    seconds = value;
    return {};
}

Error readUptime(double& seconds) {
    std::string content;
    if (Error e = readWholeFile("/proc/uptime", content, FileShape::OnePiece)) return e;
    return parseUptime(content, seconds);
}

long clockTicks() {
    static const long ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

long pageSize() {
    static const long size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? s : 4096;
    }();
    return size;
}

double cpuSeconds(const ProcessStat& p) {
    return static_cast<double>(p.userTicks + p.systemTicks) / static_cast<double>(clockTicks());
}

double runningSeconds(const ProcessStat& p, double uptimeSeconds) {
    return uptimeSeconds - static_cast<double>(p.startTicks) / static_cast<double>(clockTicks());
}

}  // namespace sysinfo
