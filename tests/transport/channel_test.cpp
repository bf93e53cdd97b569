// The channel's receive buffers, seen from the frames they hand out: a large body read into a
// buffer of its own and exchanged with a parcel's memory, buffers that keep their size from frame
// to frame and go back when the connection is idle. Each case checks the bytes, so that a buffer
// kept too short, shared by two owners or read past its frame shows as a wrong byte or a frame
// that never comes. The channel's code is compiled in: the shared library keeps it internal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "parcel_internal.h"
#include "transport_channel.h"

namespace {

using hostbinder::ByteBuffer;
using hostbinder::transport::Frame;
using hostbinder::transport::FrameHeader;
using hostbinder::transport::FrameKind;
using hostbinder::transport::ReceiveResult;
using hostbinder::transport::SocketChannel;

constexpr uint32_t kLimit = 1024 * 1024;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return bytes;
}

// The frames of `datas`, one after another. Out of line and sized at once: inlined, GCC 12 warns
// (-Warray-bounds) on a copy past the header that never happens.
[[gnu::noinline]] std::vector<uint8_t> frames(const std::vector<std::vector<uint8_t>>& datas) {
    size_t total = 0;
    for (const auto& data : datas) total += sizeof(FrameHeader) + data.size();
    std::vector<uint8_t> bytes(total);
    uint8_t* at = bytes.data();
    for (const auto& data : datas) {
        FrameHeader header{};
        header.length = header.dataSize = static_cast<uint32_t>(data.size());
        header.kind = static_cast<uint16_t>(FrameKind::Transaction);
        header.target = 1;
        std::memcpy(at, &header, sizeof(header));
        at += sizeof(header);
        if (!data.empty()) std::memcpy(at, data.data(), data.size());
        at += data.size();
    }
    return bytes;
}

std::vector<uint8_t> frameBytes(const std::vector<uint8_t>& data) { return frames({data}); }

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        mPeer = pair[0];
        mChannel = std::make_unique<SocketChannel>(pair[1], kLimit);
    }
    void TearDown() override {
        if (mWriter.joinable()) mWriter.join();
        if (mPeer >= 0) close(mPeer);
    }
    // Written from another thread, since a large frame outgrows the socket's buffer.
    void write(std::vector<uint8_t> bytes) {
        if (mWriter.joinable()) mWriter.join();
        mWriter = std::thread([this, bytes = std::move(bytes)] {
            size_t at = 0;
            while (at < bytes.size()) {
                const ssize_t n = ::send(mPeer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += static_cast<size_t>(n);
            }
        });
    }

    int mPeer = -1;
    std::unique_ptr<SocketChannel> mChannel;
    std::thread mWriter;
};

// Frames growing and shrinking across the size where a body gets a buffer of its own; every
// other large body is taken over as a parcel's data would be (and a small buffer handed in
// return), and the buffers are given back as for an idle connection now and then, after which
// the next read must still find room.
TEST_F(ChannelTest, BodiesOfChangingSizesArriveWholeWhateverTheBuffersHeld) {
    const size_t sizes[] = {8, 200000, 16, 16383, 16384, 70000, 3, 300000, 4096, 65536, 100};
    ByteBuffer taken;
    uint8_t seed = 1;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> data = pattern(size, seed++);
        write(frameBytes(data));
        Frame frame;
        ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
        ASSERT_EQ(frame.data().size(), size);
        if (frame.bodyBuffer != nullptr) {
            if (seed % 2 == 0) {
                // What AParcel::adopt does: the body's memory for the parcel's.
                taken.swap(*frame.bodyBuffer);
                ASSERT_EQ(std::memcmp(taken.data(), data.data(), size), 0);
                continue;
            }
        }
        EXPECT_EQ(std::memcmp(frame.data().data(), data.data(), size), 0);
        if (seed % 3 == 0) mChannel->releaseIdleBuffers();
    }
    // A wait for data right after the buffers went back, as a parked binder thread does.
    mChannel->releaseIdleBuffers();
    const std::vector<uint8_t> last = pattern(40, 9);
    write(frameBytes(last));
    ASSERT_EQ(mChannel->waitForData(), 1);
    Frame frame;
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    ASSERT_EQ(frame.data().size(), last.size());
    EXPECT_EQ(std::memcmp(frame.data().data(), last.data(), last.size()), 0);
}

// A large frame followed at once by a small one, in one write: the large body's reads stop at its
// end, and the small frame is read on its own.
TEST_F(ChannelTest, ALargeBodyIsReadToItsEndAndNoFurther) {
    const std::vector<uint8_t> large = pattern(120000, 3);
    const std::vector<uint8_t> small = pattern(24, 4);
    write(frames({large, small}));
    Frame frame;
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    ASSERT_EQ(frame.data().size(), large.size());
    EXPECT_NE(frame.bodyBuffer, nullptr);
    EXPECT_EQ(std::memcmp(frame.data().data(), large.data(), large.size()), 0);
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    ASSERT_EQ(frame.data().size(), small.size());
    EXPECT_EQ(frame.bodyBuffer, nullptr);
    EXPECT_EQ(std::memcmp(frame.data().data(), small.data(), small.size()), 0);
}

// The same as a server reads it, without blocking: once the large frame is out, the small one is
// either handed out at once or still in the socket, which then says it is readable (the server
// waits for that before it reads again), never buffered out of sight.
TEST_F(ChannelTest, AfterALargeBodyTheNextFrameIsReadOrAnnounced) {
    ASSERT_EQ(fcntl(mChannel->fd(), F_SETFL, O_NONBLOCK), 0);
    const std::vector<uint8_t> large = pattern(120000, 3);
    const std::vector<uint8_t> small = pattern(24, 4);
    write(frames({large, small}));
    Frame frame;
    ReceiveResult got = ReceiveResult::Partial;
    for (int turn = 0; turn < 100 && got == ReceiveResult::Partial; ++turn) {
        pollfd p{mChannel->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        mChannel->noteReadable();
        got = mChannel->receiveAvailable(&frame);
    }
    ASSERT_EQ(got, ReceiveResult::Frame);
    ASSERT_EQ(frame.data().size(), large.size());
    EXPECT_EQ(std::memcmp(frame.data().data(), large.data(), large.size()), 0);
    got = mChannel->receiveAvailable(&frame);
    if (got == ReceiveResult::Partial) {
        pollfd p{mChannel->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the next frame is neither handed out nor announced";
        mChannel->noteReadable();
        got = mChannel->receiveAvailable(&frame);
    }
    ASSERT_EQ(got, ReceiveResult::Frame);
    ASSERT_EQ(frame.data().size(), small.size());
    EXPECT_EQ(std::memcmp(frame.data().data(), small.data(), small.size()), 0);
}

// The server's sweep gives a large body's buffer back only once no frame uses it: not while the
// frame read into it is still being handled, nor while a parcel holds it, and the next large
// frame after the buffer went back is read whole.
TEST_F(ChannelTest, AnIdleLargeBodyGoesBackOnlyWhenNoFrameUsesIt) {
    mChannel->setWatched();
    constexpr int64_t kLongAfter = int64_t{1} << 60;
    const std::vector<uint8_t> large = pattern(90000, 6);
    write(frameBytes(large));
    Frame frame;
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    ASSERT_NE(frame.bodyBuffer, nullptr);
    mChannel->releaseIdleBody(kLongAfter, 0);
    EXPECT_EQ(std::memcmp(frame.data().data(), large.data(), large.size()), 0);
    // Taken over by a parcel and handed back: in use until then.
    ByteBuffer parcelMemory;
    parcelMemory.swap(*frame.bodyBuffer);
    mChannel->releaseIdleBody(kLongAfter, 0);
    EXPECT_EQ(std::memcmp(parcelMemory.data(), large.data(), large.size()), 0);
    mChannel->returnBody(parcelMemory);
    const std::vector<uint8_t> small = pattern(12, 7);
    write(frameBytes(small));
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    mChannel->releaseIdleBody(kLongAfter, 1000);
    const std::vector<uint8_t> again = pattern(150000, 8);
    write(frameBytes(again));
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    ASSERT_EQ(frame.data().size(), again.size());
    EXPECT_EQ(std::memcmp(frame.data().data(), again.data(), again.size()), 0);
}

// After a large frame the next read may run on into the large body's buffer. Frames that are
// all in the socket by then, so that one read takes several of them or a large frame and the
// start of the next, still come out whole and in order, whatever their sizes.
TEST_F(ChannelTest, FramesWaitingTogetherAfterALargeOneArriveWholeAndInOrder) {
    // The large frame read alone first, then the frames that wait together.
    const struct {
        size_t first;
        std::vector<size_t> sizes;
    } rows[] = {
            {80000, {24, 90000}},       // a small frame, then a large one
            {80000, {50000, 50000}},    // a large frame and the next large one
            {80000, {30000, 10}},       // a large frame and a small one behind it
            {80000, {100000}},          // one large frame, alone
            {80000, {5000, 20000, 7}},  // a frame too small to be read apart, a large one
            {80000, {16384, 16384, 16384}},
            {20000, {100000}},  // larger than the body's buffer has room for
            {20000, {60000, 40}},
    };
    uint8_t seed = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "after " << row.first << ", " << row.sizes.size()
                                        << " frames, the first of " << row.sizes[0]);
        // Each row on a channel of its own: what an earlier row left in the buffers (a shared
        // buffer grown to take several frames at once) would change the way its frames come.
        TearDown();
        SetUp();
        // A large frame alone first: the read after it may run on.
        const std::vector<uint8_t> first = pattern(row.first, seed++);
        write(frameBytes(first));
        Frame frame;
        ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
        ASSERT_EQ(frame.data().size(), first.size());
        std::vector<std::vector<uint8_t>> datas;
        for (size_t size : row.sizes) datas.push_back(pattern(size, seed++));
        write(frames(datas));
        mWriter.join();
        for (const auto& data : datas) {
            ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
            ASSERT_EQ(frame.data().size(), data.size());
            EXPECT_EQ(std::memcmp(frame.data().data(), data.data(), data.size()), 0);
        }
    }
}

// As a parked binder thread reads: the wait for data that follows a large frame runs on into
// the large body's buffer, and the frame is taken afterwards. From that read until the frame is
// done with, the buffer is in use: the sweep leaves it alone.
TEST_F(ChannelTest, ABodyAWaitForDataRanOnIntoIsHeldUntilItsFrameIsDone) {
    constexpr int64_t kLongAfter = int64_t{1} << 60;
    mChannel->setWatched();
    const std::vector<uint8_t> first = pattern(90000, 11);
    write(frameBytes(first));
    Frame frame;
    ASSERT_EQ(mChannel->receive(&frame), ReceiveResult::Frame);
    ASSERT_NE(frame.bodyBuffer, nullptr);
    // Served as a call is: a parcel takes the body over and hands it back when done.
    ByteBuffer parcelMemory;
    parcelMemory.swap(*frame.bodyBuffer);
    mChannel->returnBody(parcelMemory);
    const std::vector<uint8_t> second = pattern(90000, 12);
    write(frameBytes(second));
    mWriter.join();
    ASSERT_EQ(mChannel->waitForData(), 1);
    mChannel->releaseIdleBody(kLongAfter, 0);
    ASSERT_EQ(mChannel->receiveAvailable(&frame), ReceiveResult::Frame);
    mChannel->releaseIdleBody(kLongAfter, 0);
    ASSERT_EQ(frame.data().size(), second.size());
    EXPECT_EQ(std::memcmp(frame.data().data(), second.data(), second.size()), 0);
}

// A peer gone inside a large body ends the channel; it is not taken as a frame.
TEST_F(ChannelTest, APeerGoneInsideALargeBodyEndsTheChannel) {
    std::vector<uint8_t> bytes = frameBytes(pattern(100000, 5));
    bytes.resize(60000);
    write(bytes);
    mWriter.join();
    close(mPeer);
    mPeer = -1;
    Frame frame;
    EXPECT_EQ(mChannel->receive(&frame), ReceiveResult::Ended);
    EXPECT_STREQ(mChannel->endReason(), "malformed frame: truncated, the peer closed inside it");
}

}  // namespace

// Frames without descriptors that the reader has not taken yet when a frame with some follows
// them: the kernel hands them out in one read with the later frame's descriptors, which are
// still the later frame's. Each row is what goes before the frame that carries one descriptor.
TEST(ChannelDescriptorsTest, FramesSentBeforeADescriptorsFrameLeaveItsDescriptorsToIt) {
    using hostbinder::transport::ObjectKind;
    using hostbinder::transport::WireObject;
    const struct {
        const char* what;
        std::vector<size_t> before;  // body sizes of the frames without descriptors
    } rows[] = {
            {"one small frame", {8}},
            {"an empty frame", {0}},
            {"three frames", {4, 0, 100}},
            {"a frame past the direct-read size", {20 * 1024}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        SocketChannel sender(pair[0], kLimit);
        SocketChannel receiver(pair[1], kLimit);
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);

        for (size_t size : row.before) {
            const std::vector<uint8_t> data = pattern(size, static_cast<uint8_t>(size));
            FrameHeader header{};
            header.length = header.dataSize = static_cast<uint32_t>(size);
            header.kind = static_cast<uint16_t>(FrameKind::Transaction);
            header.target = 1;
            const std::span<const uint8_t> parts[] = {data};
            ASSERT_TRUE(sender.send(header, parts));
        }
        const std::vector<uint8_t> data = pattern(12, 7);
        const WireObject entry{static_cast<uint32_t>(ObjectKind::Descriptor), 0, 0};
        FrameHeader header{};
        header.dataSize = static_cast<uint32_t>(data.size());
        header.objectCount = 1;
        header.length = header.dataSize + sizeof(entry);
        header.kind = static_cast<uint16_t>(FrameKind::Transaction);
        header.target = 1;
        const std::span<const uint8_t> parts[] = {
                data, std::span(reinterpret_cast<const uint8_t*>(&entry), sizeof(entry))};
        const int fds[] = {pipeFds[1]};
        ASSERT_TRUE(sender.send(header, parts, fds));

        for (size_t size : row.before) {
            Frame frame;
            ASSERT_EQ(receiver.receive(&frame, 5000), ReceiveResult::Frame) << receiver.endReason();
            EXPECT_EQ(frame.data().size(), size);
            EXPECT_TRUE(frame.fds.empty());
        }
        Frame frame;
        ASSERT_EQ(receiver.receive(&frame, 5000), ReceiveResult::Frame) << receiver.endReason();
        EXPECT_EQ(std::vector<uint8_t>(frame.data().begin(), frame.data().end()), data);
        ASSERT_EQ(frame.fds.size(), 1u);
        // The descriptor that came is the pipe's write end: what goes in comes out at the read end.
        std::vector<int> taken = frame.fds.take();
        ASSERT_EQ(::write(taken[0], "x", 1), 1);
        char got = 0;
        EXPECT_EQ(::read(pipeFds[0], &got, 1), 1);
        close(taken[0]);
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
}

// One whole frame of each shape on the socket, on both ends of a channel: the client's blocking
// receive and the server's non-blocking one. Most calls and replies take a shorter way through
// the checks than other frames do; what each shape gets must be what the full checks say.
TEST(ChannelChecksTest, AWholeFrameIsTakenOrRefusedAsItsHeaderSays) {
    constexpr uint32_t kSmallLimit = 64;
    auto header = [](FrameKind kind, uint32_t size) {
        FrameHeader h{};
        h.kind = static_cast<uint16_t>(kind);
        h.length = h.dataSize = size;
        h.target = 1;
        return h;
    };
    auto with = [](FrameHeader h, auto change) {
        change(h);
        return h;
    };
    const struct {
        const char* what;
        FrameHeader header;
        bool descriptor;       // one descriptor travels with the frame's first byte
        bool greetingFirst;    // the channel waits for a Hello first
        const char* refusal;   // null: the frame is handed out
    } rows[] = {
            {"a call", header(FrameKind::Transaction, 8), false, false, nullptr},
            {"a reply", header(FrameKind::Reply, 8), false, false, nullptr},
            {"an empty call", header(FrameKind::Transaction, 0), false, false, nullptr},
            {"a call as large as the limit", header(FrameKind::Transaction, kSmallLimit), false,
             false, nullptr},
            {"a release", header(FrameKind::Release, 8), false, false, nullptr},
            {"a reserved half-word",
             with(header(FrameKind::Transaction, 8), [](FrameHeader& h) { h.reserved = 1; }),
             false, false, "length does not match"},
            {"a length past its parcel bytes",
             with(header(FrameKind::Transaction, 8), [](FrameHeader& h) { h.length = 12; }), false,
             false, "length does not match"},
            {"a call over the limit", header(FrameKind::Transaction, kSmallLimit + 4), false, false,
             "transaction too large"},
            {"a reply over the limit", header(FrameKind::Reply, kSmallLimit + 4), false, false,
             "transaction too large"},
            {"a call with a descriptor it does not name", header(FrameKind::Transaction, 8), true,
             false, "a descriptor with no entry"},
            {"a call before the greeting", header(FrameKind::Transaction, 8), false, true,
             "not a greeting first"},
            {"an unknown kind", header(static_cast<FrameKind>(10), 8), false, false,
             "unknown kind"},
            {"a doorbell without mailboxes", header(FrameKind::Doorbell, 0), false, false,
             "unknown kind"},
    };
    for (const auto& row : rows) {
        for (const bool blocking : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (blocking ? ", blocking" : ", non-blocking"));
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            if (!blocking) {
                ASSERT_EQ(fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
            }
            SocketChannel sender(pair[0], kLimit);
            SocketChannel receiver(pair[1], kSmallLimit);
            if (row.greetingFirst) receiver.expectFirst(FrameKind::Hello);
            int pipeFds[2];
            ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
            const std::vector<uint8_t> body = pattern(row.header.length, 3);
            const std::span<const uint8_t> parts[] = {body};
            const int fds[] = {pipeFds[1]};
            ASSERT_TRUE(sender.send(row.header, parts,
                                    row.descriptor ? std::span<const int>(fds)
                                                   : std::span<const int>()));
            close(pipeFds[1]);
            Frame frame;
            const ReceiveResult got = blocking ? receiver.receive(&frame, 5000)
                                               : (receiver.noteReadable(),
                                                  receiver.receiveAvailable(&frame));
            if (row.refusal == nullptr) {
                ASSERT_EQ(got, ReceiveResult::Frame) << receiver.endReason();
                EXPECT_EQ(frame.header.kind, row.header.kind);
                EXPECT_EQ(std::vector<uint8_t>(frame.data().begin(), frame.data().end()), body);
                EXPECT_TRUE(frame.objectBytes().empty());
                EXPECT_TRUE(frame.fds.empty());
            } else {
                ASSERT_EQ(got, ReceiveResult::Ended);
                EXPECT_NE(std::string(receiver.endReason()).find(row.refusal), std::string::npos)
                        << receiver.endReason();
            }
            // A refused frame's descriptor is closed with it: the pipe reads its end.
            char byte = 0;
            EXPECT_EQ(::read(pipeFds[0], &byte, 1), 0);
            close(pipeFds[0]);
        }
    }
}
