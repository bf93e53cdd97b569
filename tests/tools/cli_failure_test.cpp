// How the tool fails: output it could not write, standard descriptors it starts without, and
// what is actually wrong when it cannot serve or connect at a socket path.
#include "cli_harness.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// A Unix socket bound at path and listening, never accepting; -1 on failure.
int listenAt(const std::string& path) {
    // Close-on-exec keeps the listening descriptor out of the tool processes started later, so
    // closing it here ends the listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the bytes of the path are copied; the zeroed address supplies the NUL that ends it.
    std::memcpy(address.sun_path, path.data(), path.size());
    // The bind creates the socket file, and the listen queue then lets clients connect although
    // nobody accepts them.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor. Closing it leaves the socket file in place, which is how a
    // stale socket is made further down.
    return fd;
}

// One service stays up through all cases, so a client's lost output must neither end it nor upset
// later calls; the successful call and the log check at the end prove that.
TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
    Service service = serve({"--socket", socket});
    // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the tool learns of the
    // failure only when it writes. A closed descriptor 1 gives EBADF instead.
    const ChildSetup full{"/dev/full", {}, 0, ""};
    const ChildSetup closed{"", {STDOUT_FILENO}, 0, ""};
    // With every standard descriptor closed the first socket would be 0 and the next 1.
    const ChildSetup none{"", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, 0, ""};
    const std::vector<std::string> panelType = {"call", "--socket", socket, "getDisplayPanelType"};
    const std::vector<std::string> dump = {"dump", "--socket", socket};
    struct Case {
        std::vector<std::string> args;
        ChildSetup setup;
        int exit;
        std::string err;  // part of stderr; empty: stderr is not looked at
    };
    // Lost output exits with 5, except for a dump into /dev/full, which is expected to report a
    // failed dump with 1. With descriptor 1 closed, the dump too exits with 5.
    const Case cases[] = {
            {{"list"}, full, 5, "quenvar: cannot write standard output: No space left on device\n"},
            {{"list", "--json"}, full, 5, "cannot write standard output"},
            {{"--version"}, full, 5, "cannot write standard output"},
            {{"call", "--help"}, full, 5, "cannot write standard output"},
            {panelType, full, 5, "cannot write standard output: No space left on device\n"},
            {{"call", "--socket", socket, "--json", "getDisplayPanelType"}, full, 5,
             "cannot write standard output"},
            {dump, full, 1, "dump failed"},
            {{"list"}, closed, 5, "cannot write standard output: Bad file descriptor\n"},
            {panelType, closed, 5, "cannot write standard output: Bad file descriptor\n"},
            {dump, closed, 5, "standard output is closed: nowhere for the dump to go\n"},
            {panelType, none, 5, ""},
            {dump, none, 5, ""},
    };
    for (const Case& c : cases) {
        // Only argument lists longer than three add their last word: the plain call, with four,
        // traces as "call getDisplayPanelType closed 1", the dump, with three, as "dump closed 1".
        std::string trace = c.args[0] + (c.args.size() > 3 ? " " + c.args.back() : "");
        trace += c.setup.stdoutPath.empty() ? " closed " + std::to_string(c.setup.closed.size())
                                            : " into " + c.setup.stdoutPath;
        SCOPED_TRACE(trace);
        Outcome outcome = run(c.args, {}, c.setup);
        EXPECT_EQ(outcome.exit, c.exit) << outcome.err;
        // With descriptor 2 closed as well, no message can be collected, so those cases rest on
        // the exit code alone.
        if (!c.err.empty()) {
            EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        }
    }
    // Nothing of the above reached the service as anything but calls and dumps.
    Outcome still = run(panelType);
    EXPECT_EQ(still.exit, 0) << still.err;
    EXPECT_EQ(still.out, "status: OK\nresult: 2\n");
    // Stopping waits for the process to end, so the log read next is complete and includes its
    // shutdown line.
    EXPECT_EQ(stop(service), 0);
    std::istringstream served(readFile(service.err));
    // The platform's own log lines (a dump whose output could not be written) may come between.
    for (std::string line; std::getline(served, line);) {
        // A line of any other form fails the test, so a complaint by the service about one of the
        // broken clients would show here.
        EXPECT_TRUE(line.starts_with("quenvar: serving ") || line.ends_with(", shutting down") ||
                    line.find(" binder  : ") != std::string::npos)
                << line;
    }
}

TEST_F(CliTest, EachOutcomeHasOneStreamAndItsExitCode) {
    Service service = serve({"--socket", socket});
    struct Case {
        std::vector<std::string> args;
        int exit;
        // The word "json" is a marker rather than expected text: such output is parsed, and only
        // its status is compared.
        std::string out;  // exactly; "json": a JSON object
        std::string err;  // the start of stderr, which says it once; empty: nothing at all
    };
    // The exit code tells the kinds of failure apart: 1 for an illegal argument, 4 for a
    // service-specific error, 2 for a missing argument. With --json a failed call keeps its code,
    // but reports on standard output and leaves stderr empty.
    const Case cases[] = {
            {{"getDisplayPanelType"}, 0, "status: OK\nresult: 2\n", ""},
            {{"displayGetFps", "9"}, 1, "",
             "quenvar: displayGetFps failed: EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9 ("},
            {{"DisplayUniversal", "2", "value=7", "text=overheated"}, 4, "",
             "quenvar: DisplayUniversal failed: EX_SERVICE_SPECIFIC 7: overheated ("},
            {{"--json", "displayGetFps", "9"}, 1, "json", ""},
            {{"--json", "DisplayUniversal", "2", "value=7", "text=overheated"}, 4, "json", ""},
            {{"displayGetFps"}, 2, "", "quenvar: displayGetFps: missing argument 1"},
    };
    for (const Case& c : cases) {
        // The modulo keeps the index valid for a lone argument: with one, 1 % 1 is 0 and the name
        // is traced twice; with two or more, the second is taken.
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        Outcome outcome = call(c.args);
        EXPECT_EQ(outcome.exit, c.exit);
        if (c.out == "json") {
            // A missing "ok" reads as null, which does not equal false, so it fails too. Output
            // that is not JSON throws, which also fails the test.
            EXPECT_EQ(nlohmann::json::parse(outcome.out)["status"]["ok"], false) << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, c.out);
        }
        if (c.err.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            // Searching backwards from position 0 can match only at the start, so nothing may be
            // printed before the message.
            EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
            // A usage error (exit 2) takes two lines, since the comparison adds 1; other failures
            // take exactly one.
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1 + (c.exit == 2))
                    << outcome.err;
        }
    }
    // The service is still running, but at another path: the call must fail with 3 rather than
    // reach it.
    Outcome nobody = run({"call", "--socket", (dir / "nobody.sock").string(), "getDisplayPanelType"});
    EXPECT_EQ(nobody.exit, 3);
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(stop(service), 0);
    // serve's progress is not a result.
    EXPECT_EQ(readFile(service.out), "");
    EXPECT_NE(readFile(service.err).find("quenvar: serving "), std::string::npos);
}

TEST_F(CliTest, AnEmptySocketPathIsAUsageError) {
    // serve last: with the empty path taken for the default one, it would serve there.
    for (const char* subcommand : {"call", "dump", "serve"}) {
        SCOPED_TRACE(subcommand);
        std::vector<std::string> args = {subcommand, "--socket", ""};
        // Only call gets a method name, so that the empty path is the one mistake on its command
        // line.
        if (std::string(subcommand) == "call") args.push_back("getDisplayPanelType");
        // The runtime directory is pointed into the test's own, so a wrongly used default path
        // would leave its traces there, where the last check looks for them.
        Outcome outcome = run(args, {{"XDG_RUNTIME_DIR", dir.string()}});
        EXPECT_EQ(outcome.exit, 2);
        EXPECT_NE(outcome.err.find("--socket: an empty path names no socket"), std::string::npos)
                << outcome.err;
    }
    EXPECT_FALSE(fs::exists(dir / "quenvar"));
}

TEST_F(CliTest, WhatStandsAtTheSocketPathIsNamed) {
    const std::string file = (dir / "file").string();
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // tool runs; it is compared again after all the cases.
    std::ofstream(file) << "kept\n";
    const std::string directory = (dir / "directory").string();
    fs::create_directory(directory);
    const std::string dangling = (dir / "dangling").string();
    fs::create_symlink(dir / "nowhere", dangling);
    const std::string missing = (dir / "missing" / "display.sock").string();
    // Another user's socket whose service has gone: a root tool replacing it would be removing
    // another user's file.
    const std::string foreign = (dir / "foreign.sock").string();
    // Listening and then closing leaves a socket file with no process behind it.
    const int stale = listenAt(foreign);
    ASSERT_GE(stale, 0);
    ::close(stale);
    // Changing the owner needs privileges. The link form changes the entry at the path itself, and
    // the uid 4242 has to reappear in the expected message.
    const bool chowned = ::lchown(foreign.c_str(), 4242, 4242) == 0;

    struct Case {
        std::string path;
        std::string serveError;
        std::string callError;
    };
    std::vector<Case> cases = {
            {file, "cannot serve at " + file + ": it is a regular file, not a socket; remove it",
             "no display service listens at " + file + ": it is a regular file, not a socket"},
            {directory, "cannot serve at " + directory + ": it is a directory, not a socket",
             "no display service listens at " + directory + ": it is a directory, not a socket"},
            {dangling,
             "cannot serve at " + dangling + ": it is a dangling symbolic link (to " +
                     (dir / "nowhere").string() + "), not a socket",
             "no display service listens at " + dangling + ": it is a dangling symbolic link"},
            {missing,
             "cannot serve at " + missing + ": the directory " + (dir / "missing").string() +
                     " does not exist",
             "no display service listens at " + missing + " (the directory " +
                     (dir / "missing").string() + " does not exist)"},
    };
    if (chowned) {
        cases.push_back({foreign,
                         foreign + " is a socket of another user (uid 4242) with no service "
                                   "behind it",
                         "no display service listens at " + foreign + " (a stale socket"});
    } else {
        // This records a failure without leaving the test, so the remaining paths are still
        // checked.
        ADD_FAILURE() << "cannot give a socket to another user here; that case is not run";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before {};
        // The dangling link has to count as existing, so the entry itself is examined; following
        // it would report nothing there.
        const bool existed = ::lstat(c.path.c_str(), &before) == 0;
        Outcome served = run({"serve", "--socket", c.path});
        EXPECT_EQ(served.exit, 3);
        EXPECT_NE(served.err.find(c.serveError), std::string::npos) << served.err;
        // That wording belongs to a live service, which none of these paths has.
        EXPECT_EQ(served.err.find("already listens"), std::string::npos) << served.err;
        struct stat after {};
        EXPECT_EQ(::lstat(c.path.c_str(), &after) == 0, existed) << "left as it was";
        if (existed) {
            // An unchanged inode and owner show that the entry was not removed and created anew;
            // mere existence would not tell.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        // The call comes after the failed serve, so it also meets whatever serve left at the path.
        Outcome called = run({"call", "--socket", c.path, "getDisplayPanelType"});
        EXPECT_EQ(called.exit, 3);
        EXPECT_NE(called.err.find(c.callError), std::string::npos) << called.err;
    }
    EXPECT_EQ(readFile(file), "kept\n");

    // A live service is named with its process.
    Service service = serve({"--socket", socket});
    // The second serve is run to its end, as it has to give up by itself; if it did serve, it
    // would be killed after 60 s and its exit code would be 137.
    Outcome second = run({"serve", "--socket", socket});
    EXPECT_EQ(second.exit, 3);
    EXPECT_NE(second.err.find("another service already listens at " + socket + " (pid " +
                              std::to_string(service.pid) + ")"),
              std::string::npos)
            << second.err;
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, AStoppedServiceIsNamed) {
    Service service = serve({"--socket", socket});
    ::kill(service.pid, SIGSTOP);
    // The stop signal takes effect with a delay; without this wait a call could still be answered.
    ASSERT_TRUE(waitForState(service.pid, 'T'));
    const std::string stopped =
            "the service at " + socket + " (pid " + std::to_string(service.pid) + ") is stopped";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"call", "--socket", socket, "getDisplayPanelType"}, {"dump", "--socket", socket}}) {
        SCOPED_TRACE(args[0]);
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.exit, 3);
        EXPECT_NE(outcome.err.find(stopped), std::string::npos) << outcome.err;
    }
    ::kill(service.pid, SIGCONT);
    // Continuing has to come before the stop below: a stopped process would leave SIGTERM pending,
    // and the wait for its end would not return.
    EXPECT_EQ(call({"getDisplayPanelType"}).exit, 0) << "continued, it serves again";
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, AClientOutOfDescriptorsIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer runtime itself fails without a descriptor";
#endif
    // The service starts under the test's own limit. Only the client gets a limit of 4,
    // descriptors 0 to 3, of which the standard streams take three.
    Service service = serve({"--socket", socket});
    // Room to start and to open one socket, not the two a session needs.
    Outcome starved = run({"call", "--socket", socket, "getDisplayPanelType"}, {}, {"", {}, 4, ""});
    EXPECT_EQ(starved.exit, 3);
    EXPECT_NE(starved.err.find("cannot connect to " + socket +
                               ": this process is out of file descriptors (limit 4)"),
              std::string::npos)
            << starved.err;
    EXPECT_EQ(stop(service), 0);
}

// The one case that waits for the handshake's limit: nothing but the limit tells a listener that
// never answers from a slow one.
TEST_F(CliTest, AListenerThatNeverAnswersIsNamed) {
    // The test process itself is the listener, which is why the message must carry its own pid.
    const int listener = listenAt(socket);
    ASSERT_GE(listener, 0);
    // The handshake's limit shortened from 10 s through the host-only setting: past a second the
    // tool says the same.
    Outcome outcome = call({"getDisplayPanelType"}, {{"ABINDERHOST_PEER_TIMEOUT_MS", "1500"}});
    ::close(listener);
    EXPECT_EQ(outcome.exit, 3);
    // The whole of stderr has to match, so a second line would fail. The number of seconds is left
    // open, as the limit set here is 1500 ms, not a whole number of seconds.
    const std::regex expected("quenvar: the service at " + socket + " \\(pid " +
                              std::to_string(::getpid()) + "\\) did not answer within \\d+ s\n");
    EXPECT_TRUE(std::regex_match(outcome.err, expected)) << outcome.err;
}

}  // namespace
