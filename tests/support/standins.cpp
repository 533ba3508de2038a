#include "standins.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {

StandIns::StandIns() {
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "/usr/bin:/bin";
    path_ = (sourceDir() / "tests/fixtures/standin").string() + ":" + oldPath_;
    std::filesystem::create_directories(dir_.path / "answers");
    ::setenv("PATH", path_.c_str(), 1);
    ::setenv("STANDIN_DIR", dir_.path.c_str(), 1);
}

StandIns::~StandIns() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("STANDIN_DIR");
}

void StandIns::answer(const std::string& program, const std::string& firstArg, const std::string& out, int status) {
    const std::string base = (dir_.path / "answers" / program).string() + (firstArg.empty() ? "" : "." + firstArg);
    writeFile(base + ".out", out);
    writeFile(base + ".status", std::to_string(status));
}

std::vector<std::string> StandIns::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_.path / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void StandIns::clearCalls() {
    std::filesystem::remove(dir_.path / "calls");
}

std::map<std::string, std::optional<std::string>> StandIns::env() const {
    return {{"PATH", path_}, {"STANDIN_DIR", dir_.path.string()}};
}

void makeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("makeZip: cannot create " + file.string());
    for (const auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) throw std::runtime_error("makeZip: cannot add " + e.name + ": " + zip_strerror(z));
        mode_t mode = e.mode;
        if ((mode & S_IFMT) == 0) mode |= (e.name.back() == '/') ? S_IFDIR : S_IFREG;
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
    }
    if (zip_close(z) != 0) {
        const std::string why = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("makeZip: cannot write " + file.string() + ": " + why);
    }
}

}  // namespace testsupport
