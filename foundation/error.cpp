#include "error.hpp"

#include <cctype>
#include <cstring>

Error osError(std::string_view op, std::string_view path, int errnum) {
    // strerror's text, with a lower-case first letter: "open /x: no such file or directory".
    std::string text = std::strerror(errnum);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(fmt::format("{} {}: {}", op, path, text));
}
