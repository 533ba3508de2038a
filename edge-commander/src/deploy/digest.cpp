#include "deploy/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace deploy {
namespace {

constexpr std::size_t sha256HexDigits = 64;
constexpr std::size_t readPieceBytes = 64 * 1024;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct FreeDigest {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Error checkSha256(std::string_view given) {
    bool ok = given.size() == sha256HexDigits;
    for (char c : given) ok = ok && isHexDigit(c);
    if (ok) return {};
    return Error(fmt::format("invalid sha256 {:?}: expected {} hexadecimal digits", given, sha256HexDigits));
}

Error fileSha256(const std::string& path, std::string& hex) {
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return osError("open", path, errno);
    const std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start digest");
    const auto buffer = std::make_unique<unsigned char[]>(readPieceBytes);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.get(), readPieceBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("read", path, errno);
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
            return Error("sha256: cannot update digest");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return Error("sha256: cannot finish digest");
    hex.clear();
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return {};
}

Error checkArchiveSha256(const std::string& path, std::string_view expected) {
    std::string actual;
    if (Error err = fileSha256(path, actual)) return err;
    std::string want(expected);
    for (char& c : want) c = lower(c);
    if (actual == want) return {};
    return Error(fmt::format("archive sha256 is {} but the command expects {}", actual, want));
}

}  // namespace deploy
