// Arbitrary bytes as what a peer writes into its shared-memory mailbox, read by the receiving end.
//
// Input: [control] then rounds of [u32 sequence] [u32 slot] [u16 n] [n bytes]. Control bits 0-1:
// frames the receiver had already taken from the socket (0 to 3). Bit 2: a 64-byte transaction
// limit instead of the default. Each round writes the counts into the mailbox's control line and
// the n bytes over the start of its frame (header and body; the rest keeps what the rounds before
// left), then lets the receiver look for its next frame once.
//
// Every frame handed out must agree with its header, fit the mailbox, carry nothing the mailbox
// cannot (descriptors, greetings, dumps), and leave the mailbox emptied; a frame refused or a
// count out of step ends the reading for good, as it ends the session.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport_shm.h"

namespace wire = ::hostbinder::transport;
namespace shm = ::hostbinder::transport::shm;

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_mailbox: %s\n", what);
        std::abort();
    }
}

template <typename T>
bool take(const uint8_t** data, size_t* size, T* value) {
    if (*size < sizeof(T)) return false;
    std::memcpy(value, *data, sizeof(T));
    *data += sizeof(T);
    *size -= sizeof(T);
    return true;
}

void consume(const wire::Frame& frame, uint32_t maxData) {
    const wire::FrameHeader& h = frame.header;
    check(frame.body.size() == h.length, "body and length disagree");
    check(h.length <= shm::kMaxMailboxBody, "a frame larger than the mailbox");
    check(frame.data().size() == h.dataSize, "data and data size disagree");
    check(frame.objectBytes().size() ==
                  static_cast<size_t>(h.objectCount) * sizeof(wire::WireObject),
          "object table and object count disagree");
    check(h.reserved == 0, "a frame with a reserved half-word");
    const auto kind = static_cast<wire::FrameKind>(h.kind);
    check(kind == wire::FrameKind::Transaction || kind == wire::FrameKind::Reply ||
                  kind == wire::FrameKind::Release || kind == wire::FrameKind::Ack,
          "a kind the mailbox does not carry");
    check(h.dataSize <= maxData || h.length <= wire::kMaxControlBody, "a frame over the limit");
    check(frame.fds.empty(), "descriptors from the mailbox");
    check(frame.binderCount == h.objectCount, "a descriptor entry from the mailbox");
    volatile uint8_t sum = 0;
    for (uint8_t byte : frame.body) sum = static_cast<uint8_t>(sum + byte);
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        const wire::WireObject object = frame.object(i);
        check(object.kind != static_cast<uint32_t>(wire::ObjectKind::Descriptor),
              "a descriptor entry from the mailbox");
        sum = static_cast<uint8_t>(sum + object.kind + object.id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t control = 0;
    if (!take(&data, &size, &control)) return 0;
    const uint32_t maxData = (control & 4) != 0 ? 64 : 1024 * 1024;
    static std::unique_ptr<shm::Region> region = [] {
        const char* why = nullptr;
        std::unique_ptr<shm::Region> made = shm::Region::create(&why);
        check(made != nullptr, "no region");
        return made;
    }();
    uint8_t* mailbox = region->mailbox(shm::Direction::ToServer);
    std::memset(mailbox, 0, shm::kMailboxBytes);
    shm::Receiver receiver(mailbox, maxData);
    for (int i = 0; i < (control & 3); ++i) receiver.noteSocketFrame();
    auto* counts = reinterpret_cast<shm::Control*>(mailbox);
    for (;;) {
        uint16_t n = 0;
        if (!take(&data, &size, &counts->sequence) || !take(&data, &size, &counts->slot) ||
            !take(&data, &size, &n)) {
            break;
        }
        const size_t written = std::min<size_t>({n, size, shm::kFrameRoom});
        std::memcpy(mailbox + shm::kControlBytes, data, written);
        data += written;
        size -= written;
        const uint32_t before = receiver.received();
        const shm::Receiver::Next next = receiver.next();
        wire::Frame frame;
        const wire::ReceiveResult result = receiver.take(&frame);
        if (next == shm::Receiver::Next::Bad) {
            check(result == wire::ReceiveResult::Ended, "counts out of step read on");
            break;
        }
        if (next != shm::Receiver::Next::Mailbox) {
            check(result == wire::ReceiveResult::Partial, "a frame where the mailbox had none");
            // What the socket would have brought.
            if (next == shm::Receiver::Next::Socket) receiver.noteSocketFrame();
            continue;
        }
        if (result == wire::ReceiveResult::Ended) break;
        check(receiver.received() == before + 1, "a frame taken out of sequence");
        check(counts->slot == 0, "a frame taken and the mailbox not emptied");
        check(result == wire::ReceiveResult::Frame, "a mailbox frame neither taken nor refused");
        consume(frame, maxData);
    }
    return 0;
}
