#pragma once
// Records of edge-steward.

#include <string>

#include "foundation/startup.hpp"

namespace managementType {

using ManagementService = ServiceRecord;

// A project-change request.
struct ProjectControl {
    std::string ProjectCode;  // the new project, or "no_project" to leave all projects
    std::string RootCA;       // accepted, not used
    std::string PrivateKey;   // URL of the new project's client private key (PEM)
    std::string Cert;         // URL of the new project's client certificate (PEM)
};

}  // namespace managementType
