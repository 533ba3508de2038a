#pragma once
// Records of the application monitor.

#include <cstdint>
#include <string>

#include "foundation/platform.hpp"

namespace processType {

// The start-up record of edge-watch: the common fields and the application root.
struct processService {
    std::string MqttType;
    Arch ArchType;
    std::string RootPath;
    std::string AppPath;
};

// An application found in the application root: its directory's name split at "_".
struct App {
    std::string dir;   // the directory's name
    std::string name;  // the first piece: the unit (Linux) or task (Windows) name
    std::string id;    // the second piece; "" when the name has no "_"
};

// What one application uses: shares in whole percent.
struct Usage {
    std::int64_t cpu = 0;     // of the whole machine (all processors)
    std::int64_t memory = 0;  // of physical memory
};

// One application's line of the report.
struct AppShare {
    App app;
    int pid = -1;
    Usage usage;
};

}  // namespace processType
