// A probe served in this process with every limit on a peer shortened, through the host-only
// setting the wire notes describe, a well-behaved client of it, and raw sessions beside it: the
// fixture of the tests that play a misbehaving or demanding peer and watch the server go on
// serving everyone else.
#pragma once

#include <gtest/gtest.h>
#include <hostbinder/transport.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "probe.h"
#include "raw_peer.h"
#include "transport_test_util.h"

namespace transport_test {

// Long enough for a loaded machine to greet and answer, short enough that each case takes a
// fraction of a second.
inline constexpr const char* kShortLimit = "300";
// How long the tests wait for what the limits promise: many times the limit, so that only a
// transport without the limit misses it.
inline constexpr auto kWithinLimit = std::chrono::seconds(5);

class ServedProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ABINDERHOST_PEER_TIMEOUT_MS", kShortLimit, 1); }
    void TearDown() override {
        if (mClient != nullptr) AIBinder_decStrong(mClient);
        ABinderHost_Server_shutdown(mServer);
        if (mRoot != nullptr) AIBinder_decStrong(mRoot);
        unsetenv("ABINDERHOST_PEER_TIMEOUT_MS");
    }

    // A probe served with `threads` binder threads, and a well-behaved client of it.
    void serve(uint32_t threads) {
        mPath = mDir.path("probe.sock");
        mRoot = probe::newProbe();
        ABinderHost_ServerOptions options{};
        options.threads = threads;
        ASSERT_EQ(ABinderHost_serve(mPath.c_str(), mRoot, &options, &mServer), STATUS_OK);
        ASSERT_EQ(ABinderHost_connect(mPath.c_str(), &mClient), STATUS_OK);
        ASSERT_TRUE(AIBinder_associateClass(mClient, probe::probeClass()));
    }

    // A raw session: its first connection, greeted; its key in *key when asked for.
    int rawSession(raw_peer::SessionKey* key = nullptr) {
        int fd = raw_peer::rawConnect(mPath);
        EXPECT_GE(fd, 0);
        raw_peer::SessionKey own;
        EXPECT_TRUE(raw_peer::greet(fd, raw_peer::kNewSession, key != nullptr ? key : &own));
        return fd;
    }

    SocketDir mDir;
    std::string mPath;
    AIBinder* mRoot = nullptr;
    ABinderHost_Server* mServer = nullptr;
    AIBinder* mClient = nullptr;
};

}  // namespace transport_test
