#pragma once
// Whole-file reading and the atomic rewrite that every file the device cannot lose goes through.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"

Error readWholeFile(const std::string& path, std::string& out);

// Writes data to a new temporary file beside path, flushed to storage and with mode, and names
// it in staged. Renaming staged over path puts it in place in one step; unlinking drops it.
Error stageFile(const std::string& path, std::string_view data, mode_t mode, std::string& staged);

// Writes data to a temporary file beside path, flushes it to storage, gives it mode and renames
// it over path, so that path holds either its old or its new content, never a part.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
