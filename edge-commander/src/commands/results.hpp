#pragma once
// What the operations of edge-commander answer: a status code in the manner of HTTP and, for
// most, a text; the dispatcher copies both into the command's response.

#include <string>

#include "foundation/error.hpp"

namespace controlType {

inline constexpr int codeOK = 200;
inline constexpr int codeNoContent = 204;
inline constexpr int codeFailed = 400;
inline constexpr int codeNotFound = 404;

struct TextResult {
    std::string text;
    Error err;
    int code = 0;
};

}  // namespace controlType
