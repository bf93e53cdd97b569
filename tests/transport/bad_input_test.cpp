// A peer that breaks the protocol loses its own connection and nothing else: the server goes on
// serving every other client, keeps no memory or descriptor of it, and a peer that sends part of
// a frame and stalls holds up nobody.
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <hostbinder/transport.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "probe.h"
#include "raw_peer.h"
#include "transport_test_util.h"

namespace {

using namespace transport_test;
using namespace std::chrono_literals;

using namespace raw_peer;

// True once the server has closed the connection (whatever it answered before).
bool closedByServer(int fd) {
    return closedByPeer(fd, 20s);
}

class BadInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mPath = mDir.path("bad.sock");
        mRoot = probe::newProbe();
        ASSERT_EQ(ABinderHost_serve(mPath.c_str(), mRoot, nullptr, &mServer), STATUS_OK);
        mBindersBefore = ABinderHost_liveBinderCount();
        mFdsBefore = probe::openFdCount();
        ASSERT_EQ(ABinderHost_connect(mPath.c_str(), &mClient), STATUS_OK);
        ASSERT_TRUE(AIBinder_associateClass(mClient, probe::probeClass()));
    }
    void TearDown() override {
        AIBinder_decStrong(mClient);
        // What the broken peers caused is gone again.
        EXPECT_TRUE(eventually([&] { return ABinderHost_liveBinderCount() == mBindersBefore; }));
        EXPECT_TRUE(eventually([&] { return probe::openFdCount() == mFdsBefore; }));
        ABinderHost_Server_shutdown(mServer);
        AIBinder_decStrong(mRoot);
    }
    void expectClientServed() {
        int32_t sum = 0;
        EXPECT_EQ(probe::callAdd(mClient, 20, 22, &sum), STATUS_OK);
        EXPECT_EQ(sum, 42);
        EXPECT_TRUE(AIBinder_isAlive(mClient));
    }

    SocketDir mDir;
    std::string mPath;
    AIBinder* mRoot = nullptr;
    ABinderHost_Server* mServer = nullptr;
    AIBinder* mClient = nullptr;
    int64_t mBindersBefore = 0;
    int mFdsBefore = 0;
};

TEST_F(BadInputTest, BrokenFramesEndOnlyTheirConnection) {
    std::vector<uint8_t> object;
    append<uint32_t>(&object, 2);  // a binder of the receiver...
    append<uint32_t>(&object, 0);
    append<uint64_t>(&object, 999);  // ...that it never sent
    std::vector<uint8_t> releaseTooMuch;
    append<uint64_t>(&releaseTooMuch, 2);
    std::vector<uint8_t> wrongToken = hello();
    wrongToken[32 + 8] = 2;   // joins session 1 as a call connection...
    wrongToken[32 + 16] = 1;  // ...with an all-zero token

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool endWrites;  // half-close after sending: the frame ends early
    };
    const std::vector<Case> cases = {
            {"garbage", std::vector<uint8_t>(64, 0xab), false},
            {"no greeting first", frame(kTransaction, 1, 1, {0, 0, 0, 0}), false},
            {"wrong session token", wrongToken, false},
            {"truncated frame",
             hello() + prefix(frame(kTransaction, 1, 1, std::vector<uint8_t>(64, 0)), 50), true},
            {"oversized length",
             hello() +
                     [] {
                         RawHeader header{2u << 20, kTransaction, 0, 1, 0, 1, 2u << 20, 0};
                         std::vector<uint8_t> bytes(sizeof(header));
                         std::memcpy(bytes.data(), &header, sizeof(header));
                         return bytes;
                     }(),
             false},
            {"length disagrees with its parts",
             hello() +
                     [] {
                         auto bytes = frame(kTransaction, 1, 1, std::vector<uint8_t>(8, 0));
                         bytes[0] = 4;
                         return bytes;
                     }(),
             false},
            {"unknown target", hello() + frame(kTransaction, 1, 77, {0, 0, 0, 0}), false},
            {"unknown flags",
             hello() +
                     [] {
                         auto bytes = frame(kTransaction, 0x5f504e47, 1, {});
                         bytes[12] = 0x40;
                         return bytes;
                     }(),
             false},
            {"binder never sent",
             hello() + frame(kTransaction, 0x5f504e47, 1, {0, 0, 0, 0}, 1, object), false},
            {"release of more than was sent", hello() + frame(kRelease, 0, 1, releaseTooMuch),
             false},
            {"dump without a descriptor", hello() + frame(kDump, 0, 1, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect(mPath);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendWithFd(fd, c.bytes, -1));
        if (c.endWrites) shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
        expectClientServed();
    }
}

TEST_F(BadInputTest, DescriptorsOfARefusedFrameAreClosed) {
    for (const std::vector<uint8_t>& bytes :
         {std::vector<uint8_t>(40, 0xcd), hello() + frame(kTransaction, 1, 77, {0, 0, 0, 0})}) {
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        int fd = rawConnect(mPath);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendWithFd(fd, bytes, pipeFds[1]));
        close(pipeFds[1]);
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
        // End of file only once the server closed the copy it was sent.
        pollfd p{pipeFds[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 20000), 1);
        char c;
        EXPECT_EQ(read(pipeFds[0], &c, 1), 0);
        close(pipeFds[0]);
        expectClientServed();
    }
}

TEST_F(BadInputTest, StalledPartialFramesHoldUpNobody) {
    std::vector<int> stalled;
    for (int i = 0; i < 64; ++i) {
        int fd = rawConnect(mPath);
        ASSERT_GE(fd, 0);
        // Three bytes of a header, then nothing: a greeting that never completes.
        ASSERT_EQ(send(fd, hello().data(), 3, MSG_NOSIGNAL), 3);
        stalled.push_back(fd);
    }
    // Some of them stall in the middle of a frame after a complete greeting.
    for (int i = 0; i < 8; ++i) {
        int fd = rawConnect(mPath);
        ASSERT_GE(fd, 0);
        auto bytes = hello() + frame(kTransaction, 1, 1, std::vector<uint8_t>(16, 0));
        ASSERT_TRUE(sendWithFd(fd, prefix(bytes, bytes.size() - 5), -1));
        stalled.push_back(fd);
    }
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        int32_t sum = 0;
        ASSERT_EQ(probe::callAdd(mClient, i, 1, &sum), STATUS_OK);
        EXPECT_EQ(sum, i + 1);
        slowest = std::max(slowest, Clock::now() - start);
    }
    // Promptly means no wait for any stalled peer; the bound is generous for loaded machines.
    EXPECT_LT(slowest, 2s);
    // A new client gets through as well.
    AIBinder* another = nullptr;
    ASSERT_EQ(ABinderHost_connect(mPath.c_str(), &another), STATUS_OK);
    EXPECT_EQ(AIBinder_ping(another), STATUS_OK);
    AIBinder_decStrong(another);
    for (int fd : stalled) close(fd);
}

}  // namespace
