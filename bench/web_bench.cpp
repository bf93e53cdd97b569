// What serve --web costs a client: one displaySetBrightness through BpDisplay over the socket
// transport, against the simulated panel alone and against the same panel behind the recording
// layer with its web view serving one attached viewer 10 events per call (the call's own and 9
// more fed into the log meanwhile, as a busier service would). Both services live in this process
// and are called alternately, block by block, so that both see the same machine; the summary is
// the web side's time over the plain one's per round, min/median/max (target <= 1.05).
#include <benchmark/benchmark.h>

#include <hostbinder/transport.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
constexpr int kEventsPerCall = 10;

// The panel, counting its brightness calls for the feeder.
class CountedPanel : public PanelService {
public:
    ndk::ScopedAStatus displaySetBrightness(int32_t brightness, q::DISPLAY_RET* out) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        return PanelService::displaySetBrightness(brightness, out);
    }
    std::atomic<long> calls{0};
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
    std::shared_ptr<CountedPanel> webPanel = ndk::SharedRefBase::make<CountedPanel>();
    CallLog log;
    std::unique_ptr<WebView> view;
    Service plain;
    Service web;
    std::atomic<bool> running{true};
    std::atomic<long> viewerBytes{0};
    std::thread viewer;
    std::thread feeder;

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
        web = serve(dir + "/web.sock",
                    ndk::SharedRefBase::make<RecordingDisplay>(webPanel, log)->asBinder());
        if (plain.proxy == nullptr || web.proxy == nullptr) return false;

        const int fd = quenvar_web_test::connectLoopback(view->port());
        const std::string host = "127.0.0.1:" + std::to_string(view->port());
        if (fd < 0 || !quenvar_web_test::sendText(fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
            return false;
        }
        viewer = std::thread([this, fd] {
            char buffer[65536];
            while (running.load()) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0) break;
                viewerBytes += got;
            }
            close(fd);
        });
        feeder = std::thread([this] {
            long fed = 0;
            while (running.load()) {
                const long calls = webPanel->calls.load(std::memory_order_relaxed);
                for (; fed < calls; ++fed) {
                    for (int i = 1; i < kEventsPerCall; ++i) {
                        CallRecord record;
                        record.arrived = std::chrono::system_clock::now();
                        record.operation = "displaySetBrightness";
                        record.arguments = "128";
                        record.result = "SUCCESS";
                        record.status = "OK";
                        record.ok = true;
                        log.add(std::move(record));
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        while (view->viewers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    void stop() {
        running = false;
        if (feeder.joinable()) feeder.join();
        plain.proxy.reset();
        web.proxy.reset();
        view.reset();  // ends the viewer's stream
        if (viewer.joinable()) viewer.join();
        for (ABinderHost_Server* server : {plain.server, web.server}) {
            if (server != nullptr) ABinderHost_Server_shutdown(server);
        }
        std::filesystem::remove_all(dir);
    }
};

Rig* rig = nullptr;

void smallCall(benchmark::State& state, bool withWeb) {
    q::IDisplay& display = withWeb ? *rig->web.proxy : *rig->plain.proxy;
    q::DISPLAY_RET ret;
    for (auto _ : state) {
        if (!display.displaySetBrightness(128, &ret).isOk()) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(ret);
    }
}

// Prints each block as it ends, then the ratio of the rounds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || quenvar_bench::failed(run)) continue;
            const std::string name = run.run_name.function_name;
            const double seconds = run.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
            const int round = std::stoi(name.substr(name.rfind('/') + 1));
            (name.find("/web/") != std::string::npos ? web : plain)[round] = seconds;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<double> ratios;
        for (const auto& [round, seconds] : web) {
            if (plain.contains(round)) ratios.push_back(seconds / plain[round]);
        }
        if (ratios.empty()) return;
        std::sort(ratios.begin(), ratios.end());
        std::printf("\nsmall call with the web view (1 viewer, %d events per call) over without, "
                    "%zu interleaved rounds of %d calls:\n",
                    kEventsPerCall, ratios.size(), kCallsPerBlock);
        std::printf("  min %.3f  median %.3f  max %.3f   (target: median <= 1.05)\n", ratios.front(),
                    ratios[ratios.size() / 2], ratios.back());
        std::printf("  the viewer read %.1f MB\n", static_cast<double>(rig->viewerBytes.load()) / 1e6);
        std::fflush(stdout);
    }

private:
    std::map<int, double> plain;
    std::map<int, double> web;
};

}  // namespace

int main(int argc, char** argv) {
    Rig local;
    rig = &local;
    if (!local.start()) {
        std::fprintf(stderr, "could not set up the two services\n");
        local.stop();
        return 1;
    }
    for (int round = 0; round < kRounds; ++round) {
        // Which of the two goes first alternates, so that neither always follows the other.
        const bool webFirst = round % 2 == 1;
        for (bool withWeb : {webFirst, !webFirst}) {
            const std::string name = std::string("SmallCall/") + (withWeb ? "web/" : "plain/") +
                                     std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), smallCall, withWeb)
                    ->Iterations(kCallsPerBlock)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
        }
    }
    const int result = quenvar_bench::runBenchmarks<RatioReporter>(argc, argv);
    local.stop();
    return result;
}
