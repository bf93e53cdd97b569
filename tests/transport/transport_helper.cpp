// The other process of the transport tests.
//   serve PATH THREADS  serves a probe at PATH, says "ready", and shuts down when stdin closes;
//                       a line "release" on stdin lets the calls that block return meanwhile
//   hold PATH           connects, hands the service a binder of its own, takes one of the
//                       service's, starts a call that blocks, says "ready" and waits to be killed
//   display PATH        serves the smallest display service at PATH, says "ready", and shuts
//                       down when stdin closes
#include <hostbinder/transport.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "probe.h"
#include "tiny_display.h"

namespace {

void sayReady() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

// Serves root at path until stdin closes; beforeShutdown runs first, to free calls that wait.
int serveUntilStdinCloses(const char* path, AIBinder* root,
                          const ABinderHost_ServerOptions* options, void (*beforeShutdown)()) {
    ABinderHost_Server* server = nullptr;
    binder_status_t status = ABinderHost_serve(path, root, options, &server);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "serve %s: %d\n", path, status);
        return 1;
    }
    sayReady();
    char buffer[64];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof(buffer))) > 0) {
        if (beforeShutdown != nullptr && std::string(buffer, static_cast<size_t>(n)).find(
                                                 "release") != std::string::npos) {
            beforeShutdown();
        }
    }
    if (beforeShutdown != nullptr) beforeShutdown();
    ABinderHost_Server_shutdown(server);
    return 0;
}

int serve(const char* path, uint32_t threads) {
    AIBinder* root = probe::newProbe();
    ABinderHost_ServerOptions options{};
    options.threads = threads;
    int code = serveUntilStdinCloses(path, root, &options, probe::releaseBlocked);
    AIBinder_decStrong(root);
    return code;
}

int serveDisplay(const char* path) {
    auto display = ::ndk::SharedRefBase::make<tiny::TinyDisplay>();
    ::ndk::SpAIBinder root = display->asBinder();
    return serveUntilStdinCloses(path, root.get(), nullptr, nullptr);
}

int hold(const char* path) {
    AIBinder* service = nullptr;
    if (ABinderHost_connect(path, &service) != STATUS_OK ||
        !AIBinder_associateClass(service, probe::probeClass())) {
        return 1;
    }
    AIBinder* mine = probe::newProbe();
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    AIBinder_prepareTransaction(service, &in);
    AParcel_writeStrongBinder(in, mine);
    if (AIBinder_transact(service, probe::kStore, &in, &out, 0) != STATUS_OK) return 1;
    AParcel_delete(out);
    AIBinder_prepareTransaction(service, &in);
    if (AIBinder_transact(service, probe::kNewObject, &in, &out, 0) != STATUS_OK) return 1;
    AIBinder* theirs = nullptr;
    AParcel_readStrongBinder(out, &theirs);
    AParcel_delete(out);
    std::thread([service] {
        AParcel* blockIn = nullptr;
        AParcel* blockOut = nullptr;
        AIBinder_prepareTransaction(service, &blockIn);
        AIBinder_transact(service, probe::kBlock, &blockIn, &blockOut, 0);
    }).detach();
    // The call is on its way once the service counts it; the test waits for that itself.
    sayReady();
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2], static_cast<uint32_t>(std::atoi(argv[3])));
    }
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "display") == 0) return serveDisplay(argv[2]);
    std::fprintf(stderr, "usage: %s serve PATH THREADS | hold PATH | display PATH\n", argv[0]);
    return 2;
}
