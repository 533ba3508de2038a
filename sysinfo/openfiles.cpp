#include "openfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "process.hpp"

namespace sysinfo {

namespace {

bool wanted(const std::vector<std::string>& only, const char* path, std::size_t size) {
    if (only.empty()) return true;
    const std::string_view p(path, size);
    return std::any_of(only.begin(), only.end(), [&](const std::string& o) { return o == p; });
}

// Adds the targets of one process's descriptors to the table.
void addProcess(int pid, OpenFiles& table, const std::vector<std::string>& only) {
    char dirPath[40];
    std::snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", pid);
    const int dirFd = ::open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    char target[4096];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(dirFd, entry->d_name, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        if (!wanted(only, target, static_cast<std::size_t>(n))) continue;
        std::vector<int>& holders = table[std::string(target, static_cast<std::size_t>(n))];
        if (holders.empty() || holders.back() != pid) holders.push_back(pid);
    }
    ::closedir(dir);  // closes dirFd too
}

}  // namespace

Error readOpenFiles(OpenFiles& out, const std::vector<std::string>& only) {
    std::vector<int> pids;
    if (Error e = listPids(pids)) return e;
    OpenFiles table;
    for (const int pid : pids) addProcess(pid, table, only);
    out = std::move(table);
    return {};
}

}  // namespace sysinfo
