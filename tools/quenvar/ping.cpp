// quenvar ping: repeated round trips to the service, their latency summarised at the end and,
// on a terminal, shown live on one line of standard error.
#include "client.h"
#include "commands.h"
#include "latency_summary.h"
#include "service_lookup.h"
#include "transaction_relay.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_stability.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace quenvar::tool {

namespace {

volatile sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

// One getInterfaceVersion transaction by hand: the proxy would answer later calls from its
// cache without a round trip.
binder_status_t versionRoundTrip(AIBinder* binder) {
    AParcel* request = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &request);
    if (status != STATUS_OK) return status;
    AParcel* reply = nullptr;
    status = AIBinder_transact(binder, display::kGetInterfaceVersionCode, &request, &reply,
                               FLAG_PRIVATE_VENDOR);
    if (status == STATUS_OK) {
        AStatus* header = nullptr;
        status = AParcel_readStatusHeader(reply, &header);
        if (status == STATUS_OK) {
            const bool ok = AStatus_isOk(header);
            AStatus_delete(header);
            int32_t version = 0;
            status = ok ? AParcel_readInt32(reply, &version) : STATUS_FAILED_TRANSACTION;
        }
    }
    AParcel_delete(reply);
    return status;
}

// Sleeps, waking early on SIGINT.
void pause(double seconds) {
    if (seconds <= 0) return;
    timespec wait{static_cast<time_t>(seconds),
                  static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
    while (!gInterrupted && ::nanosleep(&wait, &wait) != 0) {
    }
}

}  // namespace

int runPing(const PingOptions& options) {
    const ServiceTarget target{options.socket, instanceName(options.instance), options.waitSeconds};
    // The platform's ping asks nothing of the interface; getInterfaceVersion is IDisplay's.
    Connection connection = connectService(
            target, {}, options.version ? ServiceCheck::kDisplay : ServiceCheck::kAnyInterface);
    if (connection.binder.get() == nullptr) {
        std::cerr << "quenvar: " << connection.error << "\n";
        return kExitUnavailable;
    }
    const ndk::SpAIBinder binder = connection.binder;

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGINT, &action, &previous);

    const bool live = ::isatty(STDERR_FILENO) == 1;
    const char* what = options.version ? "getInterfaceVersion" : "ping";
    LatencySummary summary;
    uint64_t failed = 0;
    binder_status_t lastFailure = STATUS_OK;
    auto lastShown = std::chrono::steady_clock::time_point();
    for (uint64_t sent = 0; !gInterrupted && (options.count == 0 || sent < options.count);) {
        const auto start = std::chrono::steady_clock::now();
        const binder_status_t status =
                options.version ? versionRoundTrip(binder.get()) : AIBinder_ping(binder.get());
        const auto end = std::chrono::steady_clock::now();
        ++sent;
        if (status == STATUS_OK) {
            summary.add(end - start);
        } else {
            ++failed;
            lastFailure = status;
        }
        // A dead service stays dead: every later round trip would fail the same way.
        if (status == STATUS_DEAD_OBJECT) break;
        // Redrawn at most 20 times a second, so that a flood is not slowed by its own display.
        if (live && (end - lastShown > std::chrono::milliseconds(50) || sent == options.count)) {
            lastShown = end;
            std::fprintf(stderr, "\r\x1b[K%s %llu: %s%s", what, static_cast<unsigned long long>(sent),
                         summary.text().c_str(),
                         failed == 0 ? "" : (", " + std::to_string(failed) + " failed").c_str());
            std::fflush(stderr);
        }
        if (options.count == 0 || sent < options.count) pause(options.interval);
    }
    ::sigaction(SIGINT, &previous, nullptr);
    if (live) std::fputs("\r\x1b[K", stderr);

    const uint64_t total = summary.count() + failed;
    std::cout << what << " " << (target.socket.empty() ? target.instance : target.socket) << ": " << total << " round trips, " << failed
              << " failed\n"
              << summary.text() << "\n";
    if (failed != 0) {
        std::cerr << "quenvar: " << failed << " of " << total << " round trips failed, the last with "
                  << statusName(lastFailure) << "\n";
        return kExitFailedStatus;
    }
    return kExitOk;
}

}  // namespace quenvar::tool
