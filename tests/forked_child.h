// A child forked by a test, killed and reaped however the test ends: an assertion that returns
// early must not leave it running, or the test process's output stays open and the test hangs
// until its time limit, with the child still spinning or waiting.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quenvar_test {

class ForkedChild {
public:
    // Forks at once; pid() is 0 in the child, which must never return from its branch.
    ForkedChild() : mPid(::fork()) {}
    ~ForkedChild() { stop(); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return mPid; }

    void stop() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    pid_t mPid;
};

// Waits (up to the limit) until every thread of this process but the caller sleeps. A fork taken
// while another thread is inside an allocator whose lock the fork does not take (the sanitizers'
// are such) leaves the child's first allocation waiting for ever; a thread that has just been
// started allocates as it starts. A thread blocked on a lock sleeps too, but then whoever holds
// that lock runs, and the wait goes on.
inline bool awaitOtherThreadsAsleep(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string self = std::to_string(::gettid());
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool quiet = true;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self) continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command, which is in parentheses and may hold spaces.
            const size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S') {
                quiet = false;
                break;
            }
        }
        if (quiet) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quenvar_test
