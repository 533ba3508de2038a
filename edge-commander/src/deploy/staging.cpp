// A deployment's archive, from its download to the application directory: the download
// within its limits, the staging directory in the application root, unpacking and the move
// into place.

#include "deploy/deploy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "deploy/digest.hpp"
#include "deploy/steps.hpp"
#include "foundation/files.hpp"
#include "foundation/http.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings_table.hpp"

namespace deploy {
namespace {

// Log lines of a text and a value are the text, one blank and the value; texts that end in a
// blank therefore show two.
const LogTrio& procLog = processRequestLog();

// The download and unpacking of a deployment happen in a directory of its own in the
// application root: on the same file system, so the application moves into place by a rename,
// and named so that nothing takes it for an application. Each deployment makes a new one, so
// that what an earlier one could not remove never stands in its way; the name without a
// suffix is what earlier versions used.
constexpr std::string_view stagingDir = ".deploy-staging";
constexpr std::string_view stagingPrefix = ".deploy-staging-";
constexpr mode_t appRootMode = 0755;
constexpr const char* unpackedDir = "unpacked";

// scheme://host/segment1/segment2:name, the name cut at its first ".zip".
std::string repoPath(const http::Url& url, const std::vector<std::string_view>& segments) {
    const std::string_view file = segments.back();
    return fmt::format("{}://{}/{}/{}:{}\n", url.scheme, url.host, segments[1], segments[2],
                       file.substr(0, file.find(".zip")));
}

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segments;
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        path.remove_prefix(slash + 1);
    }
}

// A download's progress as information, its resumptions and restarts as warnings.
void logDownloadEvent(const http::DownloadEvent& event) {
    const std::string text = http::loggable(http::describe(event));
    if (event.kind == http::DownloadEvent::Kind::Progress) {
        procLog.Info("[DEPLOY] fileDownload {}", text);
    } else {
        procLog.Warn("[DEPLOY] fileDownload {}", text);
    }
}

// Fetches url into archivePath within the limits of a deployment, resuming a transfer that
// breaks; a failed or refused download leaves no file. The error, if any, already names its
// cause.
Error fetchArchive(const std::string& url, const std::string& archivePath) {
    // The limits (OVRA_DEPLOY_MAX_MIB, OVRA_DEPLOY_TIMEOUT) were read and checked at start.
    const Settings& settings = processSettings();
    const std::uint64_t maxMiB = settings.deployMaxMiB;
    http::Options options = http::downloadOptions();
    options.timeoutSeconds = static_cast<long>(settings.deployTimeout.count());
    http::Response response;
    const Error err = http::downloadFile(
        {.url = url, .path = archivePath, .maxBytes = maxMiB << 20, .report = logDownloadEvent}, options, response);
    if (err.is(Error::Code::Refused)) {
        procLog.Error("[DEPLOY] fileDownload archive refused:  {}", http::loggable(err.msg));
    } else if (err) {
        procLog.Error("[DEPLOY] fileDownload URL get file error:  {}", http::loggable(err.msg));
    }
    return err;
}

bool isStagingName(std::string_view name) {
    return name == stagingDir || name.starts_with(stagingPrefix);
}

// Creates path and its missing parents with mode, whatever the umask; existing ones stay as
// they are.
Error makeDirectories(const std::string& path, mode_t mode) {
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), mode) == 0) {
            const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool set = fd >= 0 && ::fchmod(fd, mode) == 0;
            const int errnum = errno;
            if (fd >= 0) ::close(fd);
            if (!set) return osError("chmod", prefix, errnum);
        } else if (errno != EEXIST) {
            return osError("mkdir", prefix, errno);
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return osError("mkdir", path, errno);
    if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR);
    return {};
}

// The names of the staging directories in the directory dirFd.
Error stagingNames(int dirFd, const std::string& appDir, std::vector<std::string>& names) {
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        const int errnum = errno;
        if (listFd >= 0) ::close(listFd);
        return osError("open", appDir, errnum);
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;
        if (isStagingName(e->d_name)) names.emplace_back(e->d_name);
    }
    const int errnum = errno;
    ::closedir(dir);
    if (errnum != 0) return osError("read", appDir, errnum);
    return {};
}

}  // namespace

// Removes the archive, once more right away if that fails, and shows the first attempt's error.
void removeArchive(const std::string& archivePath) {
    procLog.Info("[DEPLOY] Remove ZIP File:  {}", archivePath);
    Error first;
    if (::unlink(archivePath.c_str()) != 0) {
        first = osError("remove", archivePath, errno);
        const timespec pause{0, 1};
        ::nanosleep(&pause, nullptr);
        ::unlink(archivePath.c_str());
    }
    printLine(fmt::format("REMOVE:  {}", first));
}

Download fileDownload(const std::string& fullURLFile, const std::string& appId, const std::string& app,
                      const std::string& appName, const Arch& arch, const std::string& sha256) {
    Download d;
    http::Url url;
    if (Error err = http::parseUrl(fullURLFile, url)) {
        procLog.Error("[DEPLOY] fileDownload URL parse error:  {}", http::loggable(err.msg));
        d.err = std::move(err);
        return d;
    }
    const auto segments = splitPath(url.path);
    if (segments.size() < 3) {
        d.err = Error(fmt::format("invalid download URL \"{}\": its path needs at least two \"/\"", fullURLFile));
        return d;
    }
    d.appRepoPath = repoPath(url, segments);
    const std::string fileName(segments.back());
    if (Error err = checkPlainName("archive file name", fileName)) {
        d.err = std::move(err);
        return d;
    }

    Result<UnpackLimits> limits = unpackLimits();
    if (!limits) {
        d.err = std::move(limits).takeError();
        return d;
    }
    const std::string appDir = appPath(arch);
    d.appPath = applicationPath(appDir, appName, appId);
    std::string staging;
    if (Error err = prepareStaging(appDir, staging)) {
        procLog.Error("[DEPLOY] fileDownload file creation error:  {}", err);
        d.err = std::move(err);
        return d;
    }
    d.archivePath = staging + "/" + fileName;
    d.err = fetchArchive(fullURLFile, d.archivePath);
    // A pinned archive is checked before any of it is unpacked; a refused one goes with the
    // staging directory.
    if (!d.err && !sha256.empty()) d.err = checkArchiveSha256(d.archivePath, sha256);
    if (!d.err) {
        d.err = unpack(d.archivePath, staging, app, d.appPath, *limits);
        struct stat st {};
        if (::stat(d.archivePath.c_str(), &st) == 0) d.fileSize = st.st_size;
        removeArchive(d.archivePath);
    }
    removeStaging(appDir);
    return d;
}

Result<UnpackLimits> unpackLimits() {
    UnpackLimits limits;
    limits.maxMiB = processSettings().deployMaxUnpackedMiB;
    return limits;
}

Error prepareStaging(const std::string& appDir, std::string& staging) {
    if (Error err = makeDirectories(appDir, appRootMode)) return err;
    // mkdtemp makes the directory 0700 whatever the umask.
    std::string name = fmt::format("{}/{}XXXXXX", appDir, stagingPrefix);
    if (!::mkdtemp(name.data())) return osError("mkdir", name, errno);
    staging = std::move(name);
    return {};
}

Error removeStaging(const std::string& appDir) {
    const int dirFd = ::open(appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 && errno == ENOENT) return {};
    std::vector<std::string> names;
    Error first = dirFd < 0 ? osError("open", appDir, errno) : stagingNames(dirFd, appDir, names);
    if (first) procLog.Error("[DEPLOY] Remove staging error:  {}", first);
    for (const std::string& name : names) {
        Error err = removeTree(dirFd, name, appDir + "/" + name);
        if (!err) continue;
        procLog.Error("[DEPLOY] Remove staging error:  {}", err);
        if (!first) first = std::move(err);
    }
    if (dirFd >= 0) ::close(dirFd);
    return first;
}

Error unpack(const std::string& archivePath, const std::string& staging, const std::string& app,
             const std::string& appPath, const UnpackLimits& limits) {
    const std::string root = staging + "/" + unpackedDir;
    if (::mkdir(root.c_str(), 0755) != 0) return osError("mkdir", root, errno);
    // What a failure leaves goes with the staging directory.
    std::vector<std::string> created;
    if (Error err = extractArchive(archivePath, root, created, limits)) {
        procLog.Error("[DEPLOY] Unzip error:  {}", err);
        return err;
    }
    const std::string unpacked = root + "/" + app;
    procLog.Info("[DEPLOY] ZIP File Path:  {}", unpacked);
    procLog.Info("[DEPLOY] APP File Path:  {}", appPath);
    struct stat st {};
    if (::lstat(unpacked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Error err(fmt::format("the archive holds no folder \"{}\"", app));
        procLog.Error("[DEPLOY] Unzip error:  {}", err);
        return err;
    }
    if (::rename(unpacked.c_str(), appPath.c_str()) != 0) {
        const int errnum = errno;
        Error err = osError(fmt::format("rename {}", unpacked), appPath, errnum);
        procLog.Error("[DEPLOY] Rename error:  {}", err);
        return err;
    }
    return {};
}

}  // namespace deploy
