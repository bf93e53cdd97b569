// Shared by the transport tests: a private socket directory, the helper process, and waiting
// for a condition with a generous deadline instead of sleeping.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <hostbinder/transport.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"

extern char** environ;

namespace transport_test {

using Clock = std::chrono::steady_clock;

// Polls until done() holds or a deadline far beyond any normal delay passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class SocketDir {
  public:
    SocketDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtp-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) mPath = buffer.data();
    }
    ~SocketDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    std::string path(const std::string& name) const { return mPath + "/" + name; }

  private:
    std::string mPath;
};

// The helper process, with its stdin (closing it ends "serve") and stdout (for "ready").
class Helper {
  public:
    // errorPath, when given, receives the helper's standard error.
    explicit Helper(const std::vector<std::string>& args, const std::string& errorPath = "") {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!errorPath.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        std::vector<std::string> all{TRANSPORT_HELPER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~Helper() {
        if (mIn >= 0) close(mIn);
        if (mOut >= 0) close(mOut);
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    pid_t pid() const { return mPid; }

    bool waitReady() { return readLine(std::chrono::seconds(30)) == "ready"; }

    // The next line the helper prints, without its newline; "" when none comes in time.
    std::string readLine(std::chrono::milliseconds wait) {
        std::string line;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return "";
            pollfd p{mOut, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char c;
            if (read(mOut, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
    }

    void kill9() {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    // Writes a line to the helper's stdin.
    bool say(const std::string& line) {
        const std::string text = line + "\n";
        return write(mIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Closes stdin and waits for a clean exit; returns the exit status.
    int finish() {
        close(mIn);
        mIn = -1;
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
};

// A probe service in a helper process, and the remote binder of a connection to it.
class ServiceProcess {
  public:
    explicit ServiceProcess(uint32_t threads = 4)
        : mPath(mDir.path("probe.sock")), mHelper({"serve", mPath, std::to_string(threads)}) {
        mReady = mHelper.waitReady();
    }
    bool ready() const { return mReady; }
    const std::string& path() const { return mPath; }
    Helper& helper() { return mHelper; }

    AIBinder* connect() {
        AIBinder* binder = nullptr;
        if (ABinderHost_connect(mPath.c_str(), &binder) != STATUS_OK) return nullptr;
        AIBinder_associateClass(binder, probe::probeClass());
        return binder;
    }

  private:
    SocketDir mDir;
    std::string mPath;
    Helper mHelper;
    bool mReady = false;
};

// --- small call helpers, all through the public API ---------------------------------------

struct Call {
    explicit Call(AIBinder* binder) : binder(binder) { AIBinder_prepareTransaction(binder, &in); }
    ~Call() {
        AParcel_delete(in);
        AParcel_delete(out);
    }
    binder_status_t run(transaction_code_t code, binder_flags_t flags = 0) {
        return AIBinder_transact(binder, code, &in, &out, flags);
    }
    int32_t readInt() {
        int32_t value = -1;
        EXPECT_EQ(AParcel_readInt32(out, &value), STATUS_OK);
        return value;
    }
    AIBinder* binder;
    AParcel* in = nullptr;
    AParcel* out = nullptr;
};

struct Stats {
    int32_t liveBinders = -1;
    int32_t openFds = -1;
    int32_t deaths = -1;
    int32_t blocked = -1;
};

inline Stats statsOf(AIBinder* service) {
    Stats stats;
    Call call(service);
    if (call.run(probe::kStats) != STATUS_OK) return stats;
    stats.liveBinders = call.readInt();
    stats.openFds = call.readInt();
    stats.deaths = call.readInt();
    stats.blocked = call.readInt();
    return stats;
}

// Stats of a service reached over a connection of its own, which is gone again on return.
inline Stats freshStatsOf(const std::string& path) {
    AIBinder* service = nullptr;
    if (ABinderHost_connect(path.c_str(), &service) != STATUS_OK) return Stats{};
    AIBinder_associateClass(service, probe::probeClass());
    Stats stats = statsOf(service);
    AIBinder_decStrong(service);
    return stats;
}

// A probe service in another process and a client of it. At the end both processes hold exactly
// the descriptors they held once the client's first connection was in place: whatever a case
// sent or received has been closed on both sides.
class ServiceAndClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mService.ready());
        mClient = mService.connect();
        ASSERT_NE(mClient, nullptr);
        mServiceFdsBefore = statsOf(mClient).openFds;
        mFdsBefore = probe::openFdCount();
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([&] { return statsOf(mClient).openFds == mServiceFdsBefore; }))
                << "the service kept descriptors";
        EXPECT_TRUE(eventually([&] { return probe::openFdCount() == mFdsBefore; }))
                << "the client kept descriptors: " << probe::openFdCount() - mFdsBefore
                << " more than the " << mFdsBefore << " it had, now\n"
                << quenvar_test::describeOpenDescriptors();
        AIBinder_decStrong(mClient);
    }

    ServiceProcess mService{2};
    AIBinder* mClient = nullptr;
    int mServiceFdsBefore = 0;
    int mFdsBefore = 0;
};

}  // namespace transport_test
