// Idle sessions cost their service no CPU time: no thread spins, polls or wakes on a timer for a
// connection nobody calls on, on the socket path and with the shared mailboxes alike (the suite
// runs once with each). Measured from /proc over a few seconds, not timed against a clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress_process.h"
#include "stress_service.h"

namespace {

using namespace stress;

// User plus system CPU time of a process so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
}

TEST(IdleTest, AHundredConnectedClientsCostTheServiceUnderOnePercentOfACore) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    std::vector<std::shared_ptr<q::IDisplay>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(service.connectDisplay());
        ASSERT_NE(clients.back(), nullptr);
        // Each has called once, so that every part of a session has been used.
        q::DISPLAY_RET ret;
        ASSERT_TRUE(clients.back()->displaySetBrightness(i, &ret).isOk());
    }
    // Past the binder threads' park time and the sweep's first rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = cpuTicks(service.pid());
    const long mineBefore = cpuTicks(getpid());
    constexpr int kSeconds = 3;
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const long spent = cpuTicks(service.pid()) - before;
    const long mine = cpuTicks(getpid()) - mineBefore;
    const long budget = sysconf(_SC_CLK_TCK) * kSeconds / 100;  // 1 % of one core
    EXPECT_LE(spent, budget) << spent << " ticks in " << kSeconds << " s";
    EXPECT_LE(mine, budget) << mine << " ticks in " << kSeconds << " s, this process";
    clients.clear();
    EXPECT_EQ(service.helper().finish(), 0);
}

}  // namespace
