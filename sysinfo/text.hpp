#pragma once
// Small text helpers of the /proc readers (internal to sysinfo).

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace sysinfo::text {

// How a /proc file is produced. A file the kernel writes in one piece (a process's stat, the
// memory summary) is whole after a read that did not fill the buffer, which saves the read
// that would only see its end; files of many records may come in several short pieces.
enum class Shape { OnePiece, Records };

// Reads a whole (pseudo) file into out, reusing out's storage.
Error readFile(const char* path, std::string& out, Shape shape = Shape::Records);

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
