// A service with more binder threads than the machine has cores, called flat out by more client
// threads than it has binder threads, from many processes, while each of them keeps opening
// sessions of its own. Under such overload calls wait longer, and that is all: no greeting waits
// behind the calls until a client's handshake limit ends a live session, and every reply is the
// answer to its own call. The latencies are printed, not asserted: they measure the machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stress_process.h"

namespace {

using namespace std::chrono_literals;
using stress::fromEnvironment;

struct LoadLine {
    long long calls = -1, failed = -1, p50 = 0, p99 = 0, max = 0;
    std::string firstFailure;
};

LoadLine parse(const std::string& line) {
    LoadLine parsed;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        long long value = 0;
        if (!(in >> value)) break;
        if (word == "calls") parsed.calls = value;
        if (word == "failed") parsed.failed = value;
        if (word == "p50") parsed.p50 = value;
        if (word == "p99") parsed.p99 = value;
        if (word == "max") parsed.max = value;
    }
    return parsed;
}

// The shape that showed the fault (128 processes of 4 threads against 16 binder threads) scaled
// down to run in a few seconds on 2 cores: still more binder threads than cores, more callers
// than binder threads, and sessions opened all along. The handshake limit is shortened (unless
// the environment sets it already) so that a greeting stuck behind calls shows within the run;
// QUENVAR_OVERLOAD_PROCESSES, _CLIENT_THREADS, _SERVER_THREADS and _MILLIS set the size for a
// run by hand, e.g. 128, 4, 16 and 20000 for the full case.
TEST(OverloadTest, NoSessionDiesAndEveryReplyMatchesItsCall) {
    const int processes = fromEnvironment("QUENVAR_OVERLOAD_PROCESSES", 8);
    const int clientThreads = fromEnvironment("QUENVAR_OVERLOAD_CLIENT_THREADS", 4);
    const int serverThreads = fromEnvironment("QUENVAR_OVERLOAD_SERVER_THREADS", 16);
    const int millis = fromEnvironment("QUENVAR_OVERLOAD_MILLIS", 3000);
    setenv("ABINDERHOST_PEER_TIMEOUT_MS", "2000", 0);

    stress::ServiceProcess service(static_cast<uint32_t>(serverThreads));
    ASSERT_TRUE(service.ready());
    std::vector<std::unique_ptr<transport_test::Helper>> clients;
    for (int p = 0; p < processes; ++p) {
        clients.push_back(std::make_unique<transport_test::Helper>(std::vector<std::string>{
                "load", service.displayPath(), std::to_string(clientThreads),
                std::to_string(millis)}));
    }
    long long calls = 0;
    long long failed = 0;
    long long worstP99 = 0;
    long long worstMax = 0;
    std::vector<long long> medians;
    std::string firstFailure;
    // The bound on the run: its own length plus far more than any wait a live service causes.
    const auto deadline = transport_test::Clock::now() + std::chrono::milliseconds(millis) + 60s;
    for (int p = 0; p < processes; ++p) {
        SCOPED_TRACE("client process " + std::to_string(p));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - transport_test::Clock::now());
        const LoadLine line = parse(clients[static_cast<size_t>(p)]->readLine(left));
        const std::string failure =
                clients[static_cast<size_t>(p)]->readLine(std::chrono::milliseconds(1000));
        ASSERT_GE(line.calls, 0) << "no result in time";
        EXPECT_GT(line.calls, 0);
        calls += line.calls;
        failed += line.failed;
        if (line.failed > 0 && firstFailure.empty()) firstFailure = failure;
        worstP99 = std::max(worstP99, line.p99);
        worstMax = std::max(worstMax, line.max);
        medians.push_back(line.p50);
    }
    std::sort(medians.begin(), medians.end());
    std::printf("overload: %d processes x %d threads against %d binder threads for %d ms: %lld "
                "calls, %lld failed; median of the processes' p50 %lld us, worst p99 %lld us, "
                "worst call %lld us\n",
                processes, clientThreads, serverThreads, millis, calls, failed,
                medians.empty() ? 0 : medians[medians.size() / 2], worstP99, worstMax);
    RecordProperty("calls", static_cast<int>(calls));
    RecordProperty("worst_p99_us", static_cast<int>(worstP99));
    RecordProperty("worst_call_us", static_cast<int>(worstMax));
    EXPECT_EQ(failed, 0) << "first: " << firstFailure;
    for (auto& client : clients) EXPECT_EQ(client->finish(), 0);
    EXPECT_EQ(service.helper().finish(), 0);
}

}  // namespace
