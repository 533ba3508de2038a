#include "enroll.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "files.hpp"
#include "http.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "pem.hpp"

namespace enroll {
namespace {

constexpr Step registerStep{"[INFO]: 1-1. Register equirement: ", "[INFO]: Success register."};
constexpr Step connectStep{"[INFO]: 1-2. Connection equirement: ", "[INFO]: Success connection."};
constexpr Step provisionStep{"[INFO]: 1-3. Provisioning: ", "[INFO]: Success provisioning."};

// The project whose key pair enrolment installs.
constexpr const char* noProject = "no_project";

// The file mode of a new file: mode less the umask.
mode_t lessUmask(mode_t mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

// Downloads the provisioning answer's member into body, for file.
Error fetchMember(const json::Value& answer, std::string_view member, const std::string& file, std::string& body) {
    std::string url;
    if (Error err = textMember(answer, "provisioning answer", member, url)) return err;
    return fileDownload(file, url, body);
}

// A download that OpenSSL does not take for what it must be is refused, naming the files.
Error refusal(const std::string& what, const Error& why) {
    return Error(fmt::format("{} refused: {}", what, why));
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
    return callApi(backend, assetPath(assetCode, "connection"), connectStep, body, answer, Redirects::SameHost);
}

Error provisioningDevice(const Backend& backend, const std::string& assetCode, const std::string& root) {
    std::string answer;
    if (Error err = callApi(backend, assetPath(assetCode, "provisions"), provisionStep, "", answer)) return err;
    json::Value decoded;
    if (Error err = decodeAnswer(answer, decoded)) return err;
    // An existing directory is fine; any other failure shows when the first file is written.
    ::mkdir(fmt::format("{}/cert", root).c_str(), 0777);

    // Each member is checked just before its download. A file is installed only once OpenSSL
    // reads it as what it must be: the root CA at once, the key with its certificate.
    const CertPaths paths = certPaths(root, noProject);
    std::string ca, key, cert;
    if (Error err = fetchMember(decoded, "rootCa", paths.rootCa, ca)) return err;
    if (Error err = pem::checkCertificates(ca)) return refusal(paths.rootCa, err);
    if (Error err = writeFileAtomic(paths.rootCa, ca, lessUmask(0666))) return err;
    if (Error err = fetchMember(decoded, "privateKey", paths.privateKey, key)) return err;
    if (Error err = fetchMember(decoded, "certificate", paths.certificate, cert)) return err;
    if (Error err = pem::checkKeyPair(key, cert)) {
        return refusal(fmt::format("{} and {}", paths.privateKey, paths.certificate), err);
    }
    if (Error err = writeFileAtomic(paths.privateKey, key, 0600)) return err;
    return writeFileAtomic(paths.certificate, cert, lessUmask(0666));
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
