// The socket transport against raw sockets, between two processes:
//  - one displaySetBrightness round trip through BpDisplay against a socketpair ping-pong that
//    moves the same request and reply byte counts: medians and their ratio (target <= 1.5);
//  - 8 client threads calling one service that has 8 binder threads against 8 raw connections
//    served by 8 threads: calls per second and their ratio (target >= 0.7);
//  - a call carrying one file descriptor against the same call carrying none, in interleaved
//    blocks: min, median and max of the blocks' medians, and the ratio of the medians. The
//    descriptor rides in the sendmsg of the frame that holds the parcel, so the two calls cost
//    the same system calls (one sendmsg and one recvmsg each way); the ratio shows what the
//    kernel's descriptor passing itself adds.
// Every child process is forked before this process starts a thread.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <hostbinder/transport.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tiny_display.h"

namespace {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kWarmup = 2000;
constexpr int kSamples = 20000;
constexpr auto kThroughputSpan = std::chrono::milliseconds(1500);
constexpr int kThroughputRounds = 3;
constexpr size_t kHeaderBytes = 32;  // the transport's frame header

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool recvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Child: answers every request of requestBytes with replyBytes until the peer closes.
[[noreturn]] void rawEcho(const std::vector<int>& fds, size_t requestBytes, size_t replyBytes) {
    std::vector<std::thread> threads;
    for (int fd : fds) {
        threads.emplace_back([=] {
            std::vector<uint8_t> request(requestBytes);
            std::vector<uint8_t> reply(replyBytes, 0x5a);
            while (recvAll(fd, request.data(), request.size()) &&
                   sendAll(fd, reply.data(), reply.size())) {
            }
        });
    }
    for (auto& thread : threads) thread.join();
    _exit(0);
}

pid_t forkRawEcho(std::vector<int>* parentEnds, int connections, size_t requestBytes,
                  size_t replyBytes) {
    std::vector<int> childEnds;
    for (int i = 0; i < connections; ++i) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        parentEnds->push_back(pair[0]);
        childEnds.push_back(pair[1]);
    }
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : *parentEnds) close(fd);
        rawEcho(childEnds, requestBytes, replyBytes);
    }
    for (int fd : childEnds) close(fd);
    return pid;
}

// A binder whose one call takes an int32 and a descriptor (null or not) and answers an int32:
// the smallest call that can carry a descriptor.
constexpr transaction_code_t kTakeDescriptor = FIRST_CALL_TRANSACTION;

AIBinder_Class* descriptorClass() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "bench.IDescriptors", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t code, const AParcel* in,
               AParcel* out) -> binder_status_t {
                if (code != kTakeDescriptor) return STATUS_UNKNOWN_TRANSACTION;
                int32_t value = 0;
                int fd = -1;
                binder_status_t status = AParcel_readInt32(in, &value);
                if (status == STATUS_OK) status = AParcel_readParcelFileDescriptor(in, &fd);
                if (fd >= 0) close(fd);
                if (status != STATUS_OK) return status;
                return AParcel_writeInt32(out, value);
            });
    return clazz;
}

// Child: serves a tiny display at path with kThreads binder threads until stdin-like pipe ends.
pid_t forkDisplayService(const std::string& path, int* stopFd) {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        auto service = ::ndk::SharedRefBase::make<tiny::TinyDisplay>();
        ::ndk::SpAIBinder binder = service->asBinder();
        ABinderHost_ServerOptions options{};
        options.threads = kThreads;
        ABinderHost_Server* server = nullptr;
        char ok = ABinderHost_serve(path.c_str(), binder.get(), &options, &server) == STATUS_OK;
        AIBinder* descriptors = AIBinder_new(descriptorClass(), nullptr);
        ABinderHost_Server* descriptorServer = nullptr;
        ok = ok && ABinderHost_serve((path + ".fds").c_str(), descriptors, nullptr,
                                     &descriptorServer) == STATUS_OK;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
        ABinderHost_Server_shutdown(descriptorServer);
        ABinderHost_Server_shutdown(server);
        AIBinder_decStrong(descriptors);
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 1) return -1;
    close(ready[0]);
    *stopFd = stop[1];
    return pid;
}

double medianMicros(std::vector<Clock::duration>& samples) {
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return std::chrono::duration<double, std::micro>(*middle).count();
}

template <typename Call>
double medianOf(Call&& call) {
    for (int i = 0; i < kWarmup; ++i) call();
    std::vector<Clock::duration> samples;
    samples.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        auto start = Clock::now();
        call();
        samples.push_back(Clock::now() - start);
    }
    return medianMicros(samples);
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return Spread{values.front(), values[values.size() / 2], values.back()};
}

// Blocks of each call in turn, so that both see the same machine: the median of each block, per
// call.
template <typename A, typename B>
void interleaved(A&& a, B&& b, int blocks, int perBlock, std::vector<double>* aMedians,
                 std::vector<double>* bMedians) {
    for (int i = 0; i < kWarmup; ++i) {
        a();
        b();
    }
    std::vector<Clock::duration> samples;
    samples.reserve(static_cast<size_t>(perBlock));
    for (int block = 0; block < blocks; ++block) {
        for (int which = 0; which < 2; ++which) {
            samples.clear();
            for (int i = 0; i < perBlock; ++i) {
                auto start = Clock::now();
                if (which == 0) {
                    a();
                } else {
                    b();
                }
                samples.push_back(Clock::now() - start);
            }
            (which == 0 ? aMedians : bMedians)->push_back(medianMicros(samples));
        }
    }
}

// Calls per second of kThreads threads, each running call(thread index) until the span ends.
template <typename Call>
double throughputOf(Call&& call) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                call(t);
                ++mine;
            }
            calls += mine;
        });
    }
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(kThroughputSpan);
    stop = true;
    for (auto& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // "descriptors plain|fd N": only N calls of one kind, for counting system calls under strace.
    const bool countOnly = argc == 4 && std::strcmp(argv[1], "descriptors") == 0;
    // The byte counts of one displaySetBrightness on the wire: header plus parcel each way.
    size_t requestBytes;
    size_t replyBytes;
    {
        AParcel* request = AParcel_create();
        const std::string token = q::IDisplay::descriptor;
        AParcel_writeString(request, token.data(), static_cast<int32_t>(token.size()));
        AParcel_writeInt32(request, 128);
        AParcel* reply = AParcel_create();
        AStatus* ok = AStatus_newOk();
        AParcel_writeStatusHeader(reply, ok);
        AParcel_writeInt32(reply, 0);
        requestBytes = kHeaderBytes + static_cast<size_t>(AParcel_getDataSize(request));
        replyBytes = kHeaderBytes + static_cast<size_t>(AParcel_getDataSize(reply));
        AStatus_delete(ok);
        AParcel_delete(request);
        AParcel_delete(reply);
    }

    std::string dir = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    std::vector<char> dirBuffer(dir.begin(), dir.end());
    dirBuffer.push_back('\0');
    if (mkdtemp(dirBuffer.data()) == nullptr) return 1;
    const std::string path = std::string(dirBuffer.data()) + "/display.sock";

    int stopService = -1;
    pid_t service = forkDisplayService(path, &stopService);
    std::vector<int> single;
    pid_t rawSingle = forkRawEcho(&single, 1, requestBytes, replyBytes);
    std::vector<int> multi;
    pid_t rawMulti = forkRawEcho(&multi, kThreads, requestBytes, replyBytes);
    if (service < 0 || rawSingle < 0 || rawMulti < 0) {
        std::fprintf(stderr, "could not start the far sides\n");
        return 1;
    }

    AIBinder* raw = nullptr;
    if (ABinderHost_connect(path.c_str(), &raw) != STATUS_OK) {
        std::fprintf(stderr, "could not connect to %s\n", path.c_str());
        return 1;
    }
    ::ndk::SpAIBinder binder(raw);
    std::shared_ptr<q::IDisplay> display = q::IDisplay::fromBinder(binder);
    if (display == nullptr) return 1;

    auto transportCall = [&] {
        q::DISPLAY_RET ret;
        display->displaySetBrightness(128, &ret);
    };
    std::vector<std::vector<uint8_t>> requests(kThreads, std::vector<uint8_t>(requestBytes, 0xa5));
    std::vector<std::vector<uint8_t>> replies(kThreads, std::vector<uint8_t>(replyBytes));
    auto rawCall = [&](int fd, int t) {
        sendAll(fd, requests[t].data(), requestBytes);
        recvAll(fd, replies[t].data(), replyBytes);
    };

    if (countOnly) {
        AIBinder* counted = nullptr;
        if (ABinderHost_connect((path + ".fds").c_str(), &counted) != STATUS_OK ||
            !AIBinder_associateClass(counted, descriptorClass())) {
            return 1;
        }
        const int fd = std::strcmp(argv[2], "fd") == 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                                                       : -1;
        const int calls = std::atoi(argv[3]);
        for (int i = 0; i < calls; ++i) {
            AParcel* in = nullptr;
            AParcel* out = nullptr;
            AIBinder_prepareTransaction(counted, &in);
            AParcel_writeInt32(in, 7);
            AParcel_writeParcelFileDescriptor(in, fd);
            if (AIBinder_transact(counted, kTakeDescriptor, &in, &out, 0) != STATUS_OK) return 1;
            AParcel_delete(out);
        }
        std::printf("%d calls, %s\n", calls, fd >= 0 ? "one descriptor each" : "no descriptor");
        if (fd >= 0) close(fd);
        AIBinder_decStrong(counted);
        display.reset();
        binder.set(nullptr);
        close(stopService);
        for (int end : single) close(end);
        for (int end : multi) close(end);
        for (pid_t pid : {service, rawSingle, rawMulti}) waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dirBuffer.data());
        return 0;
    }

    std::printf("one call, %zu request and %zu reply bytes on the wire, median of %d:\n",
                requestBytes, replyBytes, kSamples);
    const double transportMedian = medianOf(transportCall);
    const double rawMedian = medianOf([&] { rawCall(single[0], 0); });
    std::printf("  transport, displaySetBrightness through BpDisplay  %8.2f us\n", transportMedian);
    std::printf("  raw socketpair ping-pong                           %8.2f us\n", rawMedian);
    std::printf("  ratio                                              %8.2f   (target <= 1.5)\n",
                transportMedian / rawMedian);

    std::vector<double> transportRates;
    std::vector<double> rawRates;
    for (int round = 0; round < kThroughputRounds; ++round) {
        transportRates.push_back(throughputOf([&](int) { transportCall(); }));
        rawRates.push_back(throughputOf([&](int t) { rawCall(multi[static_cast<size_t>(t)], t); }));
    }
    std::sort(transportRates.begin(), transportRates.end());
    std::sort(rawRates.begin(), rawRates.end());
    const double transportRate = transportRates[kThroughputRounds / 2];
    const double rawRate = rawRates[kThroughputRounds / 2];
    std::printf("%d client threads, one service with %d binder threads, median of %d rounds:\n",
                kThreads, kThreads, kThroughputRounds);
    std::printf("  transport                                          %10.0f calls/s\n",
                transportRate);
    std::printf("  raw, %d connections and %d server threads           %10.0f calls/s\n", kThreads,
                kThreads, rawRate);
    std::printf("  ratio                                              %10.2f   (target >= 0.7)\n",
                transportRate / rawRate);

    AIBinder* descriptorsBinder = nullptr;
    if (ABinderHost_connect((path + ".fds").c_str(), &descriptorsBinder) != STATUS_OK ||
        !AIBinder_associateClass(descriptorsBinder, descriptorClass())) {
        std::fprintf(stderr, "could not reach the descriptor service\n");
        return 1;
    }
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool callsFailed = false;
    auto descriptorCall = [&](int fd) {
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        AIBinder_prepareTransaction(descriptorsBinder, &in);
        AParcel_writeInt32(in, 7);
        AParcel_writeParcelFileDescriptor(in, fd);
        int32_t value = 0;
        if (AIBinder_transact(descriptorsBinder, kTakeDescriptor, &in, &out, 0) != STATUS_OK ||
            AParcel_readInt32(out, &value) != STATUS_OK || value != 7) {
            callsFailed = true;
        }
        AParcel_delete(out);
    };
    constexpr int kBlocks = 21;
    constexpr int kPerBlock = 2000;
    std::vector<double> plainMedians;
    std::vector<double> fdMedians;
    interleaved([&] { descriptorCall(-1); }, [&] { descriptorCall(devNull); }, kBlocks, kPerBlock,
                &plainMedians, &fdMedians);
    if (callsFailed) {
        std::fprintf(stderr, "a call of the descriptor service failed\n");
        return 1;
    }
    const Spread plain = spreadOf(plainMedians);
    const Spread withFd = spreadOf(fdMedians);
    std::printf("one call with and without a descriptor, %d interleaved blocks of %d, block "
                "medians min/median/max:\n",
                kBlocks, kPerBlock);
    std::printf("  null descriptor       %8.2f %8.2f %8.2f us\n", plain.min, plain.median,
                plain.max);
    std::printf("  one descriptor        %8.2f %8.2f %8.2f us\n", withFd.min, withFd.median,
                withFd.max);
    std::printf("  ratio of the medians  %8.2f\n", withFd.median / plain.median);
    close(devNull);
    AIBinder_decStrong(descriptorsBinder);

    display.reset();
    binder.set(nullptr);
    close(stopService);
    for (int fd : single) close(fd);
    for (int fd : multi) close(fd);
    for (pid_t pid : {service, rawSingle, rawMulti}) waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dirBuffer.data());
    return 0;
}
