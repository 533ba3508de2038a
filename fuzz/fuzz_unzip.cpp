// Zip extraction of any bytes. Each run extracts into a fresh root inside an otherwise empty
// parent directory. Checks: no crash; the parent holds nothing but the root afterwards (no
// entry escaped); every recorded path stays below the root; and removing what the extraction
// recorded leaves the root empty, so that a failed deployment can be taken away whole.

#include <string>

#include "deploy/deploy.hpp"
#include "fuzz_support.hpp"

using fuzzsupport::check;

namespace {

std::string scratch;

bool leavesRoot(const std::string& rel) {
    return rel.empty() || rel.front() == '/' || rel == ".." || rel.starts_with("../") ||
           rel.find("/../") != std::string::npos || rel.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
    const Error err = deploy::extractArchive(archive, root, created);

    check(fuzzsupport::listDir(parent) == std::vector<std::string>{"root"}, "an entry was written outside the root",
          err.msg);
    for (const std::string& rel : created) check(!leavesRoot(rel), "a recorded path leaves the root", rel);
    deploy::removeExtracted(root, created);
    const std::vector<std::string> left = fuzzsupport::listDir(root);
    check(left.empty(), "extraction left entries it did not record", left.empty() ? "" : left.front());

    fuzzsupport::removeTree(parent);
    return 0;
}
