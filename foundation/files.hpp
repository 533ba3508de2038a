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

// Replaces path with data through a temporary file and a rename, so that a reader sees the old
// or the new content, never a part; unlike writeFileAtomic it does not wait for the storage.
// For files rewritten every few seconds that nobody relies on after a power loss: forcing each
// version to flash would cost time and wear for nothing.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

// Writes data to a temporary file beside path, flushes it to storage, gives it mode and renames
// it over path, so that path holds either its old or its new content, never a part.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
