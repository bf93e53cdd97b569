// Large frames and the buffers that carry them: a large Transaction or Reply is read into a
// buffer of its own that the receiving parcel takes over and hands back, the buffers keep their
// size from call to call, and a binder thread that has started a frame reads the rest of it while
// the peer streams it, and only then. These tests change sizes from call to call, split frames,
// stall and dribble inside them and nest a call whose reply is large inside a call whose request
// is, so that a buffer handed to the wrong owner, kept too short or read past its frame shows as
// wrong bytes or a lost session, and a thread kept by a slow peer as a client that waits.
#include <gtest/gtest.h>
#include <hostbinder/transport.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "served_probe.h"

namespace {

using namespace transport_test;
using namespace raw_peer;
using namespace std::chrono_literals;

constexpr uint32_t kInterface = 0x5f4e5446;

class LargeFramesTest : public ServedProbeTest {};

// kEchoInts of `values`; the echo in *echoed.
binder_status_t echoInts(AIBinder* binder, const std::vector<int32_t>& values,
                         std::vector<int32_t>* echoed) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    AParcel_writeInt32Array(in, values.data(), static_cast<int32_t>(values.size()));
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, probe::kEchoInts, &in, &out, 0);
    if (status == STATUS_OK) {
        status = AParcel_readInt32Array(out, echoed, probe::intsAllocator);
    }
    AParcel_delete(out);
    return status;
}

Bytes words(const std::vector<int32_t>& values) {
    Bytes bytes;
    for (int32_t value : values) append<int32_t>(&bytes, value);
    return bytes;
}

// bytes with n more bytes of `fill` after them.
Bytes withPadding(Bytes bytes, size_t n, uint8_t fill) {
    bytes.resize(bytes.size() + n, fill);
    return bytes;
}

int32_t wordAt(const Bytes& bytes, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Sizes on both sides of where a body stops being copied and is read into a buffer of its own,
// growing and shrinking, so that each call finds the buffers the last one left.
TEST_F(LargeFramesTest, EchoesOfChangingSizesComeBackWhole) {
    serve(2);
    const size_t counts[] = {0,      50 * 1024, 3,    4095,      4097, 200 * 1024, 40,
                             16384, 100 * 1024, 7,    250 * 1024, 1,   60 * 1024};
    int32_t seed = 1;
    for (size_t count : counts) {
        SCOPED_TRACE(count);
        std::vector<int32_t> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = seed * 7919 + static_cast<int32_t>(i);
        std::vector<int32_t> echoed;
        ASSERT_EQ(echoInts(mClient, values, &echoed), STATUS_OK);
        EXPECT_TRUE(echoed == values);
        ++seed;
    }
    int32_t sum = 0;
    EXPECT_EQ(probe::callAdd(mClient, 2, 3, &sum), STATUS_OK);
    EXPECT_EQ(sum, 5);
}

// A large frame that comes in pieces, its header split too, with the next frame in the same
// write as its last piece: both are answered, in order.
TEST_F(LargeFramesTest, AFrameInPiecesIsReadWholeAndTheFrameAfterItToo) {
    serve(2);
    const int fd = rawSession();
    const Bytes large = frame(kTransaction, kPing, kRoot, Bytes(120 * 1024, 0x5a));
    Bytes all = large;
    const Bytes small = frame(kTransaction, kPing, kRoot, Bytes(8, 0));
    all.insert(all.end(), small.begin(), small.end());
    const size_t cuts[] = {5, 32, 40, 7000, 30000, 90000, large.size() - 3};
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(sendAll(fd, Bytes(all.begin() + static_cast<long>(at),
                                      all.begin() + static_cast<long>(cut))));
        at = cut;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sendAll(fd, Bytes(all.begin() + static_cast<long>(at), all.end())));
    for (int i = 0; i < 2; ++i) {
        RawHeader header{};
        ASSERT_TRUE(readFrame(fd, &header));
        EXPECT_EQ(header.kind, kReply);
        EXPECT_EQ(header.code, static_cast<uint32_t>(STATUS_OK));
    }
    close(fd);
}

// A peer that stops inside a large frame holds the thread reading it no longer than the stall
// limit; the other binder thread serves everyone else meanwhile.
TEST_F(LargeFramesTest, APeerThatStallsInsideALargeFrameLosesItsConnectionOnly) {
    serve(2);
    const int fd = rawSession();
    const Bytes large = frame(kTransaction, kPing, kRoot, Bytes(200 * 1024, 1));
    ASSERT_TRUE(sendAll(fd, prefix(large, 50 * 1024)));
    auto call = std::async(std::launch::async, [this] {
        int32_t sum = 0;
        return probe::callAdd(mClient, 20, 22, &sum) == STATUS_OK && sum == 42;
    });
    ASSERT_EQ(call.wait_for(kWithinLimit), std::future_status::ready);
    EXPECT_TRUE(call.get());
    EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
    close(fd);
    int32_t sum = 0;
    EXPECT_EQ(probe::callAdd(mClient, 1, 2, &sum), STATUS_OK);
    EXPECT_EQ(sum, 3);
}

// A peer that sends the start of a large frame in one piece and then dribbles the rest keeps
// making progress, so no stall limit ends it; the one binder thread must not stay with it while
// it does, or every other client waits for as long as the peer cares to dribble.
TEST_F(LargeFramesTest, APeerThatDribblesALargeFrameHoldsNoThread) {
    serve(1);
    const int fd = rawSession();
    const Bytes large = frame(kTransaction, kPing, kRoot, Bytes(200 * 1024, 1));
    ASSERT_TRUE(sendAll(fd, prefix(large, 50 * 1024)));
    std::atomic<bool> dribbling{true};
    std::thread dribbler([&] {
        // 1.5 s of one byte every 2 ms: progress well inside the 300 ms stall limit.
        for (size_t at = 50 * 1024; at < 50 * 1024 + 750; ++at) {
            if (!sendAll(fd, Bytes{large[at]})) break;
            std::this_thread::sleep_for(2ms);
        }
        dribbling = false;
    });
    int served = 0;
    for (int i = 0; i < 10 && dribbling; ++i) {
        int32_t sum = 0;
        if (probe::callAdd(mClient, i, 1, &sum) == STATUS_OK && sum == i + 1) ++served;
    }
    const bool servedWhileDribbling = dribbling;
    dribbler.join();
    EXPECT_TRUE(servedWhileDribbling) << "the other client waited for the dribbling peer";
    EXPECT_EQ(served, 10);
    EXPECT_TRUE(closedByPeer(fd, kWithinLimit)) << "the stalled frame ends its connection";
    close(fd);
}

// A large request whose service calls back on the same connection and gets a large reply: the
// two bodies pass through the connection's one body buffer in turn, twice over.
TEST_F(LargeFramesTest, ANestedCallWithALargeReplyInsideALargeRequest) {
    serve(1);
    const int fd = rawSession();
    constexpr uint64_t kPeerBinder = 7;
    for (int32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // kCallNested(binder 0, a, b) with padding after the arguments, which the probe ignores.
        const Bytes request = withPadding(probeRequest({0, 100 + round, 5}), 150 * 1024, 0xee);
        Bytes object;
        append<uint32_t>(&object, 1);  // a binder of the sender's
        append<uint32_t>(&object, 0);
        append<uint64_t>(&object, kPeerBinder);
        ASSERT_TRUE(sendAll(fd, frame(kTransaction, probe::kCallNested, kRoot, request, 1,
                                      object)));
        // The service's kAdd on the peer's binder (after asking for its interface the first
        // time): a and b are the last two words.
        RawHeader header{};
        Bytes body;
        ASSERT_TRUE(readFrame(fd, &header, &body));
        ASSERT_EQ(header.kind, kTransaction);
        ASSERT_EQ(header.target, kPeerBinder);
        if (header.code == kInterface) {
            // The descriptor as a string item: the probe's request starts with the same bytes.
            const Bytes token = probeRequest({});
            ASSERT_TRUE(sendAll(fd, frame(kReply, 0, 0, token)));
            ASSERT_TRUE(readFrame(fd, &header, &body));
            ASSERT_EQ(header.kind, kTransaction);
        }
        ASSERT_GE(body.size(), 8u);
        const int32_t a = wordAt(body, header.dataSize - 8);
        const int32_t b = wordAt(body, header.dataSize - 4);
        ASSERT_TRUE(sendAll(fd, frame(kReply, 0, 0, withPadding(words({a + b}), 300 * 1024, 0x11))));
        ASSERT_TRUE(readFrame(fd, &header, &body));
        ASSERT_EQ(header.kind, kReply);
        ASSERT_EQ(header.code, static_cast<uint32_t>(STATUS_OK));
        ASSERT_EQ(header.dataSize, 8u);
        EXPECT_EQ(wordAt(body, 0), STATUS_OK);
        EXPECT_EQ(wordAt(body, 4), 105 + round);
    }
    close(fd);
    int32_t sum = 0;
    EXPECT_EQ(probe::callAdd(mClient, 1, 2, &sum), STATUS_OK);
    EXPECT_EQ(sum, 3);
}

}  // namespace
