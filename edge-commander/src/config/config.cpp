#include "config/config.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Angle brackets: the quoted form would find this package's own config.hpp beside this file.
#include <config.hpp>

#include "deploy/deploy.hpp"
#include "files.hpp"
#include "paths.hpp"

namespace config {

namespace {

LogTrio procLog;

// Mode of a configuration file that has none to keep.
constexpr mode_t defaultFileMode = 0644;

std::string appDirectory(const std::string& arch, const std::string& appName, const std::string& appId) {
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

// The largest application JSON file read: a bigger one would take the agent's memory with it.
constexpr off_t appJsonLimit = 16 << 20;

Error checkSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > appJsonLimit) {
        return Error(fmt::format("{}: {} bytes, larger than the {} bytes a JSON file may have", path, st.st_size,
                                 appJsonLimit));
    }
    return {};
}

Error parseObject(std::string_view text, json::Value& out) {
    if (Error e = json::parse(text, out)) return e;
    if (!out.object()) return Error(fmt::format("json: cannot unmarshal {} into an object", out.kind()));
    return {};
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

// Rewrites path with doc, tab-indented, keeping the file's permission bits.
Error writeBack(const std::string& path, const json::Value& doc) {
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

void Getlog(const LogTrio& log) {
    procLog = log;
}

std::optional<double> numberValue(const json::Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v.v)) return *d;
    const auto* n = std::get_if<json::Number>(&v.v);
    if (!n) return std::nullopt;
    double d = 0;
    const char* end = n->text.data() + n->text.size();
    auto [ptr, ec] = std::from_chars(n->text.data(), end, d);
    if (ec == std::errc::result_out_of_range && ptr == end) {
        // from_chars refuses underflow too; a magnitude too small to hold reads as zero or a
        // subnormal, only one too large to hold is out of range.
        d = std::strtod(n->text.c_str(), nullptr);
        if (std::isinf(d)) return std::nullopt;
        return d;
    }
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return d;
}

std::string toNumber(double v) {
    return fmt::format("{:.1f}", v);
}

json::Value getJson(const std::string& /*appId*/, const std::string& /*appName*/, const std::string& fileName,
                    const std::string& targetDir) {
    std::string text;
    if (Error e = readWholeFile(targetDir + "/" + fileName, text)) {
        procLog.Error("[CONFIG] Not found file Error: {}\n", e);
    }
    json::Value doc;
    Error e = parseObject(text, doc);
    if (!e) e = toDoubles(doc);
    if (e) {
        procLog.Error("[CONFIG] Unmarshal Error: {}\n", e);
        return nullptr;
    }
    return doc;
}

FilesResult GetConfig(const std::string& appId, const std::string& appName, const std::string& arch) {
    if (Error e = deploy::checkAppNames(appName, appId)) return {{}, e, codeFailed};
    procLog.Info("[CONFIG] Arch: {}\n", arch);

    const std::string targetDir = appDirectory(arch, appName, appId);
    std::vector<std::string> names;
    if (Error e = listDir(targetDir, names)) {
        procLog.Error("[CONFIG] Not found App Error: {}\n", e);
        return {{}, e, codeFailed};
    }
    json::Object files;
    for (const std::string& name : names) {
        if (!isConfigFileName(name)) continue;
        if (Error e = checkSize(targetDir + "/" + name)) {
            procLog.Error("[CONFIG] Unmarshal Error: {}\n", e);
            return {{}, e, codeFailed};
        }
        files[name] = getJson(appId, appName, name, targetDir);
    }
    const int code = files.empty() ? codeNoContent : codeOK;
    return {std::move(files), {}, code};
}

TextResult JsonChange(const std::string& appId, const std::string& fileName, const std::string& appName,
                      const std::string& arch, const std::optional<json::Object>& paramData) {
    Error refused = deploy::checkAppNames(appName, appId);
    if (!refused) refused = deploy::checkPlainName("file name", fileName);
    if (refused) return {"", refused, codeFailed};
    // A request without parameters changes nothing and answers them as a map never made: null.
    json::Value params = paramData ? json::Value(*paramData) : json::Value(nullptr);
    procLog.Info("[CONFIG] ParmData: {}\n", render(params));

    // New numbers are taken as double-precision values, so they are written in their shortest form.
    if (Error e = toDoubles(params)) return {"", e, codeFailed};

    const std::string targetFile = appDirectory(arch, appName, appId) + "/" + fileName;
    std::string text;
    if (Error e = checkSize(targetFile)) {
        procLog.Error("[CONFIG] Unmarshal Error: {}\n", e);
        return {"", e, codeFailed};
    }
    if (Error e = readWholeFile(targetFile, text)) {
        procLog.Error("[CONFIG] Not found file Error: {}\n", e);
        return {"", e, codeFailed};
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
    if (Error e = writeBack(targetFile, doc)) return {"", e, codeFailed};

    std::string answer;
    if (Error e = json::encode(params, answer)) return {"", e, codeFailed};
    return {std::move(answer), {}, codeOK};
}

StatusResult Rebooting(const std::string& rebootVal, const std::string& requestid, const std::string& root) {
    procLog.Info("[REBOOT] exec... reboot\n");
    const std::string path = configPath(root);
    RewriteStep failed;
    if (Error e = rewriteConfig(path, {{"reboot", rebootVal}, {"requestid", requestid}}, &failed)) {
        if (failed == RewriteStep::Read) procLog.Error("[REBOOT] Not found file Error: {}\n", e);
        if (failed == RewriteStep::Decode) procLog.Error("[REBOOT] Unmarshal Error: {}\n", e);
        return {e, codeFailed};
    }
    return {{}, codeOK};
}

}  // namespace config
