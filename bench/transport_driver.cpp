// Driver for bench/table.sh: one client and one display service in two processes (the service
// forked first), for what a timed run cannot show.
//
//   transport_driver calls ITERATIONS   ITERATIONS displaySetBrightness calls after one warm-up
//                                       call; prints both processes' heap operations and the
//                                       service's pid, so that callgrind's per-process counts at
//                                       two iteration counts give instructions per call per side
//   transport_driver lights ITERATIONS  the same for KXsetLight with 1,365 records, as the table
//                                       times it
//   transport_driver large ITERATIONS   the same for DisplayUniversal with a 64 KiB text
//   transport_driver paced ITERATIONS   the same calls 12 ms apart (longer than a park time,
//                                       shorter than the longest wait on a connection), the
//                                       service with 4 binder threads, so that one watches the
//                                       set while another waits on the connection
//   transport_driver threads ITERATIONS the same calls from 8 client threads on one proxy, the
//                                       service with 32 binder threads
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
#include <atomic>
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

bool setLights(q::IDisplay& display, int32_t) {
    static const std::vector<q::LightState> lights(1365, q::LightState{1, {1, 2, 3, 4, 5}, 2, 3, 4});
    q::DISPLAY_RET ret = q::DISPLAY_RET::FAILURE;
    return display.KXsetLight(q::KXType::BACKLIGHT, lights, &ret).isOk();
}

bool universal64(q::IDisplay& display, int32_t) {
    static const q::DISPLAY_DATA data{7, std::string(64 * 1024, 'x')};
    q::DisplayOutInfo result;
    return display.DisplayUniversal(1, data, &result).isOk();
}

int calls(const std::string& path, long iterations, bool (*call)(q::IDisplay&, int32_t),
          uint32_t serviceThreads = 1, int gapMs = 0) {
    ServiceProcess service = forkDisplayService(path, serviceThreads, {});
    if (service.pid < 0) return 1;
    std::printf("service pid: %d\n", static_cast<int>(service.pid));
    int failed = 0;
    HeapCounts client;
    {
        ndk::SpAIBinder binder;
        std::shared_ptr<q::IDisplay> display = connectTo(path, binder);
        if (display == nullptr || !call(*display, 0)) {
            failed = 1;
        } else {
            const HeapCounts before = heapCounts();
            for (long i = 0; i < iterations && failed == 0; ++i) {
                if (!call(*display, static_cast<int32_t>(i))) failed = 1;
                if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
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

// ITERATIONS calls shared by 8 client threads on one proxy, the service with 32 binder threads
// as the thread sweep has: for strace to count the system calls per call under contention.
int threadedCalls(const std::string& path, long iterations) {
    constexpr int kThreads = 8;
    ServiceProcess service = forkDisplayService(path, 32, {});
    if (service.pid < 0) return 1;
    std::printf("service pid: %d\n", static_cast<int>(service.pid));
    std::atomic<int> failed{0};
    {
        ndk::SpAIBinder binder;
        std::shared_ptr<q::IDisplay> display = connectTo(path, binder);
        if (display == nullptr || !setBrightness(*display, 0)) {
            failed = 1;
        } else {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    for (long i = 0; i < iterations / kThreads && failed == 0; ++i) {
                        if (!setBrightness(*display, static_cast<int32_t>(i))) failed = 1;
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
        }
    }
    if (!service.stop()) return 1;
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

// Sessions with a display service forked for them, each opened with one call. A descriptor per
// session on each side, beyond the usual soft limit of 1024: the child inherits the raised limit.
class Sessions {
  public:
    Sessions(const std::string& path, long count) : mPath(path) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        mService = forkDisplayService(path, 4, {});
        mBinders.resize(static_cast<size_t>(count));
    }
    ~Sessions() {
        mDisplays.clear();
        mBinders.clear();
        if (mService.pid >= 0) mService.stop();
    }
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    pid_t servicePid() const { return mService.pid; }
    size_t opened() const { return mDisplays.size(); }
    // Opens sessions up to `count` in all; false once one cannot be opened or called.
    bool openUpTo(size_t count) {
        if (mService.pid < 0) return false;
        while (mDisplays.size() < std::min(count, mBinders.size())) {
            mDisplays.push_back(connectTo(mPath, mBinders[mDisplays.size()]));
            if (mDisplays.back() == nullptr || !setBrightness(*mDisplays.back(), 1)) return false;
        }
        return true;
    }

  private:
    std::string mPath;
    ServiceProcess mService;
    std::vector<ndk::SpAIBinder> mBinders;
    std::vector<std::shared_ptr<q::IDisplay>> mDisplays;
};

int sessions(const std::string& path, long count) {
    Sessions sessions(path, count);
    if (!sessions.openUpTo(1)) return 1;
    const long rssBefore = statusField(sessions.servicePid(), "VmRSS");
    const long threadsBefore = statusField(getpid(), "Threads");
    const int failed = sessions.openUpTo(static_cast<size_t>(count)) ? 0 : 1;
    const long rssAfter = statusField(sessions.servicePid(), "VmRSS");
    const long threadsAfter = statusField(getpid(), "Threads");
    std::printf("sessions: %ld\n", static_cast<long>(sessions.opened()));
    std::printf("service VmRSS kB at 1 session: %ld\n", rssBefore);
    std::printf("service VmRSS kB at %ld sessions: %ld\n", count, rssAfter);
    std::printf("client threads at 1 session: %ld\n", threadsBefore);
    std::printf("client threads at %ld sessions: %ld\n", count, threadsAfter);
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
    Sessions sessions(path, count);
    if (!sessions.openUpTo(static_cast<size_t>(count))) return 1;
    // Past the binder threads' park time and the first idle sweeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    constexpr double kSeconds = 5;
    const double serviceBefore = cpuSeconds(sessions.servicePid());
    const double clientBefore = cpuSeconds(getpid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    std::printf("clients: %ld\n", static_cast<long>(sessions.opened()));
    std::printf("service cpu percent: %.2f\n",
                100 * (cpuSeconds(sessions.servicePid()) - serviceBefore) / kSeconds);
    std::printf("client cpu percent: %.2f\n",
                100 * (cpuSeconds(getpid()) - clientBefore) / kSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "calls" && mode != "lights" && mode != "large" && mode != "paced" &&
        mode != "threads" && mode != "raw" && mode != "sessions" && mode != "idle") {
        std::fprintf(stderr,
                     "usage: %s calls ITERATIONS | lights ITERATIONS | large ITERATIONS | "
                     "paced ITERATIONS | threads ITERATIONS | "
                     "raw ITERATIONS | "
                     "sessions N | idle N\n",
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
    const int failed = mode == "calls"      ? calls(path, n, setBrightness)
                       : mode == "lights"   ? calls(path, n, setLights)
                       : mode == "large"    ? calls(path, n, universal64)
                       : mode == "paced"    ? calls(path, n, setBrightness, 4, 12)
                       : mode == "threads"  ? threadedCalls(path, n)
                       : mode == "sessions" ? sessions(path, n)
                                            : idle(path, n);
    std::filesystem::remove_all(dirBuffer.data());
    if (failed != 0) std::fprintf(stderr, "%s: a call failed\n", argv[1]);
    return failed;
}
