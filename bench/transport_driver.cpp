// Driver for bench/table.sh: one client and one display service in two processes (the service
// forked first), for what a timed run cannot show.
//
//   transport_driver calls ITERATIONS   ITERATIONS displaySetBrightness calls after one warm-up
//                                       call; prints both processes' heap operations and the
//                                       service's pid, so that callgrind's per-process counts at
//                                       two iteration counts give instructions per call per side
//   transport_driver raw ITERATIONS     the same for a raw socketpair ping-pong that moves the same
//                                       bytes, its echo child in place of the service
//   transport_driver sessions N         N idle sessions, each after one call: the service's
//                                       resident memory and the client's threads before and after
//   transport_driver idle N             N connected clients, each after one call, left idle for
//                                       5 s: the CPU time both processes spent meanwhile
//
// Exits non-zero if a call fails.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_rig.h"

using namespace ::quenvar_bench;

namespace {

std::shared_ptr<q::IDisplay> connectTo(const std::string& path, ndk::SpAIBinder& binder) {
    AIBinder* raw = nullptr;
    if (ABinderHost_connect(path.c_str(), &raw) != STATUS_OK) return nullptr;
    binder.set(raw);
    return q::IDisplay::fromBinder(binder);
}

bool setBrightness(q::IDisplay& display, int32_t value) {
    q::DISPLAY_RET ret = q::DISPLAY_RET::FAILURE;
    return display.displaySetBrightness(value, &ret).isOk() && ret == q::DISPLAY_RET::SUCCESS;
}

void printHeap(const char* side, const HeapCounts& counts) {
    std::printf("%s heap: %ld %ld %ld\n", side, counts.allocations, counts.reallocations,
                counts.frees);
}

int calls(const std::string& path, long iterations) {
    ServiceProcess service = forkDisplayService(path, 1, {});
    if (service.pid < 0) return 1;
    std::printf("service pid: %d\n", static_cast<int>(service.pid));
    int failed = 0;
    HeapCounts client;
    {
        ndk::SpAIBinder binder;
        std::shared_ptr<q::IDisplay> display = connectTo(path, binder);
        if (display == nullptr || !setBrightness(*display, 0)) {
            failed = 1;
        } else {
            const HeapCounts before = heapCounts();
            for (long i = 0; i < iterations && failed == 0; ++i) {
                if (!setBrightness(*display, static_cast<int32_t>(i))) failed = 1;
            }
            client = heapCounts() - before;
        }
    }
    const std::optional<HeapCounts> served = service.stop();
    if (!served) return 1;
    printHeap("client", client);
    printHeap("service", *served);
    return failed;
}

int raw(long iterations) {
    std::vector<RawConnection> connection{
            {-1, wireBytesOf([](AParcel* p) { AParcel_writeInt32(p, 128); },
                             [](AParcel* p) { AParcel_writeInt32(p, 0); })}};
    const pid_t echo = forkRawEcho(connection, {});
    if (echo < 0) return 1;
    std::printf("service pid: %d\n", static_cast<int>(echo));
    const WireBytes bytes = connection[0].bytes;
    std::vector<uint8_t> buffer(std::max(bytes.request, bytes.reply), 0xa5);
    int failed = 0;
    for (long i = 0; i <= iterations && failed == 0; ++i) {
        if (!sendAll(connection[0].fd, buffer.data(), bytes.request) ||
            !recvAll(connection[0].fd, buffer.data(), bytes.reply)) {
            failed = 1;
        }
    }
    close(connection[0].fd);
    waitpid(echo, nullptr, 0);
    return failed;
}

int sessions(const std::string& path, long count) {
    // A descriptor per session on each side, beyond the usual soft limit of 1024; the child
    // inherits the raised limit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ServiceProcess service = forkDisplayService(path, 4, {});
    if (service.pid < 0) return 1;
    std::vector<ndk::SpAIBinder> binders(static_cast<size_t>(count));
    std::vector<std::shared_ptr<q::IDisplay>> displays;
    int failed = 0;
    auto open = [&](size_t index) {
        displays.push_back(connectTo(path, binders[index]));
        if (displays.back() == nullptr || !setBrightness(*displays.back(), 1)) failed = 1;
    };
    open(0);
    const long rssBefore = statusField(service.pid, "VmRSS");
    const long threadsBefore = statusField(getpid(), "Threads");
    for (size_t i = 1; i < binders.size() && failed == 0; ++i) open(i);
    const long rssAfter = statusField(service.pid, "VmRSS");
    const long threadsAfter = statusField(getpid(), "Threads");
    std::printf("sessions: %ld\n", static_cast<long>(displays.size()));
    std::printf("service VmRSS kB at 1 session: %ld\n", rssBefore);
    std::printf("service VmRSS kB at %ld sessions: %ld\n", count, rssAfter);
    std::printf("client threads at 1 session: %ld\n", threadsBefore);
    std::printf("client threads at %ld sessions: %ld\n", count, threadsAfter);
    displays.clear();
    binders.clear();
    service.stop();
    return failed;
}

// User and system time of every thread of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    unsigned long user = 0, system = 0;
    // After the name: state, then ten numbers, then utime and stime.
    if (name == std::string::npos ||
        std::sscanf(stat.c_str() + name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &user, &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int idle(const std::string& path, long count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ServiceProcess service = forkDisplayService(path, 4, {});
    if (service.pid < 0) return 1;
    std::vector<ndk::SpAIBinder> binders(static_cast<size_t>(count));
    std::vector<std::shared_ptr<q::IDisplay>> displays;
    int failed = 0;
    for (size_t i = 0; i < binders.size() && failed == 0; ++i) {
        displays.push_back(connectTo(path, binders[i]));
        if (displays.back() == nullptr || !setBrightness(*displays.back(), 1)) failed = 1;
    }
    // Past the binder threads' park time and the first idle sweeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    constexpr double kSeconds = 5;
    const double serviceBefore = cpuSeconds(service.pid);
    const double clientBefore = cpuSeconds(getpid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    std::printf("clients: %ld\n", static_cast<long>(displays.size()));
    std::printf("service cpu percent: %.2f\n",
                100 * (cpuSeconds(service.pid) - serviceBefore) / kSeconds);
    std::printf("client cpu percent: %.2f\n", 100 * (cpuSeconds(getpid()) - clientBefore) / kSeconds);
    displays.clear();
    binders.clear();
    service.stop();
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "calls" && mode != "raw" && mode != "sessions" && mode != "idle") {
        std::fprintf(stderr, "usage: %s calls ITERATIONS | raw ITERATIONS | sessions N | idle N\n",
                     argv[0]);
        return 2;
    }
    const long n = std::strtol(argv[2], nullptr, 10);
    if (mode == "raw") return n < 1 ? 2 : raw(n);
    std::string dir = (std::filesystem::temp_directory_path() / "qvdrive-XXXXXX").string();
    std::vector<char> dirBuffer(dir.begin(), dir.end());
    dirBuffer.push_back('\0');
    if (mkdtemp(dirBuffer.data()) == nullptr || n < 1) return 2;
    const std::string path = std::string(dirBuffer.data()) + "/display.sock";
    const int failed = mode == "calls"      ? calls(path, n)
                       : mode == "sessions" ? sessions(path, n)
                                            : idle(path, n);
    std::filesystem::remove_all(dirBuffer.data());
    if (failed != 0) std::fprintf(stderr, "%s: a call failed\n", argv[1]);
    return failed;
}
