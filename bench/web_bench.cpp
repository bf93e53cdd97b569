// What serve --web costs a client: one displaySetBrightness through BpDisplay over the socket
// transport, against the simulated panel alone and against the same panel behind the recording
// layer with its web view serving one attached viewer, 10 records per call (the call's own and 9
// more that the panel hands over on the same binder thread, made as the recording layer makes
// them, as if each call were ten). Both services live in this process and are called in turn,
// block by block, so that both see the same machine; the summary is the web side's time over
// the plain one's per round, min/median/max (target <= 1.05). A second plain service is called in
// the same turns as a control: its ratio shows what the machine's noise alone makes of two
// identical services. At this rate the viewer is shown only a small share of the records (the
// log's ring holds 1024 between takes, a batch shows at most the log's 200): the summary says how
// many call events it received, so that the figure is not read as the cost of showing them all.
#include <benchmark/benchmark.h>

#include <hostbinder/transport.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "call_log.h"
#include "panel_service.h"
#include "recording_display.h"
#include "transaction_relay.h"
#include "web_test_util.h"
#include "web_view.h"

namespace {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;
using namespace quenvar::tool;

constexpr int kRounds = 31;
constexpr int kCallsPerBlock = 2000;
// --events=N changes it; 1 is the call's own record alone.
int eventsPerCall = 10;

// The panel, handing 9 more records to the log with each brightness call. They are made as the
// recording layer makes the call's own, so that each costs the binder thread what a recorded
// call would.
class BusyPanel : public PanelService {
public:
    explicit BusyPanel(CallLog& log) : mLog(log) {}
    ndk::ScopedAStatus displaySetBrightness(int32_t brightness, q::DISPLAY_RET* out) override {
        ndk::ScopedAStatus status = PanelService::displaySetBrightness(brightness, out);
        for (int i = 1; i < eventsPerCall; ++i) {
            const auto start = std::chrono::steady_clock::now();
            mLog.add(recording::recordOf<&q::IDisplay::displaySetBrightness>(
                    mLog.wallTime(start), std::chrono::steady_clock::now() - start, status, *out,
                    brightness));
        }
        return status;
    }

private:
    CallLog& mLog;
};

struct Service {
    ABinderHost_Server* server = nullptr;
    std::shared_ptr<q::IDisplay> proxy;
};

Service serve(const std::string& path, ndk::SpAIBinder binder) {
    Service service;
    ndk::SpAIBinder root = newRelay(std::move(binder), {});
    if (ABinderHost_serve(path.c_str(), root.get(), nullptr, &service.server) != STATUS_OK) return {};
    AIBinder* remote = nullptr;
    if (ABinderHost_connect(path.c_str(), &remote) != STATUS_OK) return {};
    service.proxy = q::IDisplay::fromBinder(ndk::SpAIBinder(remote));
    return service;
}

struct Rig {
    std::string dir;
    std::shared_ptr<PanelService> plainPanel = ndk::SharedRefBase::make<PanelService>();
    std::shared_ptr<PanelService> controlPanel = ndk::SharedRefBase::make<PanelService>();
    CallLog log;
    std::shared_ptr<BusyPanel> webPanel = ndk::SharedRefBase::make<BusyPanel>(log);
    std::unique_ptr<WebView> view;
    Service plain;
    Service control;
    Service web;
    std::atomic<bool> running{true};
    std::atomic<long> viewerBytes{0};
    std::atomic<long> viewerCalls{0};
    std::thread viewer;

    bool start() {
        dir = (std::filesystem::temp_directory_path() / "qvweb-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) return false;
        std::string error;
        view = WebView::start(*webPanel, log, {}, &error);
        if (view == nullptr) {
            std::fprintf(stderr, "web view: %s\n", error.c_str());
            return false;
        }
        plain = serve(dir + "/plain.sock", plainPanel->asBinder());
        control = serve(dir + "/control.sock", controlPanel->asBinder());
        web = serve(dir + "/web.sock",
                    ndk::SharedRefBase::make<RecordingDisplay>(webPanel, log)->asBinder());
        if (plain.proxy == nullptr || control.proxy == nullptr || web.proxy == nullptr) return false;

        const int fd = quenvar_web_test::connectLoopback(view->port());
        const std::string host = "127.0.0.1:" + std::to_string(view->port());
        if (fd < 0 || !quenvar_web_test::sendText(fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
            return false;
        }
        viewer = std::thread([this, fd] {
            static constexpr std::string_view kCallEvent = "event: call\n";
            char buffer[65536];
            std::string tail;  // the end of the last read, for an event name cut between two
            while (running.load()) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0) break;
                viewerBytes += got;
                tail.append(buffer, static_cast<size_t>(got));
                for (size_t at = 0; (at = tail.find(kCallEvent, at)) != std::string::npos;
                     at += kCallEvent.size()) {
                    ++viewerCalls;
                }
                if (tail.size() >= kCallEvent.size()) {
                    tail.erase(0, tail.size() - kCallEvent.size() + 1);
                }
            }
            close(fd);
        });
        while (view->viewers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    void stop() {
        running = false;
        plain.proxy.reset();
        control.proxy.reset();
        web.proxy.reset();
        view.reset();  // ends the viewer's stream
        if (viewer.joinable()) viewer.join();
        for (ABinderHost_Server* server : {plain.server, control.server, web.server}) {
            if (server != nullptr) ABinderHost_Server_shutdown(server);
        }
        std::filesystem::remove_all(dir);
    }
};

Rig* rig = nullptr;

enum Side { kPlain, kControl, kWeb };
constexpr const char* kSideNames[] = {"plain", "control", "web"};

void smallCall(benchmark::State& state, Side side) {
    q::IDisplay& display = side == kWeb ? *rig->web.proxy : side == kControl ? *rig->control.proxy : *rig->plain.proxy;
    q::DISPLAY_RET ret;
    for (auto _ : state) {
        if (!display.displaySetBrightness(128, &ret).isOk()) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(ret);
    }
}

// Prints each block as it ends, then the ratios of the rounds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that the table stays readable in a file or a pipe.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || quenvar_bench::failed(run)) continue;
            const std::string name = run.run_name.function_name;
            const double seconds = run.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
            const int round = std::stoi(name.substr(name.rfind('/') + 1));
            const std::string side = name.substr(name.find('/') + 1, name.rfind('/') - name.find('/') - 1);
            blocks[side][round] = seconds;
            if (side == "web") webCalls += run.iterations;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nsmall call over the plain service's, %d interleaved rounds of %d calls:\n",
                    kRounds, kCallsPerBlock);
        const std::string web =
                "web view, 1 viewer, " + std::to_string(eventsPerCall) + " records per call";
        printRatios(web.c_str(), blocks["web"], "(target: median <= 1.05)");
        printRatios("control, a second plain service", blocks["control"], "(the noise)");
        // What the viewer was shown of the records the calls made: the rest were counted as
        // dropped when the log's ring was full, or left out of a batch beyond the log's bound.
        const long made = static_cast<long>(webCalls) * eventsPerCall;
        std::printf("  the viewer read %.1f MB: %ld call events of the %ld records made (%.1f%%)\n",
                    static_cast<double>(rig->viewerBytes.load()) / 1e6, rig->viewerCalls.load(),
                    made, made > 0 ? 100.0 * static_cast<double>(rig->viewerCalls.load()) / made : 0.0);
        std::fflush(stdout);
    }

private:
    void printRatios(const char* what, const std::map<int, double>& side, const char* note) {
        std::vector<double> ratios;
        for (const auto& [round, seconds] : side) {
            if (blocks["plain"].contains(round)) ratios.push_back(seconds / blocks["plain"][round]);
        }
        if (ratios.empty()) return;
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %-40s min %.3f  median %.3f  max %.3f   %s\n", what, ratios.front(),
                    ratios[ratios.size() / 2], ratios.back(), note);
    }

    std::map<std::string, std::map<int, double>> blocks;
    int64_t webCalls = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--events=", 9) == 0) {
            eventsPerCall = std::max(1, std::atoi(argv[i] + 9));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    Rig local;
    rig = &local;
    if (!local.start()) {
        std::fprintf(stderr, "could not set up the two services\n");
        local.stop();
        return 1;
    }
    for (int round = 0; round < kRounds; ++round) {
        // The order rotates, so that no side always follows the same other.
        for (int turn = 0; turn < 3; ++turn) {
            const Side side = static_cast<Side>((round + turn) % 3);
            const std::string name = std::string("SmallCall/") + kSideNames[side] + "/" +
                                     std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), smallCall, side)
                    ->Iterations(kCallsPerBlock)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
        }
    }
    const int result = quenvar_bench::runBenchmarks<RatioReporter>(argc, argv);
    local.stop();
    return result;
}
