// The channel once the shared mailboxes are agreed: the Region that sets them up, and receiving
// the next frame in sequence from either carrier, spinning, sleeping or going back to the event
// loop as the wake-ups in transport_shm.h expect. Sending, and the socket itself, are in
// transport_channel.cpp.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "transport_channel.h"
#include "transport_limits.h"
#include "transport_shm.h"

namespace hostbinder::transport {

namespace {

constexpr size_t kHeaderSize = sizeof(FrameHeader);

// A reader asleep on its mailbox looks at the socket at least this often, so that it notices
// the peer's end (its socket closing) within a tenth of a second.
constexpr int kMailboxSleepMs = 50;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Whether a read of fd would not block (bytes, its end, an error), looked at without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Waits on a linked channel for the next frame in sequence until untilNs (steady clock): spins
// when it may, then sleeps on the mailbox, at most kMailboxSleepMs at a time. The socket (fd) is
// looked at only when a sleep ends with nothing in sequence: a frame sent there raises the
// sequence too, so only the peer's end (or the channel's shutdown) needs the look. Returns where
// the next frame is, or None; the caller announces itself away afterwards.
shm::Receiver::Next awaitMailbox(MailboxLink& link, int64_t untilNs, int fd) {
    shm::Receiver& receiver = link.receiver;
    {
        shm::SpinTicket ticket;
        if (ticket.granted() && link.budget.budgetNs() > 0) {
            receiver.announce(shm::Presence::Spinning);
            receiver.spin(link.budget.budgetNs());
        }
    }
    shm::Receiver::Next next = receiver.next();
    while (next == shm::Receiver::Next::None) {
        const int64_t left = untilNs - nowNs();
        if (left <= 0) break;
        receiver.sleep(static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000,
                                                          kMailboxSleepMs)));
        next = receiver.next();
        if (next == shm::Receiver::Next::None && readable(fd)) break;
    }
    return next;
}

// The frame the sequence puts in the mailbox (next is Mailbox), or the end of a peer whose
// counts are out of step (Bad), its reason kept for the log line.
ReceiveResult fromMailbox(shm::Receiver& receiver, shm::Receiver::Next next, Frame* frame,
                          std::atomic<const char*>& endReason) {
    const ReceiveResult result =
            next == shm::Receiver::Next::Mailbox ? receiver.take(frame) : ReceiveResult::Ended;
    if (result == ReceiveResult::Ended) {
        endReason.store(receiver.endReason(), std::memory_order_relaxed);
    }
    return result;
}

}  // namespace

void SocketChannel::attach(std::unique_ptr<MailboxLink> link) {
    std::lock_guard<SendLock> lock(mSendLock);
    mLink.store(link.release(), std::memory_order_release);
}

bool SocketChannel::sendMailboxes(int timeoutMs) {
    const char* why = nullptr;
    std::unique_ptr<shm::Region> region = shm::Region::create(&why);
    if (region == nullptr) return true;  // the socket alone, as with an older peer
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(FrameKind::Region);
    const int fd = region->fd();
    if (!send(header, {}, std::span<const int>(&fd, 1))) return false;
    // The server answers with an Ack once it has mapped the region, or ends the connection (a
    // region it cannot trust, or no descriptor left to receive it with): a session is not
    // handed to its caller before the connection it begins with is known to work.
    Frame answer;
    if (socketReceive(&answer, timeoutMs) != ReceiveResult::Frame ||
        answer.header.kind != static_cast<uint16_t>(FrameKind::Ack)) {
        return false;
    }
    attach(std::make_unique<MailboxLink>(std::move(region), true, mMaxData));
    return true;
}

bool SocketChannel::channelFrame(const Frame& frame, bool* ended) {
    *ended = false;
    const bool offered = mOffered;
    // Only the first frame after the Welcome may bring the region.
    mOffered = false;
    if (frame.header.kind == static_cast<uint16_t>(FrameKind::Region)) {
        if (!offered) {
            mEndReason.store("malformed frame: unknown kind", std::memory_order_relaxed);
            *ended = true;
            return true;
        }
        std::vector<int> fds = frame.fds.take();
        const char* why = nullptr;
        std::unique_ptr<shm::Region> region = shm::Region::adopt(fds.at(0), &why);
        std::unique_ptr<MailboxLink> link;
        if (region != nullptr) {
            try {
                link = std::make_unique<MailboxLink>(std::move(region), false, mMaxData);
            } catch (const std::bad_alloc&) {
                why = "shared memory: no memory";
            }
        }
        // Acknowledged on the socket before the mailboxes count frames: the Ack is not one.
        FrameHeader ack{};
        ack.kind = static_cast<uint16_t>(FrameKind::Ack);
        if (link == nullptr || !send(ack, {})) {
            if (why != nullptr) mEndReason.store(why, std::memory_order_relaxed);
            *ended = true;
            return true;
        }
        attach(std::move(link));
        return true;
    }
    MailboxLink* link = mLink.load(std::memory_order_relaxed);
    if (link == nullptr) return false;
    if (frame.header.kind == static_cast<uint16_t>(FrameKind::Doorbell)) {
        link->receiver.heardBell();
        return true;
    }
    // A frame on the socket must be the one the sequence puts there.
    if (link->receiver.next() != shm::Receiver::Next::Socket) {
        mEndReason.store("malformed frame: a socket frame out of sequence",
                         std::memory_order_relaxed);
        *ended = true;
        return true;
    }
    link->receiver.noteSocketFrame();
    return false;
}

ReceiveResult SocketChannel::takeRegion() {
    for (;;) {
        dropConsumed();
        if (mEnd - mBegin >= kHeaderSize) {
            FrameHeader header;
            std::memcpy(&header, mBuffer.data() + mBegin, kHeaderSize);
            if (header.kind != static_cast<uint16_t>(FrameKind::Region)) {
                // A peer that takes no offer up: its frame waits for a binder thread.
                mOffered = false;
                return ReceiveResult::Frame;
            }
            Frame frame;
            const ReceiveResult taken = takeBuffered(&frame);
            if (taken == ReceiveResult::Ended) return taken;
            if (taken == ReceiveResult::Frame) {
                bool ended = false;
                channelFrame(frame, &ended);
                return ended ? ReceiveResult::Ended : ReceiveResult::Frame;
            }
        }
        const int got = readSome(false);
        if (got < 0) return ReceiveResult::Ended;
        if (got == 0) return ReceiveResult::Partial;
    }
}

ReceiveResult SocketChannel::receiveStreaming(Frame* frame) {
    const ReceiveResult got = socketReceiveStreaming(frame);
    if (got != ReceiveResult::Frame || !linked()) return got;
    // A frame this large never takes the mailbox, nor is it one of the channel's own: it only
    // takes its place in the sequence.
    bool ended = false;
    if (channelFrame(*frame, &ended) || ended) return ReceiveResult::Ended;
    return got;
}

ReceiveResult SocketChannel::linkedReceive(Frame* frame, int timeoutMs) {
    const int64_t start = nowNs();
    for (;;) {
        // The frame handed out last is done with: its bytes no longer count as buffered.
        dropConsumed();
        MailboxLink* link = mLink.load(std::memory_order_relaxed);
        // Bytes buffered from the socket may be doorbells or a frame later in sequence than the
        // mailbox's: the sequence says which carrier holds the next frame.
        if (link != nullptr) {
            shm::Receiver& receiver = link->receiver;
            shm::Receiver::Next next = receiver.next();
            if (next == shm::Receiver::Next::None && timeoutMs < 0 && !buffering()) {
                next = awaitMailbox(*link, INT64_MAX, mFd);
                receiver.announce(shm::Presence::Away);
                link->budget.record(nowNs() - start);
            }
            if (next == shm::Receiver::Next::Mailbox || next == shm::Receiver::Next::Bad) {
                return fromMailbox(receiver, next, frame, mEndReason);
            }
        }
        const ReceiveResult got = socketReceive(frame, timeoutMs);
        if (got != ReceiveResult::Frame) return got;
        bool ended = false;
        if (!channelFrame(*frame, &ended)) return got;
        if (ended) return ReceiveResult::Ended;
    }
}

ReceiveResult SocketChannel::linkedReceiveAvailable(Frame* frame) {
    for (;;) {
        // The frame handed out last is done with: its bytes no longer count as buffered.
        dropConsumed();
        MailboxLink* link = mLink.load(std::memory_order_relaxed);
        if (link != nullptr) {
            shm::Receiver& receiver = link->receiver;
            const shm::Receiver::Next next = receiver.next();
            if (next == shm::Receiver::Next::Mailbox || next == shm::Receiver::Next::Bad) {
                return fromMailbox(receiver, next, frame, mEndReason);
            }
        }
        // The sequence says a frame is on its way on the socket: worth a read even though no
        // readiness announced it.
        if (link != nullptr && link->receiver.next() == shm::Receiver::Next::Socket) noteReadable();
        const ReceiveResult got = socketReceiveAvailable(frame);
        if (got == ReceiveResult::Partial) {
            if (link == nullptr || !atFrameBoundary()) return got;
            // Back to the event loop: from now on a mailbox frame comes with a doorbell. One
            // published before the sender saw this is looked for once more here.
            link->receiver.announce(shm::Presence::Away);
            if (link->receiver.next() != shm::Receiver::Next::Mailbox) return got;
            continue;
        }
        if (got != ReceiveResult::Frame) return got;
        bool ended = false;
        if (!channelFrame(*frame, &ended)) return got;
        if (ended) return ReceiveResult::Ended;
    }
}

int SocketChannel::waitForData() {
    MailboxLink* link = mLink.load(std::memory_order_relaxed);
    if (link == nullptr || !atFrameBoundary()) return readSome(true);
    shm::Receiver& receiver = link->receiver;
    const int64_t start = nowNs();
    // Asleep on the mailbox for the park time rather than in a read of the socket: the next
    // frame, on either carrier, wakes this thread with a FUTEX_WAKE, which on one CPU, or after a
    // peer's slow reply, costs less than a doorbell and a read of the socket.
    shm::Receiver::Next next = awaitMailbox(*link, start + kParkMicroseconds * 1000, mFd);
    receiver.announce(shm::Presence::Away);
    // A frame on the socket is read here as any other; one in the mailbox (or counts out of
    // step) is the next receive's. Announced away, this side looks once more: a frame published
    // before the sender saw that got the old wake-up.
    next = receiver.next();
    if (next == shm::Receiver::Next::Mailbox || next == shm::Receiver::Next::Bad) {
        link->budget.record(nowNs() - start);
        return 1;
    }
    // Idle for the park time, nothing on the socket either: from now on a doorbell brings the
    // next frame to the event loop.
    if (next == shm::Receiver::Next::None && !readable(mFd)) {
        link->budget.record(int64_t{1'000'000'000});
        return 0;
    }
    const int got = readSome(true);
    link->budget.record(got > 0 ? nowNs() - start : int64_t{1'000'000'000});
    return got;
}

}  // namespace hostbinder::transport
