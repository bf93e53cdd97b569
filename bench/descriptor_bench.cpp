// A call that carries a file descriptor against the same call without one, between two processes,
// in interleaved blocks of one run (which side goes first alternates): the descriptor rides in
// the frame that holds the parcel, so the call should cost the kernel's passing of the descriptor
// and nothing more: no extra send, receive or wake-up.
//
//   bench_descriptors [--blocks N] [--calls N]     the latency row, min / median / max
//   bench_descriptors --only plain|descriptor N    N calls of one kind and nothing else, for a
//                                                  syscall count under strace (bench/table.sh)
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <hostbinder/transport.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr transaction_code_t kPlain = FIRST_CALL_TRANSACTION;
constexpr transaction_code_t kWithDescriptor = FIRST_CALL_TRANSACTION + 1;
constexpr const char* kDescriptor = "bench.DescriptorEcho";

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}

// Both calls take an int32 and answer it; the second also takes a descriptor, which the service
// owns on arrival and closes.
binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    int32_t value = 0;
    if (binder_status_t status = AParcel_readInt32(in, &value); status != STATUS_OK) return status;
    if (code == kWithDescriptor) {
        int fd = -1;
        if (binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
            status != STATUS_OK) {
            return status;
        }
        if (fd < 0) return STATUS_BAD_VALUE;
        close(fd);
    } else if (code != kPlain) {
        return STATUS_UNKNOWN_TRANSACTION;
    }
    return AParcel_writeInt32(out, value);
}

AIBinder_Class* echoClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

// The service in a child forked before this process starts a thread; returns its pid once it
// listens, or -1. It serves until its stop pipe closes.
pid_t forkService(const std::string& path, int& stopFd) {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        AIBinder* root = AIBinder_new(echoClass(), nullptr);
        ABinderHost_Server* server = nullptr;
        char ok = ABinderHost_serve(path.c_str(), root, nullptr, &server) == STATUS_OK;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
        ABinderHost_Server_shutdown(server);
        AIBinder_decStrong(root);
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char ok = 0;
    const bool listening = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!listening) {
        close(stop[1]);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    stopFd = stop[1];
    return pid;
}

bool call(AIBinder* binder, bool withDescriptor, int descriptor) {
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return false;
    bool ok = AParcel_writeInt32(in, 7) == STATUS_OK;
    if (ok && withDescriptor) ok = AParcel_writeParcelFileDescriptor(in, descriptor) == STATUS_OK;
    if (!ok) {
        AParcel_delete(in);
        return false;
    }
    AParcel* out = nullptr;
    ok = AIBinder_transact(binder, withDescriptor ? kWithDescriptor : kPlain, &in, &out, 0) ==
         STATUS_OK;
    int32_t value = 0;
    ok = ok && AParcel_readInt32(out, &value) == STATUS_OK && value == 7;
    AParcel_delete(out);
    return ok;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return {values.front(), n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2,
            values.back()};
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_descriptors [--blocks N] [--calls N] | --only plain|descriptor N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = 20;
    int calls = 1000;
    int only = -1;  // -1: the interleaved row; 0 plain; 1 with a descriptor
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--blocks" || arg == "--calls") && i + 1 < argc) {
            (arg == "--blocks" ? blocks : calls) = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 2 < argc) {
            const std::string kind = argv[++i];
            if (kind != "plain" && kind != "descriptor") return usage();
            only = kind == "descriptor";
            calls = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    if (blocks < 1 || calls < 1) return usage();

    std::string dir = (std::filesystem::temp_directory_path() / "qvfdbench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    const std::string path = dir + "/echo.sock";
    int stopFd = -1;
    const pid_t service = forkService(path, stopFd);
    if (service < 0) {
        std::fprintf(stderr, "bench_descriptors: the service did not start\n");
        return 1;
    }
    AIBinder* binder = nullptr;
    const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = descriptor >= 0 && ABinderHost_connect(path.c_str(), &binder) == STATUS_OK &&
              AIBinder_associateClass(binder, echoClass());

    auto block = [&](bool withDescriptor, int n) {
        for (int i = 0; ok && i < n; ++i) ok = call(binder, withDescriptor, descriptor);
        return ok;
    };
    auto seconds = [&](bool withDescriptor) {
        const auto start = std::chrono::steady_clock::now();
        block(withDescriptor, calls);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    if (ok && only >= 0) {
        // One warm-up call opens the connection, so that N calls cost N times a call.
        block(only == 1, 1);
        block(only == 1, calls);
    } else if (ok) {
        std::vector<double> ratios;
        double plainTotal = 0;
        double descriptorTotal = 0;
        for (int b = 0; b <= blocks && ok; ++b) {
            double plain = 0;
            double with = 0;
            if (b % 2 == 0) {
                plain = seconds(false);
                with = seconds(true);
            } else {
                with = seconds(true);
                plain = seconds(false);
            }
            if (b == 0) continue;  // warm-up
            ratios.push_back(with / plain);
            plainTotal += plain;
            descriptorTotal += with;
        }
        const Spread spread = spreadOf(ratios);
        const double perCall = 1e6 / calls / blocks;
        std::printf("| a call carrying one descriptor, latency ÷ the same call without (%d × %d "
                    "calls) | %.2f / %.2f / %.2f | 1 (without %.1f µs, with %.1f µs per call) | — "
                    "| — |\n",
                    blocks, calls, spread.min, spread.median, spread.max, plainTotal * perCall,
                    descriptorTotal * perCall);
    }
    if (!ok) std::fprintf(stderr, "bench_descriptors: a call failed\n");

    if (binder != nullptr) AIBinder_decStrong(binder);
    if (descriptor >= 0) close(descriptor);
    close(stopFd);
    waitpid(service, nullptr, 0);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
