// Stand-ins for the platform tools that cannot run here (tests/fixtures/standin), and zip
// archives made for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace testsupport {

// Puts the stand-ins first on PATH (of this process, and in env() for child programs) and
// gives them a fresh directory for their calls and answers. Restores PATH on destruction.
class StandIns {
public:
    StandIns();
    ~StandIns();
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    // How `program` answers calls whose first argument is firstArg (without a leading "/"),
    // or every call when firstArg is empty.
    void answer(const std::string& program, const std::string& firstArg, const std::string& out, int status = 0);
    // Every call so far, one per line: "program [arg1] [arg2] ...".
    std::vector<std::string> calls() const;
    void clearCalls();
    // PATH and STANDIN_DIR for a child program.
    std::map<std::string, std::optional<std::string>> env() const;
    const std::filesystem::path& dir() const { return dir_.path; }

private:
    TempDir dir_;
    std::string oldPath_;
    std::string path_;
};

struct ZipEntry {
    std::string name;     // a trailing "/" makes a directory entry
    std::string content;  // of a file, or the target of a symbolic link
    mode_t mode = 0644;   // file type bits included for links (S_IFLNK) and directories (S_IFDIR)
};
// Writes a zip archive with the entries in order, storing Unix modes.
void makeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

}  // namespace testsupport
