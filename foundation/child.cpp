#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "paths.hpp"

extern char** environ;

namespace child {
namespace {

// Settings that hold secrets: the agent needs them, the programs it starts do not.
constexpr std::array<std::string_view, 2> secretSettings = {settingMqttUser, settingMqttPassword};

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error exitError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        Error err("signal: " + lowerFirst(::strsignal(sig)));
        // The signals a stop of the service or of the system sends.
        if (sig == SIGINT || sig == SIGTERM) err.code = Error::Code::Interrupted;
        return err;
    }
    return Error("unknown wait status");
}

// Output kept up to outputLimit bytes; the rest is read and counted, so that the child never
// blocks on a full pipe.
struct Collected {
    std::string& out;
    std::size_t leftOut = 0;
};

bool readSome(int fd, Collected& c) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = c.out.size() < outputLimit ? outputLimit - c.out.size() : 0;
        c.out.append(buf, std::min(got, room));
        c.leftOut += got - std::min(got, room);
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The environment of a child: the agent's own without the settings that hold secrets.
std::vector<char*> childEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(secretSettings.begin(), secretSettings.end(), name) == secretSettings.end()) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Collects the output until the child has exited and its output is drained. A grandchild left
// running in the background may hold the pipe open for ever; once the child itself has ended,
// output that does not arrive within drainGrace is not waited for.
Error collect(pid_t pid, int fd, Collected& out, int& status) {
    constexpr int pollMs = 50;
    constexpr int drainGraceMs = 200;
    bool exited = false;
    int idleAfterExit = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, pollMs);
        if (ready > 0) {
            if (!readSome(fd, out)) break;  // end of output
            idleAfterExit = 0;
        } else if (ready < 0 && errno != EINTR) {
            return osError("poll", "output", errno);
        }
        if (!exited) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid)
                exited = true;
            else if (r < 0 && errno != EINTR)
                return osError("wait", "child", errno);
        } else if (ready == 0 && (idleAfterExit += pollMs) >= drainGraceMs) {
            break;
        }
    }
    while (!exited) {
        if (::waitpid(pid, &status, 0) == pid)
            exited = true;
        else if (errno != EINTR)
            return osError("wait", "child", errno);
    }
    return {};
}

// A spawn set-up that gives the child a clean start: the agents block SIGINT for their signal
// wait and the MQTT library ignores SIGPIPE, and a child must inherit neither.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

    SpawnSetup(int outFd, Capture capture) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        if (capture == Capture::Combined) {
            posix_spawn_file_actions_adddup2(&actions, outFd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string lookPath(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string{};
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    for (;;) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

std::string commandLine(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    std::string line = lookPath(argv[0]);
    if (line.empty()) line = argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
    return line;
}

Error run(const std::vector<std::string>& argv, std::string& output, Capture capture) {
    output.clear();
    if (argv.empty()) return Error("exec: no command");
    const std::string program = lookPath(argv[0]);
    if (program.empty()) {
        if (argv[0].find('/') != std::string::npos) return osError("fork/exec", argv[0], ENOENT);
        return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return osError("pipe", program, errno);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> env = childEnvironment();
    pid_t pid = -1;
    int spawnErr = 0;
    {
        SpawnSetup setup(pipeFds[1], capture);
        spawnErr = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
    }
    ::close(pipeFds[1]);
    if (spawnErr != 0) {
        ::close(pipeFds[0]);
        return osError("fork/exec", program, spawnErr);
    }
    int status = 0;
    Collected collected{output};
    const Error err = collect(pid, pipeFds[0], collected, status);
    ::close(pipeFds[0]);
    if (collected.leftOut > 0) output += fmt::format(fmt::runtime(cutMarker), collected.leftOut);
    if (err) return err;
    return exitError(status);
}

}  // namespace child
