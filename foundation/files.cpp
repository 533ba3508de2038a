#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

Error writeTemp(const std::string& path, std::string_view data, mode_t mode, bool durable, std::string& staged) {
    std::string temp = path + ".tmpXXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return osError("open", temp, errno);

    Error err = writeAll(fd, data, temp);
    if (!err && ::fchmod(fd, mode) != 0) err = osError("chmod", temp, errno);
    if (!err && durable && ::fsync(fd) != 0) err = osError("sync", temp, errno);
    if (::close(fd) != 0 && !err) err = osError("close", temp, errno);
    if (err) {
        ::unlink(temp.c_str());
        return err;
    }
    staged = std::move(temp);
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
    // Make the rename itself durable.
    const std::string dir = directoryOf(path);
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}
