#include "transport_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostbinder::transport {

namespace {

constexpr size_t kHeaderSize = sizeof(FrameHeader);
constexpr size_t kInitialBuffer = 4096;
// A buffer grown for one large frame goes back to the small size once it is empty again, so an
// idle connection holds little memory.
constexpr size_t kKeptBuffer = 64 * 1024;
// Descriptors only travel with Dump frames, one each; a few may be queued.
constexpr size_t kMaxPendingFds = 4;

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
    closePendingFds();
    ::close(mFd);
}

void SocketChannel::closePendingFds() {
    for (int fd : mPendingFds) ::close(fd);
    mPendingFds.clear();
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

    std::lock_guard<std::mutex> lock(mSendMutex);
    iovec* next = iov;
    size_t left = count;
    while (left > 0) {
        msg.msg_iov = next;
        msg.msg_iovlen = left;
        ssize_t sent = ::sendmsg(mFd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(mFd, POLLOUT, -1)) return false;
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
        mBegin = mEnd = 0;
        if (mBuffer.size() > kKeptBuffer) {
            std::vector<uint8_t>().swap(mBuffer);
        }
    }
}

SocketChannel::Parse SocketChannel::parse(Frame* frame) {
    size_t have = mEnd - mBegin;
    if (have >= kHeaderSize) {
        FrameHeader header;
        std::memcpy(&header, mBuffer.data() + mBegin, kHeaderSize);
        const uint64_t bodyFromFields =
                static_cast<uint64_t>(header.dataSize) +
                static_cast<uint64_t>(header.objectCount) * sizeof(WireObject);
        bool valid = header.reserved == 0 && header.length == bodyFromFields;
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
        if (have >= total) {
            frame->header = header;
            frame->body =
                    std::span<const uint8_t>(mBuffer.data() + mBegin + kHeaderSize, header.length);
            frame->data = frame->body.subspan(0, header.dataSize);
            frame->objectBytes = frame->body.subspan(header.dataSize);
            frame->fd = -1;
            if (header.kind == static_cast<uint16_t>(FrameKind::Dump)) {
                if (mPendingFds.empty()) return Parse::Bad;
                frame->fd = mPendingFds.front();
                mPendingFds.pop_front();
            }
            mConsumed = total;
            return Parse::Whole;
        }
        // Make room for the whole frame, which the header has shown to be within the limits.
        if (mBuffer.size() - mBegin < total) {
            std::memmove(mBuffer.data(), mBuffer.data() + mBegin, have);
            mBegin = 0;
            mEnd = have;
            if (mBuffer.size() < total) mBuffer.resize(total);
        }
        return Parse::Need;
    }
    if (mBuffer.size() - mBegin < kHeaderSize) {
        if (have > 0) std::memmove(mBuffer.data(), mBuffer.data() + mBegin, have);
        mBegin = 0;
        mEnd = have;
        if (mBuffer.size() < kInitialBuffer) mBuffer.resize(kInitialBuffer);
    }
    return Parse::Need;
}

int SocketChannel::readSome(bool wait) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPendingFds)];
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
            tookFds = tookFds || fds > 0;
            for (size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                mPendingFds.push_back(fd);
            }
        }
        if (mPendingFds.size() > kMaxPendingFds) badFds = true;
    }
    if (badFds) {
        closePendingFds();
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
            closePendingFds();
            return ReceiveResult::Ended;
        case Parse::Need:
            break;
    }
    return ReceiveResult::Partial;
}

ReceiveResult SocketChannel::receive(Frame* frame, int timeoutMs) {
    dropConsumed();
    for (;;) {
        if (ReceiveResult taken = takeBuffered(frame); taken != ReceiveResult::Partial) {
            return taken;
        }
        // Without a timeout a blocking socket waits in recvmsg; a non-blocking one (a server's)
        // answers at once and waits in poll.
        int got = readSome(timeoutMs < 0);
        if (got < 0) return ReceiveResult::Ended;
        if (got == 0 && !waitFor(mFd, POLLIN, timeoutMs)) return ReceiveResult::Ended;
    }
}

ReceiveResult SocketChannel::receiveAvailable(Frame* frame) {
    dropConsumed();
    for (;;) {
        if (ReceiveResult taken = takeBuffered(frame); taken != ReceiveResult::Partial) {
            return taken;
        }
        // Read until the socket is empty: new data announces itself only when it arrives.
        if (!mMaybeMore) return ReceiveResult::Partial;
        int got = readSome(false);
        if (got < 0) return ReceiveResult::Ended;
        if (got == 0) return ReceiveResult::Partial;
    }
}

void SocketChannel::shutdown() {
    ::shutdown(mFd, SHUT_RDWR);
}

}  // namespace hostbinder::transport
