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
// Downloads the three certificate files into root's "cert" directory and installs each once
// OpenSSL reads it: the root CA as a certificate, the key and certificate as a matching pair.
// A refused or failed file leaves the one there was.
Error provisioningDevice(const Backend& backend, const std::string& assetCode, const std::string& root);

// Downloads fullURLFile, meant for fileName, into body within the limits of a key or
// certificate (http::certificateOptions), printing the progress lines.
Error fileDownload(const std::string& fileName, const std::string& fullURLFile, std::string& body);

}  // namespace enroll
