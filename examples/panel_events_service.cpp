// A service that takes listeners: registers an IPanelEvents under its instance name and calls
// each listener back once, as it subscribes, with an event and a descriptor to read its details
// from. Runs until SIGINT or SIGTERM.
//   panel_events_service
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "panel_events.h"

namespace {

constexpr const char* kInstance = "example.IPanelEvents/default";

class PanelEvents : public example::BnPanelEvents {
  public:
    ndk::ScopedAStatus subscribe(
            const std::shared_ptr<example::IPanelListener>& listener) override {
        if (listener == nullptr) {
            return ndk::ScopedAStatus::fromExceptionCode(EX_NULL_POINTER);
        }
        // The details travel as the read end of a pipe that already holds them: the listener
        // reads what this process wrote, through a descriptor of its own.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return ndk::ScopedAStatus::fromStatus(STATUS_NO_MEMORY);
        const char details[] = "panel on at level 0.75 after 3 frames";
        const bool written = write(fds[1], details, std::strlen(details)) ==
                             static_cast<ssize_t>(std::strlen(details));
        close(fds[1]);
        ndk::ScopedFileDescriptor readEnd(fds[0]);
        if (!written) return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_ERROR);
        // The listener lives in the subscriber's process; this call reaches it on the connection
        // the subscription came on.
        return listener->onPanelEvent(true, 1234567890123LL, 0.75f, {"panel", "on", "hdr"},
                                      readEnd);
    }
};

}  // namespace

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the binder threads start

    // The pool runs every call of the process; this thread only waits for the signal.
    ABinderProcess_setThreadPoolMaxThreadCount(2);
    ABinderProcess_startThreadPool();
    auto events = ndk::SharedRefBase::make<PanelEvents>();
    const binder_exception_t registered =
            AServiceManager_addService(events->asBinder().get(), kInstance);
    if (registered != EX_NONE) {
        std::fprintf(stderr, "cannot register %s: exception %d\n", kInstance, registered);
        return 1;
    }
    std::printf("registered %s\n", kInstance);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
