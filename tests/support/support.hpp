// Helpers shared by the test suites: temporary directories, child processes,
// a throwaway PKI, a real mosquitto broker and an MQTT client playing the cloud.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Where the project's programs are built (EDGE_BIN_DIR) and the source tree (EDGE_SOURCE_DIR).
std::filesystem::path binDir();
std::filesystem::path sourceDir();

// A fresh directory under $TMPDIR (or /tmp), removed recursively on destruction.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// A TCP port on 127.0.0.1 that was free at the time of the call.
int freePort();

// Why a test cannot mount a file system of its own (not root, or the agents run under an
// emulator), or "" when it can try.
std::string mountUnavailable();

// A small tmpfs mounted on a directory of its own while the record lives; mounted is false when
// the mount was refused.
struct SmallFileSystem {
    TempDir dir;
    std::filesystem::path path = dir.path / "fs";
    bool mounted = false;
    explicit SmallFileSystem(const std::string& size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

// The whole file, or "" if it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Replaces the file's content, creating parent directories as needed.
void writeFile(const std::filesystem::path& file, std::string_view text);

// Polls pred every ~20 ms until it returns true (-> true) or the timeout passes (-> false).
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs argv[0] (looked up in PATH, /usr/sbin and /sbin if it has no '/') without a shell,
// stdin from /dev/null, and returns stdout and stderr combined. The exit status (or
// 128+signal) goes to *status if given. Throws std::runtime_error if it cannot be started.
std::string runCommand(const std::vector<std::string>& argv, int* status = nullptr);

// A child program started with posix_spawn (no shell). stdin is /dev/null; stdout and
// stderr go to files that out()/err() read back. Descriptors other than 0-2 are not inherited.
class Process {
public:
    // The child's environment is the current one with env applied: a value replaces or adds
    // the variable, std::nullopt removes it. exe without '/' is looked up like runCommand does.
    static Process start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {});

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    // Kills (SIGKILL) the child and any descendants it still has, and reaps it.
    ~Process();

    pid_t pid() const;
    void signal(int sig);
    // The exit status (or 128+signal number) once the child has exited; nullopt on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();
    std::string out() const;  // stdout so far
    std::string err() const;  // stderr so far

private:
    Process() = default;
    void kill();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::unique_ptr<TempDir> dir_;  // holds the captured stdout/stderr
};

// A throwaway PKI made with the openssl command line (EC P-256 keys, PEM):
// a CA, a server certificate for "localhost" (subjectAltName DNS:localhost only, so
// connecting by 127.0.0.1 fails host-name verification) and a client certificate
// (CN "edge-test-client") signed by the same CA. Every call makes a new, unrelated CA,
// so makePki(otherDir).clientCert is a client certificate a broker using this CA rejects.
struct Pki {
    std::filesystem::path caCert, caKey, serverCert, serverKey, clientCert, clientKey;
};
// Throws std::runtime_error with openssl's output on failure.
Pki makePki(const std::filesystem::path& dir);

struct BrokerOptions {
    // Non-empty user: only this user/password may connect. Empty: anonymous access.
    std::string user{}, password{};
    // Set: the listener uses TLS 1.2+ with this PKI and requires a client certificate.
    std::optional<Pki> tls{};
    // Lines added to the broker's configuration as they are (limits such as max_packet_size).
    std::string extraConfig{};
};

// A real mosquitto listening on 127.0.0.1 on a free port; its config, password file and
// log live in its own TempDir.
class Broker {
public:
    // Starts the broker and waits until the port accepts connections.
    explicit Broker(BrokerOptions opts = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const;
    // "tcp://127.0.0.1:PORT", or "ssl://localhost:PORT" with TLS.
    std::string url() const;
    // SIGTERM and wait for it to exit (SIGKILL if it takes longer than a few seconds).
    void stop();
    // SIGKILL: the broker dies without a word to its clients, as in a crash; start() brings it
    // back on the same port.
    void kill();
    // Starts it again on the same port and waits until it listens.
    void start();
    // Freezes the broker (SIGSTOP): connections stay open but nothing is answered. resume()
    // lets it go on (SIGCONT); the destructor resumes a frozen broker before stopping it.
    void pause();
    void resume();
    bool running();
    // mosquitto's log so far (plus its stderr), for failure messages.
    std::string log() const;
    // Waits until the broker has registered the n-th subscription to topic (counted over the
    // whole log, restarts included) at qos and acknowledged it.
    bool waitSubscribed(const std::string& topic, int n, std::chrono::milliseconds timeout, int qos = 0);

private:
    bool tryStart(std::chrono::milliseconds timeout);

    BrokerOptions opts_;
    TempDir dir_;
    int port_ = 0;
    std::optional<Process> proc_;
    std::string lastStartErrors_;
};

struct Received {
    std::string topic, payload;
    std::chrono::system_clock::time_point at;  // when the client received it
    bool retained = false;
    int qos = 0;
};

// The cloud side of a test: a Paho async client (MQTT 3.1.1, clean session) that reconnects
// by itself, retrying every 50 ms, and renews its subscriptions after each reconnection, so
// it survives Broker::stop()/start(). After a restart, waitReady() tells when it is back.
class CloudClient {
public:
    // uri "tcp://127.0.0.1:PORT" or "ssl://localhost:PORT"; for TLS pass the PKI whose CA
    // verifies the broker (including its host name) and whose client certificate is presented.
    // Throws std::runtime_error if the first connection fails (refused, TLS error, timeout).
    explicit CloudClient(const std::string& uri, const std::string& user = "", const std::string& password = "",
                         const Pki* pki = nullptr);
    ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    // Subscribes and waits for the broker's acknowledgement; throws if refused or on timeout.
    void subscribe(const std::string& topicFilter, int qos = 1);
    // True once connected with every subscription acknowledged since the latest (re)connection.
    bool waitReady(std::chrono::milliseconds timeout);
    // The next message received on any subscription, in arrival order.
    std::optional<Received> next(std::chrono::milliseconds timeout);
    // The next message whose topic matches topicFilter (MQTT wildcards allowed); other
    // messages stay queued for later calls.
    std::optional<Received> nextOn(const std::string& topicFilter, std::chrono::milliseconds timeout);
    // Drops everything received so far.
    void clear();
    // Waits (bounded) for a connection, publishes and waits for completion; throws on failure.
    void publish(const std::string& topic, const std::string& payload, int qos = 0, bool retained = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An answer of the agents with the values of its "releasedAt" and "updatedAt" replaced by T, so
// that it can be compared whole; each value must be a count of whole seconds in milliseconds.
std::string withoutTimes(std::string payload);

// The broker user and password of the services' end-to-end tests.
inline constexpr const char* deviceUser = "device-user";
inline constexpr const char* devicePassword = "s3cret-pw";

// A sandbox device for an agent under test: a root directory holding the configuration, log
// and certificate directories, in a directory of its own (dir) for whatever else a test needs.
struct SandboxDevice {
    TempDir dir;
    std::filesystem::path root = dir.path / "root";
    std::filesystem::path configFile = root / "device.config/config.json";

    SandboxDevice();
    void config(std::string_view text) const;
    // The log of one agent: device.logs/<agent>.log.
    std::string log(std::string_view agent) const;
    // env with OVRA_ROOT and the broker credentials added where it does not set them.
    std::map<std::string, std::optional<std::string>> agentEnv(
        std::map<std::string, std::optional<std::string>> env = {}) const;
};

// The programs read their settings once, at start (processSettings). For a test that calls
// library functions in-process: sets the environment variables of vars (nullopt unsets one) and
// reads the process's settings again as a program's start does; at its end restores the variables
// and reads them again. error() is the text a program would stop with ("" when all are good).
using SettingsEnv = std::map<std::string, std::optional<std::string>>;
class ScopedSettings {
public:
    explicit ScopedSettings(const SettingsEnv& vars);
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    const std::string& error() const { return error_; }

private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::string error_;
};

// MQTT topic filter matching ('+' and '#').
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace testsupport
