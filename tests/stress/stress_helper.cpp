// The service process of the stress tests.
//   serve DISPLAY RELAY THREADS NOFILE  serves an ArgDisplay at the socket path DISPLAY and a
//                                       relay at RELAY, each with THREADS binder threads; with
//                                       NOFILE > 0 the process may hold at most NOFILE
//                                       descriptors. Says "ready"; shuts down when stdin closes.
//   load DISPLAY THREADS MILLIS         a client under overload: one session to the display at
//                                       DISPLAY, THREADS threads calling it flat out for MILLIS
//                                       ms, and every 16th call of a thread on a session of its
//                                       own, made and dropped. Prints one line: "calls N failed F
//                                       p50 A p99 B max C" (microseconds), then the first failure.
#include <hostbinder/transport.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

using Clock = std::chrono::steady_clock;

struct LoadResult {
    std::mutex mutex;
    std::vector<int64_t> micros;
    std::atomic<int64_t> failed{0};
    std::string firstFailure;

    void fail(const std::string& what) {
        if (failed.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            firstFailure = what;
        }
    }
};

std::shared_ptr<stress::q::IDisplay> connectDisplay(const char* path, binder_status_t* status) {
    AIBinder* raw = nullptr;
    *status = ABinderHost_connect(path, &raw);
    if (*status != STATUS_OK) return nullptr;
    return stress::q::IDisplay::fromBinder(::ndk::SpAIBinder(raw));
}

// One call whose answer is computed from its own arguments, checked; false when it failed.
bool callOnce(stress::q::IDisplay& display, int32_t tag, LoadResult* result) {
    stress::q::DISPLAY_DATA data;
    data.value = tag * 7;
    data.text = "load " + std::to_string(tag);
    stress::q::DisplayOutInfo answer;
    ::ndk::ScopedAStatus status = display.DisplayUniversal(tag, data, &answer);
    if (!status.isOk()) {
        result->fail("call " + std::to_string(tag) + ": " + status.getDescription());
        return false;
    }
    if (!(answer == stress::universalAnswer(tag, data))) {
        result->fail("call " + std::to_string(tag) + " answered " + answer.toString());
        return false;
    }
    return true;
}

int load(const char* path, int threads, int millis) {
    binder_status_t status = STATUS_OK;
    std::shared_ptr<stress::q::IDisplay> display = connectDisplay(path, &status);
    if (display == nullptr) {
        std::printf("calls 0 failed 1 p50 0 p99 0 max 0\nconnect gave %d\n", status);
        return 0;
    }
    LoadResult result;
    const auto end = Clock::now() + std::chrono::milliseconds(millis);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<int64_t> micros;
            for (int32_t i = 0; Clock::now() < end; ++i) {
                const int32_t tag = static_cast<int32_t>(getpid()) * 64 + t * 1000003 + i;
                const auto start = Clock::now();
                if (i % 16 == 15) {
                    // A session of its own: its greeting waits, if anything does, behind the
                    // calls of every other client.
                    binder_status_t connected = STATUS_OK;
                    auto fresh = connectDisplay(path, &connected);
                    if (fresh == nullptr) {
                        result.fail("connect gave " + std::to_string(connected));
                    } else {
                        callOnce(*fresh, tag, &result);
                    }
                } else {
                    callOnce(*display, tag, &result);
                }
                micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                         Clock::now() - start)
                                         .count());
            }
            std::lock_guard<std::mutex> lock(result.mutex);
            result.micros.insert(result.micros.end(), micros.begin(), micros.end());
        });
    }
    for (auto& worker : workers) worker.join();
    std::vector<int64_t>& micros = result.micros;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros.empty() ? 0
                              : micros[std::min(micros.size() - 1,
                                                static_cast<size_t>(q * static_cast<double>(
                                                                            micros.size())))];
    };
    std::printf("calls %zu failed %lld p50 %lld p99 %lld max %lld\n%s\n", micros.size(),
                static_cast<long long>(result.failed.load()), static_cast<long long>(at(0.5)),
                static_cast<long long>(at(0.99)),
                static_cast<long long>(micros.empty() ? 0 : micros.back()),
                result.firstFailure.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "load") == 0) {
        return load(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 6 && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2], argv[3], static_cast<uint32_t>(std::atoi(argv[4])),
                     static_cast<rlim_t>(std::atol(argv[5])));
    }
    std::fprintf(stderr, "usage: %s serve DISPLAY RELAY THREADS NOFILE | load DISPLAY THREADS MILLIS\n",
                 argv[0]);
    return 2;
}
