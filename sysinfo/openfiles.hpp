#pragma once
// Which processes hold which files open, from the descriptor directories under /proc.

#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/error.hpp"

namespace sysinfo {

// Path of each open file -> ids of the processes holding it (ascending).
using OpenFiles = std::unordered_map<std::string, std::vector<int>>;

// Builds the table afresh. With `only` not empty, just those paths are recorded, which spares
// the table every other descriptor of the machine. Processes and descriptors that cannot be
// read (gone, or not ours to see) are passed over; only an unreadable /proc is an error.
Error readOpenFiles(OpenFiles& out, const std::vector<std::string>& only = {});

}  // namespace sysinfo
