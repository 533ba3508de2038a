#include "text.hpp"

#include <algorithm>
#include <charconv>

namespace sysinfo::text {

std::string_view nextField(std::string_view& rest) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

std::string_view skipFields(std::string_view& rest, int skip) {
    std::size_t pos = 0;
    for (; skip > 0; --skip) {
        pos = rest.find(' ', pos);
        if (pos == std::string_view::npos) {
            rest = {};
            return {};
        }
        ++pos;
    }
    const auto end = std::min(rest.find(' ', pos), rest.size());
    const std::string_view field = rest.substr(pos, end - pos);
    rest.remove_prefix(end);
    return field;
}

std::string_view nextLine(std::string_view& rest) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

bool toUnsigned(std::string_view field, std::uint64_t& out) {
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, out);
    return ec == std::errc() && ptr == end && !field.empty();
}

}  // namespace sysinfo::text
