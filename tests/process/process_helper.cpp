// The service process of the thread pool tests. Each mode sets up the process's binder threads
// as a device service would, serves a pool probe, says "ready", and runs until it is killed.
//   join PATH        maximum 0, then joins the pool on the main thread
//   pool PATH N [join]  a started pool of at most N threads; the main thread only waits, or
//                       with join joins the pool as well
//   poll PATH        maximum 0, polling on the main thread
//   none NAME LOG    registers NAME with the service manager and starts no thread at all,
//                    its standard error going to the file LOG
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <hostbinder/transport.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pool_probe.h"

namespace {

void sayReady() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

bool serve(const char* path, AIBinder* root) {
    ABinderHost_Server* server = nullptr;
    if (ABinderHost_serve(path, root, nullptr, &server) != STATUS_OK) {
        std::fprintf(stderr, "serve %s failed\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    AIBinder* root = pool_probe::newProbe();
    const char* mode = argc >= 3 ? argv[1] : "";
    if (std::strcmp(mode, "join") == 0 && argc == 3) {
        if (!ABinderProcess_setThreadPoolMaxThreadCount(0) || !serve(argv[2], root)) return 1;
        sayReady();
        ABinderProcess_joinThreadPool();
        return 1;
    }
    if (std::strcmp(mode, "pool") == 0 && (argc == 4 || argc == 5)) {
        if (!ABinderProcess_setThreadPoolMaxThreadCount(
                    static_cast<uint32_t>(std::atoi(argv[3])))) {
            return 1;
        }
        ABinderProcess_startThreadPool();
        // Started: the maximum is fixed from now on.
        if (ABinderProcess_setThreadPoolMaxThreadCount(64) ||
            !ABinderProcess_isThreadPoolStarted() || !serve(argv[2], root)) {
            return 1;
        }
        sayReady();
        if (argc == 5) ABinderProcess_joinThreadPool();
        for (;;) pause();
    }
    if (std::strcmp(mode, "poll") == 0 && argc == 3) {
        int fd = -1;
        if (!ABinderProcess_setThreadPoolMaxThreadCount(0) ||
            ABinderProcess_setupPolling(&fd) != STATUS_OK || fd < 0 || !serve(argv[2], root)) {
            return 1;
        }
        pool_probe::gPoller = pool_probe::tid();
        sayReady();
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, -1) == 1) ABinderProcess_handlePolledCommands();
        }
    }
    if (std::strcmp(mode, "none") == 0 && argc == 4) {
        const int log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0 || dup2(log, STDERR_FILENO) < 0) return 1;
        if (AServiceManager_addService(root, argv[2]) != EX_NONE) return 1;
        if (ABinderProcess_isThreadPoolStarted()) return 1;
        sayReady();
        for (;;) pause();
    }
    std::fprintf(stderr, "usage: %s join PATH | pool PATH N | poll PATH | none NAME LOG\n",
                 argv[0]);
    return 2;
}
