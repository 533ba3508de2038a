// A real Docker Engine for tests: Debian's dockerd with private data, exec root and socket, a
// local docker-registry on 127.0.0.1, and a busybox image made offline and pushed there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace testsupport {

// What one Engine API call answered.
struct EngineReply {
    int code = 0;
    std::string body;
};

class DockerEngine {
public:
    // The engine of this test process, started on first use and stopped at exit. Null when
    // dockerd cannot run here (not root, no dockerd, no cgroups...); skipReason() says why.
    // Throws std::runtime_error when the engine runs but the image set-up fails.
    static DockerEngine* shared();
    static const std::string& skipReason();

    DockerEngine(const DockerEngine&) = delete;
    DockerEngine& operator=(const DockerEngine&) = delete;
    ~DockerEngine();

    std::string host() const;      // "unix://<dir>/docker.sock", a DOCKER_HOST value
    std::string socket() const;    // the socket path
    std::string registry() const;  // "127.0.0.1:PORT"
    // Repository of the busybox image in the registry, with tags "1" and "latest" (its default
    // command sleeps and ends at once on SIGTERM). Not present in the engine until pulled.
    std::string image() const;
    // "<registry>/edge/broken:1": its manifest is served, its layer blob is gone, so the
    // engine accepts the pull and reports the failure inside the progress stream.
    std::string brokenImage() const;

    // One Engine API call over the socket (path with query, unversioned). Throws when the
    // engine cannot be reached.
    EngineReply api(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::vector<std::string>& headers = {}) const;
    // Force-removes every container and every image, so that each test starts empty.
    void reset() const;
    // dockerd's log, for failure messages.
    std::string log() const;

private:
    DockerEngine();
    bool startDaemon(std::string& why);
    void prepareImages();
    void startRegistry();
    std::string importImage(const std::string& name, bool broken);
    void pushImage(const std::string& localId, const std::string& repo, const std::string& tag);
    void breakLayer(const std::string& repo, const std::string& tag);
    void stopDaemon();

    std::filesystem::path dir_;  // short path under /tmp: unix socket paths are limited
    std::optional<Process> dockerd_;
    std::optional<Process> registry_;
    int registryPort_ = 0;
    mutable int bodyCount_ = 0;
};

// An engine that accepts connections on a unix socket and never answers: the kernel queues
// them, and nobody reads or writes.
class SilentEngine {
public:
    explicit SilentEngine(const std::filesystem::path& socket);
    ~SilentEngine();
    SilentEngine(const SilentEngine&) = delete;
    SilentEngine& operator=(const SilentEngine&) = delete;

private:
    int fd_ = -1;
};

}  // namespace testsupport
