// The socket transport against raw socketpair ping-pongs that move the same bytes, between two
// processes. Every ratio comes from one run of alternating blocks of the two sides (which side
// goes first alternates too), so that drift of the machine lands on both; each block pair gives
// one ratio, printed as min / median / max over the pairs.
//  - payload sweep, one client thread: displaySetBrightness, DisplayUniversal with a 16 B, 1 KiB,
//    16 KiB, 64 KiB and 512 KiB text, KXsetLight with 1,365 records; latency ratio, unpinned, and with
//    client and service pinned to two CPUs or both to one; minor page faults per call at 512 KiB.
//    Unpinned, both far sides start each pair of blocks on the same CPU (PairedStart);
//  - thread sweep: 1 to 32 client threads on one proxy (the service has 32 binder threads)
//    against as many raw connections each served by its own thread; calls/s ratio.
// Rows are printed as a Markdown table: figure, now, raw or baseline, target, verdict. The proxy's
// calls go through the shared mailboxes and the rows carry their targets, unless
// ABINDERHOST_SHARED_MEMORY=0 keeps them on the socket.
//
//   bench_transport [--blocks N] [--calls N] [--no-pinned] [--no-header] [--threads-only]
//
// --calls is the block size of the small payloads; larger payloads use fewer calls per block
// (shown in the row). Every child process is forked before this process starts a thread.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "socket_rig.h"

namespace {

using namespace ::quenvar_bench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kServiceThreads = 32;
constexpr int kThreadCounts[] = {1, 2, 4, 8, 16, 32};
constexpr int kMaxThreads = 32;
constexpr int kLightRecords = 1365;

struct Options {
    int blocks = 20;
    int calls = 1000;
    bool pinned = true;
    bool header = true;
    bool payloads = true;  // --threads-only: the thread sweep alone
};

// One measured call: what the proxy does and the bytes the raw side moves for it.
struct Payload {
    std::string name;
    WireBytes bytes;
    int callsDivisor;  // block size is --calls / this
    std::function<bool(q::IDisplay&)> call;
    double target;  // latency ratio at most this; 0: none
    // The same through the shared mailboxes (the default), client and service
    // on different CPUs; 0: none.
    double sharedTarget = 0;
};

std::vector<Payload> payloads() {
    std::vector<Payload> list;
    list.push_back({"small call (`displaySetBrightness`)",
                    wireBytesOf([](AParcel* p) { AParcel_writeInt32(p, 128); },
                                [](AParcel* p) { AParcel_writeInt32(p, 0); }),
                    1,
                    [](q::IDisplay& display) {
                        q::DISPLAY_RET ret;
                        return display.displaySetBrightness(128, &ret).isOk();
                    },
                    1.1, 0.25});
    struct Size {
        const char* name;
        size_t bytes;
        int divisor;
        double target;
        double sharedTarget;
    };
    for (const Size& size : {Size{"16 B", 16, 1, 0, 0}, Size{"1 KiB", 1024, 1, 0, 0},
                             Size{"16 KiB", 16 * 1024, 2, 0, 0.5},
                             Size{"64 KiB", 64 * 1024, 4, 1.3, 0},
                             Size{"512 KiB", 512 * 1024, 20, 1.5, 0}}) {
        const q::DISPLAY_DATA data{1, std::string(size.bytes, 'x')};
        list.push_back({std::string(size.name) + " `DisplayUniversal`",
                        wireBytesOf(
                                [&](AParcel* p) {
                                    AParcel_writeInt32(p, 1);
                                    AParcel_writeInt32(p, 1);
                                    data.writeToParcel(p);
                                },
                                [](AParcel* p) {
                                    AParcel_writeInt32(p, 1);
                                    q::DisplayOutInfo().writeToParcel(p);
                                }),
                        size.divisor,
                        [data](q::IDisplay& display) {
                            q::DisplayOutInfo out;
                            return display.DisplayUniversal(1, data, &out).isOk();
                        },
                        size.target, size.sharedTarget});
    }
    const std::vector<q::LightState> lights(kLightRecords, q::LightState{1, {1, 2, 3, 4, 5}, 2, 3, 4});
    list.push_back({"`KXsetLight` with 1,365 records",
                    wireBytesOf(
                            [&](AParcel* p) {
                                AParcel_writeInt32(p, 0);
                                AParcel_writeInt32(p, static_cast<int32_t>(lights.size()));
                                for (const q::LightState& light : lights) {
                                    AParcel_writeInt32(p, 1);
                                    light.writeToParcel(p);
                                }
                            },
                            [](AParcel* p) { AParcel_writeInt32(p, 0); }),
                    4,
                    [lights](q::IDisplay& display) {
                        q::DISPLAY_RET ret;
                        return display.KXsetLight(q::KXType::BACKLIGHT, lights, &ret).isOk();
                    },
                    2.0});
    return list;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string spreadText(const Spread& spread) {
    return format("%.2f", spread.min) + " / " + format("%.2f", spread.median) + " / " +
           format("%.2f", spread.max);
}

// target > 0: the median must be at most it; target < 0: at least -target.
void row(const std::string& figure, const std::string& now, const std::string& baseline,
         double target, double median) {
    std::string targetText = "—";
    std::string verdict = "—";
    if (target > 0) {
        targetText = "≤ " + format("%.2f", target);
        verdict = median <= target ? "met" : "not met";
    } else if (target < 0) {
        targetText = "≥ " + format("%.2f", -target);
        verdict = median >= -target ? "met" : "not met";
    }
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), now.c_str(), baseline.c_str(),
                targetText.c_str(), verdict.c_str());
    std::fflush(stdout);
}

double secondsOf(const std::function<bool()>& block) {
    const auto start = Clock::now();
    if (!block()) {
        std::fprintf(stderr, "bench_transport: a call failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ratios of proxy time over raw time, one per block pair; the first pair warms up and is not
// counted.
struct Interleaved {
    std::vector<double> ratios;
    double proxySeconds = 0;
    double rawSeconds = 0;
};

Interleaved interleave(int blocks, const std::function<bool()>& proxyBlock,
                       const std::function<bool()>& rawBlock,
                       const std::function<void()>& afterWarmUp = [] {},
                       const std::function<void()>& beforePair = [] {}) {
    Interleaved result;
    for (int b = 0; b <= blocks; ++b) {
        beforePair();
        double proxy = 0;
        double raw = 0;
        if (b % 2 == 0) {
            proxy = secondsOf(proxyBlock);
            raw = secondsOf(rawBlock);
        } else {
            raw = secondsOf(rawBlock);
            proxy = secondsOf(proxyBlock);
        }
        if (b == 0) {
            afterWarmUp();
            continue;
        }
        result.ratios.push_back(proxy / raw);
        result.proxySeconds += proxy;
        result.rawSeconds += raw;
    }
    return result;
}

// Sets the affinity of every thread of process pid.
void pinProcess(pid_t pid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(pid) + "/task", error)) {
        sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
    }
}

// Left to itself the scheduler places each far side once, where it stays for the whole run
// (a process here migrates a handful of times in 50,000 calls), and on the virtual machines this
// runs on the round trip between two CPUs differs by a third from one pair to another. Two far
// sides placed apart would make the unpinned ratio the ratio of two CPU pairs. So before each
// pair of blocks both far sides start on the same CPU, drawn afresh: pinned there for a few calls
// that wake their threads on it, then let go, so that the blocks run unpinned from one start.
class PairedStart {
  public:
    PairedStart(std::vector<int> cpus, std::vector<pid_t> farSides)
        : mCpus(std::move(cpus)), mFarSides(std::move(farSides)) {}
    template <typename Warm>
    void next(Warm&& warm) {
        // A fixed sequence, the same in every run, that visits the CPUs in a scattered order.
        mState = mState * 6364136223846793005ULL + 1442695040888963407ULL;
        const int cpu = mCpus[(mState >> 33) % mCpus.size()];
        for (pid_t pid : mFarSides) pinProcess(pid, {cpu});
        warm();
        for (pid_t pid : mFarSides) pinProcess(pid, mCpus);
    }

  private:
    std::vector<int> mCpus;
    std::vector<pid_t> mFarSides;
    uint64_t mState = 1;
};

long selfMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A pool of client threads that run one block together: the first `active` threads each make
// `calls` calls of work(thread index).
class ThreadPool {
  public:
    ThreadPool() : mStart(kMaxThreads + 1), mEnd(kMaxThreads + 1) {
        for (int t = 0; t < kMaxThreads; ++t) {
            mThreads.emplace_back([this, t] {
                for (;;) {
                    mStart.arrive_and_wait();
                    if (mQuit) return;
                    if (t < mActive) {
                        for (int i = 0; i < mCalls; ++i) {
                            if (!mWork(t)) mFailed = true;
                        }
                    }
                    mEnd.arrive_and_wait();
                }
            });
        }
    }
    ~ThreadPool() {
        mQuit = true;
        mStart.arrive_and_wait();
        for (auto& thread : mThreads) thread.join();
    }
    bool run(int active, int calls, std::function<bool(int)> work) {
        mActive = active;
        mCalls = calls;
        mWork = std::move(work);
        mFailed = false;
        mStart.arrive_and_wait();
        mEnd.arrive_and_wait();
        return !mFailed;
    }

  private:
    std::barrier<> mStart;
    std::barrier<> mEnd;
    std::vector<std::thread> mThreads;
    int mActive = 0;
    int mCalls = 0;
    std::function<bool(int)> mWork;
    std::atomic<bool> mFailed{false};
    std::atomic<bool> mQuit{false};
};

bool rawCall(const RawConnection& connection, std::vector<uint8_t>& buffer) {
    const size_t size = std::max(connection.bytes.request, connection.bytes.reply);
    if (buffer.size() < size) buffer.assign(size, 0xa5);
    return sendAll(connection.fd, buffer.data(), connection.bytes.request) &&
           recvAll(connection.fd, buffer.data(), connection.bytes.reply);
}

std::shared_ptr<q::IDisplay> connectTo(const std::string& path, ndk::SpAIBinder& binder) {
    AIBinder* raw = nullptr;
    if (ABinderHost_connect(path.c_str(), &raw) != STATUS_OK) return nullptr;
    binder.set(raw);
    return q::IDisplay::fromBinder(binder);
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--blocks" || arg == "--calls") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (value < 1) return false;
            (arg == "--blocks" ? options.blocks : options.calls) = value;
        } else if (arg == "--no-pinned") {
            options.pinned = false;
        } else if (arg == "--no-header") {
            options.header = false;
        } else if (arg == "--threads-only") {
            options.payloads = false;
        } else {
            return false;
        }
    }
    return true;
}

// A pin variant: where the client's thread and the far sides run.
struct Variant {
    const char* label = "";
    std::vector<int> clientCpus;  // empty: unpinned
    std::vector<int> farCpus;
    std::string path;
    ServiceProcess service;
    std::vector<RawConnection> raw;
    pid_t rawPid = -1;
    ndk::SpAIBinder binder;
    std::shared_ptr<q::IDisplay> display;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_transport [--blocks N] [--calls N] [--no-pinned] "
                     "[--no-header] [--threads-only]\n");
        return 2;
    }
    const std::vector<Payload> sweep = payloads();
    const std::vector<int> all = allowedCpus();
    // The service inherits the setting, so both ends take the mailboxes up.
    const char* setting = std::getenv("ABINDERHOST_SHARED_MEMORY");
    const bool shared = setting == nullptr || std::strcmp(setting, "0") != 0;
    const std::string path = shared ? "shared mailboxes, " : "socket, ";

    std::string dir = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    std::vector<char> dirBuffer(dir.begin(), dir.end());
    dirBuffer.push_back('\0');
    if (mkdtemp(dirBuffer.data()) == nullptr) return 1;

    std::vector<Variant> variants(options.pinned && all.size() >= 2 ? 3 : 1);
    variants[0].label = "unpinned";
    if (variants.size() == 3) {
        variants[1].label = "client and service pinned to one CPU each";
        variants[1].clientCpus = {all[0]};
        variants[1].farCpus = {all[1]};
        variants[2].label = "client and service pinned to the same CPU";
        variants[2].clientCpus = {all[0]};
        variants[2].farCpus = {all[0]};
    }
    for (size_t v = 0; v < variants.size(); ++v) {
        Variant& variant = variants[v];
        variant.path = std::string(dirBuffer.data()) + "/display" + std::to_string(v) + ".sock";
        variant.service = forkDisplayService(variant.path, kServiceThreads, variant.farCpus);
        for (const Payload& payload : sweep) variant.raw.push_back({-1, payload.bytes});
        variant.rawPid = forkRawEcho(variant.raw, variant.farCpus);
        if (variant.service.pid < 0 || variant.rawPid < 0) {
            std::fprintf(stderr, "bench_transport: could not start the far sides\n");
            return 1;
        }
    }
    std::vector<RawConnection> threadRaw(kMaxThreads, RawConnection{-1, sweep[0].bytes});
    const pid_t threadRawPid = forkRawEcho(threadRaw, {});
    if (threadRawPid < 0) return 1;

    // A session's reader thread starts at connect, with the affinity of the thread that connects.
    for (Variant& variant : variants) {
        if (!variant.clientCpus.empty()) pinTo(variant.clientCpus);
        variant.display = connectTo(variant.path, variant.binder);
        pinTo(all);
        if (variant.display == nullptr) {
            std::fprintf(stderr, "bench_transport: could not connect to %s\n",
                         variant.path.c_str());
            return 1;
        }
    }

    if (options.header) {
        std::printf("| figure | now: min / median / max | raw or baseline | target | verdict |\n");
        std::printf("|---|---|---|---|---|\n");
    }
    for (Variant& variant : variants) {
        if (!options.payloads) break;
        const bool unpinned = variant.clientCpus.empty();
        if (!unpinned) pinTo(variant.clientCpus);
        for (size_t p = 0; p < sweep.size(); ++p) {
            const Payload& payload = sweep[p];
            const int calls = std::max(1, options.calls / payload.callsDivisor);
            std::vector<uint8_t> buffer;
            const bool large = payload.bytes.request > 256 * 1024;
            long proxyFaults = 0;
            long rawFaults = 0;
            auto proxyBlock = [&] {
                const long before = selfMinorFaults() + minorFaults(variant.service.pid);
                for (int i = 0; i < calls; ++i) {
                    if (!payload.call(*variant.display)) return false;
                }
                proxyFaults += selfMinorFaults() + minorFaults(variant.service.pid) - before;
                return true;
            };
            auto rawBlock = [&] {
                const long before = selfMinorFaults() + minorFaults(variant.rawPid);
                for (int i = 0; i < calls; ++i) {
                    if (!rawCall(variant.raw[p], buffer)) return false;
                }
                rawFaults += selfMinorFaults() + minorFaults(variant.rawPid) - before;
                return true;
            };
            PairedStart start(all, {variant.service.pid, variant.rawPid});
            const Interleaved run = interleave(
                    options.blocks, proxyBlock, rawBlock,
                    [&] {
                        proxyFaults = 0;
                        rawFaults = 0;
                    },
                    [&] {
                        if (!unpinned) return;
                        start.next([&] {
                            for (int i = 0; i < 3; ++i) {
                                if (!payload.call(*variant.display) ||
                                    !rawCall(variant.raw[p], buffer)) {
                                    std::fprintf(stderr, "bench_transport: a call failed\n");
                                    std::exit(1);
                                }
                            }
                        });
                    });
            const Spread spread = spreadOf(run.ratios);
            const double counted = static_cast<double>(calls) * options.blocks;
            const std::string figure = payload.name + ", latency ÷ raw, " + path + variant.label +
                                       " (" +
                                       std::to_string(payload.bytes.request) + " + " +
                                       std::to_string(payload.bytes.reply) + " B, " +
                                       std::to_string(options.blocks) + " × " +
                                       std::to_string(calls) + " calls)";
            // Pinned to the same CPU the mailboxes must never cost more than the socket does;
            // pinned to one CPU each, neither end may spin, and the mailboxes' targets are for
            // the unpinned run, where client and service run on CPUs of their own.
            const bool sameCpu = !variant.clientCpus.empty() && variant.clientCpus == variant.farCpus;
            const double target = shared ? (sameCpu ? (p == 0 ? 1.2 : 0)
                                            : !unpinned ? 0
                                                        : payload.sharedTarget)
                                  : p == 0 && !unpinned ? 1.25
                                                         : payload.target;
            row(figure, spreadText(spread),
                "1 (raw " + format("%.1f", run.rawSeconds * 1e6 / calls / options.blocks) +
                        " µs, proxy " +
                        format("%.1f", run.proxySeconds * 1e6 / calls / options.blocks) +
                        " µs per call)",
                target, spread.median);
            if (large && unpinned) {
                // Faults of both processes of each side, after the warm-up block.
                const double proxyPerCall = static_cast<double>(proxyFaults) / counted;
                const double rawPerCall = static_cast<double>(rawFaults) / counted;
                row(payload.name + ", minor page faults per call, both processes",
                    format("%.3f", proxyPerCall), format("%.3f", rawPerCall),
                    2 * std::max(rawPerCall, 0.01), proxyPerCall);
            }
        }
        if (!unpinned) pinTo(all);
    }

    {
        ThreadPool pool;
        for (int threads : kThreadCounts) {
            // At least 100 calls a thread, so that a block outlasts waking the pool.
            const int perThread = std::max(100, options.calls / threads);
            q::IDisplay& display = *variants[0].display;
            std::vector<std::vector<uint8_t>> buffers(kMaxThreads);
            const Interleaved run = interleave(
                    options.blocks,
                    [&] {
                        return pool.run(threads, perThread,
                                        [&](int) { return sweep[0].call(display); });
                    },
                    [&] {
                        return pool.run(threads, perThread, [&](int t) {
                            return rawCall(threadRaw[static_cast<size_t>(t)],
                                           buffers[static_cast<size_t>(t)]);
                        });
                    });
            // Calls/s ratio: the same calls in both blocks, so it is raw time over proxy time.
            std::vector<double> rates;
            for (double ratio : run.ratios) rates.push_back(1 / ratio);
            const Spread spread = spreadOf(rates);
            const double total = static_cast<double>(perThread) * threads * options.blocks;
            const double target = threads == 8 ? (shared ? -1.5 : -0.85) : threads == 32 ? -0.7 : 0;
            row(path + std::to_string(threads) + " client thread" + (threads == 1 ? "" : "s") +
                        " on one proxy, calls/s ÷ raw " + std::to_string(threads) +
                        "-connection ping-pong (" + std::to_string(options.blocks) + " × " +
                        std::to_string(perThread * threads) + " calls)",
                spreadText(spread),
                "1 (raw " + format("%.0f", total / run.rawSeconds) + ", proxy " +
                        format("%.0f", total / run.proxySeconds) + " calls/s)",
                target, spread.median);
        }
    }

    for (Variant& variant : variants) {
        variant.display.reset();
        variant.binder.set(nullptr);
        variant.service.stop();
        for (const RawConnection& connection : variant.raw) close(connection.fd);
        waitpid(variant.rawPid, nullptr, 0);
    }
    for (const RawConnection& connection : threadRaw) close(connection.fd);
    waitpid(threadRawPid, nullptr, 0);
    std::filesystem::remove_all(dirBuffer.data());
    return 0;
}
