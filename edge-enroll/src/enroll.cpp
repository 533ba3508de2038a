#include "enroll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "files.hpp"
#include "http.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace enroll {
namespace {

constexpr Step registerStep{"[INFO]: 1-1. Register equirement: ", "[INFO]: Success register."};
constexpr Step connectStep{"[INFO]: 1-2. Connection equirement: ", "[INFO]: Success connection."};
constexpr Step provisionStep{"[INFO]: 1-3. Provisioning: ", "[INFO]: Success provisioning."};

// The project whose key pair enrolment installs.
constexpr const char* noProject = "no_project";

// A refusal of the download server, printed and returned.
Error downloadError(std::string_view why) {
    Error err(fmt::format("Download error: {}", why));
    printLine(err.msg);
    return err;
}

// Fetches url into fd, counting the bytes in size; prints why when that fails.
Error fetchInto(int fd, const std::string& partName, const std::string& url, std::uint64_t& size) {
    http::Response response;
    Error writeErr;
    Error err = http::perform({.url = url}, http::downloadOptions(), response, [&](std::string_view piece) {
        if (response.code != 200) return true;  // the text of a refusal is not the file
        writeErr = writeAll(fd, piece, partName);
        size += piece.size();
        return !writeErr;
    });
    if (writeErr) return writeErr;
    if (err) {
        if (const auto at = err.msg.find(url); at != std::string::npos) err.msg.replace(at, url.size(), shownUrl(url));
        printLine(fmt::format("[DEPLOY] fileDownload URL get file error:  {}", err));
        return err;
    }
    if (!response.status.starts_with("200")) return downloadError(response.status);
    // An empty certificate or key is never usable: keep the one there is.
    if (size == 0) return downloadError("empty file");
    return {};
}

}  // namespace

Error registerDevice(const Backend& backend, const std::string& serialNumber, Credentials& out) {
    std::string body, answer;
    if (Error err = json::encode(json::Object{{"code", serialNumber}}, body)) return err;
    if (Error err = callApi(backend, "/init/assets", registerStep, body, answer)) return err;
    json::Value decoded;
    if (Error err = decodeAnswer(answer, decoded)) return err;
    if (Error err = textMember(decoded, "register answer", "accessKeyId", out.accessKeyId)) return err;
    return textMember(decoded, "register answer", "secretAccessKey", out.secretAccessKey);
}

Error connectDevice(const Backend& backend, const Credentials& credentials, const std::string& assetCode) {
    std::string body, answer;
    const json::Object pair{{"accessKeyId", credentials.accessKeyId}, {"secretAccessKey", credentials.secretAccessKey}};
    if (Error err = json::encode(pair, body)) return err;
    return callApi(backend, assetPath(assetCode, "connection"), connectStep, body, answer);
}

Error provisioningDevice(const Backend& backend, const std::string& assetCode, const std::string& root) {
    std::string answer;
    if (Error err = callApi(backend, assetPath(assetCode, "provisions"), provisionStep, "", answer)) return err;
    json::Value decoded;
    if (Error err = decodeAnswer(answer, decoded)) return err;
    // An existing directory is fine; any other failure shows when the first file is created.
    ::mkdir(fmt::format("{}/cert", root).c_str(), 0777);

    const CertPaths paths = certPaths(root, noProject);
    const struct {
        std::string_view member;
        const std::string& file;
        mode_t mode;
    } files[] = {
        {"rootCa", paths.rootCa, 0666},
        {"privateKey", paths.privateKey, 0600},
        {"certificate", paths.certificate, 0666},
    };
    // Each member is checked just before its download, so a missing one stops the files after it.
    for (const auto& f : files) {
        std::string url;
        if (Error err = textMember(decoded, "provisioning answer", f.member, url)) return err;
        if (Error err = fileDownload(f.file, url, f.mode)) return err;
    }
    return {};
}

Error fileDownload(const std::string& fileName, const std::string& fullURLFile, mode_t mode) {
    const std::string partName = fileName + ".part";
    ::unlink(partName.c_str());  // left by an interrupted run
    const int fd = ::open(partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        const Error err = osError("open", partName, errno);
        printLine(fmt::format("[DEPLOY] fileDownload file creation error:  {}", err));
        return err;
    }
    printLine(fmt::format("[DEBUG]  {}", shownUrl(fullURLFile)));
    std::uint64_t size = 0;
    Error err = fetchInto(fd, partName, fullURLFile, size);
    if (!err && ::fsync(fd) != 0) err = osError("sync", partName, errno);
    if (::close(fd) != 0 && !err) err = osError("close", partName, errno);
    if (!err && ::rename(partName.c_str(), fileName.c_str()) != 0) err = osError("rename", fileName, errno);
    if (err) {
        ::unlink(partName.c_str());
        return err;
    }
    printLine(fmt::format("[INFO]: Downloaded a file {} with size {}", fileName, size));
    return {};
}

}  // namespace enroll
