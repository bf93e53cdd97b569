// The byte path of the socket transport: one frame out, one frame in. Everything above it (who
// the binder objects are, reference counts, sessions) stays the same if a different carrier, such
// as a shared-memory ring, later moves the bytes while the socket keeps set-up, credentials,
// descriptor passing and death detection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace hostbinder::transport {

enum class FrameKind : uint16_t {
    Hello = 1,        // client to server, first frame of every connection
    Welcome = 2,      // server's answer to Hello
    Transaction = 3,  // a call on a binder of the receiving side
    Reply = 4,        // the answer to the Transaction the receiver waits for
    Release = 5,      // the sender dropped references to a binder of the receiving side
    Dump = 6,         // a dump request; carries one descriptor
    Ack = 7,          // the receiver read a reply that sent some of its own binders back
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
};

struct WireObject {
    uint32_t kind;
    uint32_t reserved;  // zero
    uint64_t id;
};
static_assert(sizeof(WireObject) == 16);

// A parcel's object table may hold at most this many binders in one frame.
constexpr uint32_t kMaxObjects = 4096;
// Hello, Welcome and Release bodies are small and fixed.
constexpr uint32_t kMaxControlBody = 256;

// A frame as received. data and objectBytes point into the channel's buffer and stay valid until
// the next receive on the channel; fd is the caller's to close.
struct Frame {
    FrameHeader header{};
    std::span<const uint8_t> body;
    std::span<const uint8_t> data;
    std::span<const uint8_t> objectBytes;
    int fd = -1;

    WireObject object(uint32_t index) const;
};

enum class ReceiveResult {
    Frame,    // a whole frame is in *frame
    Partial,  // no whole frame yet (only from receiveAvailable)
    Ended,    // peer gone, I/O error, malformed or oversized frame: the connection is finished
};

class Channel {
  public:
    virtual ~Channel() = default;
    // Sends the header followed by the parts, in one piece as far as the carrier allows; fd
    // (-1 for none) travels with it. Safe from several threads: frames never interleave. False
    // when the connection is finished or, with a send timeout set, the peer did not take the
    // whole frame in time: the caller then ends the connection.
    virtual bool send(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts,
                      int fd) = 0;
    // Waits for the next whole frame; timeoutMs < 0 waits for ever.
    virtual ReceiveResult receive(Frame* frame, int timeoutMs = -1) = 0;
    // Never blocks: the next whole frame from what is buffered and what the socket holds.
    // Reads only after noteReadable() until the socket is found empty, which suits
    // edge-triggered readiness.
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
              int fd) override;
    ReceiveResult receive(Frame* frame, int timeoutMs = -1) override;
    ReceiveResult receiveAvailable(Frame* frame) override;
    void noteReadable() override { mMaybeMore = true; }
    void shutdown() override;

    int fd() const { return mFd; }
    // Nothing of a next frame has arrived yet.
    bool atFrameBoundary() const { return mBegin + mConsumed == mEnd; }
    // Bytes beyond the frame handed out last are buffered: the socket may be empty while a
    // next frame, or part of one, waits here.
    bool holdsMore() const { return mBegin + mConsumed < mEnd; }
    // Blocks in one read until data comes, the socket's receive timeout passes (0) or the
    // connection ends (-1); 1 when data came. For a server thread that waits on a connection
    // it just served instead of on its epoll set.
    int waitForData() { return readSome(true); }
    void setMaxData(uint32_t maxData) { mMaxData = maxData; }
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

  private:
    enum class Parse { Whole, Need, Bad };
    Parse parse(Frame* frame);
    // A whole frame from what is buffered (Frame), a bad one's end (Ended), or Partial when more
    // bytes are needed.
    ReceiveResult takeBuffered(Frame* frame);
    // One recvmsg into the free room; 1 bytes read, 0 would block, -1 connection finished.
    // With wait, a blocking socket blocks in the call itself, saving a poll.
    int readSome(bool wait);
    void dropConsumed();
    void closePendingFd();
    // Moves the unconsumed bytes to the front of the buffer.
    void compact();
    // Records, for stalledSince(), that the channel waits for bytes; arrived: some came just now.
    void noteWaiting(bool arrived);

    const int mFd;
    uint32_t mMaxData;
    int mSendTimeoutMs = -1;
    uint16_t mExpected = 0;  // the kind the first frame must have; 0 once taken or for any
    std::mutex mSendMutex;
    std::vector<uint8_t> mBuffer;
    size_t mBegin = 0;       // first unconsumed byte
    size_t mEnd = 0;         // one past the last received byte
    size_t mConsumed = 0;    // bytes of the frame handed out last, dropped at the next receive
    uint64_t mBufferAt = 0;  // the stream position of mBuffer[0]: bytes dropped before it
    bool mMaybeMore = true;  // the socket may hold bytes not read yet
    // A descriptor that arrived and no Dump has claimed yet, with the stream positions of the
    // read that brought it: it belongs to the Dump frame that begins within them.
    int mPendingFd = -1;
    uint64_t mPendingFrom = 0;
    uint64_t mPendingTo = 0;
    std::atomic<int64_t> mStalledSince{0};
};

}  // namespace hostbinder::transport
