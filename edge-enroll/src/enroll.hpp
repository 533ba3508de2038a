#pragma once
// The enrolment sequence: register the device, connect it, and install the root CA and the
// key and certificate of the project "no_project" from the provisioning answer.

#include <sys/types.h>

#include <string>

#include "api.hpp"
#include "error.hpp"

namespace enroll {

// Returned by the register call and passed only to the connect call: never printed or kept.
struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
};

Error registerDevice(const Backend& backend, const std::string& serialNumber, Credentials& out);
Error connectDevice(const Backend& backend, const Credentials& credentials, const std::string& assetCode);
// Downloads the three certificate files into root's "cert" directory.
Error provisioningDevice(const Backend& backend, const std::string& assetCode, const std::string& root);

// Downloads fullURLFile into a temporary file beside fileName, created with mode (less the
// umask), and renames it over fileName once the whole file has arrived, so that a failed
// download leaves the previous file as it was.
Error fileDownload(const std::string& fileName, const std::string& fullURLFile, mode_t mode);

}  // namespace enroll
