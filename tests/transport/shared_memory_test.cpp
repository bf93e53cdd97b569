// The shared mailboxes as a session agrees them: the server's offer in the Welcome, what it does
// with a Region it cannot trust, a peer that takes no offer up, and a well-behaved client that
// takes it and keeps calling through it while a raw peer misbehaves beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "probe.h"
#include "raw_peer.h"
#include "served_probe.h"
#include "transport_test_util.h"

namespace {

using namespace transport_test;
using namespace raw_peer;

constexpr uint16_t kDoorbell = 8;
constexpr uint16_t kRegion = 9;
constexpr size_t kRegionSize = 128 * 1024;

class SharedMemoryTest : public ServedProbeTest {
  protected:
    void SetUp() override {
        ServedProbeTest::SetUp();
        // Put back afterwards: the whole suite may run with the mailboxes on.
        if (const char* before = getenv("ABINDERHOST_SHARED_MEMORY")) mBefore = before;
        setenv("ABINDERHOST_SHARED_MEMORY", "1", 1);
    }
    void TearDown() override {
        ServedProbeTest::TearDown();
        if (mBefore.empty()) {
            unsetenv("ABINDERHOST_SHARED_MEMORY");
        } else {
            setenv("ABINDERHOST_SHARED_MEMORY", mBefore.c_str(), 1);
        }
    }
    std::string mBefore;

    // A raw session's first connection, greeted; the Welcome's feature word in *features.
    int offered(uint32_t* features) {
        int fd = rawConnect(mPath);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(sendAll(fd, hello(kNewSession, {})));
        RawHeader header{};
        Bytes body;
        EXPECT_TRUE(readFrame(fd, &header, &body));
        EXPECT_EQ(body.size(), 48u);
        if (body.size() == 48) std::memcpy(features, body.data() + 12, sizeof(*features));
        return fd;
    }

    bool clientStillServed() {
        int32_t sum = 0;
        return probe::callAdd(mClient, 20, 22, &sum) == STATUS_OK && sum == 42;
    }
};

int memfdWith(off_t size, int seals) {
    const int fd = memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, size) != 0) return -1;
    if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
}

TEST_F(SharedMemoryTest, ARegionTheServerCannotTrustEndsOnlyItsConnection) {
    serve(2);
    const int resize = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    struct Case {
        const char* what;
        int fd;
    };
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[1]);
    const Case cases[] = {
            {"an unsealed memfd, which the peer could shrink under the reader",
             memfdWith(kRegionSize, 0)},
            {"a memfd of another size", memfdWith(kRegionSize / 2, resize)},
            {"a pipe", pipeFds[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        uint32_t features = 0;
        int fd = offered(&features);
        EXPECT_EQ(features & 1u, 1u);
        ASSERT_TRUE(sendWithFd(fd, frame(kRegion, 0, 0, {}), c.fd));
        close(c.fd);
        EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
        close(fd);
        EXPECT_TRUE(clientStillServed());
    }
}

TEST_F(SharedMemoryTest, FramesOfTheMailboxKindsAreRefusedWhereNoneWereAgreed) {
    serve(2);
    struct Case {
        const char* what;
        Bytes bytes;
        int fd;
    };
    const int region = memfdWith(kRegionSize, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    ASSERT_GE(region, 0);
    const Case cases[] = {
            {"a doorbell before any mailbox", frame(kDoorbell, 0, 0, {}), -1},
            {"a region after the first frame", frame(kTransaction, kPing, kRoot, {}) +
                                                       frame(kRegion, 0, 0, {}),
             -1},
            {"a doorbell with a body", frame(kDoorbell, 0, 0, Bytes(4)), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t features = 0;
        int fd = offered(&features);
        ASSERT_TRUE(sendAll(fd, c.bytes));
        EXPECT_TRUE(closedByPeer(fd, kWithinLimit));
        close(fd);
    }
    close(region);
    EXPECT_TRUE(clientStillServed());
}

TEST_F(SharedMemoryTest, APeerThatTakesNoOfferUpIsServedOnTheSocket) {
    serve(2);
    uint32_t features = 0;
    int fd = offered(&features);
    EXPECT_EQ(features & 1u, 1u);
    ASSERT_TRUE(sendAll(fd, frame(kTransaction, kPing, kRoot, {})));
    RawHeader header{};
    ASSERT_TRUE(readFrame(fd, &header));
    EXPECT_EQ(header.kind, kReply);
    EXPECT_EQ(header.code, 0u);
    close(fd);
}

// Mappings of the mailboxes' memfd in this process: the client's and, served here, the server's.
int mailboxMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:abinderhost-mailboxes") != std::string::npos) ++count;
    }
    return count;
}

TEST_F(SharedMemoryTest, AClientCallsThroughTheMailboxesCallAfterCallAndOfEverySize) {
    serve(2);
    ASSERT_TRUE(clientStillServed());
    EXPECT_GE(mailboxMappings(), 2);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(clientStillServed()) << i;
    // Past the mailbox's room and back: the large ones take the socket, in sequence.
    for (int32_t words : {16, 16 * 1024, 100, 64 * 1024, 8}) {
        SCOPED_TRACE(words);
        Call call(mClient);
        AParcel_writeInt32(call.in, words);
        ASSERT_EQ(call.run(probe::kBytes), STATUS_OK);
        EXPECT_EQ(call.readInt(), words);
        ASSERT_TRUE(clientStillServed());
    }
}

// Neither end may spin on one CPU: each sleeps on its mailbox, woken by the futex, and frames
// larger than the socket's buffer, which take the socket, still reach a reader asleep there.
TEST_F(SharedMemoryTest, OnOneCpuTheEndsSleepOnTheMailboxesAndStillCallOfEverySize) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(sched_getcpu(), 0), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    serve(2);
    ASSERT_TRUE(clientStillServed());
    EXPECT_GE(mailboxMappings(), 2);
    for (int32_t words : {16, 100 * 1024, 8, 100 * 1024, 16 * 1024}) {
        SCOPED_TRACE(words);
        for (int i = 0; i < 20; ++i) {
            Call call(mClient);
            AParcel_writeInt32(call.in, words);
            ASSERT_EQ(call.run(probe::kBytes), STATUS_OK);
            EXPECT_EQ(call.readInt(), words);
        }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
}

TEST_F(SharedMemoryTest, AServerWithTheSettingOffOffersNothing) {
    setenv("ABINDERHOST_SHARED_MEMORY", "0", 1);
    serve(2);
    uint32_t features = 1;
    int fd = offered(&features);
    EXPECT_EQ(features, 0u);
    close(fd);
}

}  // namespace
