// The byte path of the socket transport: one frame out, one frame in. Everything above it (who
// the binder objects are, reference counts, sessions) stays the same if a different carrier, such
// as a shared-memory ring, later moves the bytes while the socket keeps set-up, credentials,
// descriptor passing and death detection.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "parcel_internal.h"

namespace hostbinder::transport {

// The lock of a channel's sends: taken once for every frame, and almost never contended (a
// call connection has one caller at a time; another thread only now and then sends a Release
// or an Ack on it). Free to take it costs one compare-and-swap, half a dozen instructions,
// where the C library's mutex costs fifty; a thread that finds it held sleeps in the kernel.
class SendLock {
  public:
    void lock() {
        uint32_t seen = kFree;
        if (mState.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
        // Held: from now on it is marked contended, so the holder wakes a sleeper on release.
        if (seen != kContended) seen = mState.exchange(kContended, std::memory_order_acquire);
        while (seen != kFree) {
            mState.wait(kContended, std::memory_order_relaxed);
            seen = mState.exchange(kContended, std::memory_order_acquire);
        }
    }
    void unlock() {
        if (mState.exchange(kFree, std::memory_order_release) == kContended) mState.notify_one();
    }

  private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;       // held, nobody waiting
    static constexpr uint32_t kContended = 2;  // held, and a thread may be waiting
    std::atomic<uint32_t> mState{kFree};
};

namespace shm {
class Region;
}
struct MailboxLink;

enum class FrameKind : uint16_t {
    Hello = 1,        // client to server, first frame of every connection
    Welcome = 2,      // server's answer to Hello
    Transaction = 3,  // a call on a binder of the receiving side
    Reply = 4,        // the answer to the Transaction the receiver waits for
    Release = 5,      // the sender dropped references to a binder of the receiving side
    Dump = 6,         // a dump request; carries one descriptor, with no object entry
    Ack = 7,          // the receiver read a reply that sent some of its own binders back
    Doorbell = 8,     // empty: look at the shared mailbox (only once the mailboxes are agreed)
    Region = 9,       // the client's shared mailboxes; carries one descriptor, no entry
};

// Every frame starts with this header; `length` bytes follow it.
struct FrameHeader {
    uint32_t length;
    uint16_t kind;
    uint16_t reserved;     // zero
    uint32_t code;         // transaction code, reply status, dump argument count
    uint32_t flags;        // transaction flags
    uint64_t target;       // the receiver's id of the binder addressed
    uint32_t dataSize;     // parcel bytes, at the start of the body
    uint32_t objectCount;  // object entries after the parcel bytes
};
static_assert(sizeof(FrameHeader) == 32);

enum class ObjectKind : uint32_t {
    SenderBinder = 1,    // a binder living in the sending process, by the sender's id
    ReceiverBinder = 2,  // a binder living in the receiving process, by the receiver's id
    Descriptor = 3,      // a descriptor that travels with the frame, by its index among them
};

struct WireObject {
    uint32_t kind;
    uint32_t reserved;  // zero
    uint64_t id;
};
static_assert(sizeof(WireObject) == 16);

// A parcel's object table may hold at most this many binders in one frame.
constexpr uint32_t kMaxObjects = 4096;
// Most descriptors one Transaction or Reply carries: a parcel's whole descriptor table
// (hostbinder::kMaxDescriptors), so a peer cannot make a receiver hold more open for one frame.
constexpr uint32_t kMaxFrameDescriptors = 64;
// Hello, Welcome and Release bodies are small and fixed.
constexpr uint32_t kMaxControlBody = 256;

// Descriptors that arrived with a frame, closed with it unless taken.
class FrameDescriptors {
  public:
    FrameDescriptors() = default;
    ~FrameDescriptors() { closeAll(); }
    FrameDescriptors(const FrameDescriptors&) = delete;
    FrameDescriptors& operator=(const FrameDescriptors&) = delete;
    FrameDescriptors& operator=(FrameDescriptors&& other) noexcept {
        if (this != &other) {
            closeAll();
            mFds.swap(other.mFds);
        }
        return *this;
    }

    size_t size() const { return mFds.size(); }
    bool empty() const { return mFds.empty(); }
    std::span<const int> view() const { return mFds; }
    // Room for n more without allocating; false when there is no memory for it.
    bool reserve(size_t n);
    // Takes fd over; closes it should there be no room to keep it.
    void add(int fd);
    // Hands the descriptors to a new owner (a parcel, a dump): the frame closes them no more.
    // Const because frames are handled by const reference; taking them is not reading the frame.
    std::vector<int> take() const {
        std::vector<int> taken;
        taken.swap(mFds);
        return taken;
    }
    void closeAll() {
        if (!mFds.empty()) closeEach();
    }

  private:
    void closeEach();
    mutable std::vector<int> mFds;
};

// A frame as received. Its body points into the channel's buffer and stays valid until the next
// receive on the channel. The object table lists the binder entries first, then one Descriptor
// entry per descriptor in fds, in order (binderCount counts the first); a Dump's one descriptor
// has no entry.
struct Frame {
    FrameHeader header{};
    // The parcel's bytes (data()), then the object table (objectBytes()).
    std::span<const uint8_t> body;
    uint32_t binderCount = 0;
    FrameDescriptors fds;
    // A large Transaction or Reply is read straight into a buffer of its own, which a parcel may
    // take over as its data (AParcel::adopt) instead of copying it; null for a frame read into
    // the channel's shared buffer. Mutable for the same reason as fds.
    mutable ByteBuffer* bodyBuffer = nullptr;

    // Views over the body, whose header was checked before the frame was handed out. Derived,
    // not kept: kept, they would be filled for every frame received and cleared for every one
    // made.
    std::span<const uint8_t> data() const { return body.first(header.dataSize); }
    std::span<const uint8_t> objectBytes() const { return body.subspan(header.dataSize); }

    WireObject object(uint32_t index) const;
};

// The checks a frame's header passes, whichever carrier brought it, made on a copy the peer can
// no longer change: null when it is sound, otherwise why the connection ends. expected is the
// kind the first frame must have (0 for any); *takesFds tells whether the kind carries
// descriptors.
const char* checkHeader(const FrameHeader& header, uint32_t maxData, uint16_t expected,
                        bool* takesFds);
// The object table of a whole frame against the descriptors that came with it (binders first,
// then one Descriptor entry per descriptor, in order; a Dump's one is implied): null when they
// agree, setting *binderCount, otherwise why the connection ends. objectBytes holds
// header.objectCount entries.
const char* checkObjects(const FrameHeader& header, std::span<const uint8_t> objectBytes,
                         bool takesFds, size_t descriptors, uint32_t* binderCount);

enum class ReceiveResult {
    Frame,    // a whole frame is in *frame
    Partial,  // no whole frame yet (only from receiveAvailable)
    Ended,    // peer gone, I/O error, malformed or oversized frame: the connection is finished
};

class Channel {
  public:
    virtual ~Channel() = default;
    // Sends the header followed by the parts, in one piece as far as the carrier allows; the
    // descriptors (at most kMaxFrameDescriptors) travel with its first byte. Safe from several threads: frames never interleave. False
    // when the connection is finished or, with a send timeout set, the peer did not take the
    // whole frame in time: the caller then ends the connection.
    virtual bool send(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts,
                      std::span<const int> fds = {}) = 0;
    // Waits for the next whole frame; timeoutMs < 0 waits for ever.
    virtual ReceiveResult receive(Frame* frame, int timeoutMs = -1) = 0;
    // Never blocks: the next whole frame from what is buffered and what the socket holds.
    // Reads after noteReadable() until a read comes back short. A read that brings descriptors
    // ends early, and so does the read that completes a large body (read straight into a buffer
    // of its own), so bytes may remain after Partial then: callers wait for readiness (a
    // level-triggered or re-armed one-shot epoll set, or waitForData) before the next call.
    virtual ReceiveResult receiveAvailable(Frame* frame) = 0;
    virtual void noteReadable() = 0;
    // Wakes every thread blocked on the channel; later sends and receives fail.
    virtual void shutdown() = 0;
};

// A Channel over a connected Unix stream socket, which it owns.
class SocketChannel final : public Channel {
  public:
    SocketChannel(int fd, uint32_t maxData);
    ~SocketChannel() override;
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    bool send(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts,
              std::span<const int> fds = {}) override;
    // send() for a frame of the header and one run of bytes, with no descriptors: a call or
    // reply of a parcel without objects. roomBefore: ByteBuffer::kRoomBefore bytes right before
    // data that the header may be written into (the data's buffer's roomBefore()); without them
    // the frame takes send()'s way.
    bool sendPlain(const FrameHeader& header, std::span<const uint8_t> data,
                   uint8_t* roomBefore);
    // Inline: every call passes here, and mostly on to the socket alone.
    ReceiveResult receive(Frame* frame, int timeoutMs = -1) override {
        if (!linked() && !mOffered) return socketReceive(frame, timeoutMs);
        return linkedReceive(frame, timeoutMs);
    }
    ReceiveResult receiveAvailable(Frame* frame) override {
        if (!linked() && !mOffered) return socketReceiveAvailable(frame);
        return linkedReceiveAvailable(frame);
    }
    // After receiveAvailable left a frame partial: reads the rest here while the peer streams
    // it (each short wait brings a chunk worth waiting for, within a bounded time), so that a
    // large frame is not read across trips through the epoll set. Partial as soon as the peer
    // sends in dribs or pauses: a peer that trickles its bytes never holds the thread for more
    // than a read, and the stall watchdog deals with it.
    ReceiveResult receiveStreaming(Frame* frame);
    void noteReadable() override { mMaybeMore = true; }
    // True when receiveAvailable() could only answer Partial, told in a few loads: on the socket
    // alone, between frames with nothing buffered, and the last read left the socket empty. The
    // bookkeeping such a receive does (the frame handed out last dropped, no stall) is done.
    bool dryBetweenFrames() {
        if (mMaybeMore || mDirect || mOffered || linked()) return false;
        dropConsumed();
        if (mBegin != mEnd) return false;
        mStalledSince.store(0, std::memory_order_relaxed);
        return true;
    }
    void shutdown() override;
    // Gives back all the channel holds, as its destruction would, while the object stays: the
    // descriptor, the mailboxes, the buffers. For a caller that is the channel's only user from
    // now on and never reads or writes it again.
    void close();

    int fd() const { return mFd; }
    // Nothing of a next frame has arrived yet.
    bool atFrameBoundary() const { return !mDirect && mBegin + mConsumed == mEnd; }
    // Bytes beyond the frame handed out last are buffered: the socket may be empty while a
    // next frame, or part of one, waits here.
    bool holdsMore() const { return mBegin + mConsumed < mEnd; }
    // Blocks in one read until data comes, the socket's receive timeout passes (0) or the
    // connection ends (-1); 1 when data came. For a server thread that waits on a connection
    // it just served instead of on its epoll set.
    // With mailboxes it spins on the mailbox first, for as long as recent frames took to come,
    // then sleeps on it for the rest of the park time; 1 when a frame waits there.
    int waitForData();
    void setMaxData(uint32_t maxData) { mMaxData = maxData; }
    // A watchdog ends this channel when a started frame stalls (the server's sweep): its reader
    // may then wait for the rest of a frame in blocking reads rather than giving its thread back.
    void setWatched() { mWatched = true; }
    bool watched() const { return mWatched; }
    // Every blocking read of the socket comes back empty after this long without data (a
    // server's park time), so that a blocking read bounds its own wait.
    void setReceiveTimeout(long microseconds);
    // Takes back the memory of a large frame's body from the parcel that adopted it (swapping
    // in the parcel's own), so that the next large frame finds room without allocating (see
    // Frame::bodyBuffer).
    void returnBody(ByteBuffer& memory);
    // Gives the receive buffers back while nothing is buffered: for a connection that has been
    // idle for a while, once the frame handed out last is done with. The next frame allocates
    // them again. A watched channel keeps its large-body buffer for releaseIdleBody.
    void releaseIdleBuffers();
    // From any thread (the server's sweep): gives the large-body buffer back when no frame has
    // used it for idleMs. Never waits for the reader.
    void releaseIdleBody(int64_t nowMs, int64_t idleMs);
    // A frame must be wholly taken by the peer within this many milliseconds once its send has
    // the channel, or the send fails; < 0 (the default) waits for ever, as a blocking socket does.
    void setSendTimeout(int timeoutMs) { mSendTimeoutMs = timeoutMs; }
    // Until a frame of this kind has been taken, any other kind is refused on its header, and so
    // is every descriptor: before a greeting only a greeting-sized frame is buffered.
    void expectFirst(FrameKind kind) { mExpected = static_cast<uint16_t>(kind); }
    // Milliseconds on the steady clock at which the last byte arrived while a frame was
    // incomplete, or 0 when the channel is between frames. Readable from any thread, for a
    // watchdog that ends connections stalled inside a frame.
    int64_t stalledSince() const { return mStalledSince.load(std::memory_order_relaxed); }
    // Why the last receive returned Ended: a short phrase for the platform's log.
    const char* endReason() const { return mEndReason.load(std::memory_order_relaxed); }
    // Shuts the channel down from another thread, naming why for its reader's log line.
    void shutdownFor(const char* reason) {
        mEndReason.store(reason, std::memory_order_relaxed);
        shutdown();
    }

    // Server, before the Welcome that offers the shared mailboxes: the first frame after it may
    // be the client's Region, which the channel maps (after its checks) and uses from then on.
    void offerMailboxes() { mOffered = true; }
    // The greeter's, after an offer: takes the Region if it is the first frame (mapping it and
    // answering with the Ack), or leaves any other first frame buffered for the binder threads.
    // Frame once settled either way, Partial while the first header has not come whole, Ended
    // for a refused region or a finished connection.
    ReceiveResult takeRegion();
    bool offered() const { return mOffered; }
    // Client, after a Welcome that offered them: creates the region, sends it, waits (within
    // timeoutMs) for the server's Ack and uses it from the next frame on. False when the server
    // did not take it up: the connection is finished. A region this side cannot make leaves
    // the channel on the socket alone.
    bool sendMailboxes(int timeoutMs);
    bool linked() const { return mLink.load(std::memory_order_acquire) != nullptr; }

  private:
    enum class Parse { Whole, Need, Bad };
    // Inline, apart from the rest (parseOther): most frames are a call or a reply of bytes
    // alone, come whole, with no descriptors in flight. The checks reduce to these comparisons
    // for them, and the frame is handed out at once, with no frame of the general case to set up.
    Parse parse(Frame* frame) {
        const size_t have = mEnd - mBegin;
        if (have >= sizeof(FrameHeader)) {
            FrameHeader header;
            std::memcpy(&header, mBuffer.data() + mBegin, sizeof(FrameHeader));
            if (isPlainFrame(header) && have - sizeof(FrameHeader) >= header.length &&
                mPendingCount == 0 && mClaimed.empty()) {
                layOut(frame, header, mBuffer.data() + mBegin + sizeof(FrameHeader));
                frame->binderCount = 0;
                frame->fds.closeAll();
                mConsumed = sizeof(FrameHeader) + header.length;
                mLastDirect = false;
                return Parse::Whole;
            }
        }
        return parseOther(frame);
    }
    Parse parseOther(Frame* frame);
    // A Transaction or Reply of parcel bytes alone, past the greeting and within the limit: a
    // header checkHeader and checkObjects pass with no descriptors.
    bool isPlainFrame(const FrameHeader& header) const {
        return mExpected == 0 && header.reserved == 0 && header.objectCount == 0 &&
               header.length == header.dataSize && header.dataSize <= mMaxData &&
               (header.kind == static_cast<uint16_t>(FrameKind::Transaction) ||
                header.kind == static_cast<uint16_t>(FrameKind::Reply));
    }
    // The socket alone, as before any mailbox: what receive and receiveAvailable do unlinked.
    ReceiveResult socketReceive(Frame* frame, int timeoutMs);
    ReceiveResult socketReceiveAvailable(Frame* frame);
    ReceiveResult socketReceiveStreaming(Frame* frame);
    // With mailboxes: the next frame in sequence from either carrier.
    ReceiveResult linkedReceive(Frame* frame, int timeoutMs);
    ReceiveResult linkedReceiveAvailable(Frame* frame);
    // A frame the socket brought that belongs to the channel itself (Region, Doorbell): handled
    // here, true when consumed; *ended when it ends the connection. Otherwise checks the frame
    // is the next in sequence.
    bool channelFrame(const Frame& frame, bool* ended);
    // Writes the whole message under the send lock, with the send timeout.
    bool writeLocked(msghdr* msg, iovec* iov, size_t count);
    // Moves *at past done bytes sent from its left parts; the parts still to send.
    static size_t skipSent(iovec** at, size_t left, size_t done);
    // The rest of a run of sendPlain's that the socket took part of (sent bytes, or -1 with
    // errno), under the send lock.
    bool sendRest(const uint8_t* run, size_t size, ssize_t sent);
    void attach(std::unique_ptr<MailboxLink> link);
    // A whole frame from what is buffered (Frame), a bad one's end (Ended), or Partial when more
    // bytes are needed. Inline, as dropConsumed() and noteWaiting() are: every receive passes
    // through all three.
    ReceiveResult takeBuffered(Frame* frame) {
        switch (mDirect ? completeDirect(frame) : parse(frame)) {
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
    // One recvmsg into the free room; 1 bytes read, 0 would block, -1 connection finished.
    // With wait, a blocking socket blocks in the call itself, saving a poll.
    // Two bodies: the read that may run on into mBody (settleSpill) costs the others nothing.
    int readSome(bool wait) {
        return mLastDirect ? readSomeAs<true>(wait) : readSomeAs<false>(wait);
    }
    template <bool kMaySpill>
    int readSomeAs(bool wait);
    void dropConsumed() {
        // Only after a large frame: the body it was read into may be given back from now on;
        // not while it holds the start of a body a read ran on into (mSpilled).
        if (mBodyInUse && !mDirect && mSpilled == 0) bodyDone();
        // The buffer keeps its size: the next frame is likely as large as this one. Large
        // frames do not grow it (they have mBody), and an idle connection gives both back
        // (releaseIdleBuffers).
        mBegin += mConsumed;
        mConsumed = 0;
        if (mBegin == mEnd) {
            mBufferAt += mBegin;
            mBegin = mEnd = 0;
        }
    }
    void closePendingFds();
    // Ends the connection for a reason the log names.
    Parse bad(const char* reason) {
        mEndReason.store(reason, std::memory_order_relaxed);
        return Parse::Bad;
    }
    // A reason set by shutdownFor() stands: the read that follows only sees its effect.
    void noteEnd(const char* reason) {
        const char* expected = kPeerGone;
        mEndReason.compare_exchange_strong(expected, reason, std::memory_order_relaxed);
    }
    // Bytes of a frame are buffered, or a direct body is being read.
    bool buffering() const { return mDirect || mBegin < mEnd; }
    // Moves the unconsumed bytes to the front of the buffer.
    void compact();
    // Records, for stalledSince(), that the channel waits for bytes; arrived: some came just now.
    void noteWaiting(bool arrived) {
        // Only an incomplete frame counts: a whole one that waits for a thread is the server's
        // delay, not the peer's.
        if (mBegin < mEnd || mDirect) {
            noteWaitingInFrame(arrived);
        } else {
            mStalledSince.store(0, std::memory_order_relaxed);
        }
    }
    void noteWaitingInFrame(bool arrived);

    // The frame whose body is read straight into mBody is complete: checks it like any other.
    Parse completeDirect(Frame* frame);
    // A whole frame's header and spans over its body, as received; no check made.
    static void layOut(Frame* frame, const FrameHeader& header, const uint8_t* body) {
        frame->header = header;
        frame->body = std::span<const uint8_t>(body, header.length);
        frame->bodyBuffer = nullptr;
    }
    // Checks a whole frame's object table against its descriptors and hands it out.
    Parse complete(Frame* frame, const FrameHeader& header, const uint8_t* body, bool takesFds);

    int mFd;  // -1 once closed
    uint32_t mMaxData;
    bool mWatched = false;
    bool mReadsTimeOut = false;  // setReceiveTimeout() took
    int mSendTimeoutMs = -1;
    uint16_t mExpected = 0;  // the kind the first frame must have; 0 once taken or for any
    SendLock mSendLock;
    // The room for frames as they come; its capacity is the room. Never zeroed: reads fill it.
    ByteBuffer mBuffer;
    // A large frame's body while it is read straight into mBody (mDirect): its header and how
    // much of the body has come. The main buffer is empty meanwhile, and mBufferAt is the stream
    // position of the next byte.
    ByteBuffer mBody;
    // mBody is the reader's while in use (from the start of a direct read until the next receive
    // or returnBody); otherwise another thread may release it under mBodyMutex.
    void bodyInUse();
    void bodyDone();
    std::mutex mBodyMutex;
    bool mBodyInUse = false;
    int64_t mBodyIdleSince = 0;
    FrameHeader mDirectHeader{};
    size_t mBodyGot = 0;
    bool mDirect = false;
    // After a large frame the next is likely large too: the read between frames then runs on
    // into mBody, at the place the body's bytes past the shared buffer belong, so that a large
    // frame comes in one read instead of a header's and a body's. mSpilled bytes went there;
    // they are the next frame's body when parse() reads it direct, and are moved in after the
    // shared buffer's otherwise (settleSpill). mLastDirect: the last frame handed out was
    // read direct.
    bool mLastDirect = false;
    size_t mSpilled = 0;
    // After a large frame (mLastDirect): takes mBody for a read that may run on into it, when it
    // is free and large enough to be worth it; the room for the first byte past the shared
    // buffer, or 0.
    size_t claimBodyForSpill();
    // After a read of n bytes that could run on into mBody; false when the bytes found no room
    // (out of memory), which ends the connection.
    bool settleSpill(size_t n);
    size_t mBegin = 0;       // first unconsumed byte
    size_t mEnd = 0;         // one past the last received byte
    size_t mConsumed = 0;    // bytes of the frame handed out last, dropped at the next receive
    uint64_t mBufferAt = 0;  // the stream position of mBuffer[0]: bytes dropped before it
    bool mMaybeMore = true;  // the socket may hold bytes not read yet
    size_t mLastRead = 0;    // bytes the last read that got any took
    // Descriptors that arrived and no frame has claimed yet, with the stream positions of the
    // read that brought them: they belong to the frame that begins within them. One more batch
    // may arrive while the frame that claims the first is still incomplete, or its header split
    // across reads; more than that is a peer sending descriptors no frame claims.
    struct Batch {
        FrameDescriptors fds;
        uint64_t from = 0;
        uint64_t to = 0;
    };
    static constexpr size_t kMaxBatches = 2;
    Batch mPending[kMaxBatches];
    size_t mPendingCount = 0;
    // Descriptors the frame being received claimed on its header.
    FrameDescriptors mClaimed;
    // The shared mailboxes once agreed; set once, under the send lock, by the thread that
    // reads the channel (server) or the one that greets it (client).
    std::atomic<MailboxLink*> mLink{nullptr};
    bool mOffered = false;
    static constexpr const char* kPeerGone = "peer gone";
    std::atomic<const char*> mEndReason{kPeerGone};
    std::atomic<int64_t> mStalledSince{0};
};

}  // namespace hostbinder::transport
