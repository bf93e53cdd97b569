// The service manager on the host registry: registrations and lookups in one process and across
// processes, hostile names and directories, dead and stray entries, races, waits across a
// restart, notifications and declared instances.
#include <android/binder_manager.h>
#include <fcntl.h>
#include <hostbinder/service_registry.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"

// Exercises the service manager from two sides, the test process itself and helper processes it
// spawns. The fixture puts a temporary directory into ABINDERHOST_SERVICE_DIR, and helpers inherit
// that setting through environ, so both sides meet in the same registry. A helper reports on its
// standard output, and reading that line is what orders the two processes: once serveElsewhere()
// returns, the helper has said how its registration went. Who holds a name is judged by comparing
// pidBehind() of the binder found with a process id. Dead holders come from Helper::kill(),
// orderly exits from Helper::reap().
extern char** environ;

namespace {

using namespace registry_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kName = "test.registry.IEcho/default";

// Owns one strong reference and gives it up when it goes out of scope. The constructor takes over
// the reference it is handed without adding one, which fits the lookups, since they return a
// binder already acquired for the caller. Declaring the moves removes the copies, so two objects
// can't release the same reference.
struct Binder {
    AIBinder* binder = nullptr;
    explicit Binder(AIBinder* b = nullptr) : binder(b) {}
    ~Binder() { AIBinder_decStrong(binder); }
    Binder(Binder&& other) noexcept : binder(std::exchange(other.binder, nullptr)) {}
    // Swapping hands the old reference to other, whose destructor releases it.
    Binder& operator=(Binder&& other) noexcept {
        std::swap(binder, other.binder);
        return *this;
    }
    AIBinder* get() const { return binder; }
};

// A helper process with its standard input and output on pipes.
class Helper {
public:
    // go, if given, becomes the helper's descriptor 3.
    explicit Helper(std::vector<std::string> args, int go = -1) {
        // Index 0 of a pipe is its reading end: the helper reads in[0] and writes out[1], the test
        // keeps the opposite two.
        int in[2], out[2];
        // Close-on-exec keeps these descriptors, and those of helpers started earlier, out of the
        // new process. The copies dup2 makes don't carry the flag, so the helper keeps just the
        // ones placed at 0, 1 and perhaps 3.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (go >= 0) posix_spawn_file_actions_adddup2(&actions, go, 3);
        // The program's own name has to go in before argv is built: inserting moves the strings,
        // and pointers taken earlier would no longer be valid.
        args.insert(args.begin(), REGISTRY_HELPER);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, REGISTRY_HELPER, &actions, nullptr, argv.data(), environ) != 0) {
            // With no process, kill() and reap() skip their signal and wait, and line() meets the
            // end of the output at once.
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the helper's two ends. Had it kept out[1], the pipe
        // would still have a writer after the helper's death and line() would run to its deadline
        // instead of seeing the end.
        mInput = in[1];
        mOutput = out[0];
    }
    ~Helper() {
        kill();
        if (mInput >= 0) ::close(mInput);
        if (mOutput >= 0) ::close(mOutput);
    }

    pid_t pid() const { return mPid; }

    // One line of its output, or "" after a deadline far beyond any normal delay.
    std::string line() {
        std::string text;
        char c = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Ends at a newline, at the end of the output or at the deadline; in the last two cases
        // the caller gets whatever was collected so far.
        while (Clock::now() < deadline) {
            pollfd ready{mOutput, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
            // arrives. A closed pipe counts as ready, and the read then returns 0.
            if (::poll(&ready, 1, 100) <= 0) continue;
            // One byte at a time, so nothing after the newline is taken from the pipe and lost to
            // the next call.
            if (::read(mOutput, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return text;
    }
    void endInput() {
        if (mInput >= 0) ::close(mInput);
        // Keeps the destructor, or a second call, from closing a descriptor number that may by
        // then belong to something else.
        mInput = -1;
    }
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        // Marks the child as collected, so that a later kill() or the destructor can't signal a
        // process id the system has reused. pid() returns -1 from here on, so a test that needs
        // the id afterwards saves it first.
        mPid = -1;
    }
    // Waits for the exit the helper makes once its input ends.
    void reap() {
        endInput();
        if (mPid > 0) ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    // Above 0 while there is a child still to be waited for, otherwise -1.
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
};

// A fresh registry per test, through the documented setting.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "registry-XXXXXX").string();
        // mkdtemp replaces the six X characters in the string itself, so pattern holds the real
        // path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        mBase = pattern;
        // The services directory is named here but not created; the registry makes it when it is
        // first used.
        use(mBase + "/services");
    }
    void TearDown() override {
        std::error_code ignored;
        // Gives the owner full access back so the tree can be removed. The error codes are
        // ignored, so a failed cleanup neither throws nor fails a test.
        fs::permissions(mBase, fs::perms::owner_all, ignored);
        fs::remove_all(mBase, ignored);
    }

    // Helpers copy the environment when they are spawned, so a change here reaches this process
    // and helpers started later, not those already running.
    void use(const std::string& directory) {
        mDirectory = directory;
        ::setenv("ABINDERHOST_SERVICE_DIR", directory.c_str(), 1);
    }
    const std::string& directory() const { return mDirectory; }
    const std::string& base() const { return mBase; }

    std::set<std::string> files() const {
        std::set<std::string> names;
        std::error_code error;
        // With an error code, opening a directory that doesn't exist yet yields no entries instead
        // of throwing, so the result is the empty set.
        for (const auto& entry : fs::directory_iterator(mDirectory, error)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // The names come sorted from files(), so with several matches the first in that order is
    // returned.
    std::string fileEndingIn(const std::string& suffix) const {
        for (const std::string& name : files()) {
            if (name.ends_with(suffix)) return mDirectory + "/" + name;
        }
        return "";
    }

    // A helper that registers name, and what it said.
    std::unique_ptr<Helper> serveElsewhere(const std::string& name, int* exception = nullptr) {
        auto helper = std::make_unique<Helper>(std::vector<std::string>{"serve", name});
        // Blocks until the helper has reported, so the caller may look the name up straight away.
        const std::string said = helper->line();
        // Starts at a value other than EX_NONE, so an unreadable answer can't pass for a
        // successful registration.
        int code = 1;
        if (std::sscanf(said.c_str(), "registered %d", &code) != 1) ADD_FAILURE() << said;
        if (exception != nullptr) {
            *exception = code;
        } else {
            EXPECT_EQ(code, EX_NONE);
        }
        return helper;
    }

private:
    std::string mBase;
    std::string mDirectory;
};

TEST_F(Registry, InOneProcessCheckServiceGivesBackTheRegisteredBinder) {
    Binder echo(newEcho());
    ASSERT_EQ(AServiceManager_addService(echo.get(), kName), EX_NONE);
    Binder found(AServiceManager_checkService(kName));
    // Pointer equality: a lookup in the registering process must return the very object, not a
    // proxy to it.
    EXPECT_EQ(found.get(), echo.get());
    Binder waited(AServiceManager_waitForService(kName));
    EXPECT_EQ(waited.get(), echo.get());

    // A second registration in the same process replaces the first, as on a device.
    Binder other(newEcho());
    ASSERT_EQ(AServiceManager_addService(other.get(), kName), EX_NONE);
    Binder again(AServiceManager_checkService(kName));
    EXPECT_EQ(again.get(), other.get());

    // And another process reaches it.
    Helper check({"check", kName});
    // The helper prints the process id behind the binder it found, which has to be this test's
    // own.
    EXPECT_EQ(check.line(), std::to_string(::getpid()));
}

TEST_F(Registry, HostileNamesAndNullBindersAreRefusedAndCreateNothing) {
    Binder echo(newEcho());
    // 127 bytes is the upper limit for a name. The table below adds one more n to reach 128, which
    // must be refused, while the end of the test registers the 127 as they are.
    const std::string longest(127, 'n');
    struct Case {
        const char* what;
        std::string name;
    };
    // The control byte's literal is split in two because a is a hexadecimal digit: unsplit, the
    // escape would read as \x01a.
    const std::vector<Case> cases = {
            {"empty", ""},
            {"a lone slash", "/"},
            {"a leading slash", "/test.IEcho/default"},
            {"a trailing slash", "test.IEcho/"},
            {"an empty part", "test.IEcho//default"},
            {"dot", "."},
            {"dot dot", ".."},
            {"dot dot inside", "test.IEcho/../../etc"},
            {"dot part", "test.IEcho/./default"},
            {"a control byte", "test.IEcho/def\x01" "ault"},
            {"a newline", "test.IEcho/default\nother"},
            {"a space", "test.IEcho/de fault"},
            {"a backslash", "test.IEcho\\default"},
            {"one past the longest", longest + "n"},
    };
    // Compared again after the refusals, so an entry, lock or socket left behind by a refused call
    // shows up as a difference.
    const std::set<std::string> before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same refusal has two spellings: addService answers with an exception code,
        // registerLazyService with a status code.
        EXPECT_EQ(AServiceManager_addService(echo.get(), c.name.c_str()), EX_ILLEGAL_ARGUMENT);
        EXPECT_EQ(AServiceManager_registerLazyService(echo.get(), c.name.c_str()),
                  STATUS_BAD_VALUE);
        EXPECT_EQ(AServiceManager_checkService(c.name.c_str()), nullptr);
        // Must return at once. A bad name can never be registered, so waiting for it would have no
        // end.
        EXPECT_EQ(AServiceManager_waitForService(c.name.c_str()), nullptr);
        EXPECT_FALSE(AServiceManager_isDeclared(c.name.c_str()));
        EXPECT_EQ(AServiceManager_registerForServiceNotifications(
                          c.name.c_str(), [](const char*, AIBinder*, void*) {}, nullptr),
                  nullptr);
    }
    EXPECT_EQ(AServiceManager_addService(nullptr, kName), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_addService(echo.get(), nullptr), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(nullptr), nullptr);
    EXPECT_EQ(files(), before);

    // The longest name is an ordinary one.
    EXPECT_EQ(AServiceManager_addService(echo.get(), longest.c_str()), EX_NONE);
    Binder found(AServiceManager_checkService(longest.c_str()));
    EXPECT_EQ(found.get(), echo.get());
}

TEST_F(Registry, TheLongestNameWorksAcrossProcessesInADirectoryLongerThanASocketAddress) {
    // On Linux sun_path has 108 bytes, so the loop runs until the path has at least 216. From a
    // base of 20 characters, seven pieces of 29 bring it to 223.
    std::string deep = base();
    while (deep.size() < 2 * sizeof(sockaddr_un::sun_path)) deep += "/a-rather-long-directory-name";
    ASSERT_TRUE(fs::create_directories(deep));
    // Has to come before the helper is spawned, or the helper would register in the directory
    // SetUp chose.
    use(deep + "/services");
    // The prefix is 20 characters long, so 107 more make the 127 that are allowed.
    const std::string longest = "test.registry.IEcho/" + std::string(127 - 20, 'x');
    ASSERT_EQ(longest.size(), 127u);

    auto helper = serveElsewhere(longest);
    Binder found(AServiceManager_checkService(longest.c_str()));
    ASSERT_NE(found.get(), nullptr);
    // Shows that the binder came through the other process's socket and isn't a local object.
    EXPECT_TRUE(AIBinder_isRemote(found.get()));
    EXPECT_EQ(pidBehind(found.get()), helper->pid());
}

TEST_F(Registry, AKilledServiceIsGoneAtOnceAndItsNameTakenOver) {
    auto helper = serveElsewhere(kName);
    {
        Binder found(AServiceManager_checkService(kName));
        ASSERT_EQ(pidBehind(found.get()), helper->pid());
    }
    helper->kill();
    // The kernel ends a process's locks and sockets as it ends: nothing to wait for.
    EXPECT_EQ(AServiceManager_checkService(kName), nullptr);

    // What it left behind does not stand in the way: another process takes the name.
    auto second = serveElsewhere(kName);
    Binder found(AServiceManager_checkService(kName));
    EXPECT_EQ(pidBehind(found.get()), second->pid());
    // Leaves a dead holder once more, this time for the test process itself to take the name over.
    second->kill();
    Binder echo(newEcho());
    EXPECT_EQ(AServiceManager_addService(echo.get(), kName), EX_NONE);
    Helper check({"check", kName});
    EXPECT_EQ(check.line(), std::to_string(::getpid()));
}

TEST_F(Registry, ANameHeldByALiveServiceElsewhereIsRefused) {
    auto helper = serveElsewhere(kName);
    Binder echo(newEcho());
    // Both ways of registering must be refused, and the lookup that follows shows the refusals
    // didn't disturb the holder.
    EXPECT_EQ(AServiceManager_addService(echo.get(), kName), EX_ILLEGAL_STATE);
    EXPECT_EQ(AServiceManager_registerLazyService(echo.get(), kName), STATUS_ALREADY_EXISTS);
    Binder found(AServiceManager_checkService(kName));
    EXPECT_EQ(pidBehind(found.get()), helper->pid()) << "the holder lost its name";
}

// At the socket's place, once its service is gone: a plain file, and a socket somebody listens
// on without being a service. Neither is looked up (the second would hold a client until its
// handshake limit); both are replaced by the next registration.
TEST_F(Registry, FilesAtTheSocketsPlaceThatAreNotServices) {
    for (const char* kind : {"file", "listening socket"}) {
        SCOPED_TRACE(kind);
        auto helper = serveElsewhere(kName);
        // Looked up while the service is running, when its socket file is sure to be there.
        const std::string socketFile = fileEndingIn(".sock");
        ASSERT_FALSE(socketFile.empty());
        helper->kill();
        // bind() fails on a path that already exists, so the old socket file has to go first.
        ASSERT_EQ(::unlink(socketFile.c_str()), 0);

        int stranger = -1;
        if (std::string(kind) == "file") {
            std::ofstream(socketFile) << "not a service\n";
        } else {
            stranger = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The full path may be too long for a socket address. Going through the directory's
            // descriptor in /proc/self/fd gives a short path to the same place.
            const int parent = ::open(directory().c_str(), O_PATH | O_CLOEXEC);
            const std::string shortPath = "/proc/self/fd/" + std::to_string(parent) + "/" +
                                          fs::path(socketFile).filename().string();
            // Strictly less, because the zeroed address must keep at least one zero byte after the
            // path as its terminator.
            ASSERT_LT(shortPath.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, shortPath.c_str(), shortPath.size());
            ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(parent);
            // The kernel completes connections into the backlog although nobody accepts them, so a
            // client that did connect would sit waiting for a greeting.
            ASSERT_EQ(::listen(stranger, 4), 0);
        }
        const auto start = Clock::now();
        EXPECT_EQ(AServiceManager_checkService(kName), nullptr);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "it tried to greet it";

        // The stranger is still listening at this point, so the new registration has to replace a
        // socket that is in use.
        auto next = serveElsewhere(kName);
        Binder found(AServiceManager_checkService(kName));
        EXPECT_EQ(pidBehind(found.get()), next->pid());
        if (stranger >= 0) ::close(stranger);
    }
}

TEST_F(Registry, ADirectoryOfAnotherUserOrOpenToOthersIsRefused) {
    Binder echo(newEcho());
    const std::string good = directory();
    // Creates the directory the cases then tamper with, and an entry in it. That entry is live
    // throughout, so a lookup that finds nothing was refused because of the directory.
    ASSERT_EQ(AServiceManager_addService(echo.get(), "test.registry.IEcho/first"), EX_NONE);
    const std::string link = base() + "/link";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

    // make spoils the directory and undo restores it; both act on the good directory, whatever
    // path the case then uses.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
        std::string directory;
    };
    const std::vector<Case> cases = {
            {"another user's", [&] { ASSERT_EQ(::chown(good.c_str(), 4242, 4242), 0); },
             [&] { ::chown(good.c_str(), ::geteuid(), ::getegid()); }, good},
            {"open to its group", [&] { ::chmod(good.c_str(), 0750); },
             [&] { ::chmod(good.c_str(), 0700); }, good},
            {"open to everybody", [&] { ::chmod(good.c_str(), 0777); },
             [&] { ::chmod(good.c_str(), 0700); }, good},
            {"a link to a good one", [] {}, [] {}, link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a directory to another user takes root, so without it this case is skipped before
        // anything is changed.
        if (::geteuid() != 0 && std::string(c.what) == "another user's") continue;
        use(c.directory);
        c.make();
        // Taken after the directory is spoiled and before the calls, so the comparison covers just
        // what the refused calls do.
        const std::set<std::string> before = files();
        EXPECT_EQ(AServiceManager_addService(echo.get(), kName), EX_SECURITY);
        EXPECT_EQ(AServiceManager_registerLazyService(echo.get(), kName),
                  STATUS_PERMISSION_DENIED);
        EXPECT_EQ(AServiceManager_checkService("test.registry.IEcho/first"), nullptr);
        EXPECT_EQ(files(), before);
        c.undo();
        use(good);
    }
    // The earlier registration survives the tampering: with the mode and owner restored it is
    // found again.
    Binder found(AServiceManager_checkService("test.registry.IEcho/first"));
    EXPECT_EQ(found.get(), echo.get());
}

TEST_F(Registry, OfProcessesRegisteringOneNameAtOnceExactlyOneWins) {
    constexpr int kProcesses = 4;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "test.registry.IEcho/race" + std::to_string(round);
        int go[2];
        // The pipe holds bytes until they are read, so a helper that starts slowly still finds its
        // own after the write.
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        std::vector<std::unique_ptr<Helper>> helpers;
        for (int i = 0; i < kProcesses; ++i) {
            helpers.push_back(std::make_unique<Helper>(
                    std::vector<std::string>{"serve", name, "--on-go"}, go[0]));
        }
        ::close(go[0]);
        // One write releases every one of them.
        const char bytes[kProcesses] = {};
        ASSERT_EQ(::write(go[1], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
        int winners = 0, refused = 0;
        pid_t winner = -1;
        for (auto& helper : helpers) {
            const std::string said = helper->line();
            if (said == "registered 0") {
                ++winners;
                winner = helper->pid();
            } else if (said == "registered " + std::to_string(EX_ILLEGAL_STATE)) {
                ++refused;
            } else {
                ADD_FAILURE() << said;
            }
        }
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(refused, kProcesses - 1);
        Binder found(AServiceManager_checkService(name.c_str()));
        EXPECT_EQ(pidBehind(found.get()), winner);
        ::close(go[1]);
        // Ends the helpers by closing their input instead of killing them, so the registration
        // below follows orderly exits.
        for (auto& helper : helpers) helper->reap();
        // Nothing any of them left trips the next registration.
        Binder echo(newEcho());
        EXPECT_EQ(AServiceManager_addService(echo.get(), name.c_str()), EX_NONE);
    }
}

// Waits in a thread, so that a wait that never ends fails the test instead of hanging it.
std::future<int32_t> waitInThread(const char* name) {
    // The thread keeps the pointer, not a copy, so name must outlive it; the callers pass
    // constants. A future from std::async blocks in its destructor until the thread ends, so a
    // stuck waiter has to be released before its test can return.
    return std::async(std::launch::async, [name] {
        Binder found(AServiceManager_waitForService(name));
        return pidBehind(found.get());
    });
}

TEST_F(Registry, AWaiterGetsTheServiceAsItRegistersAndAgainAfterARestart) {
    for (const char* phase : {"first start", "restart"}) {
        SCOPED_TRACE(phase);
        std::future<int32_t> waited = waitInThread(kName);
        // Gives the thread time to get into its wait. In the restart phase the check that follows
        // also shows that the killed service's leftovers don't satisfy a waiter.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        auto helper = serveElsewhere(kName);
        const auto registered = Clock::now();
        if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Lets the waiter go before failing, so the test ends.
            Binder echo(newEcho());
            // Any registration under the name will do, even this process's own: the waiter returns
            // and its future can be destroyed.
            AServiceManager_addService(echo.get(), kName);
            FAIL() << "waitForService did not return";
        }
        EXPECT_EQ(waited.get(), helper->pid());
        std::printf("[ registry ] %s: waitForService returned %.1f ms after the helper said it "
                    "registered\n",
                    phase,
                    std::chrono::duration<double, std::milli>(Clock::now() - registered).count());
        helper->kill();
    }
}

TEST_F(Registry, NotificationsTellEveryRegistrationUntilDeleted) {
    // Shared with the callback, which may run on another thread, hence the mutex. It has to
    // outlive the registration, because the callback reaches it through the cookie.
    struct Seen {
        std::mutex mutex;
        std::vector<int32_t> pids;
    } seen;
    auto callback = [](const char* instance, AIBinder* registered, void* cookie) {
        auto* into = static_cast<Seen*>(cookie);
        EXPECT_STREQ(instance, kName);
        const int32_t pid = pidBehind(registered);
        std::lock_guard<std::mutex> lock(into->mutex);
        into->pids.push_back(pid);
    };
    auto seenCount = [&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.pids.size();
    };
    auto waitForCount = [&](size_t count) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (seenCount() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Equality rather than at least, so a registration reported twice fails here.
        return seenCount() == count;
    };

    auto first = serveElsewhere(kName);
    const pid_t firstPid = first->pid();
    AServiceManager_NotificationRegistration* registration =
            AServiceManager_registerForServiceNotifications(kName, callback, &seen);
    ASSERT_NE(registration, nullptr);
    ASSERT_TRUE(waitForCount(1)) << "a service already running is told at once";
    first->kill();
    auto second = serveElsewhere(kName);
    const pid_t secondPid = second->pid();
    ASSERT_TRUE(waitForCount(2)) << "the restarted service";
    // Comes before the third service starts, so that start must go unreported.
    AServiceManager_NotificationRegistration_delete(registration);
    second->kill();
    auto third = serveElsewhere(kName);
    // A call that must not come can only be given time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seenCount(), 2u) << "told after the registration was deleted";
    // Taken after the last seenCount(), which locks the same mutex and would deadlock if it were
    // already held.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.pids, (std::vector<int32_t>{firstPid, secondPid}));
    // Deleting null must be accepted.
    AServiceManager_NotificationRegistration_delete(nullptr);
}

TEST_F(Registry, TheManifestDeclaresInstancesAndStartsALazyOne) {
    // Made by its first use.
    ASSERT_EQ(AServiceManager_checkService(kName), nullptr);
    const std::string pidFile = base() + "/lazy.pid";
    const std::string manifest = directory() + "/manifest";
    {
        // The inner scope closes the stream, so the whole text is in the file before the registry
        // reads it.
        std::ofstream out(manifest);
        // Covers a comment line, a bare name, an indented name with a command and a trailing
        // comment, an empty line, a name that must be ignored and a second interface.
        out << "# declared instances\n"
            << "test.registry.IEcho/default\n"
            << "   test.registry.IEcho/lazy   " << REGISTRY_HELPER
            << " serve test.registry.IEcho/lazy --stay --pid-file " << pidFile << "  # lazy\n"
            << "\n"
            << "test.registry.IEcho/../escape\n"
            << "test.registry.IOther/default\n";
    }
    ASSERT_EQ(::chmod(manifest.c_str(), 0600), 0);

    EXPECT_TRUE(AServiceManager_isDeclared("test.registry.IEcho/default"));
    EXPECT_TRUE(AServiceManager_isDeclared("test.registry.IEcho/lazy"));
    EXPECT_TRUE(AServiceManager_isDeclared("test.registry.IOther/default"));
    EXPECT_FALSE(AServiceManager_isDeclared("test.registry.IEcho/other"));
    EXPECT_FALSE(AServiceManager_isDeclared("test.registry.IEcho/../escape"));
    std::vector<std::string> instances;
    // The callback gets the part after the slash, so test.registry.IEcho/lazy arrives as lazy. The
    // IOther line must not appear.
    AServiceManager_forEachDeclaredInstance(
            "test.registry.IEcho", &instances, [](const char* instance, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(instance);
            });
    EXPECT_EQ(instances, (std::vector<std::string>{"default", "lazy"}));

    // Waiting for the lazy one starts it.
    std::future<int32_t> waited = waitInThread("test.registry.IEcho/lazy");
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const int32_t pid = waited.get();
    // Stays -1 if the file is missing or empty, which no process id matches.
    int recorded = -1;
    std::ifstream(pidFile) >> recorded;
    EXPECT_EQ(pid, recorded);
    // No Helper owns the process the manifest started, so it is ended by its recorded id. The
    // guard matters: kill() with -1 would signal every process this user may signal.
    if (recorded > 0) ::kill(recorded, SIGKILL);

    // A manifest others may write runs nothing and declares nothing.
    ASSERT_EQ(::chmod(manifest.c_str(), 0622), 0);
    EXPECT_FALSE(AServiceManager_isDeclared("test.registry.IEcho/default"));
}

}  // namespace

namespace listing {

// Copies of an entry's fields, with strings in place of the pointers, so they stay usable after
// the callback returns.
struct Listed {
    std::string instance;
    std::string descriptor;
    pid_t pid;
    bool alive;
    // Lets whole vectors be compared, so order and number of entries are checked along with the
    // fields.
    bool operator==(const Listed&) const = default;
};

std::vector<Listed> listed() {
    std::vector<Listed> entries;
    const binder_status_t status = ABinderHost_Registry_forEachEntry(
            &entries, [](const ABinderHost_RegistryEntry* entry, void* context) {
                static_cast<std::vector<Listed>*>(context)->push_back(
                        {entry->instance, entry->descriptor, entry->pid, entry->alive});
            });
    // A non-fatal check, since a fatal one can't be used in a function that returns a value.
    EXPECT_EQ(status, STATUS_OK);
    return entries;
}

}  // namespace listing

TEST_F(Registry, TheListingGivesEachEntryAndPassesOverFilesThatAreNone) {
    using listing::Listed;
    // An unused registry must list as empty and still report STATUS_OK.
    EXPECT_EQ(listing::listed(), std::vector<Listed>{});
    Binder echo(newEcho());
    ASSERT_EQ(AServiceManager_addService(echo.get(), kName), EX_NONE);
    const std::string elsewhere = "test.registry.IEcho/elsewhere";
    auto helper = serveElsewhere(elsewhere);
    // Saved now because kill() resets the helper's own copy to -1, and the dead entry is expected
    // to show this id.
    const pid_t helperPid = helper->pid();
    helper->kill();
    const std::string descriptor = AIBinder_Class_getDescriptor(AIBinder_getClass(echo.get()));

    // Beside them, files that only look like entries: none of them may be listed or trip it.
    const std::string realEntry = fs::path(fileEndingIn(".entry")).filename().string();
    // The id of a running process, so the strays can't be passed over merely for naming a dead
    // one.
    const std::string self = std::to_string(::getpid());
    // Not the hash of the name it holds.
    std::ofstream(directory() + "/s-0123456789abcdef.entry")
            << "test.registry.IEcho/stray\n" << self << " 1\nx\n";
    std::ofstream(directory() + "/s-1111111111111111.entry") << "../escape\n" << self << " 1\n";
    std::ofstream(directory() + "/s-2222222222222222.entry") << std::string(4096, 'x');
    std::ofstream(directory() + "/s-3333333333333333.entry");  // empty
    fs::create_directory(directory() + "/s-4444444444444444.entry");
    // Points at a genuine entry, so following the link would list that service twice.
    fs::create_symlink(directory() + "/" + realEntry, directory() + "/s-5555555555555555.entry");
    // Its first line is a registered name, but the file isn't named like an entry.
    std::ofstream(directory() + "/notes.txt") << kName << "\n" << self << " 1\n";

    // In order of name; the killed service's entry stays, dead, with its pid.
    EXPECT_EQ(listing::listed(), (std::vector<Listed>{{kName, descriptor, ::getpid(), true},
                                                      {elsewhere, descriptor, helperPid, false}}));

    // Registered again, the name shows its new holder.
    auto again = serveElsewhere(elsewhere);
    EXPECT_EQ(listing::listed(), (std::vector<Listed>{{kName, descriptor, ::getpid(), true},
                                                      {elsewhere, descriptor, again->pid(), true}}));
}

TEST_F(Registry, ThePrivateDirectoryCheckIsTheRegistrysOwn) {
    const std::string plain = base() + "/plain";
    std::ofstream(plain) << "x";
    const std::string open = base() + "/open";
    fs::create_directory(open);
    // Sets the mode explicitly, since create_directory is subject to the umask. Execute permission
    // for the group alone, 0710, must already be too open.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
    const std::string closed = base() + "/closed";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
    const std::string link = base() + "/link";
    // The target would pass by itself, so a refusal shows that the link is judged and not what it
    // leads to.
    fs::create_directory_symlink(closed, link);
    struct Case {
        std::string path;
        binder_status_t status;
        std::string reason;
    };
    const Case cases[] = {
            {closed, STATUS_OK, ""},
            {open, STATUS_PERMISSION_DENIED, open + " is open to other users (expected mode 0700)"},
            {plain, STATUS_PERMISSION_DENIED, plain + " is not a directory"},
            {link, STATUS_PERMISSION_DENIED, link + " is not a directory"},
            {base() + "/missing", STATUS_NAME_NOT_FOUND,
             base() + "/missing: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Filled beforehand so that the successful case proves the buffer is emptied rather than
        // left alone.
        char reason[512] = "unchanged";
        EXPECT_EQ(ABinderHost_checkPrivateDirectory(c.path.c_str(), reason, sizeof reason), c.status);
        EXPECT_EQ(std::string(reason), c.reason);
    }
    // A reason that does not fit is cut, never overrun.
    char small[8];
    std::memset(small, '#', sizeof small);
    // A size of 4 leaves room for three characters and the terminator at small[3], so the filler
    // at small[4] must still be there.
    EXPECT_EQ(ABinderHost_checkPrivateDirectory(plain.c_str(), small, 4), STATUS_PERMISSION_DENIED);
    EXPECT_EQ(std::string(small), plain.substr(0, 3));
    EXPECT_EQ(small[4], '#');

    // The registry itself refuses what the check refuses, with the same reason.
    use(open);
    char where[512];
    char why[512];
    EXPECT_EQ(ABinderHost_Registry_directory(where, sizeof where, why, sizeof why),
              STATUS_PERMISSION_DENIED);
    // The path is reported even though the directory is refused, so a caller can say which one was
    // meant.
    EXPECT_EQ(std::string(where), open);
    EXPECT_EQ(std::string(why), open + " is open to other users (expected mode 0700)");
    // Must fail before it visits anything, so the callback counts as a failure if it runs.
    EXPECT_EQ(ABinderHost_Registry_forEachEntry(nullptr, [](const ABinderHost_RegistryEntry*, void*) {
                  ADD_FAILURE() << "called for a refused registry";
              }),
              STATUS_PERMISSION_DENIED);
}
