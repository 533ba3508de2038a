// Text conversions of the dispatcher: Windows program output and records in log lines.

#include <errno.h>
#include <iconv.h>

#include "control/control.hpp"

namespace control {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Bytes taken by one sequence that does not decode: a lead byte alone, or a lead byte and a
// trail byte outside ASCII (an ASCII byte after a bad lead is read again on its own).
std::size_t badSequenceLength(const char* at, std::size_t left) {
    if (left >= 2 && static_cast<unsigned char>(at[0]) >= 0x81 && static_cast<unsigned char>(at[1]) >= 0x80) return 2;
    return 1;
}

std::string decodeCp949(std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", "CP949");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    char* src = const_cast<char*>(bytes.data());
    std::size_t left = bytes.size();
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        out += replacementChar;
        const std::size_t skip = errno == EINVAL ? left : badSequenceLength(src, left);
        src += skip;
        left -= skip;
    }
    iconv_close(cd);
    return out;
}

std::string crlfToLf(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

void describeInto(const json::Value& v, std::string& out);

template <class Members>
void describeMembers(const Members& members, std::string& out) {
    out += "map[";
    bool first = true;
    for (const auto& [key, item] : members) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        describeInto(item, out);
    }
    out += ']';
}

void describeInto(const json::Value& v, std::string& out) {
    if (const std::string* s = v.str()) {
        out += *s;
    } else if (const json::Object* o = v.object()) {
        describeMembers(*o, out);
    } else if (const auto* r = std::get_if<json::Record>(&v.v)) {
        describeMembers(*r, out);
    } else if (const json::Array* a = v.array()) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ' ';
            describeInto((*a)[i], out);
        }
        out += ']';
    } else if (v.isNull()) {
        out += "<nil>";
    } else {
        std::string text;
        (void)json::encode(v, text);
        out += text;
    }
}

}  // namespace

std::string fromWindowsOutput(std::string_view bytes) {
    return crlfToLf(decodeCp949(bytes));
}

std::string describeRecord(const json::Value& v) {
    std::string out;
    describeInto(v, out);
    return out;
}

}  // namespace control
