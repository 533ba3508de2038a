#pragma once
// The enrolment sequence: register the device, connect it, and install the root CA and the
// key and certificate of the project "no_project" from the provisioning answer.

#include <sys/types.h>

#include <string>

#include "api.hpp"
#include "foundation/error.hpp"

namespace enroll {

// Returned by the register call and passed only to the connect call: never printed or kept.
struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
};

Error registerDevice(const Backend& backend, const std::string& serialNumber, Credentials& out);
Error connectDevice(const Backend& backend, const Credentials& credentials, const std::string& assetCode);
// Downloads the three certificate files for root's "cert" directory and, once OpenSSL reads
// each as what it must be (the root CA as certificates only, the key and certificate as a
// matching pair), installs the three together: the root CA and certificate 0644, the key
// 0600. A refused or failed file, or a failed install, leaves the three there were.
Error provisioningDevice(const Backend& backend, const std::string& assetCode, const std::string& root);

// Makes dir 0755 whatever the umask when it is missing. An existing one of ours that group or
// others may write to loses those rights (said on standard output). Failures are left to the
// files written in it.
void keepDirectory(const std::string& dir);

// Downloads fullURLFile, meant for fileName, into body within the limits of a key or
// certificate (http::certificateOptions), printing the progress lines.
Error fileDownload(const std::string& fileName, const std::string& fullURLFile, std::string& body);

}  // namespace enroll
