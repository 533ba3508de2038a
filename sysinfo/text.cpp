#include "text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>

namespace sysinfo::text {

Error readFile(const char* path, std::string& out, Shape shape) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return osError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (shape == Shape::OnePiece && static_cast<std::size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
    return {};
}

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
