#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

constexpr auto kStartTimeout = 5s;

bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Broker::Broker(BrokerOptions opts) : opts_(std::move(opts)) {
    const fs::path dir = dir_.path;
    if (!opts_.user.empty()) {
        int status = -1;
        std::string out = runCommand(
            {"mosquitto_passwd", "-c", "-b", (dir / "passwd").string(), opts_.user, opts_.password}, &status);
        if (status != 0) throw std::runtime_error("mosquitto_passwd failed:\n" + out);
    }
    // The port is only known to be free when freePort() checked it, so a lost race means
    // trying another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freePort();
        if (tryStart(kStartTimeout)) return;
    }
    throw std::runtime_error("mosquitto did not start:\n" + log());
}

Broker::~Broker() {
    stop();
}

int Broker::port() const {
    return port_;
}

std::string Broker::url() const {
    return (opts_.tls ? "ssl://localhost:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

bool Broker::running() {
    return proc_ && proc_->running();
}

bool Broker::tryStart(std::chrono::milliseconds timeout) {
    const fs::path dir = dir_.path;
    std::ostringstream conf;
    // Running as root, mosquitto would switch to the "mosquitto" user and might no longer
    // read the files in the test's directory.
    conf << "user root\n"
         << "per_listener_settings false\n"
         << "persistence false\n"
         << "log_dest file " << (dir / "mosquitto.log").string() << "\n"
         << "log_type all\n"
         << "log_timestamp_format %H:%M:%S\n"
         << "connection_messages true\n"
         << "set_tcp_nodelay true\n"
         << "listener " << port_ << " 127.0.0.1\n";
    if (opts_.user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\n"
             << "password_file " << (dir / "passwd").string() << "\n";
    }
    if (opts_.tls) {
        conf << "cafile " << opts_.tls->caCert.string() << "\n"
             << "certfile " << opts_.tls->serverCert.string() << "\n"
             << "keyfile " << opts_.tls->serverKey.string() << "\n"
             << "require_certificate true\n"
             << "tls_version tlsv1.2\n";
    }
    conf << opts_.extraConfig;
    writeFile(dir / "mosquitto.conf", conf.str());

    proc_ = Process::start("mosquitto", {"-c", (dir / "mosquitto.conf").string()});
    const bool up = waitFor(
        [&] {
            if (!proc_->running()) return true;  // gave up, e.g. the port is taken
            return portAccepts(port_);
        },
        timeout);
    if (up && proc_->running()) return true;
    lastStartErrors_ += proc_->err();
    proc_.reset();  // kills it if it is still hanging in start-up
    return false;
}

void Broker::start() {
    if (running()) return;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The port may still be held briefly (another test probing for a free port, a socket
    // closing); retry on the same port until the deadline.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        if (tryStart(left)) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_) + ":\n" + log());
}

void Broker::pause() {
    if (proc_) proc_->signal(SIGSTOP);
}

void Broker::resume() {
    if (proc_) proc_->signal(SIGCONT);
}

void Broker::stop() {
    if (!proc_) return;
    proc_->signal(SIGCONT);
    proc_->signal(SIGTERM);
    if (!proc_->waitExit(5s)) {
        proc_->signal(SIGKILL);
        proc_->waitExit(5s);
    }
    lastStartErrors_ += proc_->err();
    proc_.reset();
}

void Broker::kill() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    proc_->waitExit(5s);
    lastStartErrors_ += proc_->err();
    proc_.reset();
}

std::string Broker::log() const {
    std::string text = readFile(dir_.path / "mosquitto.log");
    std::string errors = lastStartErrors_ + (proc_ ? proc_->err() : std::string());
    if (!errors.empty()) text += "--- mosquitto stderr ---\n" + errors;
    return text;
}

bool Broker::waitSubscribed(const std::string& topic, int n, std::chrono::milliseconds timeout, int qos) {
    const std::string entry = "\t" + topic + " (QoS " + std::to_string(qos) + ")";
    return waitFor(
        [&] {
            const std::string l = log();
            int count = 0;
            std::size_t last = std::string::npos;
            for (auto at = l.find(entry); at != std::string::npos; at = l.find(entry, at + 1)) {
                ++count;
                last = at;
            }
            // The acknowledgement follows the registration in the log.
            return count >= n && l.find("Sending SUBACK", last) != std::string::npos;
        },
        timeout);
}

}  // namespace testsupport
