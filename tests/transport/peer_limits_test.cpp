// What one peer may cost a server: a peer that stops reading, never greets, stalls inside a
// frame or sends descriptors where none belong loses its own session within the transport's
// limits, and meanwhile the server goes on serving everyone else. The limits are shortened for
// these tests through the host-only setting the wire notes describe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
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

// Something has arrived on fd, left unread.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

class PeerLimitsTest : public ServedProbeTest {
  protected:
    // The well-behaved client's call, on a thread of its own so that a server that never frees
    // a thread fails the test instead of hanging it; unblock() then lets the call finish.
    bool clientServedWithin(std::chrono::milliseconds wait, const std::function<void()>& unblock) {
        auto call = std::async(std::launch::async, [this] {
            int32_t sum = 0;
            return probe::callAdd(mClient, 20, 22, &sum) == STATUS_OK && sum == 42;
        });
        if (call.wait_for(wait) == std::future_status::ready) return call.get();
        unblock();
        call.wait();
        return false;
    }
};

// --- a peer that stops reading ------------------------------------------------------------

// With one binder thread, a peer that leaves what the server writes unread would hold that
// thread, and so every other client, for ever.
TEST_F(PeerLimitsTest, RepliesThePeerNeverReadsFreeTheThreadAndEndItsSession) {
    serve(1);
    SessionKey key;
    int fd = rawSession(&key);
    // A reply of 800 KiB is far more than the socket buffers.
    ASSERT_TRUE(sendAll(fd, frame(kTransaction, probe::kBytes, kRoot,
                                  probeRequest({200 * 1024}))));
    // The reply has begun: the thread is in its write before the other client calls.
    ASSERT_TRUE(readable(fd));
    EXPECT_TRUE(clientServedWithin(kWithinLimit, [&] { shutdown(fd, SHUT_RDWR); }));
    EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
    close(fd);
}

TEST_F(PeerLimitsTest, ReleasesOnABackConnectionThePeerNeverReadsFreeTheThread) {
    serve(1);
    SessionKey key;
    int calls = rawSession(&key);
    int back = rawConnect(mPath);
    ASSERT_TRUE(greet(back, kBackConnection, &key));
    // A ping that hands the server 4096 binders of this peer: once it is answered, the server
    // releases each of them with a frame of its own on the back connection, which this peer
    // never reads.
    Bytes objects;
    for (uint64_t id = 0; id < 4096; ++id) {
        append<uint32_t>(&objects, 1);  // a binder of the sender
        append<uint32_t>(&objects, 0);
        append<uint64_t>(&objects, 1000 + id);
    }
    ASSERT_TRUE(sendAll(calls, frame(kTransaction, kPing, kRoot, {}, 4096, objects)));
    ASSERT_TRUE(readable(back));
    EXPECT_TRUE(clientServedWithin(kWithinLimit, [&] { shutdown(back, SHUT_RDWR); }));
    EXPECT_TRUE(closedByPeer(calls, kWithinLimit));
    close(back);
    close(calls);
}

TEST_F(PeerLimitsTest, ADumpIntoADescriptorThePeerKeepsFullFailsAndFreesTheThread) {
    serve(1);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::vector<char> fill(4096, 'x');
    while (write(pipeFds[1], fill.data(), fill.size()) > 0) {
    }
    // Full, and blocking again, as a reader that stopped would leave it.
    fcntl(pipeFds[1], F_SETFL, 0);
    auto drain = [&] {
        char buffer[4096];
        while (read(pipeFds[0], buffer, sizeof(buffer)) > 0) {
        }
    };
    auto dump = std::async(std::launch::async,
                           [&] { return AIBinder_dump(mClient, pipeFds[1], nullptr, 0); });
    if (dump.wait_for(kWithinLimit) != std::future_status::ready) {
        drain();
        ADD_FAILURE() << "the dump held its binder thread";
    } else {
        EXPECT_EQ(dump.get(), STATUS_TIMED_OUT);
    }
    // The thread is back, and the session lives on: only the dump failed.
    EXPECT_TRUE(clientServedWithin(kWithinLimit, drain));
    drain();
    if (dump.valid()) dump.wait();
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// --- connections that never greet or stall in a frame -----------------------------------

TEST_F(PeerLimitsTest, ConnectionsThatDoNotGreetOrStallInsideAFrameAreClosed) {
    serve(2);
    struct Case {
        const char* name;
        bool greeted;
        Bytes bytes;
    };
    const Bytes ping = frame(kTransaction, kPing, kRoot, Bytes(16, 0));
    const std::vector<Case> cases = {
            {"silent", false, {}},
            {"part of a greeting's header", false, prefix(hello(), 3)},
            {"a greeting short of its last byte", false, prefix(hello(), hello().size() - 1)},
            {"part of a header after the greeting", true, prefix(ping, 5)},
            {"a frame short of its last byte", true, prefix(ping, ping.size() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionKey key;
        int fd = c.greeted ? rawSession(&key) : rawConnect(mPath);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.bytes.empty() || sendAll(fd, c.bytes));
        EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
        close(fd);
    }
    int32_t sum = 0;
    EXPECT_EQ(probe::callAdd(mClient, 1, 2, &sum), STATUS_OK);
    EXPECT_EQ(sum, 3);
}

// --- descriptors ----------------------------------------------------------------------------

// A descriptor is taken only by the Dump it came with; anywhere else it is closed at once and
// the connection ends, instead of waiting in the connection for a later frame.
TEST_F(PeerLimitsTest, DescriptorsWhereNoneBelongEndTheConnectionAndAreClosedAtOnce) {
    serve(2);
    std::vector<uint8_t> releaseOne;
    append<uint64_t>(&releaseOne, 1);
    struct Case {
        const char* name;
        bool greeted;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
            {"with the greeting", false, hello()},
            {"with a ping", true, frame(kTransaction, kPing, kRoot, {})},
            {"with a Release", true, frame(kRelease, 0, kRoot, releaseOne)},
    };
    const int before = probe::openFdCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        SessionKey key;
        int fd = c.greeted ? rawSession(&key) : rawConnect(mPath);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendWithFd(fd, c.bytes, pipeFds[1]));
        close(pipeFds[1]);
        EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
        close(fd);
        // End of file once the server closed the copy it was sent.
        pollfd p{pipeFds[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        char byte;
        EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
        close(pipeFds[0]);
    }
    EXPECT_TRUE(eventually([&] { return probe::openFdCount() == before; }, kWithinLimit));
}

TEST_F(PeerLimitsTest, ADumpWithoutItsOwnDescriptorNeverWritesIntoAnEarlierOne) {
    serve(2);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    SessionKey key;
    int fd = rawSession(&key);
    // The descriptor rides on a ping; the Dump that follows in a later read has none.
    ASSERT_TRUE(sendWithFd(fd, frame(kTransaction, kPing, kRoot, {}), pipeFds[1]));
    close(pipeFds[1]);
    RawHeader header{};
    if (readFrame(fd, &header, nullptr, 2s)) {
        sendAll(fd, frame(kDump, 0, kRoot, {}));
    }
    EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
    close(fd);
    // Nothing of a dump reached the descriptor, which was closed.
    std::string written;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) written.append(buffer, n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(written, "");
    close(pipeFds[0]);
}

// --- a server whose binder threads are all busy -------------------------------------------

// Greeting a connection takes no binder thread: with every one of them held by a call, a new
// client still gets its session within the (shortened) handshake limit, and a client whose
// next call needs one more connection keeps its session and has the call served once a thread
// is free.
TEST(BusyServerTest, GreetingsDoNotWaitForABinderThreadAndNoLiveSessionEnds) {
    setenv("ABINDERHOST_PEER_TIMEOUT_MS", kShortLimit, 1);
    {
        ServiceProcess service(2);
        ASSERT_TRUE(service.ready());
        AIBinder* client = service.connect();
        ASSERT_NE(client, nullptr);
        std::vector<std::future<binder_status_t>> blocked;
        for (int i = 0; i < 2; ++i) {
            blocked.push_back(std::async(std::launch::async, [client] {
                Call call(client);
                return call.run(probe::kBlock);
            }));
        }
        // Time for both calls to reach their binder threads.
        std::this_thread::sleep_for(200ms);
        AIBinder* another = nullptr;
        EXPECT_EQ(ABinderHost_connect(service.path().c_str(), &another), STATUS_OK);
        auto third = std::async(std::launch::async, [client] {
            int32_t sum = 0;
            const binder_status_t status = probe::callAdd(client, 2, 3, &sum);
            return status == STATUS_OK ? sum : status;
        });
        // Far past the handshake limit, with the call still waiting for a thread.
        EXPECT_EQ(third.wait_for(700ms), std::future_status::timeout);
        EXPECT_TRUE(service.helper().say("release"));
        EXPECT_EQ(third.get(), 5);
        for (auto& call : blocked) EXPECT_EQ(call.get(), STATUS_OK);
        EXPECT_TRUE(AIBinder_isAlive(client));
        if (another != nullptr) AIBinder_decStrong(another);
        AIBinder_decStrong(client);
        EXPECT_EQ(service.helper().finish(), 0);
    }
    unsetenv("ABINDERHOST_PEER_TIMEOUT_MS");
}

// --- greetings ------------------------------------------------------------------------------

// A peer may send its first frames without waiting for the Welcome, in the write of its Hello;
// they are answered at once, not when the greeting's limit (a minute here) runs out.
TEST_F(PeerLimitsTest, FramesSentWithTheHelloAreAnsweredAtOnce) {
    setenv("ABINDERHOST_PEER_TIMEOUT_MS", "60000", 1);
    serve(1);
    int fd = rawConnect(mPath);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, hello() + frame(kTransaction, kPing, kRoot, {})));
    RawHeader header{};
    ASSERT_TRUE(readFrame(fd, &header, nullptr, 20s));
    EXPECT_EQ(header.kind, kWelcome);
    ASSERT_TRUE(readFrame(fd, &header, nullptr, 20s));
    EXPECT_EQ(header.kind, kReply);
    close(fd);
}

// --- joins ----------------------------------------------------------------------------------

TEST_F(PeerLimitsTest, ARefusedSecondBackConnectionIsClosedAtOnce) {
    serve(2);
    SessionKey key;
    int calls = rawSession(&key);
    int back = rawConnect(mPath);
    ASSERT_TRUE(greet(back, kBackConnection, &key));
    const int before = probe::openFdCount();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("join " + std::to_string(i));
        int again = rawConnect(mPath);
        ASSERT_GE(again, 0);
        ASSERT_TRUE(sendAll(again, hello(kBackConnection, key)));
        ASSERT_TRUE(closedByPeer(again, kWithinLimit));
        close(again);
    }
    // The server kept none of them; the session itself lives on.
    EXPECT_TRUE(eventually([&] { return probe::openFdCount() == before; }, kWithinLimit))
            << probe::openFdCount() - before << " descriptors more than before";
    ASSERT_TRUE(sendAll(calls, frame(kTransaction, kPing, kRoot, {})));
    RawHeader header{};
    ASSERT_TRUE(readFrame(calls, &header));
    EXPECT_EQ(header.kind, kReply);
    close(back);
    close(calls);
}

}  // namespace
