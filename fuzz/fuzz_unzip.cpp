// Zip extraction of any bytes. Each run extracts into a fresh root inside an otherwise empty
// parent directory. Checks: no crash; the parent holds nothing but the root afterwards (no
// entry escaped); every recorded path stays below the root; and removing what the extraction
// recorded leaves the root empty, so that a failed deployment can be taken away whole; no
// extracted file is setuid, setgid or writable by group or others. Then the same bytes go
// through a deployment's staging: only the folder "app" may reach the application root, the
// installed application there stays as it was, and the staging directory is gone afterwards.
// Both run with small limits, so that inputs reach them: what was made stays within them.

#include <algorithm>
#include <sys/stat.h>

#include <string>

#include "deploy/deploy.hpp"
#include "fuzz_support.hpp"

using fuzzsupport::check;

namespace {

std::string scratch;
constexpr deploy::UnpackLimits limits{.maxMiB = 1, .maxEntries = 64, .maxDepth = 8, .maxPathBytes = 256};

// What a tree holds: its files and folders, their bytes and its deepest folder level.
struct Tally {
    std::uint64_t entries = 0, bytes = 0;
    std::size_t depth = 0;
};

void tally(const std::string& dir, std::size_t level, Tally& t) {
    t.depth = std::max(t.depth, level);
    for (const std::string& name : fuzzsupport::listDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        ++t.entries;
        if (S_ISDIR(st.st_mode)) {
            tally(path, level + 1, t);
        } else {
            t.bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
}

bool leavesRoot(const std::string& rel) {
    return rel.empty() || rel.front() == '/' || rel == ".." || rel.starts_with("../") ||
           rel.find("/../") != std::string::npos || rel.ends_with("/..");
}

bool unsafeMode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07022) != 0;
}

void checkStaging(const std::string& archive) {
    const std::string appDir = scratch + "/apps";
    fuzzsupport::makeDirs(appDir + "/other_1");
    fuzzsupport::writeFile(appDir + "/other_1/keep", "mine");
    std::string staging;
    Error err = deploy::prepareStaging(appDir, staging);
    check(!err, "no staging directory", err.msg);
    const std::string staged = staging + "/input.zip";
    std::string bytes;
    fuzzsupport::readFile(archive, bytes);
    fuzzsupport::writeFile(staged, bytes);
    err = deploy::unpack(staged, staging, "app", appDir + "/new_1", limits);
    const Error removed = deploy::removeStaging(appDir);
    check(!removed, "the staging directory was not removed", removed.msg);

    const std::vector<std::string> expected =
        err ? std::vector<std::string>{"other_1"} : std::vector<std::string>{"new_1", "other_1"};  // sorted
    const std::vector<std::string> listed = fuzzsupport::listDir(appDir);
    check(listed == expected, "the deployment touched more than its own folder",
          fmt::format("{} ({})", fmt::join(listed, " "), err.msg));
    check(fuzzsupport::listDir(appDir + "/other_1") == std::vector<std::string>{"keep"},
          "the installed application changed", err.msg);
    std::string kept;
    check(fuzzsupport::readFile(appDir + "/other_1/keep", kept) && kept == "mine", "the installed file changed", kept);
    fuzzsupport::removeTree(appDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardLogs();
    scratch = fuzzsupport::makeTempDir("unzip");
    std::atexit([] { fuzzsupport::removeTree(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string archive = scratch + "/input.zip";
    const std::string parent = scratch + "/parent";
    const std::string root = parent + "/root";
    fuzzsupport::writeFile(archive, fuzzsupport::asText(data, size));
    fuzzsupport::makeDirs(root);

    std::vector<std::string> created;
    const Error err = deploy::extractArchive(archive, root, created, limits);

    Tally made;
    tally(root, 0, made);
    check(made.entries <= limits.maxEntries, "more files and folders than the limit", err.msg);
    check(made.bytes <= limits.maxMiB << 20, "more bytes than the limit", err.msg);
    check(made.depth <= limits.maxDepth, "folders deeper than the limit", err.msg);

    check(fuzzsupport::listDir(parent) == std::vector<std::string>{"root"}, "an entry was written outside the root",
          err.msg);
    for (const std::string& rel : created) {
        check(!leavesRoot(rel), "a recorded path leaves the root", rel);
        check(!unsafeMode(root + "/" + rel), "an extracted file is setuid or writable by others", rel);
    }
    const Error removed = deploy::removeExtracted(root, created);
    check(!removed, "what extraction made could not be removed", removed.msg);
    const std::vector<std::string> left = fuzzsupport::listDir(root);
    check(left.empty(), "extraction left entries it did not record", left.empty() ? "" : left.front());

    fuzzsupport::removeTree(parent);
    checkStaging(archive);
    return 0;
}
