#include "enroll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "foundation/files.hpp"
#include "foundation/http.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/pem.hpp"

namespace enroll {
namespace {

constexpr Step registerStep{"[INFO]: 1-1. Register equirement: ", "[INFO]: Success register."};
constexpr Step connectStep{"[INFO]: 1-2. Connection equirement: ", "[INFO]: Success connection."};
constexpr Step provisionStep{"[INFO]: 1-3. Provisioning: ", "[INFO]: Success provisioning."};

// The project whose key pair enrolment installs.
constexpr const char* noProject = "no_project";

// Modes whatever the umask: the directories and certificates for every reader, the key for root.
constexpr mode_t directoryMode = 0755;
constexpr mode_t certificateMode = 0644;
constexpr mode_t privateKeyMode = 0600;

// Beside each file while a new set is put in place: the previous one, to put back on failure.
constexpr std::string_view previousSuffix = ".previous";

// The PEM labels of certificates; anything else (a key above all) has no place in a public file.
bool isCertificateLabel(std::string_view label) {
    return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// The label as an error may show it: short, printable.
std::string shownLabel(std::string_view label) {
    std::string out;
    for (const char c : label.substr(0, 40)) out += c >= 0x20 && c < 0x7f ? c : '?';
    return out;
}

// Refuses text that holds a PEM block other than certificates, naming the first such label.
Error onlyCertificates(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    for (auto at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        const std::string_view rest = text.substr(at + begin.size());
        const std::string_view label = rest.substr(0, std::min(rest.find("-----"), rest.find('\n')));
        if (!isCertificateLabel(label))
            return Error(fmt::format("it holds a \"{}\" PEM block besides certificates", shownLabel(label)));
    }
    return {};
}

// Downloads the provisioning answer's member into body, for file.
Error fetchMember(const json::Value& answer, std::string_view member, const std::string& file, std::string& body) {
    const Result<std::string> url = textMember(answer, "provisioning answer", member);
    if (!url) return url.error();
    return fileDownload(file, *url, body);
}

// A download that is not what it must be is refused, naming the files.
Error refusal(const std::string& what, const Error& why) {
    return Error(fmt::format("{} refused: {}", what, why));
}

// Makes a rename in dir durable.
void syncDirectory(const std::string& dir) {
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// One file of a set installed together.
struct Install {
    std::string path;
    std::string_view data;
    mode_t mode;
    std::string staged{};    // the new content beside path, until renamed over it
    std::string previous{};  // a second name of what path held; empty when path held nothing
};

// Gives what path holds a second name, so that it can be put back.
Error keepPrevious(Install& file) {
    const std::string previous = file.path + std::string(previousSuffix);
    ::unlink(previous.c_str());  // left over from an interrupted run
    if (::link(file.path.c_str(), previous.c_str()) == 0) {
        file.previous = previous;
        return {};
    }
    if (errno == ENOENT) return {};
    return osError("keep", file.path, errno);
}

// Puts back what the installed files replaced, last first. A previous file that cannot be put
// back stays under its second name; the text returned names each such file ("" when none).
std::string putBack(std::vector<Install>& files, std::size_t installed) {
    std::string stuck;
    while (installed > 0) {
        Install& file = files[--installed];
        if (file.previous.empty()) {
            ::unlink(file.path.c_str());
        } else if (::rename(file.previous.c_str(), file.path.c_str()) == 0) {
            file.previous.clear();
        } else {
            stuck += fmt::format("; the previous file is kept as {}", file.previous);
            file.previous.clear();
        }
    }
    return stuck;
}

void removeLeftovers(const std::vector<Install>& files) {
    for (const Install& file : files) {
        if (!file.staged.empty()) ::unlink(file.staged.c_str());
        if (!file.previous.empty()) ::unlink(file.previous.c_str());
    }
}

// Writes every file beside its path, then renames them over their paths one by one. When one
// fails, the ones already renamed get their previous content back: the set is installed whole
// or not at all.
Error installTogether(std::vector<Install>& files, const std::string& dir) {
    Error err;
    for (Install& file : files) {
        if ((err = stageFile(file.path, file.data, file.mode, file.staged))) break;
    }
    std::size_t installed = 0;
    for (; !err && installed < files.size(); ++installed) {
        Install& file = files[installed];
        if ((err = keepPrevious(file))) break;
        if (::rename(file.staged.c_str(), file.path.c_str()) != 0) {
            err = osError("rename", file.path, errno);
            break;
        }
        file.staged.clear();
    }
    if (err) err = Error(err.msg + putBack(files, installed));
    syncDirectory(dir);
    removeLeftovers(files);
    return err;
}

}  // namespace

void keepDirectory(const std::string& dir) {
    const bool created = ::mkdir(dir.c_str(), 0700) == 0;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (created) {
        (void)::fchmod(fd, directoryMode);
    } else if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0 &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others could swap the trust anchor or the key in it; a shared (sticky) directory is
        // not ours to change.
        const mode_t narrowed = st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH);
        if (::fchmod(fd, narrowed) == 0)
            printLine(fmt::format("[INFO]: {} was writable by other users; its mode is now {:04o}", dir, narrowed));
    }
    ::close(fd);
}

Error registerDevice(const Backend& backend, const std::string& serialNumber, Credentials& out) {
    std::string body, answer;
    if (Error err = json::encode(json::Object{{"code", serialNumber}}, body)) return err;
    if (Error err = callApi(backend, "/init/assets", registerStep, body, answer)) return err;
    const Result<json::Value> decoded = decodeAnswer(answer);
    if (!decoded) return decoded.error();
    for (const auto& [key, field] :
         {std::pair{"accessKeyId", &out.accessKeyId}, std::pair{"secretAccessKey", &out.secretAccessKey}}) {
        Result<std::string> value = textMember(*decoded, "register answer", key);
        if (!value) return value.error();
        *field = std::move(*value);
    }
    return {};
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
    const Result<json::Value> decoded = decodeAnswer(answer);
    if (!decoded) return decoded.error();
    // Any failure to make it shows when the first file is written.
    const std::string certDir = fmt::format("{}/cert", root);
    keepDirectory(certDir);

    // Each member is checked just before its download, and each file once OpenSSL reads it as
    // what it must be: the root CA at once, the key with its certificate. Only then are the
    // three installed, together, so that a failed run leaves the device's set as it was.
    const CertPaths paths = certPaths(root, noProject);
    std::string ca, key, cert;
    if (Error err = fetchMember(*decoded, "rootCa", paths.rootCa, ca)) return err;
    if (Error err = onlyCertificates(ca)) return refusal(paths.rootCa, err);
    if (Error err = pem::checkCertificates(ca)) return refusal(paths.rootCa, err);
    if (Error err = fetchMember(*decoded, "privateKey", paths.privateKey, key)) return err;
    if (Error err = fetchMember(*decoded, "certificate", paths.certificate, cert)) return err;
    if (Error err = pem::checkKeyPair(key, cert)) {
        return refusal(fmt::format("{} and {}", paths.privateKey, paths.certificate), err);
    }
    if (Error err = onlyCertificates(cert)) return refusal(paths.certificate, err);
    std::vector<Install> files{{paths.rootCa, ca, certificateMode},
                               {paths.privateKey, key, privateKeyMode},
                               {paths.certificate, cert, certificateMode}};
    return installTogether(files, certDir);
}

Error fileDownload(const std::string& fileName, const std::string& fullURLFile, std::string& body) {
    printLine(fmt::format("[DEBUG]  {}", http::loggableUrl(fullURLFile)));
    http::Options options;
    if (Error err = http::certificateOptions(options)) return err;
    http::Response response;
    if (Error err = http::downloadText(fullURLFile, options, http::maxCertificateBytes, response, body)) {
        err = Error(http::loggable(err.msg));
        printLine(response.code == 0 ? fmt::format("[DEPLOY] fileDownload URL get file error:  {}", err) : err.msg);
        return err;
    }
    printLine(fmt::format("[INFO]: Downloaded a file {} with size {}", fileName, body.size()));
    return {};
}

}  // namespace enroll
