// The shared-memory carrier of a call connection: a region both processes map, one mailbox per
// direction, each holding at most one frame in the socket's layout. The socket stays beside it
// for the greeting, credentials, descriptors, frames too large for a mailbox and the peer's end;
// a sequence number shared by both carriers keeps a direction's frames in the order they were
// sent. The peer may write the region at any moment: a receiver copies each header and body out
// once and checks the copy exactly as the socket's reader checks its bytes.
//
// The Welcome offers the mailboxes (a feature bit) and the client answers with a Region frame;
// from then on SocketChannel (transport_channel.cpp) uses them through a MailboxLink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "parcel_internal.h"
#include "transport_channel.h"

namespace hostbinder::transport::shm {

// One mailbox: a control line, then the frame (header and body). Both directions alike.
constexpr size_t kMailboxBytes = 64 * 1024;
constexpr size_t kControlBytes = 64;
// The largest frame, header included, that a mailbox carries; larger ones take the socket.
constexpr size_t kFrameRoom = kMailboxBytes - kControlBytes;
constexpr size_t kMaxMailboxBody = kFrameRoom - sizeof(FrameHeader);
// Client to server first, then server to client.
constexpr size_t kRegionSize = 2 * kMailboxBytes;

enum class Direction : uint32_t { ToServer = 0, ToClient = 1 };

// What the receiver of a direction is doing, for its sender to choose the wake-up.
enum class Presence : uint32_t {
    Away = 0,      // back in its event loop, watching the socket: a doorbell frame wakes it
    Spinning = 1,  // looking at the mailbox in a loop: nothing to do
    Sleeping = 2,  // in a futex wait on the sequence word: FUTEX_WAKE
};

// The first bytes of a mailbox; every field is read and written through std::atomic_ref, by
// both processes. Only the sequence word and the slot's sequence order frames; the rest are
// hints whose misuse by a peer costs it its own wake-ups.
struct Control {
    uint32_t sequence;  // frames sent in this direction on either carrier; the receiver's futex
    uint32_t slot;      // the sequence number of the frame in the mailbox, 0 when it is empty
    uint32_t presence;  // the receiver's Presence
    // 1 from the sender's doorbell until the receiver reads it: one unread doorbell already
    // wakes a receiver away, and more would pile up in its socket while it takes mailbox frames
    // without reading the socket, until the sender's writes stall.
    uint32_t bell;
};
static_assert(sizeof(Control) <= kControlBytes);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

// A mapped region and the descriptor it came from.
class Region {
  public:
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // The client's: a new memfd of kRegionSize, sealed against resizing and further seals,
    // mapped. Null, with *why set, when the system refuses any step.
    static std::unique_ptr<Region> create(const char** why);
    // The server's: takes fd over (closing it in every case) and maps it after checking it is a
    // memfd of exactly kRegionSize that can neither shrink nor grow. A region that could shrink
    // would let the peer fault a reader out of its mapping. Null, with *why set, when refused.
    static std::unique_ptr<Region> adopt(int fd, const char** why);

    // The descriptor to send the peer; -1 on the server, which needs none after mapping.
    int fd() const { return mFd; }
    uint8_t* mailbox(Direction direction) {
        return mBase + static_cast<size_t>(direction) * kMailboxBytes;
    }
    // For a connection gone idle: this process's pages of the region leave its resident set.
    // The memory keeps its contents (both ends map the same memfd), so a frame the peer writes
    // meanwhile is intact; the next access only faults the page back in.
    void dropResidentPages();

  private:
    Region(int fd, uint8_t* base) : mFd(fd), mBase(base) {}
    int mFd;
    uint8_t* mBase;
};

// Null when fd is a memfd of exactly kRegionSize with the resizing seals and the seal seal in
// place; otherwise why it is refused. Only a memfd made to allow sealing can carry those seals.
const char* checkRegion(int fd);

// What a sender does after publishing a frame, by what the receiver announced.
enum class Wake { None, Futex, Doorbell };

// The sending end of one direction. The caller serialises its sends (the connection's send lock
// covers both carriers), so sequence numbers follow the order frames are written.
class Sender {
  public:
    explicit Sender(uint8_t* mailbox) : mMailbox(mailbox) {}

    // Whether a frame of this header may take the mailbox: small enough, and carrying nothing
    // the region cannot (descriptors, a greeting).
    static bool suits(const FrameHeader& header, size_t fds);
    // Puts the frame in the mailbox when it suits and the receiver has emptied the mailbox;
    // false otherwise, and the caller sends it on the socket after noteSocketFrame().
    bool post(const FrameHeader& header, std::span<const std::span<const uint8_t>> parts);
    // A frame is about to go on the socket: it takes the next sequence number.
    void noteSocketFrame();
    // After post() or noteSocketFrame(): the wake-up the receiver needs. A Futex wake-up is made
    // here; a Doorbell is the caller's to send on the socket, after ringBell().
    Wake wake();
    // Whether the doorbell a mailbox frame needs is to be sent: false while one the receiver has
    // not read yet is on its way, which wakes it as well.
    bool ringBell();

  private:
    uint8_t* mMailbox;
    uint32_t mSequence = 0;  // the last number given, never read back from the region
};

// The receiving end of one direction.
class Receiver {
  public:
    Receiver(uint8_t* mailbox, uint32_t maxData) : mMailbox(mailbox), mMaxData(maxData) {}

    enum class Next {
        None,     // nothing sent that was not received
        Mailbox,  // the next frame is in the mailbox: take()
        Socket,   // the next frame comes on the socket; noteSocketFrame() once it is read
        Bad,      // the peer's counts are out of step: endReason()
    };
    // Where the next frame in sequence is, from the counts the peer wrote.
    Next next();
    // Copies the mailbox's frame out and checks it as the socket's reader would; the frame's
    // spans stay valid until the next take(). Ended (endReason()) for a frame the socket would
    // refuse, one larger than the mailbox, or one no mailbox carries (a greeting, a dump,
    // descriptor entries); Partial when next() is not Mailbox.
    ReceiveResult take(Frame* frame);
    // A frame in sequence came on the socket (a doorbell does not count).
    void noteSocketFrame() { ++mReceived; }
    // A doorbell came on the socket: the sender may ring again. The caller looks at next()
    // afterwards, for a frame whose sender found the last doorbell still unread.
    void heardBell();

    // Tells the sender what this side is doing. Going Away, or to sleep, the caller looks at
    // next() once more afterwards: a frame published before the sender saw the change got the
    // old wake-up.
    void announce(Presence presence);
    // Sleeps until the sender publishes something or timeoutMs passes (announcing Sleeping
    // itself, the caller announces what follows). Returns at once when something waits.
    void sleep(int timeoutMs);
    // Spins for at most budgetNs, looking for the next frame, standing aside for other threads
    // of this CPU after the first microseconds; true when one came.
    bool spin(int64_t budgetNs);

    const char* endReason() const { return mEndReason; }
    uint32_t received() const { return mReceived; }
    // Gives the copy of the last frame back, for a connection gone idle once that frame is done
    // with; the next take allocates it again.
    void releaseBody() { mBody.release(); }
    // From any thread of this process: wakes a thread sleeping on this mailbox, which then
    // looks at the socket (a channel shutting down).
    void wakeSleepers();

  private:
    ReceiveResult bad(const char* reason) {
        mEndReason = reason;
        return ReceiveResult::Ended;
    }
    uint8_t* mMailbox;
    uint32_t mMaxData;
    uint32_t mReceived = 0;  // frames taken in sequence, kept here, never read from the region
    const char* mEndReason = "peer gone";
    ByteBuffer mBody;
};

// Whether a thread may spin on a mailbox now: the thread may run on more than one CPU and
// fewer threads spin than there are CPUs beside the one that will answer. A thread that may
// spin holds a SpinTicket for the duration; without one it sleeps at once.
class SpinTicket {
  public:
    SpinTicket();
    ~SpinTicket();
    SpinTicket(const SpinTicket&) = delete;
    SpinTicket& operator=(const SpinTicket&) = delete;
    bool granted() const { return mGranted; }

  private:
    bool mGranted = false;
};

// How long to spin for the next reply, from how long recent replies took: replies that came
// within the budget teach it to spin a few times longer than they take on average, never under
// 10 µs, since the tail a shorter spin misses costs a wake-up on each side; slow ones (a service doing
// real work, a peer on the same CPU) bring it to zero, so that a waiting thread goes straight to
// the futex. Never more than kMaxSpinNs.
class SpinBudget {
  public:
    static constexpr int64_t kMaxSpinNs = 30'000;
    int64_t budgetNs() const { return mBudgetNs; }
    // A reply came waitedNs after its request was sent, whether it was spun or slept for:
    // a fast reply after a sleep brings spinning back.
    void record(int64_t waitedNs);

  private:
    int64_t mAverageNs = 0;
    int64_t mBudgetNs = kMaxSpinNs / 2;
    uint32_t mMisses = 0;  // slow replies in a row
};

}  // namespace hostbinder::transport::shm

namespace hostbinder::transport {

// A channel's two mailboxes: the one it sends into and the one it reads.
struct MailboxLink {
    MailboxLink(std::unique_ptr<shm::Region> mapped, bool client, uint32_t maxData)
        : region(std::move(mapped)),
          sender(region->mailbox(client ? shm::Direction::ToServer : shm::Direction::ToClient)),
          receiver(region->mailbox(client ? shm::Direction::ToClient : shm::Direction::ToServer),
                   maxData) {}
    std::unique_ptr<shm::Region> region;
    shm::Sender sender;      // under the channel's send lock
    shm::Receiver receiver;  // the channel's reader's
    shm::SpinBudget budget;  // the reader's
};

// The Welcome's feature word: the server offers the shared mailboxes on this connection.
constexpr uint32_t kFeatureSharedMemory = 1;

// Host-only: ABINDERHOST_SHARED_MEMORY=0 keeps a server from offering the mailboxes and a client
// from taking them up (both on the socket alone); unset or any other value, they are used. Read
// when a server starts and a client connects.
constexpr const char* kSharedMemoryVariable = "ABINDERHOST_SHARED_MEMORY";
bool sharedMemoryFromEnvironment();

}  // namespace hostbinder::transport
