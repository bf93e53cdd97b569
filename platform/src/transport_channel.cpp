#include "transport_channel.h"

#include "copy_bytes.h"
#include "transport_shm.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace hostbinder::transport {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kHeaderSize = sizeof(FrameHeader);
constexpr size_t kInitialBuffer = 4096;
// A Transaction or Reply body at least this large that has not come whole with its header is
// read straight into a buffer of its own, which the receiving parcel takes over: the shared
// buffer stays small, and the bytes are not copied a second time. Below it a copy costs less
// than the reads saved by taking the next frame's start along.
constexpr size_t kDirectBody = 16 * 1024;
// Whether a frame's body is read into a buffer of its own when it does not come whole with its
// header: for a header checkHeader has passed.
bool readsDirect(const FrameHeader& header) {
    return (header.kind == static_cast<uint16_t>(FrameKind::Transaction) ||
            header.kind == static_cast<uint16_t>(FrameKind::Reply)) &&
           header.length >= kDirectBody;
}
// A direct body grows with the bytes that arrive, never straight to the length its header
// announces: at least this much at a time, doubling when full.
constexpr size_t kBodyStep = 64 * 1024;
// A reader stays with a frame's rest (receiveStreaming) only while the peer streams: each read
// brought at least kStreamingChunk bytes, the next came within kStreamingQuietMs (within the
// socket's receive timeout where it has one, a park time: the read then waits by itself), and the
// whole stay is under kStreamingBudgetMs. A sender writing a large frame keeps the socket full,
// so its reads are tens of KiB apart by microseconds; a peer that dribbles fails the first test
// at once.
constexpr size_t kStreamingChunk = 4096;
constexpr int kStreamingQuietMs = 1;
constexpr int kStreamingBudgetMs = 20;
// Room for one more descriptor than a frame may carry lets the channel see (and close) what a
// peer sent beyond that instead of the kernel truncating silently; more still truncate, which
// ends the connection the same way.
constexpr size_t kMaxReadFds = kMaxFrameDescriptors + 1;

// Reads and writes go straight to the kernel: the C library's wrappers make each one a
// thread-cancellation point, which costs every call a pair of bookkeeping calls, and a binder
// call on a device (an ioctl) is no cancellation point either. Sanitizer builds keep the
// wrappers, which the sanitizers watch (buffers, and the order a socket puts between threads).
ssize_t sendMessage(int fd, const msghdr* msg, int flags) {
    if constexpr (kSanitized) return ::sendmsg(fd, msg, flags);
    return ::syscall(SYS_sendmsg, fd, msg, flags);
}

ssize_t sendBytes(int fd, const void* bytes, size_t size, int flags) {
    if constexpr (kSanitized) return ::send(fd, bytes, size, flags);
    return ::syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}

ssize_t receiveMessage(int fd, msghdr* msg, int flags) {
    if constexpr (kSanitized) return ::recvmsg(fd, msg, flags);
    return ::syscall(SYS_recvmsg, fd, msg, flags);
}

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
    std::memcpy(&object, objectBytes().data() + static_cast<size_t>(index) * sizeof(WireObject),
                sizeof(WireObject));
    return object;
}

const char* checkHeader(const FrameHeader& header, uint32_t maxData, uint16_t expected,
                        bool* takesFds) {
    *takesFds = false;
    const uint64_t bodyFromFields = static_cast<uint64_t>(header.dataSize) +
                                    static_cast<uint64_t>(header.objectCount) * sizeof(WireObject);
    if (header.reserved != 0 || header.length != bodyFromFields) {
        return "malformed frame: length does not match its fields";
    }
    if (expected != 0 && header.kind != expected) return "malformed frame: not a greeting first";
    switch (static_cast<FrameKind>(header.kind)) {
        case FrameKind::Hello:
        case FrameKind::Welcome:
        case FrameKind::Release:
        case FrameKind::Ack:
            if (header.objectCount != 0 || header.dataSize > kMaxControlBody) {
                return "malformed frame: control frame too large";
            }
            return nullptr;
        case FrameKind::Transaction:
        case FrameKind::Reply:
            if (header.dataSize > maxData) return "limit: transaction too large";
            if (header.objectCount > kMaxObjects) return "limit: too many objects";
            *takesFds = true;
            return nullptr;
        case FrameKind::Dump:
            if (header.dataSize > maxData) return "limit: dump arguments too large";
            if (header.objectCount != 0) return "malformed frame: objects in a dump";
            *takesFds = true;
            return nullptr;
        case FrameKind::Doorbell:
        case FrameKind::Region:
            if (header.length != 0) return "malformed frame: control frame too large";
            *takesFds = header.kind == static_cast<uint16_t>(FrameKind::Region);
            return nullptr;
    }
    return "malformed frame: unknown kind";
}

const char* checkObjects(const FrameHeader& header, std::span<const uint8_t> objectBytes,
                         bool takesFds, size_t descriptors, uint32_t* binderCount) {
    // The object table names the descriptors: binders first, then one entry per descriptor, in
    // the order they came. A Dump's one descriptor is implied.
    uint32_t binders = header.objectCount;
    uint32_t named = 0;
    if (header.kind == static_cast<uint16_t>(FrameKind::Dump) ||
        header.kind == static_cast<uint16_t>(FrameKind::Region)) {
        named = 1;
    } else if (takesFds) {
        for (uint32_t i = 0; i < header.objectCount; ++i) {
            WireObject object;
            std::memcpy(&object, objectBytes.data() + static_cast<size_t>(i) * sizeof(WireObject),
                        sizeof(WireObject));
            if (object.kind != static_cast<uint32_t>(ObjectKind::Descriptor)) {
                if (named != 0) return "malformed frame: a binder after a descriptor";
                continue;
            }
            if (named == 0) binders = i;
            if (object.reserved != 0 || object.id != named) {
                return "malformed frame: descriptor entries out of order";
            }
            ++named;
        }
    }
    if (named != descriptors) {
        return named > descriptors ? "malformed frame: a descriptor entry with no descriptor"
                                   : "malformed frame: a descriptor with no entry";
    }
    *binderCount = binders;
    return nullptr;
}

bool FrameDescriptors::reserve(size_t n) {
    try {
        mFds.reserve(mFds.size() + n);
        return true;
    } catch (...) {
        return false;
    }
}

void FrameDescriptors::add(int fd) {
    try {
        mFds.push_back(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void FrameDescriptors::closeEach() {
    for (int fd : mFds) ::close(fd);
    mFds.clear();
}

SocketChannel::SocketChannel(int fd, uint32_t maxData) : mFd(fd), mMaxData(maxData) {}

SocketChannel::~SocketChannel() { close(); }

void SocketChannel::close() {
    delete mLink.exchange(nullptr, std::memory_order_acq_rel);
    closePendingFds();
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mBegin = mEnd = mConsumed = 0;
    mDirect = false;
    mBuffer.release();
    std::lock_guard<std::mutex> lock(mBodyMutex);
    mBody.release();
}

void SocketChannel::closePendingFds() {
    for (size_t i = 0; i < mPendingCount; ++i) mPending[i].fds.closeAll();
    mPendingCount = 0;
    mClaimed.closeAll();
}

bool SocketChannel::send(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts,
                         std::span<const int> fds) {
    constexpr size_t kMaxParts = 4;
    if (parts.size() > kMaxParts || fds.size() > kMaxFrameDescriptors) return false;
    iovec iov[kMaxParts + 1];
    size_t count = 0;
    iov[count++] = iovec{const_cast<FrameHeader*>(&header), kHeaderSize};
    for (const auto& part : parts) {
        if (part.empty()) continue;
        iov[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (!fds.empty()) {
        const size_t bytes = sizeof(int) * fds.size();
        std::memset(control, 0, CMSG_SPACE(bytes));
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(cmsg), fds.data(), bytes);
    }

    // With a timeout, the frame has one deadline for all the room it waits for in the socket: a
    // peer that reads a byte now and then cannot stretch it. A sender before it on this channel
    // holds the lock no longer than its own deadline.
    std::lock_guard<SendLock> lock(mSendLock);
    MailboxLink* link = mLink.load(std::memory_order_relaxed);
    if (link == nullptr) return writeLocked(&msg, iov, count);
    if (fds.empty() && link->sender.post(header, parts)) {
        if (link->sender.wake() != shm::Wake::Doorbell || !link->sender.ringBell()) return true;
        // The reader is back in its event loop, watching the socket alone.
        FrameHeader doorbell{};
        doorbell.kind = static_cast<uint16_t>(FrameKind::Doorbell);
        iovec bell{&doorbell, kHeaderSize};
        msghdr bellMsg{};
        bellMsg.msg_iov = &bell;
        bellMsg.msg_iovlen = 1;
        return writeLocked(&bellMsg, &bell, 1);
    }
    link->sender.noteSocketFrame();
    // A reader asleep on the mailbox is not watching the socket; one spinning looks at the
    // sequence, one away watches the socket. Woken before the first byte is written: a frame
    // larger than the socket's buffer is only written whole once the reader reads.
    link->sender.wake();
    return writeLocked(&msg, iov, count);
}

bool SocketChannel::sendPlain(const FrameHeader& header, std::span<const uint8_t> data,
                              uint8_t* roomBefore) {
    static_assert(sizeof(FrameHeader) <= ByteBuffer::kRoomBefore);
    // Header and bytes as one run, when the bytes have room before them: a plain send spares
    // the kernel the message header and the vector it would otherwise copy in.
    const std::span<const uint8_t> parts[] = {data};
    const uint8_t* run = reinterpret_cast<const uint8_t*>(&header);
    if (!data.empty()) {
        if (roomBefore == nullptr) return send(header, parts);
        uint8_t* start = roomBefore + ByteBuffer::kRoomBefore - kHeaderSize;
        std::memcpy(start, &header, kHeaderSize);
        run = start;
    }
    const size_t size = kHeaderSize + data.size();
    std::unique_lock<SendLock> lock(mSendLock);
    if (mLink.load(std::memory_order_relaxed) != nullptr) {
        lock.unlock();
        return send(header, parts);
    }
    // A frame the socket takes whole, as a small one nearly always is, costs this one call;
    // anything else continues in the general loop from where it stands.
    const ssize_t sent =
            sendBytes(mFd, run, size, MSG_NOSIGNAL | (mSendTimeoutMs >= 0 ? MSG_DONTWAIT : 0));
    if (sent == static_cast<ssize_t>(size)) return true;
    return sendRest(run, size, sent);
}

bool SocketChannel::sendRest(const uint8_t* run, size_t size, ssize_t sent) {
    if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
    iovec rest{const_cast<uint8_t*>(run) + done, size - done};
    msghdr msg{};
    return writeLocked(&msg, &rest, 1);
}

size_t SocketChannel::skipSent(iovec** at, size_t left, size_t done) {
    iovec* next = *at;
    while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
    }
    if (left > 0) {
        next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
        next->iov_len -= done;
    }
    *at = next;
    return left;
}

bool SocketChannel::writeLocked(msghdr* message, iovec* iov, size_t count) {
    msghdr& msg = *message;
    const bool bounded = mSendTimeoutMs >= 0;
    // Set when the socket first has no room: a frame that goes at once never reads the clock.
    SteadyClock::time_point deadline{};
    bool deadlineSet = false;
    iovec* next = iov;
    size_t left = count;
    while (left > 0) {
        msg.msg_iov = next;
        msg.msg_iovlen = left;
        ssize_t sent = sendMessage(mFd, &msg, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int waitMs = -1;
                if (bounded) {
                    if (!deadlineSet) {
                        deadline = SteadyClock::now() + std::chrono::milliseconds(mSendTimeoutMs);
                        deadlineSet = true;
                    }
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
        // The descriptors went with the first bytes.
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        left = skipSent(&next, left, static_cast<size_t>(sent));
    }
    return true;
}

void SocketChannel::setReceiveTimeout(long microseconds) {
    const timeval timeout{microseconds / 1'000'000, microseconds % 1'000'000};
    mReadsTimeOut =
            ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

void SocketChannel::bodyInUse() {
    std::lock_guard<std::mutex> lock(mBodyMutex);
    mBodyInUse = true;
}

void SocketChannel::bodyDone() {
    std::lock_guard<std::mutex> lock(mBodyMutex);
    mBodyInUse = false;
    mBodyIdleSince = nowMs();
}

void SocketChannel::returnBody(ByteBuffer& memory) {
    std::lock_guard<std::mutex> lock(mBodyMutex);
    mBody.swap(memory);
    mBody.clear();
    mBodyInUse = false;
    mBodyIdleSince = nowMs();
}

void SocketChannel::releaseIdleBody(int64_t now, int64_t idleMs) {
    std::unique_lock<std::mutex> lock(mBodyMutex, std::try_to_lock);
    if (!lock.owns_lock() || mBodyInUse || mBody.capacity() == 0) return;
    if (now - mBodyIdleSince >= idleMs) mBody.release();
}

void SocketChannel::releaseIdleBuffers() {
    // The frame handed out last is done with: its caller calls this.
    dropConsumed();
    if (mDirect || mBegin != mEnd) return;
    mBuffer.release();
    if (MailboxLink* link = mLink.load(std::memory_order_relaxed)) {
        link->receiver.releaseBody();
        link->region->dropResidentPages();
    }
    if (!mWatched) {
        std::lock_guard<std::mutex> lock(mBodyMutex);
        mBody.release();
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

SocketChannel::Parse SocketChannel::parseOther(Frame* frame) {
    size_t have = mEnd - mBegin;
    if (have >= kHeaderSize) {
        FrameHeader header;
        std::memcpy(&header, mBuffer.data() + mBegin, kHeaderSize);
        bool takesFds = false;
        if (const char* refused = checkHeader(header, mMaxData, mExpected, &takesFds)) {
            return bad(refused);
        }
        // The channel's own kinds exist only once the mailboxes are offered or agreed.
        if ((header.kind == static_cast<uint16_t>(FrameKind::Doorbell) && !linked()) ||
            (header.kind == static_cast<uint16_t>(FrameKind::Region) && !mOffered)) {
            return bad("malformed frame: unknown kind");
        }
        const size_t total = kHeaderSize + header.length;
        // Descriptors belong to the frame that begins in the read that brought them: the sender
        // puts them on its first byte. A read may also bring whole frames sent before it (the
        // kernel joins bytes without descriptors to the piece that carries some, and ends the
        // read there), so they are the last frame's to begin in that read: one that ends before
        // the read does is followed by another within it, and leaves them alone. The frame
        // claims them on its header; descriptors that no frame beginning in their read can
        // claim any more end the connection: nothing is parked for a later frame.
        const uint64_t at = mBufferAt + mBegin;
        const bool followedInTheirRead = mPendingCount > 0 && at >= mPending[0].from &&
                                         at + total < mPending[0].to;
        if (mClaimed.empty() && mPendingCount > 0 && !followedInTheirRead) {
            Batch& first = mPending[0];
            if (at >= first.from && at < first.to) {
                if (!takesFds) {
                    return bad("malformed frame: descriptors with a frame that takes none");
                }
                mClaimed = std::move(first.fds);
                for (size_t i = 1; i < mPendingCount; ++i) {
                    mPending[i - 1].fds = std::move(mPending[i].fds);
                    mPending[i - 1].from = mPending[i].from;
                    mPending[i - 1].to = mPending[i].to;
                }
                --mPendingCount;
            } else if (at >= first.to || at + total >= first.to) {
                return bad("malformed frame: descriptors that no frame claims");
            }
        }
        if (have >= total) {
            const Parse parsed = complete(frame, header, mBuffer.data() + mBegin + kHeaderSize,
                                          takesFds);
            if (parsed == Parse::Whole) {
                mConsumed = total;
                mLastDirect = false;
            }
            return parsed;
        }
        if (readsDirect(header) && have > kHeaderSize) {
            // The rest goes straight into mBody; what came with the header moves there first.
            // A header that came alone waits in the shared buffer for the first of its body, so
            // that announcing a large frame costs no buffer of its own until bytes of it come.
            const size_t got = have - kHeaderSize;
            if (mSpilled == 0) {
                bodyInUse();
                // Sized by what came, as the shared buffer is: a header alone announcing a
                // large frame gets no more than a small buffer until its bytes arrive.
                mBody.reserve(std::min<size_t>(header.length, std::max(kInitialBuffer, got * 2)));
            }
            // A read that ran on into mBody left the rest of what came right after this part.
            hostbinder::copyBytes(mBody.data(), mBuffer.data() + mBegin + kHeaderSize, got);
            mBufferAt += mEnd + mSpilled;
            mBegin = mEnd = 0;
            mDirectHeader = header;
            mBodyGot = got + mSpilled;
            mSpilled = 0;
            mDirect = true;
            // Complete, or room made for the rest: a read that ran on may have filled mBody.
            return completeDirect(frame);
        }
        // Room for more of the frame: the buffer grows with the bytes that arrive, doubling when
        // full, never to a length the header merely announces.
        if (mBuffer.capacity() - mBegin < total) compact();
        if (mEnd == mBuffer.capacity()) {
            mBuffer.reserve(std::min(total, std::max(kInitialBuffer, mBuffer.capacity() * 2)));
        }
        return Parse::Need;
    }
    if (mBuffer.capacity() - mBegin < kHeaderSize) {
        compact();
        mBuffer.reserve(kInitialBuffer);
    }
    return Parse::Need;
}

SocketChannel::Parse SocketChannel::complete(Frame* frame, const FrameHeader& header,
                                             const uint8_t* body, bool takesFds) {
    layOut(frame, header, body);
    uint32_t binders = 0;
    if (const char* refused = checkObjects(header, frame->objectBytes(), takesFds, mClaimed.size(),
                                           &binders)) {
        return bad(refused);
    }
    frame->binderCount = binders;
    frame->fds = std::move(mClaimed);
    mExpected = 0;
    return Parse::Whole;
}

SocketChannel::Parse SocketChannel::completeDirect(Frame* frame) {
    if (mBodyGot < mDirectHeader.length) {
        // Room for the next read: the body grows as bytes arrive, doubling when full.
        if (mBodyGot == mBody.capacity()) {
            mBody.reserve(std::min<size_t>(mDirectHeader.length,
                                           std::max(mBody.capacity() * 2, mBodyGot + kBodyStep)));
        }
        return Parse::Need;
    }
    mDirect = false;
    const Parse parsed = complete(frame, mDirectHeader, mBody.data(), true);
    if (parsed == Parse::Whole) {
        frame->bodyBuffer = &mBody;
        mLastDirect = true;
    }
    return parsed;
}

void SocketChannel::noteWaitingInFrame(bool arrived) {
    int64_t since = mStalledSince.load(std::memory_order_relaxed);
    if (arrived || since == 0) since = nowMs();
    mStalledSince.store(since, std::memory_order_relaxed);
}

size_t SocketChannel::claimBodyForSpill() {
    // Only where parse() sees a frame start at the front of an empty buffer, with no descriptors
    // waiting for their frame, and on the socket alone.
    if (mDirect || mEnd != 0 || mPendingCount != 0 || !mClaimed.empty() || mExpected != 0 ||
        mOffered || linked()) {
        return 0;
    }
    const size_t at = mBuffer.capacity() - kHeaderSize;
    std::lock_guard<std::mutex> lock(mBodyMutex);
    if (mBodyInUse || mBody.capacity() < at + kDirectBody) return 0;
    mBodyInUse = true;
    return at;
}

bool SocketChannel::settleSpill(size_t n) {
    const size_t room = mBuffer.capacity();
    if (n <= room) {
        mEnd = n;
        bodyDone();
        return true;
    }
    const size_t spilled = n - room;
    FrameHeader header;
    std::memcpy(&header, mBuffer.data(), kHeaderSize);
    // What parse() reads direct, with none of the next frame's bytes: anything else is buffered
    // as though the shared buffer had been large enough.
    if (readsDirect(header) && uint64_t{n} <= uint64_t{kHeaderSize} + header.length) {
        mEnd = room;
        mSpilled = spilled;
        return true;
    }
    bool fits = true;
    try {
        mBuffer.reserve(n);
    } catch (const std::bad_alloc&) {
        fits = false;
    }
    if (fits) {
        hostbinder::copyBytes(mBuffer.data() + room, mBody.data() + room - kHeaderSize, spilled);
        mEnd = n;
    }
    bodyDone();
    return fits;
}

template <bool kMaySpill>
int SocketChannel::readSomeAs(bool wait) {
    // A wait for data may come on a channel whose idle buffers went back.
    if (!mDirect && mEnd == mBuffer.capacity()) {
        compact();
        if (mEnd == mBuffer.capacity()) mBuffer.reserve(mBuffer.capacity() + kInitialBuffer);
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReadFds)];
    // A direct body takes exactly the rest of its frame, so that the next frame's bytes, and
    // the descriptors on its first byte, come in a read of their own.
    iovec iov[2];
    iov[0] = mDirect ? iovec{mBody.data() + mBodyGot,
                             std::min(mBody.capacity(), size_t{mDirectHeader.length}) - mBodyGot}
                     : iovec{mBuffer.data() + mEnd, mBuffer.capacity() - mEnd};
    size_t wanted = iov[0].iov_len;
    size_t spillAt = 0;
    if constexpr (kMaySpill) {
        spillAt = claimBodyForSpill();
        if (spillAt > 0) {
            iov[1] = iovec{mBody.data() + spillAt, mBody.capacity() - spillAt};
            wanted += iov[1].iov_len;
        }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = spillAt > 0 ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = receiveMessage(mFd, &msg, (wait ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    const char* badFds = truncated ? "limit: too many descriptors" : nullptr;
    bool tookFds = false;
    if (n >= 0) {
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            size_t fds = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            // None where only a greeting may come, one batch per read, a bounded number of
            // batches waiting for their frames, at most a frame's worth: any other is closed at
            // once.
            const char* refusal = nullptr;
            if (mExpected != 0) {
                refusal = "malformed frame: descriptors before the greeting";
            } else if (tookFds || n <= 0 || mPendingCount == kMaxBatches) {
                refusal = "malformed frame: descriptors that no frame claims";
            } else if (fds > kMaxFrameDescriptors) {
                refusal = "limit: too many descriptors";
            }
            if (refusal == nullptr && !mPending[mPendingCount].fds.reserve(fds)) {
                refusal = "limit: no memory for descriptors";
            }
            Batch* batch = refusal == nullptr ? &mPending[mPendingCount] : nullptr;
            for (size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                if (batch == nullptr) {
                    ::close(fd);
                } else {
                    batch->fds.add(fd);
                }
            }
            if (refusal != nullptr) {
                if (badFds == nullptr) badFds = refusal;
                continue;
            }
            if (fds == 0) continue;
            tookFds = true;
            batch->from = mBufferAt + mEnd;
            batch->to = batch->from + static_cast<uint64_t>(n);
            ++mPendingCount;
        }
    }
    if (spillAt > 0 && (badFds != nullptr || n <= 0)) bodyDone();
    if (badFds != nullptr) {
        mEndReason.store(badFds, std::memory_order_relaxed);
        closePendingFds();
        return -1;
    }
    if (n > 0) {
        // A stream socket hands over all it has up to the room given, except that a message with
        // descriptors ends the read, so a short read after descriptors may leave bytes behind.
        // Looking for them would cost every descriptor-carrying call a read that finds nothing;
        // the socket's readiness tells instead: its callers wait on it (a blocking read, or a
        // level-triggered epoll set re-armed after every turn) before they read again.
        mMaybeMore = static_cast<size_t>(n) == wanted;
        mLastRead = static_cast<size_t>(n);
        if (spillAt > 0) {
            if (!settleSpill(static_cast<size_t>(n))) {
                noteEnd("limit: no memory for a frame");
                return -1;
            }
        } else if (mDirect) {
            mBodyGot += static_cast<size_t>(n);
            mBufferAt += static_cast<uint64_t>(n);
            // A direct read ends at its frame's end on purpose, full or not: whatever follows is
            // the next frame's, which readiness announces as after a read descriptors ended. A
            // call connection has nothing more then, and looking would be a read for nothing.
            if (mBodyGot == mDirectHeader.length) mMaybeMore = false;
        } else {
            mEnd += static_cast<size_t>(n);
        }
        return 1;
    }
    mMaybeMore = false;
    if (n == 0) {
        if (mBegin < mEnd || mDirect) noteEnd("malformed frame: truncated, the peer closed inside it");
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    noteEnd("peer gone: connection error");
    return -1;
}

template int SocketChannel::readSomeAs<true>(bool wait);
template int SocketChannel::readSomeAs<false>(bool wait);

ReceiveResult SocketChannel::socketReceive(Frame* frame, int timeoutMs) {
    dropConsumed();
    bool arrived = false;
    for (;;) {
        // An empty buffer holds no frame: straight to the read, which makes its own room.
        if (ReceiveResult taken = buffering() ? takeBuffered(frame) : ReceiveResult::Partial;
            taken != ReceiveResult::Partial) {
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

ReceiveResult SocketChannel::socketReceiveAvailable(Frame* frame) {
    dropConsumed();
    bool arrived = false;
    for (;;) {
        // An empty buffer holds no frame: straight to the read, which makes its own room.
        if (ReceiveResult taken = buffering() ? takeBuffered(frame) : ReceiveResult::Partial;
            taken != ReceiveResult::Partial) {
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

ReceiveResult SocketChannel::socketReceiveStreaming(Frame* frame) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kStreamingBudgetMs);
    for (;;) {
        if (mLastRead < kStreamingChunk) return ReceiveResult::Partial;
        // A read that times out by itself waits in one call rather than a poll and a read.
        if (!mReadsTimeOut && !waitFor(mFd, POLLIN, kStreamingQuietMs)) {
            return ReceiveResult::Partial;
        }
        const int got = readSome(mReadsTimeOut);
        if (got < 0) return ReceiveResult::Ended;
        noteWaiting(got > 0);
        if (ReceiveResult taken = takeBuffered(frame); taken != ReceiveResult::Partial) {
            mStalledSince.store(0, std::memory_order_relaxed);
            return taken;
        }
        if (got == 0 || std::chrono::steady_clock::now() >= deadline) return ReceiveResult::Partial;
    }
}

void SocketChannel::shutdown() {
    ::shutdown(mFd, SHUT_RDWR);
    // A reader asleep on the mailbox looks at the socket when woken, and finds it ended.
    if (MailboxLink* link = mLink.load(std::memory_order_acquire)) link->receiver.wakeSleepers();
}

}  // namespace hostbinder::transport
