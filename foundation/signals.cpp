#include "signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace {

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void blockInterrupt() {
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitInterrupt() {
    const sigset_t set = interruptSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
    }
}
