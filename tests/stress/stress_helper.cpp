// The service process of the stress tests.
//   serve DISPLAY RELAY THREADS NOFILE  serves an ArgDisplay at the socket path DISPLAY and a
//                                       relay at RELAY, each with THREADS binder threads; with
//                                       NOFILE > 0 the process may hold at most NOFILE
//                                       descriptors. Says "ready"; shuts down when stdin closes.
#include <hostbinder/transport.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stress_service.h"

namespace {

int serve(const char* displayPath, const char* relayPath, uint32_t threads, rlim_t nofile) {
    if (nofile > 0) {
        rlimit limit{nofile, nofile};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 1;
        }
    }
    auto display = ::ndk::SharedRefBase::make<stress::ArgDisplay>();
    ::ndk::SpAIBinder displayBinder = display->asBinder();
    AIBinder* relay = AIBinder_new(stress::relayClass(), nullptr);
    ABinderHost_ServerOptions options{};
    options.threads = threads;
    ABinderHost_Server* displayServer = nullptr;
    ABinderHost_Server* relayServer = nullptr;
    binder_status_t status =
            ABinderHost_serve(displayPath, displayBinder.get(), &options, &displayServer);
    if (status == STATUS_OK) {
        status = ABinderHost_serve(relayPath, relay, &options, &relayServer);
    }
    if (status != STATUS_OK) {
        std::fprintf(stderr, "serve %s, %s: %d\n", displayPath, relayPath, status);
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    ABinderHost_Server_shutdown(relayServer);
    ABinderHost_Server_shutdown(displayServer);
    AIBinder_decStrong(relay);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2], argv[3], static_cast<uint32_t>(std::atoi(argv[4])),
                     static_cast<rlim_t>(std::atol(argv[5])));
    }
    std::fprintf(stderr, "usage: %s serve DISPLAY RELAY THREADS NOFILE\n", argv[0]);
    return 2;
}
