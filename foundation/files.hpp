#pragma once
// Whole-file reading and the atomic rewrite that every file the device cannot lose goes through.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

// How a file is produced. A file the kernel writes in one piece (a process's stat line, the
// memory summary) is whole after a read that did not fill the buffer, which saves the read that
// would only see its end; any other file is read until its end.
enum class FileShape { ToEnd, OnePiece };

// Reads the whole file into out, reusing out's storage; out is empty on failure.
Error readWholeFile(const std::string& path, std::string& out, FileShape shape = FileShape::ToEnd);

// Writes all of data to fd (path names it in the error).
Error writeAll(int fd, std::string_view data, const std::string& path);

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

// Removes the temporary files beside path that atomic writes cut short by a kill left.
void removeLeftovers(const std::string& path);

// A temporary file beside its final path, for content that arrives in pieces: written through
// fd, then committed (renamed over the path) or dropped.
struct PendingFile {
    std::string temp;
    int fd = -1;
};

// Creates a new, empty temporary file beside path.
Error openPending(const std::string& path, PendingFile& out);

// Flushes the pending file to storage, gives it mode and renames it over path, as
// writeFileAtomic does; on failure the pending file is removed.
Error commitPending(PendingFile& pending, const std::string& path, mode_t mode);

// Closes and removes the pending file, if any.
void dropPending(PendingFile& pending);

// The reserve a file system keeps free of what the agents write into it: the larger of 5 % of
// its size and 64 MiB, so that logs, configuration rewrites and the system itself still have
// room after a large download or unpacking.
inline constexpr std::uint64_t minReserveBytes = std::uint64_t{64} << 20;
inline constexpr unsigned reservePercent = 5;

// Whether `bytes` more fit in the file system of dir with the reserve left. The refusal names
// both figures: "WHAT: N bytes do not fit in DIR: F bytes free, R MiB kept in reserve".
Error roomFor(const std::string& dir, std::uint64_t bytes, std::string_view what);

// An exclusive advisory lock (flock) on a lock file, held until the record is destroyed. Every
// process that takes the same lock file waits while another holds it; a process that dies
// lets it go.
struct FileLock {
    int fd = -1;
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
};

// Takes the lock on lockPath, waiting at most `wait` for another holder to let it go; past it the
// error reads "PATH held by another process for 10 s". The lock file is ours alone: created
// with mode 0600 whatever the umask (an existing one is given that mode), never through a
// symbolic link, and refused unless it is a regular file owned by this process's user, so that
// no other user can open it and hold the lock.
Error lockFile(const std::string& lockPath, FileLock& lock, std::chrono::milliseconds wait);
