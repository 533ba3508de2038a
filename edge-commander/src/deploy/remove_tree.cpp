// The removal of a whole tree at any depth with few descriptors, never through a symbolic link
// and never led elsewhere by a folder moved meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "deploy/deploy.hpp"
#include "foundation/files.hpp"

namespace deploy {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

// Opens the folder name of parentFd, never through a symbolic link; 0 or the errno.
int openDir(int parentFd, const char* name, DirHandle& out, DirId& id) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    DIR* dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int errnum = errno;
        ::close(fd);
        return errnum;
    }
    out.reset(dir);
    id = {st.st_dev, st.st_ino};
    return 0;
}

// Removes every entry of dir that can go at once. A folder that still holds something is
// opened instead (`down`), for the caller to go into; false on the first failure (err).
bool sweepDir(DIR* dir, const std::string& shown, bool& sawEntries, DirHandle& down, DirId& downId, Error& err) {
    const int here = ::dirfd(dir);
    ::rewinddir(dir);
    sawEntries = false;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) err = osError("read", shown, errno);
            return !err;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        sawEntries = true;
        if (e->d_type != DT_DIR) {
            if (::unlinkat(here, e->d_name, 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) {
                err = osError("remove", fmt::format("{}/{}", shown, name), errno);
                return false;
            }
        }
        if (::unlinkat(here, e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) {
            err = osError("remove", fmt::format("{}/{}", shown, name), errno);
            return false;
        }
        if (const int errnum = openDir(here, e->d_name, down, downId)) {
            err = osError("open", fmt::format("{}/{}", shown, name), errnum);
            return false;
        }
        return true;
    }
}

}  // namespace

Error removeTree(int parentFd, const std::string& name, const std::string& shown) {
    if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return osError("remove", shown, errno);
    DirHandle dir;
    DirId id{};
    if (const int errnum = openDir(parentFd, name.c_str(), dir, id)) {
        if (errnum == ENOENT) return {};
        return osError("open", shown, errnum);
    }
    // Only the identities of the folders on the way down are kept: the way back up is "..",
    // checked against them, so that a folder moved meanwhile cannot lead the walk elsewhere.
    std::vector<DirId> path{id};
    for (;;) {
        const std::string where = path.size() == 1 ? shown : shown + "/...";
        bool sawEntries = false;
        DirHandle down;
        DirId downId{};
        Error err;
        if (!sweepDir(dir.get(), where, sawEntries, down, downId, err)) return err;
        if (down) {
            dir = std::move(down);
            path.push_back(downId);
            continue;
        }
        if (sawEntries) continue;  // all removed: look once more before leaving
        if (path.size() == 1) break;
        DirHandle up;
        DirId upId{};
        if (const int errnum = openDir(::dirfd(dir.get()), "..", up, upId)) {
            return osError("open", where + "/..", errnum);
        }
        path.pop_back();
        if (!(upId == path.back())) return Error(fmt::format("remove {}: a folder was moved during removal", shown));
        dir = std::move(up);
    }
    dir.reset();
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return osError("remove", shown, errno);
    }
    return {};
}

}  // namespace deploy
