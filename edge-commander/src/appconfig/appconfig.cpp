#include "appconfig/appconfig.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Angle brackets: the quoted form would find this package's own config.hpp beside this file.
#include "foundation/config.hpp"

#include "deploy/deploy.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"

namespace config {

namespace {

const LogTrio& procLog = processRequestLog();

// Mode of a configuration file that has none to keep.
constexpr mode_t defaultFileMode = 0644;

std::string appDirectory(const Arch& arch, const std::string& appName, const std::string& appId) {
    return deploy::applicationPath(appPath(arch), appName, appId);
}

// A file whose name, split at ".", has "json" as its last piece.
bool isConfigFileName(std::string_view name) {
    return name == "json" || name.ends_with(".json");
}

// The entry names of dir in ascending byte order, without "." and "..".
Error listDir(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return osError("open", dir, errno);
    Error err;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            if (errno != 0) err = osError("readdirent", dir, errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return err;
}

Error parseObject(std::string_view text, json::Value& out) {
    if (Error e = json::parse(text, out)) return e;
    if (!out.object()) return Error(fmt::format("json: cannot unmarshal {} into an object", out.kind()));
    return {};
}

Error fileTooLarge(const std::string& path, off_t size) {
    return Error(fmt::format("{}: {} bytes, larger than the {} bytes a JSON file may have", path, size, appJsonLimit));
}

Error fileOverLimit(const std::string& path) {
    return Error(fmt::format("{}: more than the {} bytes a JSON file may have", path, appJsonLimit));
}

Error filesOverLimit(const std::string& dir) {
    return Error(fmt::format("{}: more than the {} bytes an application's JSON files may have together", dir,
                             appJsonTotalLimit));
}

Error filesTooLarge(const std::string& dir, off_t total) {
    return Error(fmt::format("{}: {} bytes of JSON files, more than the {} bytes an application's JSON files may "
                             "have together",
                             dir, total, appJsonTotalLimit));
}

// The size of path when it is a regular file, else 0: what reading it will cost at most, as
// far as the file says.
off_t regularSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

// Reads path into out, at most limit bytes: over is set when it holds more (a file that grew
// since its size was checked, a device, a pipe). Opened without blocking, so that a pipe
// without a writer reads as empty instead of stopping the agent.
Error readBounded(const std::string& path, off_t limit, std::string& out, bool& over) {
    out.clear();
    over = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return osError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(std::min(st.st_size, limit)));
    const auto cap = static_cast<std::size_t>(limit);
    char buf[8192];
    Error err;
    for (;;) {
        const std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = osError("read", path, errno);
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > cap) {
            over = true;
            break;
        }
    }
    ::close(fd);
    if (err || over) out.clear();
    return err;
}

// The decoded object of one file's text with numbers as double-precision values; null, with
// the log line, when it is not an object or a number is out of range.
json::Value decodeFile(std::string_view text) {
    json::Value doc;
    Error e = parseObject(text, doc);
    if (!e) e = toDoubles(doc);
    if (e) {
        procLog.Error("[CONFIG] Unmarshal Error: {}\n", e);
        return nullptr;
    }
    return doc;
}

// Adds to n the length of v written tab-indented at depth, as the encoder writes it; stops
// counting once n is past limit. Indentation costs a tab per level on every line, so a deeply
// nested file can grow hundreds of times when rewritten.
void addIndentedLength(const json::Value& v, std::size_t depth, std::size_t limit, std::size_t& n) {
    if (n > limit) return;
    // Brackets, a comma between items, each item on a line of depth+1 tabs, the closing one on
    // a line of depth tabs.
    auto frame = [&](std::size_t items) { n += items == 0 ? 2 : 2 + (items - 1) + items * (depth + 2) + depth + 1; };
    if (const json::Array* a = v.array()) {
        frame(a->size());
        for (const json::Value& item : *a) addIndentedLength(item, depth + 1, limit, n);
        return;
    }
    if (const json::Object* o = v.object()) {
        frame(o->size());
        for (const auto& [key, item] : *o) {
            addIndentedLength(json::Value(key), depth + 1, limit, n);
            n += 2;  // ": "
            addIndentedLength(item, depth + 1, limit, n);
        }
        return;
    }
    std::string text;
    (void)json::encode(v, text);
    n += text.size();
}

}  // namespace

Error toDoubles(json::Value& v) {
    if (auto* n = std::get_if<json::Number>(&v.v)) {
        const std::optional<double> d = numberValue(v);
        if (!d) return Error(fmt::format("json: number {} is out of range", n->text));
        v = *d;
    } else if (auto* a = std::get_if<json::Array>(&v.v)) {
        for (json::Value& item : *a)
            if (Error e = toDoubles(item)) return e;
    } else if (auto* o = v.object()) {
        for (auto& [key, item] : *o)
            if (Error e = toDoubles(item)) return e;
    }
    return {};
}

namespace {

bool isInteger(const json::Value& v) {
    if (std::holds_alternative<std::int64_t>(v.v)) return true;
    const auto* n = std::get_if<json::Number>(&v.v);
    if (!n) return false;
    std::int64_t i = 0;
    const char* end = n->text.data() + n->text.size();
    auto [ptr, ec] = std::from_chars(n->text.data(), end, i);
    return ec == std::errc() && ptr == end;
}

// The new value of a member: numbers with a fraction or exponent keep one decimal place.
json::Value changedMember(const json::Value& current, const json::Value& next) {
    if (!current.isNumber() || isInteger(current) || !next.isNumber()) return next;
    const std::optional<double> nextNumber = numberValue(next);
    if (!numberValue(current) || !nextNumber) return current;
    return json::Number{toNumber(*nextNumber)};
}

// The bytes of the application's other JSON files in dir, besides fileName.
off_t othersSize(const std::string& dir, const std::string& fileName) {
    std::vector<std::string> names;
    (void)listDir(dir, names);
    off_t total = 0;
    for (const std::string& name : names)
        if (name != fileName && isConfigFileName(name)) total += regularSize(dir + "/" + name);
    return total;
}

// Rewrites dir/fileName with doc, tab-indented, keeping the file's permission bits. A file that
// the next reading would refuse, alone or with the others, is not written: the application's
// configuration would be lost to the cloud.
Error writeBack(const std::string& dir, const std::string& fileName, const json::Value& doc) {
    const std::string path = dir + "/" + fileName;
    const off_t room = std::min(appJsonLimit, appJsonTotalLimit - othersSize(dir, fileName));
    std::size_t length = 0;
    addIndentedLength(doc, 0, static_cast<std::size_t>(appJsonLimit), length);
    if (length > static_cast<std::size_t>(appJsonLimit)) {
        return Error(fmt::format("{}: rewritten, it would be larger than the {} bytes a JSON file may have", path,
                                 appJsonLimit));
    }
    if (static_cast<off_t>(length) > room) {
        return Error(fmt::format("{}: rewritten, the application's JSON files would be larger than the {} bytes "
                                 "they may have together",
                                 path, appJsonTotalLimit));
    }
    std::string text;
    if (Error e = json::encode(doc, text, json::Style::Indented)) return e;
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : defaultFileMode;
    return writeFileAtomic(path, text, mode);
}

std::string render(const json::Value& v) {
    std::string text;
    (void)json::encode(v, text);
    return text;
}

}  // namespace

std::optional<double> numberValue(const json::Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v.v)) return *d;
    const auto* n = std::get_if<json::Number>(&v.v);
    if (!n) return std::nullopt;
    return json::readDouble(n->text);
}

std::string toNumber(double v) {
    return fmt::format("{:.1f}", v);
}

json::Value getJson(const std::string& /*appId*/, const std::string& /*appName*/, const std::string& fileName,
                    const std::string& targetDir) {
    const std::string path = targetDir + "/" + fileName;
    std::string text;
    bool over = false;
    Error e = readBounded(path, appJsonLimit, text, over);
    if (over) e = fileOverLimit(path);
    if (e) procLog.Error("[CONFIG] Not found file Error: {}\n", e);
    return decodeFile(text);
}

FilesResult GetConfig(const std::string& appId, const std::string& appName, const Arch& arch) {
    if (Error e = deploy::checkAppNames(appName, appId)) return {{}, e, codeFailed};
    procLog.Info("[CONFIG] Arch: {}\n", arch.name);

    const std::string targetDir = appDirectory(arch, appName, appId);
    std::vector<std::string> names;
    if (Error e = listDir(targetDir, names)) {
        procLog.Error("[CONFIG] Not found App Error: {}\n", e);
        return {{}, e, codeFailed};
    }
    std::erase_if(names, [](const std::string& name) { return !isConfigFileName(name); });
    auto refuse = [](const Error& e) {
        procLog.Error("[CONFIG] Unmarshal Error: {}\n", e);
        return FilesResult{{}, e, codeFailed};
    };
    // The sizes first, so that nothing is read when the files are over the limits...
    off_t total = 0;
    for (const std::string& name : names) {
        const off_t size = regularSize(targetDir + "/" + name);
        if (size > appJsonLimit) return refuse(fileTooLarge(targetDir + "/" + name, size));
        total += size;
    }
    if (total > appJsonTotalLimit) return refuse(filesTooLarge(targetDir, total));
    // ...and then each read is bounded too: a file may grow meanwhile, or not be a regular file.
    json::Object files;
    off_t used = 0;
    for (const std::string& name : names) {
        const std::string path = targetDir + "/" + name;
        const off_t bound = std::min(appJsonLimit, appJsonTotalLimit - used);
        std::string text;
        bool over = false;
        Error e = readBounded(path, bound, text, over);
        if (over) return refuse(bound == appJsonLimit ? fileOverLimit(path) : filesOverLimit(targetDir));
        if (e) procLog.Error("[CONFIG] Not found file Error: {}\n", e);
        used += static_cast<off_t>(text.size());
        files[name] = decodeFile(text);
    }
    const int code = files.empty() ? codeNoContent : codeOK;
    return {std::move(files), {}, code};
}

TextResult JsonChange(const std::string& appId, const std::string& fileName, const std::string& appName,
                      const Arch& arch, const std::optional<json::Object>& paramData) {
    Error refused = deploy::checkAppNames(appName, appId);
    if (!refused) refused = deploy::checkPlainName("file name", fileName);
    if (refused) return {"", refused, codeFailed};
    // A request without parameters changes nothing and answers them as a map never made: null.
    json::Value params = paramData ? json::Value(*paramData) : json::Value(nullptr);
    procLog.Info("[CONFIG] ParmData: {}\n", render(params));

    // New numbers are taken as double-precision values, so they are written in their shortest form.
    if (Error e = toDoubles(params)) return {"", e, codeFailed};

    const std::string targetDir = appDirectory(arch, appName, appId);
    const std::string targetFile = targetDir + "/" + fileName;
    Error tooLarge;
    if (const off_t size = regularSize(targetFile); size > appJsonLimit) tooLarge = fileTooLarge(targetFile, size);
    std::string text;
    bool over = false;
    Error read;
    if (!tooLarge) read = readBounded(targetFile, appJsonLimit, text, over);
    if (over) tooLarge = fileOverLimit(targetFile);
    if (tooLarge) {
        procLog.Error("[CONFIG] Unmarshal Error: {}\n", tooLarge);
        return {"", tooLarge, codeFailed};
    }
    if (read) {
        procLog.Error("[CONFIG] Not found file Error: {}\n", read);
        return {"", read, codeFailed};
    }
    json::Value doc;
    if (Error e = parseObject(text, doc)) {
        procLog.Error("[CONFIG] Unmarshal Error: {}\n", e);
        return {"", e, codeFailed};
    }
    json::Object& members = *doc.object();
    if (const json::Object* changes = params.object()) {
        for (const auto& [name, next] : *changes) {
            auto it = members.find(name);
            if (it != members.end()) it->second = changedMember(it->second, next);
        }
    }
    if (Error e = writeBack(targetDir, fileName, doc)) return {"", e, codeFailed};

    std::string answer;
    if (Error e = json::encode(params, answer)) return {"", e, codeFailed};
    return {std::move(answer), {}, codeOK};
}

Error Rebooting(const std::string& rebootVal, const std::string& requestid, const std::string& root) {
    procLog.Info("[REBOOT] exec... reboot\n");
    const std::string path = configPath(root);
    RewriteStep failed;
    if (Error e = rewriteConfig(path, {{"reboot", rebootVal}, {"requestid", requestid}}, &failed)) {
        if (failed == RewriteStep::Read) procLog.Error("[REBOOT] Not found file Error: {}\n", e);
        if (failed == RewriteStep::Decode) procLog.Error("[REBOOT] Unmarshal Error: {}\n", e);
        return e;
    }
    return {};
}

}  // namespace config
