// Zip extraction that cannot write outside its root directory: every directory on the way to
// an entry is opened relative to its parent without following symbolic links, and files are
// created exclusively. The archive is bounded twice: by what it declares before anything is
// written, and by what is really written, since declared sizes can lie.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "deploy/deploy.hpp"
#include "foundation/files.hpp"
#include "foundation/library.hpp"
#include "foundation/settings_table.hpp"

namespace deploy {
namespace {

constexpr mode_t dirMode = 0755;
constexpr mode_t defaultFileMode = 0644;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// libzip is loaded by the first deployment, not at start: with its compression libraries it
// would cost edge-commander memory all the time for what it does only on a deployment.
struct Zip {
    Library library;
    decltype(&zip_open) open = nullptr;
    decltype(&zip_discard) discard = nullptr;
    decltype(&zip_get_num_entries) get_num_entries = nullptr;
    decltype(&zip_stat_init) stat_init = nullptr;
    decltype(&zip_stat_index) stat_index = nullptr;
    decltype(&zip_file_get_external_attributes) file_get_external_attributes = nullptr;
    decltype(&zip_fopen_index) fopen_index = nullptr;
    decltype(&zip_fread) fread = nullptr;
    decltype(&zip_fclose) fclose = nullptr;
    decltype(&zip_strerror) strerror = nullptr;
    decltype(&zip_file_strerror) file_strerror = nullptr;
    decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
    decltype(&zip_error_strerror) error_strerror = nullptr;
    decltype(&zip_error_fini) error_fini = nullptr;
};

Zip loadZip() {
    Zip z{openLibrary("libzip.so.4", "zip library")};
    Library& lib = z.library;
    bindFunction(lib, z.open, "zip_open");
    bindFunction(lib, z.discard, "zip_discard");
    bindFunction(lib, z.get_num_entries, "zip_get_num_entries");
    bindFunction(lib, z.stat_init, "zip_stat_init");
    bindFunction(lib, z.stat_index, "zip_stat_index");
    bindFunction(lib, z.file_get_external_attributes, "zip_file_get_external_attributes");
    bindFunction(lib, z.fopen_index, "zip_fopen_index");
    bindFunction(lib, z.fread, "zip_fread");
    bindFunction(lib, z.fclose, "zip_fclose");
    bindFunction(lib, z.strerror, "zip_strerror");
    bindFunction(lib, z.file_strerror, "zip_file_strerror");
    bindFunction(lib, z.error_init_with_code, "zip_error_init_with_code");
    bindFunction(lib, z.error_strerror, "zip_error_strerror");
    bindFunction(lib, z.error_fini, "zip_error_fini");
    return z;
}

// The loaded library, loaded on the first call.
const Zip& zip() {
    static const Zip loaded = loadZip();
    return loaded;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip().discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip().fclose(f); }
};

bool hasZipExtension(std::string_view name) {
    if (name.size() < 4) return false;
    std::string ext(name.substr(name.size() - 4));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".zip";
}

// Splits an entry name into its path components; false when the name may not be extracted
// (absolute, a drive letter, a ".." component, or nothing at all). Backslashes count as
// separators too, as they would on Windows. Whether a name is refused depends on its
// components alone, so that a path joined from them splits and passes the same way when what
// was extracted is removed.
bool entryComponents(std::string_view name, std::vector<std::string>& parts) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = name.find_first_of("/\\", start);
        const std::string_view part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A drive letter, also behind "./" ("./C:x" is "C:x" once the dot is dropped).
    return !parts.empty() && !(parts.front().size() >= 2 && parts.front()[1] == ':');
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

std::uint64_t bytesOf(std::uint64_t mib) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return mib > (most >> 20) ? most : mib << 20;
}

// The errors that name a limit of unpacking.
Error tooManyBytes(const UnpackLimits& limits) {
    return Error(fmt::format("archive unpacks to more than {} MiB ({})", limits.maxMiB, settingDeployMaxUnpackedMiB));
}
Error tooManyEntries(const UnpackLimits& limits) {
    return Error(fmt::format("archive unpacks to more than {} files and folders", limits.maxEntries));
}

// What extraction keeps while it writes: the bytes and the files and folders made so far, and
// what the caller needs to take them away again.
struct Progress {
    const UnpackLimits& limits;
    std::uint64_t maxBytes;
    std::vector<std::string>& created;
    std::uint64_t bytes = 0;
    std::uint64_t made = 0;

    Error count() {
        if (made >= limits.maxEntries) return tooManyEntries(limits);
        ++made;
        return {};
    }
};

// One entry of the archive, checked against the limits that its name and kind alone decide.
struct Entry {
    std::string name;
    std::vector<std::string> parts;
    mode_t mode = 0;
    bool isDir = false;
    std::uint64_t declaredSize = 0;
};

Error readEntry(zip_t* z, zip_uint64_t index, const std::string& root, const UnpackLimits& limits, Entry& out) {
    const Zip& api = zip();
    zip_stat_t st;
    api.stat_init(&st);
    if (api.stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
        return Error(fmt::format("reading archive entry {}: {}", index, api.strerror(z)));
    }
    const std::string_view name = st.name;
    if (name.size() > limits.maxPathBytes) {
        return Error(fmt::format("archive holds an entry path longer than {} bytes", limits.maxPathBytes));
    }
    out.name = name;
    out.parts.clear();
    if (!entryComponents(name, out.parts)) {
        return Error(fmt::format("refusing archive entry \"{}\": its path leads outside {}", name, root));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    out.mode = 0;
    if (api.file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
        out.mode = static_cast<mode_t>(attributes >> 16);
    }
    if (S_ISLNK(out.mode)) return Error(fmt::format("refusing archive entry \"{}\": symbolic link", name));
    out.isDir = name.back() == '/' || name.back() == '\\' || S_ISDIR(out.mode);
    const std::size_t folders = out.isDir ? out.parts.size() : out.parts.size() - 1;
    if (folders > limits.maxDepth) {
        return Error(fmt::format("archive holds an entry more than {} folders deep", limits.maxDepth));
    }
    out.declaredSize = (st.valid & ZIP_STAT_SIZE) && !out.isDir ? st.size : 0;
    return {};
}

// The whole archive as it declares itself, before anything is written.
Error checkDeclared(zip_t* z, const std::string& root, const UnpackLimits& limits, std::uint64_t maxBytes) {
    const zip_int64_t entries = zip().get_num_entries(z, 0);
    if (entries < 0) return Error(fmt::format("reading archive: {}", zip().strerror(z)));
    if (static_cast<std::uint64_t>(entries) > limits.maxEntries) return tooManyEntries(limits);
    std::uint64_t declared = 0;
    Entry entry;
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (Error err = readEntry(z, static_cast<zip_uint64_t>(i), root, limits, entry)) return err;
        if (entry.declaredSize > maxBytes - declared) return tooManyBytes(limits);
        declared += entry.declaredSize;
    }
    // Checked on what is written as well: the declared sizes may understate it.
    return roomFor(root, declared, "archive does not fit where it unpacks");
}

// Opens (creating where missing) the directories parts[0..count) below rootFd. The first
// directory it creates is recorded in `created`, the first new path of the entry.
Error openDirs(int rootFd, const std::vector<std::string>& parts, std::size_t count, const std::string& root,
               Progress& progress, bool& recorded, Fd& out) {
    Fd cur(::dup(rootFd));
    if (cur.fd < 0) return osError("open", root, errno);
    for (std::size_t i = 0; i < count; ++i) {
        int fd = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (Error err = progress.count()) return err;
            if (::mkdirat(cur.fd, parts[i].c_str(), dirMode) != 0) {
                return osError("mkdir", root + "/" + joined(parts, i + 1), errno);
            }
            if (!recorded) progress.created.push_back(joined(parts, i + 1));
            recorded = true;
            fd = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The mode of the folder whatever the umask.
            if (fd >= 0 && ::fchmod(fd, dirMode) != 0) {
                const int errnum = errno;
                ::close(fd);
                return osError("chmod", root + "/" + joined(parts, i + 1), errnum);
            }
        }
        if (fd < 0) {
            const std::string path = root + "/" + joined(parts, i + 1);
            if (errno == ELOOP || errno == ENOTDIR) {
                return Error(fmt::format("refusing to extract through {}: not a directory", path));
            }
            return osError("open", path, errno);
        }
        cur = Fd(fd);
    }
    out = std::move(cur);
    return {};
}

Error copyEntry(zip_t* z, zip_uint64_t index, int fd, const std::string& path, Progress& progress) {
    const Zip& api = zip();
    std::unique_ptr<zip_file_t, ZipFileCloser> in(api.fopen_index(z, index, 0));
    if (!in) return Error(fmt::format("{}: {}", path, api.strerror(z)));
    char buf[65536];
    for (;;) {
        const zip_int64_t n = api.fread(in.get(), buf, sizeof buf);
        if (n < 0) return Error(fmt::format("{}: {}", path, api.file_strerror(in.get())));
        if (n == 0) return {};
        // What is really written counts, not what the archive said it would be.
        if (static_cast<std::uint64_t>(n) > progress.maxBytes - progress.bytes) return tooManyBytes(progress.limits);
        progress.bytes += static_cast<std::uint64_t>(n);
        if (Error err = writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n)), path)) return err;
    }
}

Error extractEntry(zip_t* z, zip_uint64_t index, int rootFd, const std::string& root, Entry& entry,
                   Progress& progress) {
    if (Error err = readEntry(z, index, root, progress.limits, entry)) return err;
    const std::vector<std::string>& parts = entry.parts;
    bool recorded = false;
    Fd dir(-1);
    if (Error err = openDirs(rootFd, parts, entry.isDir ? parts.size() : parts.size() - 1, root, progress, recorded,
                             dir)) {
        return err;
    }
    if (entry.isDir) return {};

    const std::string rel = joined(parts, parts.size());
    const std::string path = root + "/" + rel;
    if (Error err = progress.count()) return err;
    // No setuid, setgid or sticky bit, and writable by the owner only.
    const mode_t perm = (entry.mode & 0777) == 0 ? defaultFileMode : entry.mode & 0755;
    Fd out(::openat(dir.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.fd < 0) {
        if (errno == EEXIST) return Error(fmt::format("file already exists: {}", path));
        return osError("open", path, errno);
    }
    if (!recorded) progress.created.push_back(rel);
    if (Error err = copyEntry(z, index, out.fd, path, progress)) return err;
    if (::fchmod(out.fd, perm) != 0) return osError("chmod", path, errno);
    return {};
}

}  // namespace

Error extractArchive(const std::string& archivePath, const std::string& root, std::vector<std::string>& created,
                     const UnpackLimits& limits) {
    if (!hasZipExtension(archivePath)) return Error(fmt::format("format unrecognized by filename: {}", archivePath));
    const Zip& api = zip();
    if (api.library.unavailable) return api.library.unavailable;
    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> z(api.open(archivePath.c_str(), ZIP_RDONLY, &zerr));
    if (!z) {
        zip_error_t e;
        api.error_init_with_code(&e, zerr);
        Error err(fmt::format("opening zip archive {}: {}", archivePath, api.error_strerror(&e)));
        api.error_fini(&e);
        return err;
    }
    Progress progress{limits, bytesOf(limits.maxMiB), created};
    if (Error err = checkDeclared(z.get(), root, limits, progress.maxBytes)) return err;
    const Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) return osError("open", root, errno);

    const zip_int64_t entries = api.get_num_entries(z.get(), 0);
    Entry entry;
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (Error err = extractEntry(z.get(), static_cast<zip_uint64_t>(i), rootFd.fd, root, entry, progress)) {
            return err;
        }
    }
    return {};
}

Error removeExtracted(const std::string& root, const std::vector<std::string>& created) {
    const Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) return osError("open", root, errno);
    Error first;
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        std::vector<std::string> parts;
        entryComponents(*it, parts);
        if (parts.empty()) continue;
        Fd dir(::dup(rootFd.fd));
        for (std::size_t i = 0; dir.fd >= 0 && i + 1 < parts.size(); ++i) {
            dir = Fd(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        Error err;
        if (dir.fd >= 0) {
            err = removeTree(dir.fd, parts.back(), root + "/" + *it);
        } else if (errno != ENOENT) {  // gone with what was removed before
            err = osError("open", root + "/" + *it, errno);
        }
        if (err && !first) first = std::move(err);
    }
    return first;
}

}  // namespace deploy
