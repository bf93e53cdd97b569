// Shell commands across processes: the caller's three descriptors and arguments reach the
// service's hook, what the hook writes reaches the caller's descriptors, the hook's status comes
// back, a class without a hook answers as a device would, malformed requests are refused with
// every descriptor they carried closed, and output nobody reads holds no service thread.
#include <gtest/gtest.h>
#include <hostbinder/shell_command.h>
#include <hostbinder/transport.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "../test_pipe.h"
#include "probe.h"
#include "transport_test_util.h"

namespace {

using namespace transport_test;
using namespace std::chrono_literals;

constexpr transaction_code_t kShellCommand = 0x5f434d44;  // '_CMD', the platform's reserved code

using quenvar_test::Pipe;

binder_status_t shell(AIBinder* binder, const Pipe& in, const Pipe& out, const Pipe& err,
                      const std::vector<const char*>& args, binder_status_t* commandStatus) {
    return ABinderHost_shellCommand(binder, in.read, out.write, err.write, args.data(),
                                    static_cast<uint32_t>(args.size()), commandStatus);
}

class ShellCommandTest : public ServiceAndClientTest {};

TEST_F(ShellCommandTest, ArgumentsAndDescriptorsArriveAndOutputReachesTheCaller) {
    Pipe in, out, err;
    ASSERT_TRUE(probe::writeText(in.write, "typed\ninput"));
    in.closeWrite();
    binder_status_t commandStatus = STATUS_UNKNOWN_ERROR;
    ASSERT_EQ(shell(mClient, in, out, err, {"echo", "a b", "", "c"}, &commandStatus), STATUS_OK);
    EXPECT_EQ(commandStatus, STATUS_OK);
    EXPECT_EQ(out.drain(), "a b||c\ntyped\ninput");
    EXPECT_EQ(err.drain(), "done\n");
}

TEST_F(ShellCommandTest, TheHooksStatusComesBackAsItIs) {
    for (const char* answer : {"0", "-1", "-74", "42", "-2147483648"}) {
        SCOPED_TRACE(answer);
        Pipe in, out, err;
        binder_status_t commandStatus = STATUS_UNKNOWN_ERROR;
        ASSERT_EQ(shell(mClient, in, out, err, {"status", answer}, &commandStatus), STATUS_OK);
        EXPECT_EQ(commandStatus, static_cast<binder_status_t>(std::stoll(answer)));
    }
    Pipe in, out, err;
    binder_status_t commandStatus = STATUS_OK;
    ASSERT_EQ(shell(mClient, in, out, err, {}, &commandStatus), STATUS_OK);
    EXPECT_EQ(commandStatus, STATUS_BAD_VALUE);
    EXPECT_EQ(err.drain(), "unknown command\n");
}

// Requests written by hand, as a peer that does not use ABinderHost_shellCommand could send them.
// Each is refused whole, before the hook runs, and the descriptors it carried are closed in the
// service: the pipe's writers are gone once the call returns.
TEST_F(ShellCommandTest, MalformedRequestsAreRefusedAndTheirDescriptorsClosed) {
    // Same interface, no token: the request holds only what each case writes.
    static AIBinder_Class* raw = [] {
        AIBinder_Class* c = AIBinder_Class_define(probe::kDescriptor, probe::onCreate,
                                                  probe::onDestroy, probe::onTransact);
        AIBinder_Class_disableInterfaceTokenHeader(c);
        return c;
    }();
    AIBinder* service = nullptr;
    ASSERT_EQ(ABinderHost_connect(mService.path().c_str(), &service), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(service, raw));

    enum Item { kFd, kNullFd, kCount, kArg, kNullArg, kWord };
    struct Case {
        const char* name;
        std::vector<std::pair<Item, int32_t>> items;
    };
    const Case cases[] = {
            {"nothing at all", {}},
            {"no descriptors", {{kCount, 0}}},
            {"two descriptors", {{kFd, 0}, {kFd, 0}, {kCount, 0}}},
            {"a null descriptor", {{kFd, 0}, {kNullFd, 0}, {kFd, 0}, {kCount, 0}}},
            {"no argument count", {{kFd, 0}, {kFd, 0}, {kFd, 0}}},
            {"a negative count", {{kFd, 0}, {kFd, 0}, {kFd, 0}, {kCount, -1}}},
            {"a count beyond the data", {{kFd, 0}, {kFd, 0}, {kFd, 0}, {kCount, 0x7fffffff}}},
            {"fewer arguments than counted", {{kFd, 0}, {kFd, 0}, {kFd, 0}, {kCount, 3}, {kArg, 0}}},
            {"a null argument", {{kFd, 0}, {kFd, 0}, {kFd, 0}, {kCount, 1}, {kNullArg, 0}}},
            {"bytes after the arguments",
             {{kFd, 0}, {kFd, 0}, {kFd, 0}, {kCount, 1}, {kArg, 0}, {kWord, 7}}},
            {"a fourth descriptor", {{kFd, 0}, {kFd, 0}, {kFd, 0}, {kCount, 0}, {kFd, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pipe> pipes(c.items.size());
        AParcel* in = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(service, &in), STATUS_OK);
        for (size_t i = 0; i < c.items.size(); ++i) {
            const auto [item, value] = c.items[i];
            switch (item) {
                case kFd:
                    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, pipes[i].write), STATUS_OK);
                    break;
                case kNullFd:
                    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, -1), STATUS_OK);
                    break;
                case kCount:
                case kWord:
                    ASSERT_EQ(AParcel_writeInt32(in, value), STATUS_OK);
                    break;
                case kArg:
                    ASSERT_EQ(AParcel_writeString(in, "echo", 4), STATUS_OK);
                    break;
                case kNullArg:
                    ASSERT_EQ(AParcel_writeString(in, nullptr, -1), STATUS_OK);
                    break;
            }
        }
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(service, kShellCommand, &in, &out, 0), STATUS_BAD_VALUE);
        AParcel_delete(out);
        for (size_t i = 0; i < c.items.size(); ++i) {
            if (c.items[i].first == kFd) {
                EXPECT_EQ(pipes[i].drain(), "") << "item " << i;
            }
        }
    }
    AIBinder_decStrong(service);
    // The service goes on answering on the same session.
    Pipe in, out, err;
    binder_status_t commandStatus = STATUS_UNKNOWN_ERROR;
    EXPECT_EQ(shell(mClient, in, out, err, {"status", "3"}, &commandStatus), STATUS_OK);
    EXPECT_EQ(commandStatus, 3);
}

// A class that never set the hook answers as a device's binder does; the descriptors it was
// sent are closed all the same.
TEST_F(ShellCommandTest, AClassWithoutTheHookAnswersUnknownTransaction) {
    static AIBinder_Class* plain = AIBinder_Class_define(
            "hostbinder.test.IPlain", probe::onCreate, probe::onDestroy, probe::onTransact);
    SocketDir dir;
    const std::string path = dir.path("plain.sock");
    AIBinder* root = AIBinder_new(plain, nullptr);
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), root, nullptr, &server), STATUS_OK);
    AIBinder* remote = nullptr;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), &remote), STATUS_OK);
    {
        Pipe in, out, err;
        binder_status_t commandStatus = 12345;
        EXPECT_EQ(shell(remote, in, out, err, {"echo", "x"}, &commandStatus),
                  STATUS_UNKNOWN_TRANSACTION);
        EXPECT_EQ(commandStatus, 12345);
        EXPECT_EQ(out.drain(), "");
        EXPECT_EQ(err.drain(), "");
    }
    AIBinder_decStrong(remote);
    ABinderHost_Server_shutdown(server);
    AIBinder_decStrong(root);
}

// The hook writes into a relay, not into the caller's descriptor: a caller whose out takes
// nothing gets STATUS_TIMED_OUT after the peer time limit, and the service thread is free again.
TEST(ShellCommandLimitsTest, OutputNobodyReadsFailsTheCommandInsteadOfHoldingAThread) {
    setenv("ABINDERHOST_PEER_TIMEOUT_MS", "300", 1);
    {
        ServiceProcess service(1);
        ASSERT_TRUE(service.ready());
        AIBinder* client = service.connect();
        ASSERT_NE(client, nullptr);
        Pipe in, out, err;
        binder_status_t commandStatus = 12345;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(shell(client, in, out, err, {"flood", "1048576"}, &commandStatus),
                  STATUS_TIMED_OUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(commandStatus, 12345);
        // The pool's one thread answers the next call.
        int32_t sum = 0;
        EXPECT_EQ(probe::callAdd(client, 2, 3, &sum), STATUS_OK);
        EXPECT_EQ(sum, 5);
        AIBinder_decStrong(client);
        EXPECT_EQ(service.helper().finish(), 0);
    }
    unsetenv("ABINDERHOST_PEER_TIMEOUT_MS");
}

}  // namespace
