#include "docker_engine.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/http.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kRegistry = "/usr/bin/docker-registry";
constexpr const char* kBusybox = "/bin/busybox";
// The imported image has no command of its own; this one keeps the container running and
// lets the engine's stop end it at once (a shell as PID 1 ignores SIGTERM without a trap).
constexpr const char* kImageCmd = R"(CMD ["/bin/sh","-c","trap 'exit 0' TERM; sleep 3600 & wait"])";
// X-Registry-Auth for anonymous pushes: base64 of "{}".
constexpr const char* kNoAuth = "X-Registry-Auth: e30=";

std::string firstMatch(const std::string& text, const std::regex& re) {
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

// Absolute paths of mounts at or below dir, deepest first.
std::vector<std::string> mountsBelow(const fs::path& dir) {
    std::vector<std::string> found;
    const std::string prefix = dir.string() + "/";
    std::istringstream lines(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        fields >> id >> parent >> devno >> root >> mountPoint;
        if (mountPoint.rfind(prefix, 0) == 0) found.push_back(mountPoint);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}

// Processes whose command line names dir: the engine's containerd and container shims, which
// leave dockerd's process tree.
std::vector<pid_t> processesNaming(const fs::path& dir) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::string cmdline = readFile(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(dir.string()) != std::string::npos) found.push_back(pid);
    }
    return found;
}

std::string missingPrerequisite() {
    if (::geteuid() != 0) return "the Docker Engine needs root";
    for (const char* program : {kDockerd, kRegistry, kBusybox})
        if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    if (!fs::exists("/sys/fs/cgroup")) return "no cgroup file system";
    return "";
}

struct SharedState {
    std::unique_ptr<DockerEngine> engine;
    std::string skipReason;
    std::string failure;
    bool tried = false;
};

SharedState& sharedState() {
    static SharedState state;
    return state;
}

}  // namespace

DockerEngine* DockerEngine::shared() {
    SharedState& state = sharedState();
    if (state.tried) {
        if (!state.failure.empty()) throw std::runtime_error(state.failure);
        return state.engine.get();
    }
    state.tried = true;
    state.skipReason = missingPrerequisite();
    if (!state.skipReason.empty()) return nullptr;
    // Fully constructed before anything starts, so that its destructor cleans up after any failure.
    std::unique_ptr<DockerEngine> engine(new DockerEngine());
    try {
        std::string why;
        if (!engine->startDaemon(why)) {
            state.skipReason = "dockerd did not start: " + why;
            return nullptr;
        }
        engine->prepareImages();
    } catch (const std::exception& e) {
        state.failure = std::string("Docker Engine set-up failed: ") + e.what() + "\n" + engine->log();
        throw std::runtime_error(state.failure);
    }
    state.engine = std::move(engine);
    return state.engine.get();
}

const std::string& DockerEngine::skipReason() {
    return sharedState().skipReason;
}

DockerEngine::DockerEngine() {
    std::string tmpl = "/tmp/edge-dk-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    dir_ = tmpl;
}

void DockerEngine::prepareImages() {
    startRegistry();
    pushImage(importImage("edge-test/busybox", false), image(), "1");
    api("POST", "/images/" + http::escape(image() + ":1") + "/tag?repo=" + http::escape(image()) + "&tag=latest");
    pushImage("", image(), "latest");
    const std::string brokenRepo = registry() + "/edge/broken";
    pushImage(importImage("edge-test/broken", true), brokenRepo, "1");
    breakLayer(brokenRepo, "1");
    // Nothing stays in the engine: InferenceCreate has to pull.
    reset();
}

DockerEngine::~DockerEngine() {
    try {
        if (dockerd_ && dockerd_->running()) reset();
    } catch (const std::exception&) {
        // The daemon is taken down below whatever state it is in.
    }
    stopDaemon();
    registry_.reset();
}

bool DockerEngine::startDaemon(std::string& why) {
    writeFile(dir_ / "daemon.json", "{}\n");
    // Networking is left to the engine's built-in "none"/"host" networks: the machine's
    // interfaces and firewall stay untouched.
    dockerd_ = Process::start(
        kDockerd, {"--config-file", (dir_ / "daemon.json").string(), "--data-root", (dir_ / "data").string(),
                   "--exec-root", (dir_ / "exec").string(), "--pidfile", (dir_ / "docker.pid").string(), "-H", host(),
                   "--iptables=false", "--ip6tables=false", "--bridge=none", "--ip-masq=false"});
    const bool up = waitFor(
        [&] {
            if (!dockerd_->running()) return true;
            try {
                return api("GET", "/_ping").code == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        30s);
    if (up && dockerd_->running()) return true;
    const std::string log = dockerd_->err();
    why = log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    if (!up) why = "no answer within 30 s\n" + why;
    return false;
}

void DockerEngine::startRegistry() {
    registryPort_ = freePort();
    const fs::path config = dir_ / "registry.yml";
    writeFile(config, "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " +
                          (dir_ / "registry").string() + "\nhttp:\n  addr: " + registry() + "\n");
    registry_ = Process::start(kRegistry, {"serve", config.string()});
    const bool up = waitFor(
        [&] {
            int status = -1;
            runCommand({"curl", "-sf", "-o", "/dev/null", "http://" + registry() + "/v2/"}, &status);
            return status == 0 || !registry_->running();
        },
        10s);
    if (!up || !registry_->running()) throw std::runtime_error("docker-registry did not start:\n" + registry_->err());
}

// Imports a rootfs of the static busybox as name:1 and returns the image id.
std::string DockerEngine::importImage(const std::string& name, bool broken) {
    const fs::path rootfs = dir_ / ("rootfs-" + std::to_string(bodyCount_++));
    fs::create_directories(rootfs / "bin");
    fs::copy_file(kBusybox, rootfs / "bin" / "busybox");
    for (const char* tool : {"sh", "sleep", "httpd"}) fs::create_symlink("busybox", rootfs / "bin" / tool);
    // A different layer for the broken image, so that breaking it leaves the good one alone.
    if (broken) writeFile(rootfs / "broken", "layer to be lost\n");
    const fs::path tar = rootfs.string() + ".tar";
    int status = -1;
    std::string out = runCommand({"tar", "-C", rootfs.string(), "-cf", tar.string(), "."}, &status);
    if (status != 0) throw std::runtime_error("tar: " + out);
    const std::string path =
        "/images/create?fromSrc=-&repo=" + http::escape(name) + "&tag=1&changes=" + http::escape(kImageCmd);
    out = runCommand({"curl", "-sS", "--unix-socket", socket(), "-X", "POST", "-H", "Content-Type: application/x-tar",
                      "--data-binary", "@" + tar.string(), "http://docker" + path},
                     &status);
    const std::string id = firstMatch(out, std::regex(R"re("status":"(sha256:[0-9a-f]+)")re"));
    if (status != 0 || id.empty()) throw std::runtime_error("image import failed: " + out);
    return id;
}

// Tags the image (unless localId is empty) as repo:tag and pushes that to the registry.
void DockerEngine::pushImage(const std::string& localId, const std::string& repo, const std::string& tag) {
    if (!localId.empty()) {
        EngineReply r = api("POST", "/images/" + http::escape(localId) + "/tag?repo=" + http::escape(repo) +
                                        "&tag=" + http::escape(tag));
        if (r.code != 201) throw std::runtime_error("image tag failed: " + r.body);
    }
    EngineReply r = api("POST", "/images/" + http::escape(repo) + "/push?tag=" + http::escape(tag), "", {kNoAuth});
    // The push reports its failures inside the progress stream.
    if (r.code != 200 || r.body.find("\"error\"") != std::string::npos)
        throw std::runtime_error("image push failed: " + r.body);
}

// Deletes the layer blob from the registry's storage.
void DockerEngine::breakLayer(const std::string& repo, const std::string& tag) {
    const std::string path = repo.substr(repo.find('/') + 1);
    int status = -1;
    const std::string manifest =
        runCommand({"curl", "-sS", "-H", "Accept: application/vnd.docker.distribution.manifest.v2+json",
                    "http://" + registry() + "/v2/" + path + "/manifests/" + tag},
                   &status);
    const std::string digest =
        firstMatch(manifest, std::regex(R"re("layers"\s*:\s*\[\s*\{[^}]*"digest"\s*:\s*"sha256:([0-9a-f]+)")re"));
    if (status != 0 || digest.empty()) throw std::runtime_error("no layer in manifest: " + manifest);
    const fs::path blob = dir_ / "registry/docker/registry/v2/blobs/sha256" / digest.substr(0, 2) / digest / "data";
    if (!fs::remove(blob)) throw std::runtime_error("no blob at " + blob.string());
}

void DockerEngine::stopDaemon() {
    if (dockerd_ && dockerd_->running()) {
        dockerd_->signal(SIGTERM);
        dockerd_->waitExit(30s);
    }
    dockerd_.reset();  // SIGKILLs whatever is left of its process tree
    for (pid_t pid : processesNaming(dir_)) ::kill(pid, SIGKILL);
    waitFor([&] { return processesNaming(dir_).empty(); }, 5s);
    for (const std::string& mountPoint : mountsBelow(dir_)) ::umount2(mountPoint.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string DockerEngine::host() const {
    return "unix://" + socket();
}
std::string DockerEngine::socket() const {
    return (dir_ / "docker.sock").string();
}
std::string DockerEngine::registry() const {
    return "127.0.0.1:" + std::to_string(registryPort_);
}
std::string DockerEngine::image() const {
    return registry() + "/edge/busybox";
}
std::string DockerEngine::brokenImage() const {
    return registry() + "/edge/broken:1";
}

EngineReply DockerEngine::api(const std::string& method, const std::string& path, const std::string& body,
                              const std::vector<std::string>& headers) const {
    const int n = bodyCount_++;
    const fs::path out = dir_ / ("reply-" + std::to_string(n));
    std::vector<std::string> argv = {"curl", "-sS", "--unix-socket", socket(), "-X",
                                     method, "-o",  out.string(),    "-w",     "%{http_code}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    if (!body.empty()) {
        const fs::path in = dir_ / ("request-" + std::to_string(n));
        writeFile(in, body);
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + in.string()});
    }
    argv.push_back("http://docker" + path);
    int status = -1;
    const std::string code = runCommand(argv, &status);
    if (status != 0) throw std::runtime_error("Engine API " + method + " " + path + ": " + code);
    EngineReply reply{std::atoi(code.c_str()), readFile(out)};
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(dir_ / ("request-" + std::to_string(n)), ec);
    return reply;
}

void DockerEngine::reset() const {
    const std::regex idField(R"re("Id":"([^"]+)")re");
    for (const std::string kind : {"/containers", "/images"}) {
        const std::string ids = api("GET", kind + "/json?all=1").body;
        for (auto it = std::sregex_iterator(ids.begin(), ids.end(), idField); it != std::sregex_iterator(); ++it) {
            api("DELETE", kind + "/" + http::escape((*it)[1].str()) + "?force=1");
        }
    }
}

std::string DockerEngine::log() const {
    return dockerd_ ? dockerd_->err() : std::string();
}

SilentEngine::SilentEngine(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("cannot listen at " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot listen at " + path);
    }
}

SilentEngine::~SilentEngine() {
    ::close(fd_);
}

}  // namespace testsupport
