// The tool in the device form: `quenvar serve` registers by instance name and the clients find it
// there, each test in a registry directory of its own.
#include "cli_harness.h"

#include <nlohmann/json.hpp>

#include <future>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// Registry names are this descriptor, a slash and an instance name. The tests compare whole
// messages built from these strings, and the descriptor's 38 characters also decide the name
// lengths and column widths worked out further down.
const std::string kDescriptor = "vendor.zarvo.hardware.quenvar.IDisplay";
const std::string kDefault = kDescriptor + "/default";
const std::string kSecond = kDescriptor + "/second";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Follows two names through registering, being called apart, refusing a second holder and being
// released. The service `first` has to stay up until the refused `serve` has been checked, because
// the expected message carries its pid.
TEST_F(CliTest, ServeRegistersAndClientsFindItByInstanceName) {
    Service first = serve({});
    EXPECT_TRUE(contains(readFile(first.err),
                         "serving " + kDescriptor + " as " + kDefault + " (pid " +
                                 std::to_string(first.pid) + ", registry " + registry.string() +
                                 ")"))
            << readFile(first.err);
    Service second = serve({"--instance", "second"});
    // The space after the name makes this a match on the whole name: a longer one that merely
    // begins with "/second" would not pass.
    EXPECT_TRUE(contains(readFile(second.err), " as " + kSecond + " ")) << readFile(second.err);

    // Two services apart: what is set on one is not seen on the other.
    EXPECT_EQ(run({"call", "--instance", kSecond, "displaySetBrightness", "9"}).exit, 0);
    // Without --instance the call goes to "/default", whose brightness nobody has set, so it must
    // still be the starting 128 while the other service holds 9.
    Outcome fromDefault = run({"call", "displayGetBrightness"});
    EXPECT_EQ(fromDefault.exit, 0) << fromDefault.err;
    EXPECT_EQ(fromDefault.out, "status: OK\nresult: 128\n");
    // The 9 was set through the full name and is read back through the short one, so both
    // spellings must lead to the same service.
    Outcome fromSecond = run({"call", "--instance", "second", "displayGetBrightness"});
    EXPECT_EQ(fromSecond.out, "status: OK\nresult: 9\n") << fromSecond.err;
    Outcome dump = run({"dump", "--instance", "second"});
    EXPECT_EQ(dump.exit, 0) << dump.err;
    EXPECT_TRUE(contains(dump.out, "  brightness: 9\n")) << dump.out;

    // One live holder per name.
    Outcome again = run({"serve"});
    // Exit 3 is expected where a service cannot be registered or reached, 2 where the command line
    // itself is wrong.
    EXPECT_EQ(again.exit, 3);
    EXPECT_EQ(again.err, "quenvar: another service is already registered as " + kDefault +
                                 " (pid " + std::to_string(first.pid) + ")\n");

    // A stopped service drops its name; the next one takes it over.
    EXPECT_EQ(stop(first), 0);
    EXPECT_TRUE(contains(readFile(first.err), "shutting down"));
    // Were the name still held after the stop above, this `serve` would be refused like the one
    // before it.
    Service restarted = serve({});
    EXPECT_EQ(run({"call", "getDisplayPanelType"}).exit, 0);
    EXPECT_EQ(stop(restarted, SIGINT), 0);
    EXPECT_EQ(stop(second), 0);
}

TEST_F(CliTest, WaitFindsAServiceThatRegistersLaterWithinItsBound) {
    // Started first, the client waits; the service registers once it is waiting.
    auto waiting = std::async(std::launch::async, [] {
        return run({"call", "--wait=30", "displayGetBrightness"});
    });
    // The pause lets the client find nothing and begin to wait. The result does not hang on it: a
    // client that starts late finds the service already there and the checks still hold, but then
    // the wait has not been exercised.
    std::this_thread::sleep_for(300ms);
    Service service = serve({});
    // get() blocks until the client has ended, so the SIGKILL below cannot cut its call short.
    const Outcome waited = waiting.get();
    EXPECT_EQ(waited.exit, 0) << waited.err;
    EXPECT_EQ(waited.out, "status: OK\nresult: 128\n");

    // Also across a restart under the same name, and for dump; --wait alone is its default bound.
    EXPECT_EQ(stop(service, SIGKILL), 128 + SIGKILL);
    // SIGKILL gave the service no chance to remove its entry, so this client starts out facing the
    // name of a dead process. It has to wait past that entry instead of reporting it as ended,
    // which is what a client without --wait does.
    auto dumping = std::async(std::launch::async, [] { return run({"dump", "--wait"}); });
    std::this_thread::sleep_for(300ms);
    Service restarted = serve({});
    const Outcome dump = dumping.get();
    EXPECT_EQ(dump.exit, 0) << dump.err;
    EXPECT_TRUE(contains(dump.out, "brightness: 128")) << dump.out;
    EXPECT_EQ(stop(restarted), 0);

    // Nobody registers: the wait ends at its bound and says so.
    Outcome nobody = run({"call", "--wait=1", "--instance", "nobody", "getDisplayPanelType"});
    EXPECT_EQ(nobody.exit, 3);
    EXPECT_EQ(nobody.err, "quenvar: no service registered as " + kDescriptor +
                                  "/nobody within 1 s (registry " + registry.string() + ")\n");
}

TEST_F(CliTest, AMissingDeadOrStoppedInstanceIsNamed) {
    // Runs before anything is served. stderr is compared in full, so the three subcommands must
    // word the failure identically.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"call", "getDisplayPanelType"}, {"transact", "1"}, {"ping", "-c", "1"}}) {
        SCOPED_TRACE(args[0]);
        Outcome missing = run(args);
        EXPECT_EQ(missing.exit, 3);
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err, "quenvar: no service is registered as " + kDefault + " (registry " +
                                       registry.string() + "; quenvar services lists what is)\n");
    }

    Service service = serve({});
    // Kept as text because the messages must name this pid both while the process is stopped and
    // after it has been killed.
    const std::string pid = std::to_string(service.pid);
    ::kill(service.pid, SIGSTOP);
    // kill() may return before the process has actually stopped, hence the wait for state T.
    // ASSERT ends the test if that never comes, since clients of a running service would simply
    // succeed.
    ASSERT_TRUE(waitForState(service.pid, 'T'));
    // Said at once, not after the handshake's limit, and also when asked to wait.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"call", "getDisplayPanelType"}, {"dump"}, {"call", "--wait", "getDisplayPanelType"},
                 {"transact", "1"}, {"ping", "-c", "1"}, {"ping", "--wait", "--interface-version"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        Outcome stopped = run(args);
        EXPECT_EQ(stopped.exit, 3);
        EXPECT_EQ(stopped.err, "quenvar: the service registered as " + kDefault + " (pid " + pid +
                                       ") is stopped (continue it with SIGCONT)\n");
    }
    ::kill(service.pid, SIGCONT);
    EXPECT_EQ(run({"call", "getDisplayPanelType"}).exit, 0) << "continued, it serves again";

    // Killed, it leaves its entry behind, which no client mistakes for a service.
    EXPECT_EQ(stop(service, SIGKILL), 128 + SIGKILL);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"call", "getDisplayPanelType"}, {"dump"}, {"transact", "1"}, {"ping", "-c", "1"}}) {
        SCOPED_TRACE(args[0]);
        Outcome dead = run(args);
        // The exit code is that of a missing name, but the text differs: an entry was found, so
        // the pid that held it can be told.
        EXPECT_EQ(dead.exit, 3);
        EXPECT_EQ(dead.err, "quenvar: the service registered as " + kDefault + " (pid " + pid +
                                    ") has ended; nothing serves that name now (start one with "
                                    "quenvar serve)\n");
    }
}

TEST_F(CliTest, InstanceOptionsAreCheckedBeforeAnythingIsReached) {
    // The length is 38 + 1 + (127 - 38) = 128, one character over the limit. Cutting off the last
    // one gives the longest name that is accepted, used at the end of the test.
    const std::string tooLong = kDescriptor + "/" + std::string(127 - kDescriptor.size(), 'x');
    ASSERT_EQ(tooLong.size(), 128u);
    const std::string longest = tooLong.substr(0, 127);
    struct Case {
        std::vector<std::string> args;
        std::string err;  // part of stderr
    };
    // Three kinds of mistake: malformed, empty or overlong names, --socket combined with a
    // registry option, and numbers just outside their range, such as a wait of 0 or 3601.
    const Case cases[] = {
            {{"serve", "--instance", "a/../b"}, "'a/../b' is not an instance name"},
            {{"call", "--instance", "two words", "getDisplayPanelType"}, "is not an instance name"},
            {{"dump", "--instance", tooLong}, "up to 127 characters"},
            {{"serve", "--instance", ""}, "an empty name names no instance"},
            {{"call", "--socket", "s", "--instance", "x", "getDisplayPanelType"}, "excludes"},
            {{"dump", "--socket", "s", "--wait"}, "excludes"},
            {{"transact", "--instance", "a//b", "1"}, "is not an instance name"},
            {{"ping", "--instance", "", "-c", "1"}, "an empty name names no instance"},
            {{"transact", "--socket", "s", "--instance", "x", "1"}, "excludes"},
            {{"ping", "--wait=3601", "-c", "1"}, "--wait"},
            {{"call", "--wait=0", "getDisplayPanelType"}, "--wait"},
            {{"serve", "--threads", "257"}, "--threads"},
    };
    for (const Case& c : cases) {
        // Reads three words, so a new row needs at least three in its args.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        Outcome outcome = run(c.args);
        // Nothing is registered at this point, so a well-formed client command would end with 3.
        // Getting 2 shows that the options were judged before the registry was searched.
        EXPECT_EQ(outcome.exit, 2);
        EXPECT_TRUE(contains(outcome.err, c.err)) << outcome.err;
    }
    // The longest name is an ordinary one.
    Service service = serve({"--instance", longest});
    EXPECT_EQ(run({"call", "--instance", longest, "getDisplayPanelType"}).exit, 0);
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, ServicesListsEachNameWithItsInterfacePidAndLiveness) {
    // With nothing to list, stdout stays empty and the remark goes to stderr, so a script reading
    // the rows sees none. The JSON form prints an empty array instead, which still parses.
    Outcome empty = run({"services"});
    EXPECT_EQ(empty.exit, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "quenvar: no services are registered in " + registry.string() + "\n");
    EXPECT_EQ(run({"services", "--json"}).out, "[]\n");

    // A service at a path registers nothing.
    Service atPath = serve({"--socket", socket});
    Service first = serve({});
    Service second = serve({"--instance", "second"});
    Service third = serve({"--instance", "third"});
    // Copied before stop(), so the expected rows do not depend on what stop() does to the Service.
    const pid_t secondPid = second.pid;
    EXPECT_EQ(stop(second, SIGKILL), 128 + SIGKILL);
    ::kill(third.pid, SIGSTOP);
    ASSERT_TRUE(waitForState(third.pid, 'T'));

    Outcome json = run({"services", "--json"});
    EXPECT_EQ(json.exit, 0) << json.err;
    const nlohmann::json list = nlohmann::json::parse(json.out);
    // Arrays compare in order, so the rows must come as default, second, third; the order of keys
    // within an object does not matter. A stopped process still exists, hence "alive" is true for
    // it and "state" tells the difference.
    const nlohmann::json expected = {
            {{"instance", kDefault}, {"descriptor", kDescriptor}, {"pid", first.pid},
             {"alive", true}, {"state", "alive"}},
            {{"instance", kSecond}, {"descriptor", kDescriptor}, {"pid", secondPid},
             {"alive", false}, {"state", "dead"}},
            {{"instance", kDescriptor + "/third"}, {"descriptor", kDescriptor}, {"pid", third.pid},
             {"alive", true}, {"state", "stopped"}},
    };
    EXPECT_EQ(list, expected) << json.out;

    Outcome table = run({"services"});
    EXPECT_EQ(table.exit, 0) << table.err;
    // The longest name here is kDefault with 46 characters, so the 8 of "instance" are followed by
    // 38 spaces. The six spaces before "pid" are the two between columns plus four that
    // right-align it in a width of 7.
    const std::string padding(kDefault.size() - 8, ' ');
    EXPECT_EQ(table.out.substr(0, table.out.find('\n') + 1),
              "instance" + padding + "  interface" + std::string(kDescriptor.size() - 9, ' ') +
                      "      pid  state\n");
    // The row takes 102 characters with its newline, well within the buffer. kSecond is one
    // shorter than kDefault and so gets one space of padding.
    char row[256];
    // Columns as wide as their widest entry.
    std::snprintf(row, sizeof row, "%-*s  %s  %7d  dead\n", static_cast<int>(kDefault.size()),
                  kSecond.c_str(), kDescriptor.c_str(), static_cast<int>(secondPid));
    EXPECT_TRUE(contains(table.out, row)) << table.out;

    ::kill(third.pid, SIGCONT);
    // The SIGCONT has to come first: a stopped process runs no signal handler, so it could not
    // shut down and exit with 0.
    EXPECT_EQ(stop(third), 0);
    EXPECT_EQ(stop(first), 0);
    EXPECT_EQ(run({"call", "--socket", socket, "getDisplayPanelType"}).exit, 0)
            << "the path form still serves beside the registry";
    EXPECT_EQ(stop(atPath), 0);
}

}  // namespace
