// What the platform logs of a process that serves a display: a session ended by a peer that broke
// the protocol says which rule it broke, and the interface library itself writes nothing, however
// its callers misuse it.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transport_test_util.h"

namespace {

using namespace transport_test;
using namespace raw_peer;

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(LogLinesTest, ASessionEndedForAMalformedFrameIsLoggedAndTheLibraryLogsNothing) {
    SocketDir dir;
    const std::string path = dir.path("display.sock");
    const std::string errors = dir.path("stderr.txt");
    Helper helper({"display", path}, errors);
    ASSERT_TRUE(helper.waitReady());

    // The interface library on both sides, used well and badly: an unknown code, and a known
    // one whose arguments are missing.
    AIBinder* raw = nullptr;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), &raw), STATUS_OK);
    ::ndk::SpAIBinder binder(raw);
    std::shared_ptr<q::IDisplay> display = q::IDisplay::fromBinder(binder);
    ASSERT_NE(display, nullptr);
    q::DISPLAY_RET ret;
    ASSERT_TRUE(display->displaySetBrightness(100, &ret).isOk());
    for (transaction_code_t code : {transaction_code_t{FIRST_CALL_TRANSACTION + 900},
                                    transaction_code_t{FIRST_CALL_TRANSACTION}}) {
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
        // Refused as a status or an exception in the reply: either way, in silence.
        AIBinder_transact(binder.get(), code, &in, &out, 0);
        AParcel_delete(out);
    }

    // Two peers that break the protocol, each in its own session.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    for (int round = 0; round < 2; ++round) {
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        SessionKey key;
        ASSERT_TRUE(greet(fd, kNewSession, &key));
        if (round == 0) {
            ASSERT_TRUE(sendWithFd(fd, frame(kTransaction, kPing, kRoot, {}), pipeFds[1]));
        } else {
            ASSERT_TRUE(sendAll(fd, frame(kTransaction, kPing, 77, {})));
        }
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);

    ASSERT_TRUE(display->displaySetBrightness(101, &ret).isOk());
    display.reset();
    binder.set(nullptr);
    EXPECT_EQ(helper.finish(), 0);

    const std::vector<std::string> lines = linesOf(errors);
    EXPECT_TRUE(anyLineHas(lines, "ended: malformed frame: a descriptor with no entry"));
    EXPECT_TRUE(anyLineHas(lines, "ended: malformed frame: a binder id never sent"));
    // Every line is the platform's, in the log's form: "... W binder  : session 3 with pid ...".
    std::ostringstream all;
    for (const std::string& line : lines) {
        all << line << "\n";
        EXPECT_NE(line.find(" binder  : session "), std::string::npos) << line;
    }
    SCOPED_TRACE(all.str());
}

}  // namespace
