// The shared-memory carrier on its own: what a server accepts as a region, the mailbox reader's
// checks of what the peer wrote, the order of frames across the mailbox and the socket, the
// wake-ups, and a peer that rewrites the mailbox while the reader copies it (another process,
// so that the rewrites really race the copy). The carrier's code is compiled in, as the
// channel's is: the shared library keeps it internal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/memfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "transport_shm.h"

namespace {

using namespace hostbinder::transport;
using namespace hostbinder::transport::shm;

constexpr uint32_t kLimit = 1024 * 1024;

std::unique_ptr<Region> newRegion() {
    const char* why = nullptr;
    std::unique_ptr<Region> region = Region::create(&why);
    EXPECT_NE(region, nullptr) << why;
    return region;
}

// The server's mapping of a client's region: the same pages at another address.
std::unique_ptr<Region> serverSide(const Region& client) {
    const char* why = nullptr;
    std::unique_ptr<Region> region = Region::adopt(::fcntl(client.fd(), F_DUPFD_CLOEXEC, 0), &why);
    EXPECT_NE(region, nullptr) << why;
    return region;
}

// A region as both ends map it: the client's, and the server's mapping of its descriptor.
struct BothEnds {
    std::unique_ptr<Region> client = newRegion();
    std::unique_ptr<Region> server = client != nullptr ? serverSide(*client) : nullptr;
    bool mapped() const { return client != nullptr && server != nullptr; }
    uint8_t* clientMailbox(Direction direction) { return client->mailbox(direction); }
    uint8_t* serverMailbox(Direction direction) { return server->mailbox(direction); }
};

FrameHeader transaction(uint32_t dataSize, uint32_t objects = 0) {
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(FrameKind::Transaction);
    header.code = 1;
    header.target = 1;
    header.dataSize = dataSize;
    header.objectCount = objects;
    header.length = dataSize + objects * static_cast<uint32_t>(sizeof(WireObject));
    return header;
}

Control& controlOf(uint8_t* mailbox) { return *reinterpret_cast<Control*>(mailbox); }

// Writes a frame into the mailbox by hand, as a peer may: header, body and counts as given.
void plant(uint8_t* mailbox, const FrameHeader& header, const std::vector<uint8_t>& body,
           uint32_t sequence = 1, uint32_t slot = 1) {
    std::memcpy(mailbox + kControlBytes, &header, sizeof(header));
    if (!body.empty()) std::memcpy(mailbox + kControlBytes + sizeof(header), body.data(), body.size());
    controlOf(mailbox).slot = slot;
    controlOf(mailbox).sequence = sequence;
}

// --- the region -------------------------------------------------------------------------------

int memfd(unsigned flags, off_t size, int seals) {
    const int fd = ::memfd_create("test", MFD_CLOEXEC | flags);
    if (fd < 0) return -1;
    if (::ftruncate(fd, size) != 0) return -1;
    if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
}

TEST(RegionTest, AServerMapsOnlyASealedMemfdOfTheAgreedSize) {
    const int resize = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const auto size = static_cast<off_t>(kRegionSize);
    struct Case {
        const char* what;
        int fd;
        const char* refusal;  // null: accepted
    };
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[1]);
    const Case cases[] = {
            {"a sealed memfd of the size", memfd(MFD_ALLOW_SEALING, size, resize), nullptr},
            {"a pipe", pipeFds[0], "not a memfd"},
            {"a character device", ::open("/dev/zero", O_RDWR | O_CLOEXEC), "not a memfd"},
            {"a memfd that does not allow sealing", memfd(0, size, 0), "not sealed"},
            {"an unsealed memfd", memfd(MFD_ALLOW_SEALING, size, 0), "not sealed"},
            {"a memfd that can still grow", memfd(MFD_ALLOW_SEALING, size, F_SEAL_SHRINK | F_SEAL_SEAL),
             "not sealed"},
            {"a memfd that can still shrink", memfd(MFD_ALLOW_SEALING, size, F_SEAL_GROW | F_SEAL_SEAL),
             "not sealed"},
            {"a memfd that can still be unsealed",
             memfd(MFD_ALLOW_SEALING, size, F_SEAL_SHRINK | F_SEAL_GROW), "not sealed"},
            {"a memfd sealed against writing",
             memfd(MFD_ALLOW_SEALING, size, resize | F_SEAL_WRITE), "against writing"},
            {"a smaller memfd", memfd(MFD_ALLOW_SEALING, size - 4096, resize), "wrong size"},
            {"a larger memfd", memfd(MFD_ALLOW_SEALING, size + 4096, resize), "wrong size"},
            {"an empty memfd", memfd(MFD_ALLOW_SEALING, 0, resize), "wrong size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        const char* why = nullptr;
        std::unique_ptr<Region> region = Region::adopt(c.fd, &why);
        // Taken over either way: nothing the peer sent stays open.
        EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1);
        if (c.refusal == nullptr) {
            EXPECT_NE(region, nullptr) << why;
        } else {
            EXPECT_EQ(region, nullptr);
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::string(why).find(c.refusal), std::string::npos) << why;
        }
    }
}

TEST(RegionTest, ACreatedRegionPassesTheServersChecksAndSharesItsPages) {
    std::unique_ptr<Region> client = newRegion();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(checkRegion(client->fd()), nullptr);
    // The client cannot undo what the server relies on.
    EXPECT_NE(::ftruncate(client->fd(), 4096), 0);
    EXPECT_NE(::fcntl(client->fd(), F_ADD_SEALS, F_SEAL_WRITE), 0);
    std::unique_ptr<Region> server = serverSide(*client);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->fd(), -1);
    client->mailbox(Direction::ToClient)[kMailboxBytes - 1] = 0x5a;
    EXPECT_EQ(server->mailbox(Direction::ToClient)[kMailboxBytes - 1], 0x5a);
    EXPECT_EQ(server->mailbox(Direction::ToServer)[0], 0);
}

// An idle server gives its pages of the region back; the memory is the client's memfd, so what
// either side wrote before or after stays there, a frame the client publishes meanwhile included.
TEST(RegionTest, PagesGivenBackByAnIdleServerKeepWhatBothSidesWrote) {
    BothEnds ends;
    ASSERT_TRUE(ends.mapped());
    Sender toServer(ends.clientMailbox(Direction::ToServer));
    Receiver atServer(ends.serverMailbox(Direction::ToServer), kLimit);
    Sender toClient(ends.serverMailbox(Direction::ToClient));
    Receiver atClient(ends.clientMailbox(Direction::ToClient), kLimit);
    const std::vector<uint8_t> request(kMaxMailboxBody, 0x3c);
    const std::vector<uint8_t> reply = {9, 8, 7, 6};
    std::span<const uint8_t> requestParts[] = {request};
    std::span<const uint8_t> replyParts[] = {reply};
    Frame frame;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(toServer.post(transaction(kMaxMailboxBody), requestParts));
        ends.server->dropResidentPages();
        ASSERT_EQ(atServer.take(&frame), ReceiveResult::Frame) << atServer.endReason();
        EXPECT_EQ(std::vector<uint8_t>(frame.data().begin(), frame.data().end()), request);
        FrameHeader header = transaction(4);
        header.kind = static_cast<uint16_t>(FrameKind::Reply);
        ASSERT_TRUE(toClient.post(header, replyParts));
        ends.server->dropResidentPages();
        ASSERT_EQ(atClient.take(&frame), ReceiveResult::Frame) << atClient.endReason();
        EXPECT_EQ(std::vector<uint8_t>(frame.data().begin(), frame.data().end()), reply);
    }
    EXPECT_EQ(atServer.received(), 2u);
}

// --- frames through the mailbox -----------------------------------------------------------------

TEST(MailboxTest, FramesKeepTheirOrderAcrossMailboxAndSocket) {
    BothEnds ends;
    ASSERT_TRUE(ends.mapped());
    Sender sender(ends.clientMailbox(Direction::ToServer));
    Receiver receiver(ends.serverMailbox(Direction::ToServer), kLimit);

    const std::vector<uint8_t> first = {1, 2, 3, 4};
    const std::vector<uint8_t> second = {5, 6, 7, 8};
    std::span<const uint8_t> firstParts[] = {first};
    std::span<const uint8_t> secondParts[] = {second};
    EXPECT_EQ(receiver.next(), Receiver::Next::None);
    ASSERT_TRUE(sender.post(transaction(4), firstParts));
    // The first is not taken yet: the next frame must go on the socket, after it in sequence.
    EXPECT_FALSE(sender.post(transaction(4), secondParts));
    sender.noteSocketFrame();
    // A frame the mailbox never carries takes the socket whatever the mailbox holds.
    EXPECT_FALSE(Sender::suits(transaction(4), 1));
    FrameHeader dump{};
    dump.kind = static_cast<uint16_t>(FrameKind::Dump);
    EXPECT_FALSE(Sender::suits(dump, 0));
    EXPECT_FALSE(Sender::suits(transaction(kMaxMailboxBody + 1), 0));
    EXPECT_TRUE(Sender::suits(transaction(kMaxMailboxBody), 0));

    ASSERT_EQ(receiver.next(), Receiver::Next::Mailbox);
    Frame frame;
    ASSERT_EQ(receiver.take(&frame), ReceiveResult::Frame);
    EXPECT_EQ(std::vector<uint8_t>(frame.data().begin(), frame.data().end()), first);
    EXPECT_EQ(receiver.next(), Receiver::Next::Socket);
    EXPECT_EQ(receiver.take(&frame), ReceiveResult::Partial);
    receiver.noteSocketFrame();
    EXPECT_EQ(receiver.next(), Receiver::Next::None);

    // Emptied, the mailbox takes the next frame again, its largest included.
    const std::vector<uint8_t> largest(kMaxMailboxBody, 0xa5);
    std::span<const uint8_t> largestParts[] = {largest};
    ASSERT_TRUE(sender.post(transaction(kMaxMailboxBody), largestParts));
    ASSERT_EQ(receiver.take(&frame), ReceiveResult::Frame);
    EXPECT_EQ(std::vector<uint8_t>(frame.data().begin(), frame.data().end()), largest);
    EXPECT_EQ(receiver.received(), 3u);
}

TEST(MailboxTest, AFrameTheSocketWouldRefuseEndsTheSessionFromTheMailboxToo) {
    struct Case {
        const char* what;
        FrameHeader header;
        std::vector<uint8_t> body;
        const char* reason;
    };
    auto with = [](FrameHeader header, auto change) {
        change(header);
        return header;
    };
    WireObject descriptor{static_cast<uint32_t>(ObjectKind::Descriptor), 0, 0};
    std::vector<uint8_t> descriptorEntry(sizeof(descriptor));
    std::memcpy(descriptorEntry.data(), &descriptor, sizeof(descriptor));
    const Case cases[] = {
            {"a length that does not match its fields",
             with(transaction(8), [](FrameHeader& h) { h.length = 4; }), std::vector<uint8_t>(8),
             "length does not match"},
            {"a length that wraps with its object count",
             with(transaction(0), [](FrameHeader& h) {
                 h.objectCount = 0x10000000;
                 h.length = 0;
             }),
             {}, "length does not match"},
            {"a reserved half-word", with(transaction(0), [](FrameHeader& h) { h.reserved = 1; }), {},
             "length does not match"},
            {"an unknown kind", with(transaction(0), [](FrameHeader& h) { h.kind = 10; }), {},
             "unknown kind"},
            {"a greeting", with(transaction(0), [](FrameHeader& h) { h.kind = 1; }), {},
             "does not carry"},
            {"a dump, whose descriptor cannot come",
             with(transaction(0), [](FrameHeader& h) { h.kind = 6; }), {}, "does not carry"},
            {"data over the limit", transaction(kLimit + 4), {}, "transaction too large"},
            {"more than the mailbox holds", transaction(kMaxMailboxBody + 4), {},
             "larger than the mailbox"},
            {"too many objects", transaction(0, kMaxObjects + 1), {}, "too many objects"},
            {"a control frame too large",
             with(transaction(kMaxControlBody + 4), [](FrameHeader& h) { h.kind = 5; }), {},
             "control frame too large"},
            {"a descriptor entry, with no descriptor to name", transaction(0, 1), descriptorEntry,
             "no descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Region> region = newRegion();
        uint8_t* mailbox = region->mailbox(Direction::ToServer);
        plant(mailbox, c.header, c.body);
        Receiver receiver(mailbox, kLimit);
        Frame frame;
        ASSERT_EQ(receiver.take(&frame), ReceiveResult::Ended);
        EXPECT_NE(std::string(receiver.endReason()).find(c.reason), std::string::npos)
                << receiver.endReason();
    }
}

TEST(MailboxTest, CountsOutOfStepEndTheSession) {
    struct Case {
        const char* what;
        uint32_t sequence, slot;
        uint32_t received;  // frames the receiver took before
        Receiver::Next next;
    };
    const Case cases[] = {
            {"the next frame in the mailbox", 1, 1, 0, Receiver::Next::Mailbox},
            {"nothing new", 3, 0, 3, Receiver::Next::None},
            {"a later frame in the mailbox, this one on the socket", 3, 3, 1, Receiver::Next::Socket},
            {"a sequence that went back", 1, 0, 2, Receiver::Next::Bad},
            {"a mailbox frame already received", 3, 2, 2, Receiver::Next::Bad},
            // The sender fills the slot before it raises the sequence: a reader may see both.
            {"a later frame being published, this one on the socket", 3, 5, 1,
             Receiver::Next::Socket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Region> region = newRegion();
        uint8_t* mailbox = region->mailbox(Direction::ToClient);
        Receiver receiver(mailbox, kLimit);
        // Brings the receiver's count where the case wants it, through socket frames.
        for (uint32_t i = 0; i != c.received; ++i) receiver.noteSocketFrame();
        plant(mailbox, transaction(0), {}, c.sequence, c.slot);
        EXPECT_EQ(receiver.next(), c.next);
        Frame frame;
        const ReceiveResult taken = receiver.take(&frame);
        EXPECT_EQ(taken, c.next == Receiver::Next::Bad      ? ReceiveResult::Ended
                         : c.next == Receiver::Next::Mailbox ? ReceiveResult::Frame
                                                             : ReceiveResult::Partial);
    }
}

// --- wake-ups ---------------------------------------------------------------------------------

TEST(MailboxTest, TheSenderWakesTheReceiverTheWayItAnnounced) {
    std::unique_ptr<Region> region = newRegion();
    uint8_t* mailbox = region->mailbox(Direction::ToServer);
    Sender sender(mailbox);
    Receiver receiver(mailbox, kLimit);
    // A receiver that has never announced anything is in its event loop. One doorbell wakes it:
    // until it has read that one, no other is rung, so that a receiver taking mailbox frames
    // without reading its socket finds no pile of them there.
    EXPECT_EQ(sender.wake(), Wake::Doorbell);
    EXPECT_TRUE(sender.ringBell());
    EXPECT_EQ(sender.wake(), Wake::Doorbell);
    EXPECT_FALSE(sender.ringBell());
    receiver.heardBell();
    EXPECT_TRUE(sender.ringBell());
    receiver.heardBell();
    receiver.announce(Presence::Spinning);
    EXPECT_EQ(sender.wake(), Wake::None);
    receiver.announce(Presence::Away);
    EXPECT_EQ(sender.wake(), Wake::Doorbell);
    // A presence the peer made up gets the wake-up that reaches every state.
    controlOf(mailbox).presence = 77;
    EXPECT_EQ(sender.wake(), Wake::Doorbell);

    // A sleeper is woken by the futex long before its timeout.
    std::atomic<bool> woke{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] {
        while (receiver.next() == Receiver::Next::None) receiver.sleep(60'000);
        woke = true;
    });
    // The post may come before the sleep or during it: both are covered by the sequence word.
    while (std::atomic_ref<uint32_t>(controlOf(mailbox).presence).load() !=
           static_cast<uint32_t>(Presence::Sleeping)) {
        std::this_thread::yield();
    }
    sender.noteSocketFrame();
    EXPECT_EQ(sender.wake(), Wake::Futex);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // With something already waiting, a sleep returns at once, as does a spin.
    receiver.sleep(60'000);
    EXPECT_TRUE(receiver.spin(SpinBudget::kMaxSpinNs));
    receiver.noteSocketFrame();
    EXPECT_FALSE(receiver.spin(1'000));
}

TEST(SpinTest, SlowRepliesStopTheSpinningAndFastOnesBringItBack) {
    SpinBudget budget;
    for (int i = 0; i < 8; ++i) budget.record(3'000);
    EXPECT_GT(budget.budgetNs(), 3'000);
    EXPECT_LE(budget.budgetNs(), SpinBudget::kMaxSpinNs);
    budget.record(5'000'000);
    budget.record(5'000'000);
    EXPECT_EQ(budget.budgetNs(), 0);
    budget.record(2'000);
    EXPECT_GT(budget.budgetNs(), 0);
}

TEST(SpinTest, OneCpuIsAlwaysLeftForThePeer) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int cpus = CPU_COUNT(&set);
    std::vector<std::unique_ptr<SpinTicket>> tickets;
    int granted = 0;
    for (int i = 0; i < cpus + 2; ++i) {
        tickets.push_back(std::make_unique<SpinTicket>());
        granted += tickets.back()->granted() ? 1 : 0;
    }
    EXPECT_EQ(granted, cpus - 1);
    tickets.clear();
    EXPECT_EQ(SpinTicket().granted(), cpus > 1);
}

// --- a peer that rewrites the mailbox while it is read ---------------------------------------------

TEST(MailboxTest, APeerRewritingTheMailboxDuringTheCopyGetsACheckedFrameOrTheEnd) {
    std::unique_ptr<Region> region = newRegion();
    uint8_t* mailbox = region->mailbox(Direction::ToServer);
    quenvar_test::ForkedChild child;
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
        // Flips the header's length fields, kind and the counts between values the reader
        // accepts and values it refuses, for as long as the parent reads.
        std::minstd_rand random(7);
        auto* header = reinterpret_cast<FrameHeader*>(mailbox + kControlBytes);
        auto* control = reinterpret_cast<Control*>(mailbox);
        const uint32_t lengths[] = {0, 16, 4096, kMaxMailboxBody, kMaxMailboxBody + 16, 0xffffffff};
        for (;;) {
            const uint32_t length = lengths[random() % 6];
            std::atomic_ref<uint32_t>(header->length).store(length, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(header->dataSize)
                    .store(random() % 2 ? length : length / 2, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(header->objectCount).store(random() % 3, std::memory_order_relaxed);
            std::atomic_ref<uint16_t>(header->kind).store(static_cast<uint16_t>(random() % 9),
                                                          std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(control->slot).store(static_cast<uint32_t>(random() % 3),
                                                           std::memory_order_relaxed);
        }
    }
    int frames = 0, ends = 0;
    // At least 300 ms of reads, and on until both outcomes have come up: a loaded machine may
    // give the rewriter little of its time.
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(300);
    const auto giveUp = start + std::chrono::seconds(20);
    for (auto now = start; now < until || ((frames == 0 || ends == 0) && now < giveUp);
         now = std::chrono::steady_clock::now()) {
        Receiver receiver(mailbox, kLimit);
        std::atomic_ref<uint32_t>(controlOf(mailbox).sequence).store(1, std::memory_order_relaxed);
        Frame frame;
        const ReceiveResult taken = receiver.take(&frame);
        if (taken == ReceiveResult::Ended) {
            ++ends;
            continue;
        }
        if (taken != ReceiveResult::Frame) continue;
        ++frames;
        const FrameHeader& h = frame.header;
        ASSERT_EQ(frame.body.size(), h.length);
        ASSERT_LE(h.length, kMaxMailboxBody);
        ASSERT_EQ(h.length, h.dataSize + h.objectCount * sizeof(WireObject));
        ASSERT_EQ(frame.data().size(), h.dataSize);
        ASSERT_LE(frame.binderCount, h.objectCount);
        ASSERT_TRUE(frame.fds.empty());
        volatile uint8_t sum = 0;
        for (uint8_t byte : frame.body) sum = static_cast<uint8_t>(sum + byte);
    }
    child.stop();
    // Both outcomes came up: the rewrites did reach the reader.
    EXPECT_GT(frames, 0);
    EXPECT_GT(ends, 0);
}

}  // namespace
