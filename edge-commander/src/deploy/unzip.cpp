// Zip extraction that cannot write outside its root directory: every directory on the way to
// an entry is opened relative to its parent without following symbolic links, and files are
// created exclusively.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "deploy/deploy.hpp"
#include "files.hpp"
#include "library.hpp"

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
// (absolute, a ".." component, or nothing at all). Backslashes count as separators too, as
// they would on Windows.
bool entryComponents(std::string_view name, std::vector<std::string>& parts) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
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
    return !parts.empty();
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

// Opens (creating where missing) the directories parts[0..count) below dirFd.
Error openDirs(int rootFd, const std::vector<std::string>& parts, std::size_t count, const std::string& root,
               std::vector<std::string>& created, Fd& out) {
    Fd cur(::dup(rootFd));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string rel = joined(parts, i + 1);
        int fd = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(cur.fd, parts[i].c_str(), dirMode) != 0) return osError("mkdir", root + "/" + rel, errno);
            created.push_back(rel);
            fd = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) ::fchmod(fd, dirMode);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                return Error(fmt::format("refusing to extract through {}: not a directory", root + "/" + rel));
            }
            return osError("open", root + "/" + rel, errno);
        }
        cur = Fd(fd);
    }
    out = std::move(cur);
    return {};
}

Error copyEntry(zip_t* z, zip_uint64_t index, int fd, const std::string& path) {
    const Zip& api = zip();
    std::unique_ptr<zip_file_t, ZipFileCloser> in(api.fopen_index(z, index, 0));
    if (!in) return Error(fmt::format("{}: {}", path, api.strerror(z)));
    char buf[65536];
    for (;;) {
        const zip_int64_t n = api.fread(in.get(), buf, sizeof buf);
        if (n < 0) return Error(fmt::format("{}: {}", path, api.file_strerror(in.get())));
        if (n == 0) return {};
        if (Error err = writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n)), path)) return err;
    }
}

Error extractEntry(zip_t* z, zip_uint64_t index, int rootFd, const std::string& root,
                   std::vector<std::string>& created) {
    const Zip& api = zip();
    zip_stat_t st;
    api.stat_init(&st);
    if (api.stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
        return Error(fmt::format("reading archive entry {}: {}", index, api.strerror(z)));
    }
    const std::string_view name = st.name;
    std::vector<std::string> parts;
    if (!entryComponents(name, parts)) {
        return Error(fmt::format("refusing archive entry \"{}\": its path leads outside {}", name, root));
    }

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    if (api.file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
        mode = static_cast<mode_t>(attributes >> 16);
    }
    if (S_ISLNK(mode)) return Error(fmt::format("refusing archive entry \"{}\": symbolic link", name));
    const bool isDir = name.back() == '/' || name.back() == '\\' || S_ISDIR(mode);

    Fd dir(-1);
    if (const Error err = openDirs(rootFd, parts, isDir ? parts.size() : parts.size() - 1, root, created, dir)) {
        return err;
    }
    if (isDir) return {};

    const std::string rel = joined(parts, parts.size());
    const std::string path = root + "/" + rel;
    // No setuid, setgid or sticky bit, and writable by the owner only.
    const mode_t perm = (mode & 0777) == 0 ? defaultFileMode : mode & 0755;
    Fd out(::openat(dir.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.fd < 0) {
        if (errno == EEXIST) return Error(fmt::format("file already exists: {}", path));
        return osError("open", path, errno);
    }
    created.push_back(rel);
    if (const Error err = copyEntry(z, index, out.fd, path)) return err;
    if (::fchmod(out.fd, perm) != 0) return osError("chmod", path, errno);
    return {};
}

}  // namespace

Error extractArchive(const std::string& archivePath, const std::string& root, std::vector<std::string>& created) {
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
    const Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) return osError("open", root, errno);

    const zip_int64_t entries = api.get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (const Error err = extractEntry(z.get(), static_cast<zip_uint64_t>(i), rootFd.fd, root, created)) {
            return err;
        }
    }
    return {};
}

void removeExtracted(const std::string& root, const std::vector<std::string>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        const std::string path = root + "/" + *it;
        if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
    }
}

}  // namespace deploy
