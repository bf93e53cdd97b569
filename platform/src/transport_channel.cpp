#include "transport_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace hostbinder::transport {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kHeaderSize = sizeof(FrameHeader);
constexpr size_t kInitialBuffer = 4096;
// A buffer grown for one large frame goes back to the small size once it is empty again, so an
// idle connection holds little memory.
constexpr size_t kKeptBuffer = 64 * 1024;
// One descriptor travels with a Dump. Room for a few in one read lets the channel see (and
// close) what a peer sent beyond that instead of the kernel truncating silently.
constexpr size_t kMaxReadFds = 4;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   SteadyClock::now().time_since_epoch())
            .count();
}

bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

WireObject Frame::object(uint32_t index) const {
    WireObject object;
    std::memcpy(&object, objectBytes.data() + static_cast<size_t>(index) * sizeof(WireObject),
                sizeof(WireObject));
    return object;
}

SocketChannel::SocketChannel(int fd, uint32_t maxData) : mFd(fd), mMaxData(maxData) {}

SocketChannel::~SocketChannel() {
    closePendingFd();
    ::close(mFd);
}

void SocketChannel::closePendingFd() {
    if (mPendingFd >= 0) ::close(mPendingFd);
    mPendingFd = -1;
}

bool SocketChannel::send(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts,
                         int fd) {
    constexpr size_t kMaxParts = 4;
    if (parts.size() > kMaxParts) return false;
    iovec iov[kMaxParts + 1];
    size_t count = 0;
    iov[count++] = iovec{const_cast<FrameHeader*>(&header), kHeaderSize};
    for (const auto& part : parts) {
        if (part.empty()) continue;
        iov[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (fd >= 0) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }

    // With a timeout, the frame has one deadline for all the room it waits for in the socket: a
    // peer that reads a byte now and then cannot stretch it. A sender before it on this channel
    // holds the lock no longer than its own deadline.
    std::lock_guard<std::mutex> lock(mSendMutex);
    const bool bounded = mSendTimeoutMs >= 0;
    const auto deadline =
            SteadyClock::now() + std::chrono::milliseconds(bounded ? mSendTimeoutMs : 0);
    iovec* next = iov;
    size_t left = count;
    while (left > 0) {
        msg.msg_iov = next;
        msg.msg_iovlen = left;
        ssize_t sent = ::sendmsg(mFd, &msg, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int waitMs = -1;
                if (bounded) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - SteadyClock::now());
                    if (left.count() <= 0) return false;
                    waitMs = static_cast<int>(left.count());
                }
                if (!waitFor(mFd, POLLOUT, waitMs)) return false;
                continue;
            }
            return false;
        }
        // The descriptor went with the first bytes.
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        auto done = static_cast<size_t>(sent);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

void SocketChannel::dropConsumed() {
    mBegin += mConsumed;
    mConsumed = 0;
    if (mBegin == mEnd) {
        mBufferAt += mBegin;
        mBegin = mEnd = 0;
        if (mBuffer.size() > kKeptBuffer) {
            std::vector<uint8_t>().swap(mBuffer);
        }
    }
}

void SocketChannel::compact() {
    if (mBegin == 0) return;
    const size_t have = mEnd - mBegin;
    if (have > 0) std::memmove(mBuffer.data(), mBuffer.data() + mBegin, have);
    mBufferAt += mBegin;
    mBegin = 0;
    mEnd = have;
}

SocketChannel::Parse SocketChannel::parse(Frame* frame) {
    size_t have = mEnd - mBegin;
    if (have >= kHeaderSize) {
        FrameHeader header;
        std::memcpy(&header, mBuffer.data() + mBegin, kHeaderSize);
        const uint64_t bodyFromFields =
                static_cast<uint64_t>(header.dataSize) +
                static_cast<uint64_t>(header.objectCount) * sizeof(WireObject);
        bool valid = header.reserved == 0 && header.length == bodyFromFields &&
                     (mExpected == 0 || header.kind == mExpected);
        if (valid) {
            switch (static_cast<FrameKind>(header.kind)) {
                case FrameKind::Hello:
                case FrameKind::Welcome:
                case FrameKind::Release:
                case FrameKind::Ack:
                    valid = header.objectCount == 0 && header.dataSize <= kMaxControlBody;
                    break;
                case FrameKind::Transaction:
                case FrameKind::Reply:
                    valid = header.dataSize <= mMaxData && header.objectCount <= kMaxObjects;
                    break;
                case FrameKind::Dump:
                    valid = header.dataSize <= mMaxData && header.objectCount == 0;
                    break;
                default:
                    valid = false;
            }
        }
        if (!valid) return Parse::Bad;
        const size_t total = kHeaderSize + header.length;
        // Only a Dump takes a descriptor, the one that came in the read its first byte came in.
        // A Dump without one, or a descriptor that no frame beginning in its read can claim any
        // more, ends the connection: nothing is parked for a later frame.
        const uint64_t at = mBufferAt + mBegin;
        const bool dump = header.kind == static_cast<uint16_t>(FrameKind::Dump);
        if (dump && (mPendingFd < 0 || at < mPendingFrom || at >= mPendingTo)) return Parse::Bad;
        if (!dump && mPendingFd >= 0 && (at >= mPendingTo || at + total >= mPendingTo)) {
            return Parse::Bad;
        }
        if (have >= total) {
            frame->header = header;
            frame->body =
                    std::span<const uint8_t>(mBuffer.data() + mBegin + kHeaderSize, header.length);
            frame->data = frame->body.subspan(0, header.dataSize);
            frame->objectBytes = frame->body.subspan(header.dataSize);
            frame->fd = -1;
            if (dump) {
                frame->fd = mPendingFd;
                mPendingFd = -1;
            }
            mExpected = 0;
            mConsumed = total;
            return Parse::Whole;
        }
        // Room for more of the frame: the buffer grows with the bytes that arrive, doubling when
        // full, never to a length the header merely announces.
        if (mBuffer.size() - mBegin < total) compact();
        if (mEnd == mBuffer.size()) {
            mBuffer.resize(std::min(total, std::max(kInitialBuffer, mBuffer.size() * 2)));
        }
        return Parse::Need;
    }
    if (mBuffer.size() - mBegin < kHeaderSize) {
        compact();
        if (mBuffer.size() < kInitialBuffer) mBuffer.resize(kInitialBuffer);
    }
    return Parse::Need;
}

void SocketChannel::noteWaiting(bool arrived) {
    // Only an incomplete frame counts: a whole one that waits for a thread is the server's
    // delay, not the peer's.
    int64_t since = 0;
    if (mBegin < mEnd) {
        since = mStalledSince.load(std::memory_order_relaxed);
        if (arrived || since == 0) since = nowMs();
    }
    mStalledSince.store(since, std::memory_order_relaxed);
}

int SocketChannel::readSome(bool wait) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReadFds)];
    iovec iov{mBuffer.data() + mEnd, mBuffer.size() - mEnd};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(mFd, &msg, (wait ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    bool badFds = (msg.msg_flags & MSG_CTRUNC) != 0;
    // A read that takes descriptors stops after their message, whatever follows it.
    bool tookFds = false;
    if (n >= 0) {
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            size_t fds = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                // One descriptor at a time, and none where only a greeting may come: any other
                // is closed at once.
                if (tookFds || mPendingFd >= 0 || mExpected != 0 || n <= 0) {
                    ::close(fd);
                    badFds = true;
                    continue;
                }
                tookFds = true;
                mPendingFd = fd;
                mPendingFrom = mBufferAt + mEnd;
                mPendingTo = mPendingFrom + static_cast<uint64_t>(n);
            }
        }
    }
    if (badFds) {
        closePendingFd();
        return -1;
    }
    if (n > 0) {
        // A stream socket hands over all it has up to the room given, except that a message with
        // descriptors ends the read: only a short read without them emptied it.
        mMaybeMore = static_cast<size_t>(n) == iov.iov_len || tookFds;
        mEnd += static_cast<size_t>(n);
        return 1;
    }
    mMaybeMore = false;
    if (n == 0) return -1;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

ReceiveResult SocketChannel::takeBuffered(Frame* frame) {
    switch (parse(frame)) {
        case Parse::Whole:
            return ReceiveResult::Frame;
        case Parse::Bad:
            closePendingFd();
            return ReceiveResult::Ended;
        case Parse::Need:
            break;
    }
    return ReceiveResult::Partial;
}

ReceiveResult SocketChannel::receive(Frame* frame, int timeoutMs) {
    dropConsumed();
    bool arrived = false;
    for (;;) {
        if (ReceiveResult taken = takeBuffered(frame); taken != ReceiveResult::Partial) {
            mStalledSince.store(0, std::memory_order_relaxed);
            return taken;
        }
        noteWaiting(arrived);
        // Without a timeout a blocking socket waits in recvmsg; a non-blocking one (a server's)
        // answers at once and waits in poll.
        int got = readSome(timeoutMs < 0);
        arrived = got > 0;
        if (got < 0) return ReceiveResult::Ended;
        if (got == 0 && !waitFor(mFd, POLLIN, timeoutMs)) return ReceiveResult::Ended;
    }
}

ReceiveResult SocketChannel::receiveAvailable(Frame* frame) {
    dropConsumed();
    bool arrived = false;
    for (;;) {
        if (ReceiveResult taken = takeBuffered(frame); taken != ReceiveResult::Partial) {
            mStalledSince.store(0, std::memory_order_relaxed);
            return taken;
        }
        // Read until the socket is empty: new data announces itself only when it arrives.
        int got = mMaybeMore ? readSome(false) : 0;
        if (got < 0) return ReceiveResult::Ended;
        if (got == 0) {
            noteWaiting(arrived);
            return ReceiveResult::Partial;
        }
        arrived = true;
    }
}

void SocketChannel::shutdown() {
    ::shutdown(mFd, SHUT_RDWR);
}

}  // namespace hostbinder::transport
