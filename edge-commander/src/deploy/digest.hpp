#pragma once
// Pinning a deployment's archive to the SHA-256 digest the command names: the digest's form,
// and the digest of a downloaded archive compared with it.

#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace deploy {

// The digest as a command gives it: 64 hexadecimal digits in either letter case. Anything
// else is the error, which names the field and quotes the value.
Error checkSha256(std::string_view given);

// The SHA-256 of the file at path in lower-case hexadecimal, read in pieces of a fixed size.
Error fileSha256(const std::string& path, std::string& hex);

// The archive at path against the expected digest (well-formed, either letter case): a
// mismatch is the error, naming both digests in lower case.
Error checkArchiveSha256(const std::string& path, std::string_view expected);

}  // namespace deploy
