#pragma once
// Small text helpers of the /proc readers (internal to sysinfo).

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace sysinfo::text {

// The field after `skip` single-blank-separated fields of rest (the layout of a process's stat
// line after its name); "" when there are fewer. rest is advanced past the field.
std::string_view skipFields(std::string_view& rest, int skip);

// The next blank- or tab-separated field of rest, which is advanced past it; "" at the end.
std::string_view nextField(std::string_view& rest);

// The next line of rest without its line feed; rest is advanced past it.
std::string_view nextLine(std::string_view& rest);

// A whole field as an unsigned decimal number.
bool toUnsigned(std::string_view field, std::uint64_t& out);

}  // namespace sysinfo::text
