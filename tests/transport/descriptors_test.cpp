// Descriptors in transactions between processes: every direction a parcel travels (request,
// reply, a call back on the back connection, a nested call) carries them, the receiver gets a
// duplicate of its own, nothing stays open on either side afterwards, and a peer whose
// descriptors do not match its frame's object table loses its session with every descriptor
// it sent closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../test_pipe.h"
#include "probe.h"
#include "raw_peer.h"
#include "transport_test_util.h"

namespace {

using namespace transport_test;
using namespace raw_peer;
using namespace std::chrono_literals;

using quenvar_test::Pipe;

ino_t inodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

class DescriptorsTest : public ServiceAndClientTest {};

// Request and reply, both ways, and on each of the connections a parcel can take.
TEST_F(DescriptorsTest, EveryDirectionCarriesDuplicatesThatTheReceiverOwns) {
    enum class Route { Direct, Nested, Back };
    struct Case {
        const char* name;
        Route route;
        size_t count;
    };
    const Case cases[] = {
            {"client to service and back", Route::Direct, 1},
            {"several in one call", Route::Direct, 3},
            {"a nested call back on the call's connection", Route::Nested, 2},
            {"a call back on the back connection", Route::Back, 2},
    };
    AIBinder* mine = probe::newProbe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pipe> pipes(c.count);
        std::vector<int> sent;
        for (Pipe& pipe : pipes) sent.push_back(pipe.write);
        std::vector<int> echoed;
        if (c.route == Route::Direct) {
            ASSERT_EQ(probe::callEchoFds(mClient, sent, &echoed), STATUS_OK);
        } else {
            Call call(mClient);
            ASSERT_EQ(AParcel_writeStrongBinder(call.in, mine), STATUS_OK);
            ASSERT_EQ(AParcel_writeInt32(call.in, c.route == Route::Back ? 1 : 0), STATUS_OK);
            ASSERT_EQ(probe::writeFds(call.in, sent), STATUS_OK);
            ASSERT_EQ(call.run(probe::kCallEchoFds), STATUS_OK);
            EXPECT_EQ(call.readInt(), STATUS_OK) << "the call back failed";
            ASSERT_EQ(probe::readFds(call.out, &echoed), STATUS_OK);
        }
        ASSERT_EQ(echoed.size(), c.count);
        for (size_t i = 0; i < c.count; ++i) {
            // The far side's copy worked, and what came back is a new descriptor of the same
            // pipe, in order.
            EXPECT_EQ(pipes[i].take(1), "s");
            EXPECT_NE(echoed[i], sent[i]);
            EXPECT_EQ(inodeOf(echoed[i]), inodeOf(sent[i]));
            EXPECT_EQ(fcntl(echoed[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(write(echoed[i], "c", 1), 1);
            EXPECT_EQ(pipes[i].take(1), "c");
        }
        probe::closeFds(&echoed);
        for (Pipe& pipe : pipes) {
            pipe.closeWrite();
            EXPECT_TRUE(pipe.writersGone()) << "a copy of the write end is still open";
        }
    }
    AIBinder_decStrong(mine);
}

TEST_F(DescriptorsTest, AParcelHoldsAtMostSixtyFourAndAllOfThemCross) {
    Pipe pipe;
    std::vector<int> sent(64, pipe.write);
    std::vector<int> echoed;
    ASSERT_EQ(probe::callEchoFds(mClient, sent, &echoed), STATUS_OK);
    EXPECT_EQ(echoed.size(), 64u);
    EXPECT_EQ(pipe.take(64), std::string(64, 's'));
    probe::closeFds(&echoed);

    // The 65th is refused as it is written, so nothing over the maximum is ever sent.
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(mClient, &in), STATUS_OK);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.write), STATUS_OK);
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(in, pipe.write), STATUS_NO_MEMORY);
    AParcel_delete(in);
    pipe.closeWrite();
    EXPECT_TRUE(pipe.writersGone());
}

// A peer written by hand: its frame's descriptors and object table disagree, or it sends more
// than a frame carries. Its session ends, the service closes what arrived and serves others.
TEST_F(DescriptorsTest, DescriptorsThatDoNotMatchTheObjectTableEndTheSessionAndAreClosed) {
    const auto entry = [](uint32_t kind, uint64_t id) {
        Bytes bytes;
        append<uint32_t>(&bytes, kind);
        append<uint32_t>(&bytes, 0);
        append<uint64_t>(&bytes, id);
        return bytes;
    };
    const Bytes request = probeRequest({1, 1, 0});  // n 1, then a descriptor: marker 1, index 0
    struct Case {
        const char* name;
        int fds;
        uint32_t entries;
        Bytes objects;
    };
    const std::vector<Case> cases = {
            {"a descriptor with no entry", 1, 0, {}},
            {"an entry with no descriptor", 0, 1, entry(3, 0)},
            {"two descriptors, one entry", 2, 1, entry(3, 0)},
            {"entries out of order", 2, 2, entry(3, 1) + entry(3, 0)},
            {"a binder entry after a descriptor entry", 1, 2, entry(3, 0) + entry(1, 9)},
            {"more than a frame carries", 65, 1, entry(3, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        int fd = rawConnect(mService.path());
        ASSERT_GE(fd, 0);
        SessionKey key;
        ASSERT_TRUE(greet(fd, kNewSession, &key));
        const Bytes bytes =
                frame(kTransaction, probe::kEchoFds, kRoot, request, c.entries, c.objects);
        ASSERT_EQ(quenvar_test::sendWithDescriptors(fd, bytes.data(), bytes.size(), pipe.write,
                                                    c.fds),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
        pipe.closeWrite();
        // End of file, not the byte the call would have written: the service closed every
        // descriptor it was sent without running the call.
        EXPECT_TRUE(pipe.writersGone()) << "the service kept a descriptor it was sent";
        int32_t sum = 0;
        EXPECT_EQ(probe::callAdd(mClient, 2, 3, &sum), STATUS_OK);
        EXPECT_EQ(sum, 5);
    }
}

// The object entry of a descriptor as the service itself sends it, against the wire notes.
TEST_F(DescriptorsTest, GoldenBytesOfADescriptorEntryInAReply) {
    Pipe pipe;
    int fd = rawConnect(mService.path());
    ASSERT_GE(fd, 0);
    SessionKey key;
    ASSERT_TRUE(greet(fd, kNewSession, &key));
    Bytes entry;
    append<uint32_t>(&entry, 3);
    append<uint32_t>(&entry, 0);
    append<uint64_t>(&entry, 0);
    const Bytes bytes =
            frame(kTransaction, probe::kEchoFds, kRoot, probeRequest({1, 1, 0}), 1, entry);
    ASSERT_EQ(quenvar_test::sendWithDescriptors(fd, bytes.data(), bytes.size(), pipe.write, 1),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(pipe.take(1), "s");

    RawHeader header{};
    Bytes body;
    ASSERT_TRUE(readFrame(fd, &header, &body));
    EXPECT_EQ(header.kind, kReply);
    EXPECT_EQ(header.code, 0u);
    ASSERT_EQ(header.objectCount, 1u);
    // n 1, the descriptor's marker 1 and index 0; then its entry: kind 3, zero, uint64 index 0.
    const Bytes golden = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(body, golden);
    // The descriptor came with the reply: readFrame's plain reads took it and dropped it, which
    // closed it; the pipe's only writers left are ours.
    close(fd);
    pipe.closeWrite();
    EXPECT_TRUE(pipe.writersGone());
}

}  // namespace
