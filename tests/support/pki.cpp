#include <random>
#include <sstream>
#include <stdexcept>

#include "support.hpp"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// Sections for `openssl req` and the certificate extensions; keeps openssl away from
// the system's openssl.cnf.
constexpr std::string_view kOpensslConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    int status = -1;
    std::string output = runCommand(args, &status);
    if (status != 0) {
        std::ostringstream msg;
        msg << "openssl failed (status " << status << "):";
        for (const auto& a : args) msg << ' ' << a;
        msg << '\n' << output;
        throw std::runtime_error(msg.str());
    }
}

void makeKey(const fs::path& key) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.string()});
}

std::string randomSerial(std::mt19937_64& rng) {
    std::ostringstream s;
    // Positive and non-zero: the top nibble is forced to 1..7.
    s << "0x" << std::hex << ((rng() >> 4) | (uint64_t{1} << 60));
    return s.str();
}

void issue(const fs::path& dir, const std::string& name, const std::string& cn, const std::string& section,
           const fs::path& cnf, const Pki& ca, std::mt19937_64& rng) {
    const fs::path key = dir / (name + ".key");
    const fs::path csr = dir / (name + ".csr");
    const fs::path crt = dir / (name + ".crt");
    makeKey(key);
    openssl({"req", "-new", "-config", cnf.string(), "-key", key.string(), "-subj", "/CN=" + cn, "-out", csr.string()});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.caCert.string(), "-CAkey", ca.caKey.string(), "-set_serial",
             randomSerial(rng), "-days", "825", "-sha256", "-extfile", cnf.string(), "-extensions", section, "-out",
             crt.string()});
    fs::remove(csr);
}

}  // namespace

Pki makePki(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path cnf = dir / "openssl.cnf";
    writeFile(cnf, kOpensslConfig);

    std::mt19937_64 rng{std::random_device{}()};
    Pki pki;
    pki.caKey = dir / "ca.key";
    pki.caCert = dir / "ca.crt";
    makeKey(pki.caKey);
    // A distinct CA name per PKI, so certificates from another PKI are plainly untrusted.
    std::ostringstream caName;
    caName << "/CN=edge test CA " << std::hex << rng();
    openssl({"req", "-x509", "-new", "-config", cnf.string(), "-extensions", "ca", "-key", pki.caKey.string(), "-subj",
             caName.str(), "-set_serial", randomSerial(rng), "-days", "3650", "-sha256", "-out", pki.caCert.string()});

    issue(dir, "server", "localhost", "server", cnf, pki, rng);
    issue(dir, "client", "edge-test-client", "client", cnf, pki, rng);
    pki.serverCert = dir / "server.crt";
    pki.serverKey = dir / "server.key";
    pki.clientCert = dir / "client.crt";
    pki.clientKey = dir / "client.key";
    return pki;
}

}  // namespace testsupport
