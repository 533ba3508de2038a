#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace {

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Error writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Error readWholeFile(const std::string& path, std::string& out, FileShape shape) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            out.clear();
            return osError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (shape == FileShape::OnePiece && static_cast<std::size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
    return {};
}

namespace {

// Gives the open pending file its mode, flushes it when durable and closes it; removes it on failure.
Error finishPending(PendingFile& pending, mode_t mode, bool durable) {
    Error err;
    if (::fchmod(pending.fd, mode) != 0) err = osError("chmod", pending.temp, errno);
    if (!err && durable && ::fsync(pending.fd) != 0) err = osError("sync", pending.temp, errno);
    if (::close(pending.fd) != 0 && !err) err = osError("close", pending.temp, errno);
    pending.fd = -1;
    if (err) dropPending(pending);
    return err;
}

Error writeTemp(const std::string& path, std::string_view data, mode_t mode, bool durable, std::string& staged) {
    PendingFile pending;
    if (Error err = openPending(path, pending)) return err;
    if (Error err = writeAll(pending.fd, data, pending.temp)) {
        dropPending(pending);
        return err;
    }
    if (Error err = finishPending(pending, mode, durable)) return err;
    staged = std::move(pending.temp);
    return {};
}

Error renameOver(const std::string& temp, const std::string& path) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const Error err = osError("rename", path, errno);
        ::unlink(temp.c_str());
        return err;
    }
    return {};
}

// Makes a rename into the directory of path durable.
void syncDirectoryOf(const std::string& path) {
    const std::string dir = directoryOf(path);
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

Error stageFile(const std::string& path, std::string_view data, mode_t mode, std::string& staged) {
    return writeTemp(path, data, mode, true, staged);
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
    std::string temp;
    if (Error err = writeTemp(path, data, mode, false, temp)) return err;
    return renameOver(temp, path);
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string temp;
    if (Error err = stageFile(path, data, mode, temp)) return err;
    if (Error err = renameOver(temp, path)) return err;
    syncDirectoryOf(path);
    return {};
}

void removeLeftovers(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string prefix = file.filename().string() + ".tmp";  // as the atomic write names them
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) ::unlink(it->path().c_str());
}

Error openPending(const std::string& path, PendingFile& out) {
    std::string temp = path + ".tmpXXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return osError("open", temp, errno);
    out = PendingFile{std::move(temp), fd};
    return {};
}

Error commitPending(PendingFile& pending, const std::string& path, mode_t mode) {
    if (Error err = finishPending(pending, mode, true)) return err;
    Error err = renameOver(pending.temp, path);
    pending.temp.clear();
    if (!err) syncDirectoryOf(path);
    return err;
}

void dropPending(PendingFile& pending) {
    if (pending.fd >= 0) ::close(pending.fd);
    if (!pending.temp.empty()) ::unlink(pending.temp.c_str());
    pending = PendingFile{};
}

Error roomFor(const std::string& dir, std::uint64_t bytes, std::string_view what) {
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return osError("statfs", dir, errno);
    const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    const std::uint64_t size = static_cast<std::uint64_t>(fs.f_blocks) * unit;
    const std::uint64_t reserve = std::max(size / 100 * reservePercent, minReserveBytes);
    if (free >= reserve && bytes <= free - reserve) return {};
    constexpr std::uint64_t mib = 1 << 20;
    const std::string reserveText = reserve % mib == 0 ? fmt::format("{} MiB", reserve / mib)
                                                       : fmt::format("{:.1f} MiB", static_cast<double>(reserve) / mib);
    return Error::coded(Error::Code::Refused, fmt::format("{}: {} bytes do not fit in {}: {} bytes free, {} kept in reserve",
                                                          what, bytes, dir, free, reserveText));
}

FileLock::~FileLock() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
}

namespace {

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// Opens the lock file as lockFile describes it, or refuses it.
Error openLockFile(const std::string& lockPath, int& out) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return osError("open", lockPath, errno);
    struct stat st {};
    Error err;
    if (::fstat(fd, &st) != 0) {
        err = osError("stat", lockPath, errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        err = Error(fmt::format("{}: not a regular file owned by this user", lockPath));
    } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        err = osError("chmod", lockPath, errno);
    }
    if (err) {
        ::close(fd);
        return err;
    }
    out = fd;
    return {};
}

}  // namespace

Error lockFile(const std::string& lockPath, FileLock& lock, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    int fd = -1;
    if (Error err = openLockFile(lockPath, fd)) return err;
    // Polled rather than a blocking flock under a timer: no signal handler to share with the
    // agent, and a holder that lets go is noticed within one pause.
    constexpr auto pause = std::chrono::milliseconds(20);
    const auto deadline = Clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return osError("lock", lockPath, err);
        }
        if (Clock::now() >= deadline) {
            ::close(fd);
            return Error(fmt::format("{} held by another process for {}", lockPath, durationText(wait)));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    }
    if (lock.fd >= 0) ::close(lock.fd);
    lock.fd = fd;
    return {};
}
