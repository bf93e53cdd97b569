#include "transport_dump_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace hostbinder::transport {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is writable, at most until the deadline.
bool writable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

DumpRelay::DumpRelay(int out, int timeoutMs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    mOutput = fds[0];
    mInput = fds[1];
    try {
        mThread = std::thread([this, out, timeoutMs] { run(out, timeoutMs); });
    } catch (...) {
        ::close(mOutput);
        ::close(mInput);
        mOutput = mInput = -1;
    }
}

DumpRelay::~DumpRelay() {
    finish();
}

bool DumpRelay::finish() {
    if (mInput >= 0) {
        ::close(mInput);
        mInput = -1;
    }
    if (mThread.joinable()) mThread.join();
    return mDelivered;
}

void DumpRelay::run(int out, int timeoutMs) {
    struct stat st {};
    const bool fstatOk = ::fstat(out, &st) == 0;
    const bool toPipe = fstatOk && S_ISFIFO(st.st_mode);
    const bool toSocket = fstatOk && S_ISSOCK(st.st_mode);
    // Files and block devices never keep a writer waiting on a reader.
    const bool toFile = fstatOk && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    bool delivered = true;
    char buffer[16384];
    bool chunkOpen = false;
    size_t chunkMoved = 0;
    Clock::time_point chunkDeadline;
    for (;;) {
        if (toPipe) {
            // Pipe to pipe: splice moves the bytes and, with SPLICE_F_NONBLOCK, blocks on
            // neither end, whatever the flags of the peer's descriptor (which this side must not
            // change: the peer shares them). The peer has the time limit for each chunk's worth,
            // counted from when the dump had it ready.
            pollfd in{mOutput, POLLIN, 0};
            if (::poll(&in, 1, 0) == 0) {
                chunkOpen = false;
                if (::poll(&in, 1, -1) < 0 && errno != EINTR) {
                    delivered = false;
                    break;
                }
            }
            if (!chunkOpen) {
                chunkOpen = true;
                chunkMoved = 0;
                chunkDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            }
            const ssize_t moved =
                    ::splice(mOutput, nullptr, out, nullptr, sizeof(buffer), SPLICE_F_NONBLOCK);
            if (moved == 0) break;  // the dump closed its end and everything went out
            if (moved > 0) {
                chunkMoved += static_cast<size_t>(moved);
                if (chunkMoved >= sizeof(buffer)) chunkOpen = false;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN && writable(out, chunkDeadline)) continue;
            delivered = false;
            break;
        }
        ssize_t got = ::read(mOutput, buffer, sizeof(buffer));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            delivered = false;
            break;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t done = 0;
        while (delivered && done < static_cast<size_t>(got)) {
            size_t left = static_cast<size_t>(got) - done;
            // A socket takes MSG_DONTWAIT. Anything else that may block (a terminal whose output
            // is stopped) gets small writes, each once it reports room: a terminal reports it
            // with at least this much free.
            constexpr size_t kDeviceChunk = 256;
            if (!toSocket && !toFile) {
                if (!writable(out, deadline)) {
                    delivered = false;
                    break;
                }
                left = std::min(left, kDeviceChunk);
            }
            const ssize_t wrote = toSocket ? ::send(out, buffer + done, left,
                                                    MSG_DONTWAIT | MSG_NOSIGNAL)
                                           : ::write(out, buffer + done, left);
            if (wrote > 0) {
                done += static_cast<size_t>(wrote);
            } else if (wrote < 0 && errno == EINTR) {
                continue;
            } else if (wrote < 0 && errno == EAGAIN && writable(out, deadline)) {
                continue;
            } else {
                delivered = false;
            }
        }
        if (!delivered) break;
    }
    // Whatever the dump still writes fails now instead of filling the pipe.
    ::close(mOutput);
    mOutput = -1;
    mDelivered = delivered;
}

}  // namespace hostbinder::transport
