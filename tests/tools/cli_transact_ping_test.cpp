// Below the proxy: transact's typed items sent to any code and its reply decoded, and ping's
// round trips summarised, live on a terminal.
#include "cli_harness.h"

#include <regex>

namespace {

using namespace cli_test;

TEST_F(CliTest, TransactSendsTypedItemsToAnyCode) {
    Service service = serve({"--socket", socket});
    auto transact = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"transact", "--socket", socket});
        return run(args);
    };
    // Set the brightness by hand and read it back through the proxy, and the other way round.
    Outcome set = transact({"6", "i32", "0x21", "--reply", "status,i32"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(set.out, "transaction: STATUS_OK\nstatus: OK\ni32: 0 (0x00000000)\n");
    EXPECT_EQ(call({"displayGetBrightness"}).out, "status: OK\nresult: 33\n");
    // An int64 goes low word first, so an int32 reader takes its low word.
    EXPECT_EQ(transact({"6", "i64", "0x700000040"}).exit, 0);
    EXPECT_EQ(call({"displayGetBrightness"}).out, "status: OK\nresult: 64\n");
    Outcome hash = transact({"0x00fffffe", "--reply", "status,s16"});
    EXPECT_EQ(hash.out, "transaction: STATUS_OK\nstatus: OK\ns16: \"notfrozen\"\n");
    // The default reply is the status header, then the bytes.
    Outcome bytes = transact({"1"});
    EXPECT_EQ(bytes.out, "transaction: STATUS_OK\nstatus: OK\nundecoded: 4 B\n"
                         "  0x0004: 00000040                             '@...'\n");
    // An exception in the reply's header.
    Outcome refused = transact({"2", "i32", "9"});
    EXPECT_EQ(refused.exit, 0);
    EXPECT_NE(refused.out.find("status: EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9\n"),
              std::string::npos) << refused.out;

    Outcome traced = transact({"--trace", "6", "i32", "200", "--reply", ""});
    EXPECT_EQ(traced.out, "transaction: STATUS_OK\nundecoded: 8 B\n"
                          "  0x0000: 00000000 00000000                    '........'\n");
    // The request's bytes: the interface token, then the item.
    EXPECT_NE(traced.err.find("quenvar transact: code 6 request 48 B\n"
                              "  0x0000: 00000026 646e6576 7a2e726f 6f767261  '&...vendor.zarvo'\n"),
              std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find("r.IDisplay......'\n"), std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find(" reply 8 B\n"), std::string::npos) << traced.err;

    struct Failure {
        std::vector<std::string> args;
        int exit;
        const char* err;
    };
    const Failure failures[] = {
            // A failed transaction is said once, as a diagnostic.
            {{"99"}, 1, "quenvar: transaction failed: STATUS_UNKNOWN_TRANSACTION\n"},
            {{"--descriptor", "other.IThing", "1"}, 3, "is not a other.IThing"},
            {{"1", "i64", "0x8000000000000000"}, 2, "'0x8000000000000000' is out of the int64 range"},
            {{"1", "i32"}, 2, "i32 needs a value"},
            {{"one"}, 2, "'one' is no transaction code"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.args.back());
        Outcome outcome = transact(f.args);
        EXPECT_EQ(outcome.exit, f.exit);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(f.err), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(stop(service), 0);
}

// Registered under a name, the service is reached by transact and ping as by call and dump.
TEST_F(CliTest, TransactAndPingFindTheServiceByInstanceName) {
    const std::string second = "vendor.zarvo.hardware.quenvar.IDisplay/second";
    Service service = serve({"--instance", "second"});
    // Completion offers the names registered now.
    EXPECT_EQ(run({"complete", "--", "ping", "--instance", "vendor.zarvo.hardware.quenvar.IDisplay/s"}).out,
              second + "\n");
    Outcome set = run({"transact", "--instance", "second", "6", "i32", "77", "--reply", "status,i32"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(set.out, "transaction: STATUS_OK\nstatus: OK\ni32: 0 (0x00000000)\n");
    EXPECT_EQ(run({"call", "--instance", second, "displayGetBrightness"}).out,
              "status: OK\nresult: 77\n");
    Outcome other = run({"transact", "--instance", second, "--descriptor", "other.IThing", "1"});
    EXPECT_EQ(other.exit, 3);
    EXPECT_EQ(other.err, "quenvar: the service registered as " + second +
                                 " is not a other.IThing (--descriptor names its interface)\n");

    const std::regex summary("(ping|getInterfaceVersion) " + second +
                             ": 2 round trips, 0 failed\nmin [0-9.]+ median [0-9.]+ p99 "
                             "[0-9.]+ max [0-9.]+ ms\n");
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"--interface-version"}, {"--wait=5"}}) {
        SCOPED_TRACE(extra.empty() ? "ping" : extra[0]);
        std::vector<std::string> args = {"ping", "--instance", "second", "-c", "2", "-i", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome ping = run(args);
        EXPECT_EQ(ping.exit, 0) << ping.err;
        EXPECT_TRUE(std::regex_match(ping.out, summary)) << ping.out;
    }
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, PingSummarisesRoundTripsAndShowsALiveLineOnATerminal) {
    Service service = serve({"--socket", socket});
    const std::regex summary(
            R"((ping|getInterfaceVersion) \S+: (\d+) round trips, 0 failed\n)"
            R"(min \d+\.\d{3} median \d+\.\d{3} p99 \d+\.\d{3} max \d+\.\d{3} ms\n)");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"-c", "20", "-i", "0"}, {"--interface-version", "-c", "3", "-i", "0.001"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> ping = {"ping", "--socket", socket};
        ping.insert(ping.end(), args.begin(), args.end());
        Outcome outcome = run(ping);
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(outcome.out, match, summary)) << outcome.out;
        EXPECT_EQ(match[2], args[args.size() - 3]);
        EXPECT_EQ(outcome.err, "") << "no live line when stderr is no terminal";
    }

    // On a terminal: a line redrawn in place, cleared at the end.
    Outcome live = onTerminal({"ping", "--socket", socket, "-c", "3", "-i", "0.06"}, "");
    EXPECT_EQ(live.exit, 0);
    EXPECT_NE(live.err.find("\r\x1b[Kping 1: min "), std::string::npos) << live.err;
    EXPECT_NE(live.err.find("\r\x1b[Kping 3: min "), std::string::npos) << live.err;
    EXPECT_TRUE(live.err.ends_with(" ms\r\x1b[K")) << live.err;
    EXPECT_TRUE(std::regex_match(live.out, summary)) << live.out;

    // Without a count it runs until SIGINT, then summarises what it has. The live line says when
    // it has begun, so the signal cannot come before its handler.
    Outcome interrupted = onTerminal({"ping", "--socket", socket, "-i", "0.01"}, "ping 1:");
    EXPECT_EQ(interrupted.exit, 0);
    EXPECT_TRUE(std::regex_match(interrupted.out, summary)) << interrupted.out;

    EXPECT_EQ(run({"ping", "--socket", socket, "-i", "-1"}).exit, 2);
    EXPECT_EQ(stop(service), 0);
    // What stands at the path is named as for every other client.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"ping", "--socket", socket, "-c", "1"}, {"transact", "--socket", socket, "1"}}) {
        SCOPED_TRACE(args[0]);
        Outcome nobody = run(args);
        EXPECT_EQ(nobody.exit, 3);
        EXPECT_EQ(nobody.out, "");
        EXPECT_EQ(nobody.err, "quenvar: no display service listens at " + socket + "\n");
        EXPECT_EQ(run({args[0], "--socket", "", "1"}).exit, 2) << "an empty path names no socket";
    }
}

}  // namespace
