// The far sides of the cross-process benchmarks, each in a child process forked before the parent
// starts a thread: a display service behind the socket transport, and raw socketpair echoes that
// move the same bytes as a call. Also the byte counts of each measured call on the wire and what
// /proc says of a child.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <hostbinder/transport.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heap_counter.h"
#include "tiny_display.h"

namespace quenvar_bench {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;

inline constexpr size_t kFrameHeaderBytes = 32;  // the transport's frame header

inline bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

inline bool recvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

/** Bytes of one call on the wire: frame header and parcel, each way. */
struct WireBytes {
    size_t request = 0;
    size_t reply = 0;
};

/** The wire bytes of a call whose request carries writeInputs after the interface token and whose
 * reply carries writeResult after an OK status header, as the proxy and the dispatcher write
 * them. */
template <typename WriteInputs, typename WriteResult>
WireBytes wireBytesOf(WriteInputs&& writeInputs, WriteResult&& writeResult) {
    AParcel* request = AParcel_create();
    const std::string token = q::IDisplay::descriptor;
    AParcel_writeString(request, token.data(), static_cast<int32_t>(token.size()));
    writeInputs(request);
    AParcel* reply = AParcel_create();
    AStatus* ok = AStatus_newOk();
    AParcel_writeStatusHeader(reply, ok);
    writeResult(reply);
    WireBytes bytes{kFrameHeaderBytes + static_cast<size_t>(AParcel_getDataSize(request)),
                    kFrameHeaderBytes + static_cast<size_t>(AParcel_getDataSize(reply))};
    AStatus_delete(ok);
    AParcel_delete(request);
    AParcel_delete(reply);
    return bytes;
}

/** The CPUs this process may run on, in order. */
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

/** Pins the calling thread, and the threads it starts later, to cpus (allowedCpus() as found at
 * start undoes it). */
inline bool pinTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

/** The descriptors this process holds to talk to its children: each later child closes them, so
 * that a child holds no end of another child's socket or pipe and each sees its own peer close.
 * Only these: the platform's own descriptors (its thread pool's epoll set, made as the library
 * loads) stay open in the child, which goes on to use the platform. */
inline std::vector<int>& parentEnds() {
    static std::vector<int> ends;
    return ends;
}

inline void forgetParentEnd(int fd) {
    std::erase(parentEnds(), fd);
}

/** In a forked child: closes the parent's ends of earlier children and `own`, the parent's ends
 * of this child's own pipes. */
inline void closeParentEnds(const std::vector<int>& own = {}) {
    for (int fd : parentEnds()) close(fd);
    for (int fd : own) close(fd);
}

/** One raw connection of an echo child: each request of `bytes.request` is answered with
 * `bytes.reply`. */
struct RawConnection {
    int fd = -1;
    WireBytes bytes;
};

/** Forks a child that echoes on every connection with a thread of its own, pinned to cpus (none:
 * unpinned), until the parent closes its ends. Returns the child's pid and fills the parent's
 * ends. */
inline pid_t forkRawEcho(std::vector<RawConnection>& connections, const std::vector<int>& cpus) {
    std::vector<int> childEnds;
    for (RawConnection& connection : connections) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        connection.fd = pair[0];
        childEnds.push_back(pair[1]);
        parentEnds().push_back(pair[0]);
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<int> own;
        for (const RawConnection& connection : connections) own.push_back(connection.fd);
        parentEnds().resize(parentEnds().size() - own.size());
        closeParentEnds(own);
        if (!cpus.empty() && !pinTo(cpus)) _exit(1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < childEnds.size(); ++i) {
            threads.emplace_back([fd = childEnds[i], bytes = connections[i].bytes] {
                std::vector<uint8_t> request(bytes.request);
                std::vector<uint8_t> reply(bytes.reply, 0x5a);
                while (recvAll(fd, request.data(), request.size()) &&
                       sendAll(fd, reply.data(), reply.size())) {
                }
            });
        }
        for (auto& thread : threads) thread.join();
        _exit(0);
    }
    for (int fd : childEnds) close(fd);
    return pid;
}

/** A display service in a child process. stop() ends it and returns the heap operations the
 * child made from its start to its end. */
struct ServiceProcess {
    pid_t pid = -1;
    int stopFd = -1;
    int resultFd = -1;

    std::optional<HeapCounts> stop() {
        forgetParentEnd(stopFd);
        forgetParentEnd(resultFd);
        close(stopFd);
        HeapCounts counts;
        const bool read = ::read(resultFd, &counts, sizeof counts) == sizeof counts;
        close(resultFd);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!read) return std::nullopt;
        return counts;
    }
};

/** Forks a tiny display service serving at path with `threads` binder threads, pinned to cpus
 * (none: unpinned); returns once it listens, or with pid -1. */
inline ServiceProcess forkDisplayService(const std::string& path, uint32_t threads,
                                         const std::vector<int>& cpus) {
    int ready[2];
    int stop[2];
    int result[2];
    if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(result) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        closeParentEnds({ready[0], stop[1], result[0]});
        char ok = cpus.empty() || pinTo(cpus);
        auto service = ::ndk::SharedRefBase::make<tiny::TinyDisplay>();
        ::ndk::SpAIBinder binder = service->asBinder();
        ABinderHost_ServerOptions options{};
        options.threads = threads;
        ABinderHost_Server* server = nullptr;
        ok = ok && ABinderHost_serve(path.c_str(), binder.get(), &options, &server) == STATUS_OK;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
        ABinderHost_Server_shutdown(server);
        const HeapCounts counts = heapCounts();
        if (write(result[1], &counts, sizeof counts) != sizeof counts) _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    close(result[1]);
    char ok = 0;
    const bool listening = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!listening) return {};
    parentEnds().push_back(stop[1]);
    parentEnds().push_back(result[0]);
    return {pid, stop[1], result[0]};
}

/** Minor page faults of a process so far (field 10 of /proc/PID/stat); -1 if unreadable. */
inline long minorFaults(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // The command name may hold spaces; the fields after it are plain.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
    }
    return std::stol(field);
}

/** A "Key:   N kB" or "Key: N" line of /proc/PID/status, or -1. */
inline long statusField(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

}  // namespace quenvar_bench
