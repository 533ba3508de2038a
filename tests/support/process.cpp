#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {
namespace {

std::runtime_error sysError(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

// Resolves a bare program name through PATH, then the sbin directories (mosquitto lives
// in /usr/sbin, which is often missing from PATH).
fs::path findProgram(const fs::path& exe) {
    if (exe.native().find('/') != std::string::npos) return exe;
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            dirs.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* d : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/local/bin", "/usr/bin", "/bin"})
        dirs.emplace_back(d);
    for (const auto& d : dirs) {
        fs::path candidate = fs::path(d.empty() ? "." : d) / exe;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("program not found: " + exe.string());
}

// The emulator command line (program and arguments, split at spaces) that runs the project's
// own programs when they are built for another machine, as the test programs themselves are:
// EDGE_TEST_EMULATOR from the environment, else the build's emulator ("" = run them directly).
std::vector<std::string> emulatorCommand() {
    const char* fromEnv = std::getenv("EDGE_TEST_EMULATOR");
    std::string_view line = fromEnv ? fromEnv : EDGE_EMULATOR;
    std::vector<std::string> words;
    while (!line.empty()) {
        const auto space = line.find(' ');
        if (space != 0) words.emplace_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return words;
}

bool isOwnProgram(const fs::path& program) {
    return program.parent_path().lexically_normal() == binDir().lexically_normal();
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : overrides) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Owns posix_spawn's file actions and attributes for one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The child starts with default signal dispositions and nothing blocked, whatever
        // the spawning thread had.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, std::vector<std::string> env) {
        // Sockets and files of the test process (broker connections, pipes) stay out of the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        fs::path program = findProgram(exe);
        std::vector<std::string> argv{exe.string()};
        if (auto emulator = emulatorCommand(); !emulator.empty() && isOwnProgram(program)) {
            // The emulator gives the program the path it was handed as argv[0].
            emulator.push_back(program.string());
            argv = std::move(emulator);
            program = findProgram(argv.front());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        auto cargv = cStrings(argv);
        auto cenv = cStrings(env);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
        if (rc != 0) throw sysError("posix_spawn " + program.string(), rc);
        return pid;
    }
};

int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Children of each process, read from /proc.
std::multimap<pid_t, pid_t> processTree() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile(entry.path() / "stat");
        // "pid (comm) state ppid ..." where comm may contain spaces and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        children.emplace(ppid, std::stoi(name));
    }
    return children;
}

void collectDescendants(const std::multimap<pid_t, pid_t>& tree, pid_t pid, std::set<pid_t>& out) {
    auto [first, last] = tree.equal_range(pid);
    for (auto it = first; it != last; ++it)
        if (out.insert(it->second).second) collectDescendants(tree, it->second, out);
}

}  // namespace

std::string runCommand(const std::vector<std::string>& argv, int* status) {
    if (argv.empty()) throw std::invalid_argument("runCommand: empty argv");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw sysError("pipe", errno);
    pid_t pid;
    try {
        SpawnSetup setup;
        posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
        pid = setup.spawn(argv[0], {argv.begin() + 1, argv.end()}, childEnvironment({}));
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::string output;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = decodeStatus(wstatus);
    return output;
}

Process Process::start(const fs::path& exe, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) {
    Process p;
    p.dir_ = std::make_unique<TempDir>();
    SpawnSetup setup;
    const fs::path out = p.dir_->path / "stdout";
    const fs::path err = p.dir_->path / "stderr";
    posix_spawn_file_actions_addopen(&setup.actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&setup.actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    p.pid_ = setup.spawn(exe, args, childEnvironment(env));
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)), dir_(std::move(other.dir_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::move(other.status_);
        dir_ = std::move(other.dir_);
    }
    return *this;
}

Process::~Process() {
    kill();
}

void Process::kill() {
    if (pid_ <= 0 || status_) return;
    if (running()) {
        // Freeze the child so it cannot start anything new, then take its whole subtree down.
        ::kill(pid_, SIGSTOP);
        std::set<pid_t> descendants;
        collectDescendants(processTree(), pid_, descendants);
        for (pid_t d : descendants) ::kill(d, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    waitExit(std::chrono::seconds(10));
}

pid_t Process::pid() const {
    return pid_;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wstatus = 0;
        pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(wstatus);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            // Not our child any more (reaped elsewhere); nothing left to wait for.
            status_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Process::running() {
    return pid_ > 0 && !waitExit(std::chrono::milliseconds(0));
}

std::string Process::out() const {
    return dir_ ? readFile(dir_->path / "stdout") : std::string();
}
std::string Process::err() const {
    return dir_ ? readFile(dir_->path / "stderr") : std::string();
}

}  // namespace testsupport
