// The service registry against the socket path it sits on, between two processes:
//  - a lookup: AServiceManager_checkService of a registered service against ABinderHost_connect
//    to a socket path (each gives a new remote binder, released at once), in interleaved blocks:
//    block medians as min/median/max;
//  - a call: displaySetBrightness through a binder from checkService and through one from
//    ABinderHost_connect, in interleaved blocks: the ratio of their medians per round, as
//    min/median/max (the registry should add nothing per call: 1.0 within noise).
// The far side is forked before this process starts a thread.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_manager.h>
#include <hostbinder/transport.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tiny_display.h"

namespace {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;
using Clock = std::chrono::steady_clock;

// The child registers under this name and the parent looks it up, so both sides must use the same
// string.
constexpr const char* kInstance = "vendor.zarvo.hardware.quenvar.IDisplay/default";
constexpr int kLookups = 300;
// Being odd, seven rounds leave a true middle value: index 3 after sorting.
constexpr int kRounds = 7;
constexpr int kCallsPerBlock = 5000;

// Child: registers one display and serves another at path until its pipe ends.
pid_t forkServices(const std::string& path, int* stopFd) {
    // Both pipes exist before the fork so that each process inherits them. The ready pipe carries
    // one byte from child to parent; nothing is ever written to the stop pipe, whose closing is
    // the signal.
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
        // With the parent's copy of the write end gone, a child that dies early gives end of file
        // on the read below instead of blocking it forever.
        close(ready[1]);
        close(stop[0]);
        char ok = 0;
        // Blocks until the child has reported, so a caller that gets a valid pid can look up and
        // connect at once.
        if (read(ready[0], &ok, 1) != 1 || ok != 1) pid = -1;
        close(ready[0]);
        *stopFd = stop[1];
        return pid;
    }
    close(ready[0]);
    // The child must drop its own copy of the write end, or its read loop would never see end of
    // file.
    close(stop[1]);
    auto registered = ndk::SharedRefBase::make<tiny::TinyDisplay>();
    auto served = ndk::SharedRefBase::make<tiny::TinyDisplay>();
    ABinderHost_Server* server = nullptr;
    // The byte is 1 only if both steps succeed; a failed registration skips serving the path.
    char ok = AServiceManager_addService(registered->asBinder().get(), kInstance) == EX_NONE &&
              ABinderHost_serve(path.c_str(), served->asBinder().get(), nullptr, &server) ==
                      STATUS_OK;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char byte;
    // Sleeps until the parent closes its end or exits, when read returns 0.
    while (read(stop[0], &byte, 1) > 0) {
    }
    ABinderHost_Server_shutdown(server);
    // Skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
}

// Times each sample on its own and returns the median in microseconds; count must be at least 1.
template <typename Sample>
double medianMicros(int count, Sample&& sample) {
    std::vector<Clock::duration> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        sample();
        // The clock is read before push_back runs, so storing the result is not timed.
        samples.push_back(Clock::now() - start);
    }
    // A partial sort is enough for one element. For an even count it is the upper middle one:
    // index 150 of 300.
    std::nth_element(samples.begin(), samples.begin() + count / 2, samples.end());
    return std::chrono::duration<double, std::micro>(samples[static_cast<size_t>(count / 2)])
            .count();
}

struct Spread {
    double min, median, max;
};
// Sorts its own copy, so the caller's values keep their round order. The vector must not be empty.
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main() {
    std::string base = (std::filesystem::temp_directory_path() / "registry-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so base holds the real directory name from
    // here on.
    if (mkdtemp(base.data()) == nullptr) return 1;
    // Set before the fork so that the child inherits the same value.
    setenv("ABINDERHOST_SERVICE_DIR", (base + "/services").c_str(), 1);
    const std::string path = base + "/display.sock";
    int stop = -1;
    const pid_t child = forkServices(path, &stop);
    if (child < 0) {
        std::fprintf(stderr, "could not start the services\n");
        return 1;
    }

    std::vector<double> lookups, connects;
    for (int round = 0; round < kRounds; ++round) {
        lookups.push_back(medianMicros(kLookups, [] {
            AIBinder* binder = AServiceManager_checkService(kInstance);
            if (binder == nullptr) std::abort();
            // Dropping the reference inside the sample makes its release part of the measured
            // time.
            AIBinder_decStrong(binder);
        }));
        connects.push_back(medianMicros(kLookups, [&] {
            AIBinder* binder = nullptr;
            if (ABinderHost_connect(path.c_str(), &binder) != STATUS_OK) std::abort();
            AIBinder_decStrong(binder);
        }));
    }
    const Spread l = spreadOf(lookups), c = spreadOf(connects);
    std::printf("a lookup that gives a new remote binder, %d rounds of interleaved blocks of %d, "
                "block medians min/median/max:\n",
                kRounds, kLookups);
    std::printf("  AServiceManager_checkService      %6.0f %6.0f %6.0f us\n", l.min, l.median,
                l.max);
    std::printf("  ABinderHost_connect to the path   %6.0f %6.0f %6.0f us\n", c.min, c.median,
                c.max);

    // SpAIBinder takes over the reference that the call returned.
    ndk::SpAIBinder looked(AServiceManager_checkService(kInstance));
    AIBinder* raw = nullptr;
    if (ABinderHost_connect(path.c_str(), &raw) != STATUS_OK) return 1;
    ndk::SpAIBinder connected(raw);
    auto viaRegistry = q::IDisplay::fromBinder(looked);
    auto viaPath = q::IDisplay::fromBinder(connected);
    if (viaRegistry == nullptr || viaPath == nullptr) return 1;
    // Builds the sample for one proxy. The closure keeps only a reference, so the proxy must
    // outlive the block.
    auto call = [](q::IDisplay& display) {
        return [&display] {
            q::DISPLAY_RET ret;
            if (!display.displaySetBrightness(7, &ret).isOk()) std::abort();
        };
    };
    std::vector<double> registryMedians, pathMedians, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double a = medianMicros(kCallsPerBlock, call(*viaRegistry));
        const double b = medianMicros(kCallsPerBlock, call(*viaPath));
        registryMedians.push_back(a);
        pathMedians.push_back(b);
        // Dividing within a round cancels drift between rounds: 12 us against 10 us gives 1.2,
        // even if both double in the next.
        ratios.push_back(a / b);
    }
    const Spread r = spreadOf(registryMedians), p = spreadOf(pathMedians), x = spreadOf(ratios);
    std::printf("displaySetBrightness, %d rounds of interleaved blocks of %d, block medians "
                "min/median/max:\n",
                kRounds, kCallsPerBlock);
    std::printf("  through checkService's binder     %6.1f %6.1f %6.1f us\n", r.min, r.median,
                r.max);
    std::printf("  through ABinderHost_connect's     %6.1f %6.1f %6.1f us\n", p.min, p.median,
                p.max);
    std::printf("  ratio                             %6.2f %6.2f %6.2f   (target 1.0)\n", x.min,
                x.median, x.max);

    viaRegistry.reset();
    viaPath.reset();
    looked = ndk::SpAIBinder();
    connected = ndk::SpAIBinder();
    // Must come before waitpid: the child leaves its loop only once this end is closed.
    close(stop);
    waitpid(child, nullptr, 0);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing after the results are printed.
    std::filesystem::remove_all(base, ignored);
    return 0;
}
