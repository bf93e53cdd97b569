// The simulated panel and the relay in front of it, called through the library's proxy on a
// binder that behaves as a remote one, as the tool's clients call them.
#include "operation_catalogue.h"
#include "panel_service.h"
#include "transaction_relay.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <gtest/gtest.h>
#include <android/binder_stability.h>
#include <hostbinder/test_hooks.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenvar::tool {
namespace {

using display::IDisplay;

// A call goes from the proxy through the loopback remote to the relay, and from there to the
// panel. Commands, sizes and failures thus cross in parcels, as they do between processes.
class PanelThroughProxy : public ::testing::Test {
protected:
    void SetUp() override { connect({}); }

    // Rebuilds everything in front of the panel with new relay options. The panel itself stays, so
    // its state carries over from one connection to the next. The old proxy and remote are let go
    // before the relay they lead to is replaced.
    void connect(RelayOptions options) {
        proxy.reset();
        remote = {};
        relay = newRelay(panel->asBinder(), std::move(options));
        ASSERT_NE(relay.get(), nullptr);
        // SpAIBinder takes over the reference it is given, so no separate release is needed.
        remote = ndk::SpAIBinder(ABinderHost_newLoopbackRemote(relay.get()));
        proxy = IDisplay::fromBinder(remote);
        ASSERT_NE(proxy, nullptr);
        // Guards the point of the fixture: on a local object the calls could go straight to the
        // methods, without parcels or relay.
        ASSERT_TRUE(proxy->isRemote());
    }

    // "STATUS -> RESULT" of one call made as `quenvar call` makes it.
    std::string call(const std::string& operation, const std::vector<std::string>& words) {
        // An unknown name or refused words come back as text too. Neither starts with "OK -> ", so
        // a mistake in a test's table shows up as a plain mismatch.
        const OperationEntry* entry = findOperation(operation);
        if (entry == nullptr) return "no operation " + operation;
        PreparedCall prepared = entry->prepare(words);
        if (!prepared.error.empty()) return "refused: " + prepared.error;
        CallResult result = prepared.run(*proxy);
        // The result is appended only for an OK status, since a failed call has none to show.
        return statusText(result.status) + (result.status.isOk() ? " -> " + result.resultText : "");
    }

    // The dump is asked of the relay and not of the panel, so it can include what the relay adds,
    // such as the operations it answers as unknown.
    std::string dumped() {
        FILE* file = std::tmpfile();
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(AIBinder_dump(relay.get(), fileno(file), nullptr, 0), STATUS_OK);
        // The dump was written through the descriptor, which shares its offset with the stream, so
        // reading has to go back to the start first.
        std::rewind(file);
        std::string text;
        char buffer[256];
        // Reads until fread returns 0, so a dump longer than the buffer is collected whole.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
        std::fclose(file);
        return text;
    }

    // SharedRefBase::make is the way the NDK requires such objects to be created. The fixture is
    // built anew for each test, so every test starts with a fresh panel.
    std::shared_ptr<PanelService> panel = ndk::SharedRefBase::make<PanelService>();
    ndk::SpAIBinder relay;
    ndk::SpAIBinder remote;
    std::shared_ptr<IDisplay> proxy;
};

// One session in order: each step may depend on the state the earlier ones left.
TEST_F(PanelThroughProxy, EveryOperationKeepsAndReportsThePanelState) {
    struct Step {
        const char* operation;
        std::vector<std::string> words;
        const char* expected;
    };
    // Order matters. The frame rate goes to 120, then the adaptive minimum to 60, and only
    // therefore is 30 refused and the adaptive sequence cut from 30,60,90,120 to 60,90,120.
    // Likewise ending the ageing test fails until one is started, succeeds once, then fails again.
    // A value out of range is an ordinary result, INVALID_ARGUMENT, while an unknown query is an
    // exception status.
    const Step steps[] = {
            {"displayGetBrightness", {}, "OK -> 128"},
            {"displaySetBrightness", {"200"}, "OK -> SUCCESS"},
            {"displaySetBrightness", {"256"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetBrightness", {"-1"}, "OK -> INVALID_ARGUMENT"},
            {"displayGetBrightness", {}, "OK -> 200"},
            {"displaySetAodBrightness", {"0"}, "OK -> SUCCESS"},
            {"displaySetAodBrightness", {"300"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetFps", {"45"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetFps", {"120"}, "OK -> SUCCESS"},
            {"displayGetFps", {"0"}, R"(OK -> DisplayOutInfo{value: 120, text: "120 Hz"})"},
            {"displayGetFps", {"1"}, R"(OK -> DisplayOutInfo{value: 30, text: "30 Hz"})"},
            {"displayGetFps", {"9"}, "EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9"},
            {"displaySetSelfAdaptMinFps", {"121"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetSelfAdaptMinFps", {"0"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetSelfAdaptMinFps", {"60"}, "OK -> SUCCESS"},
            // The fixed rate may not drop below the adaptive minimum.
            {"displaySetFps", {"30"}, "OK -> INVALID_ARGUMENT"},
            {"displayGetFpsSequence", {"0"}, R"(OK -> DisplayOutInfo{value: 4, text: "30,60,90,120"})"},
            {"displayGetFpsSequence", {"1"}, R"(OK -> DisplayOutInfo{value: 3, text: "60,90,120"})"},
            {"displayGetFpsSequence", {"-1"}, "EX_ILLEGAL_ARGUMENT: unknown frame-rate sequence query -1"},
            {"displayGetInfo", {"0"}, R"(OK -> DisplayOutInfo{value: 2, text: "simulated AMOLED 1080x2400"})"},
            {"displayGetInfo", {"1"}, R"(OK -> DisplayOutInfo{value: 1080, text: "1080x2400"})"},
            {"displayGetInfo", {"2"}, R"(OK -> DisplayOutInfo{value: 0, text: ""})"},
            {"getDisplayPanelType", {}, "OK -> 2"},
            {"mftSetEndTimeOfAgeing", {}, "OK -> FAILURE"},
            {"mftDisplayTest", {"NORMAL", "FLICKER"}, R"(OK -> DisplayOutInfo{value: 0, text: "NORMAL FLICKER passed"})"},
            {"mftDisplayTest", {"AGEING", "GRAY_SCALE"}, R"(OK -> DisplayOutInfo{value: 0, text: "AGEING GRAY_SCALE running"})"},
            {"mftDisplayTest", {"7", "0"}, "EX_ILLEGAL_ARGUMENT: unknown test 7 PATTERN_WHITE"},
            {"mftSetEndTimeOfAgeing", {}, "OK -> SUCCESS"},
            {"mftSetEndTimeOfAgeing", {}, "OK -> FAILURE"},
            {"setColortemperature", {"2499"}, "OK -> INVALID_ARGUMENT"},
            {"setColortemperature", {"10001"}, "OK -> INVALID_ARGUMENT"},
            {"setColortemperature", {"5000"}, "OK -> SUCCESS"},
            {"displayWriteToOeminfo", {"7"}, "OK -> SUCCESS"},
            {"displayWriteToOeminfoExt", {"15", "-5"}, "OK -> SUCCESS"},
            {"displayWriteToOeminfoExt", {"16", "1"}, "OK -> INVALID_ARGUMENT"},
            {"displayWriteToOeminfoExt", {"-1", "1"}, "OK -> INVALID_ARGUMENT"},
            {"displayGetInfo", {"2"}, R"(OK -> DisplayOutInfo{value: 2, text: "0=7,15=-5"})"},
            {"KXsetLightBrightness", {"256"}, "OK -> INVALID_ARGUMENT"},
            {"KXsetLightBrightness", {"10"}, "OK -> SUCCESS"},
            {"KXsetLight", {"NOTIFICATION", "value0=1,values=255:0:0", "value3=9"}, "OK -> SUCCESS"},
            {"KXsetLight", {"BATTERY"}, "OK -> SUCCESS"},
            {"KXsetLight", {"5", "value0=1"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetIdleMode", {"2"}, "OK -> INVALID_ARGUMENT"},
            {"displaySetIdleMode", {"1"}, "OK -> SUCCESS"},
            {"DisplayUniversal", {"0", "value=3", "text=echo me"}, R"(OK -> DisplayOutInfo{value: 3, text: "echo me"})"},
            {"DisplayUniversal", {"1", "text=colourTemperature"}, R"(OK -> DisplayOutInfo{value: 5000, text: "colourTemperature"})"},
            {"DisplayUniversal", {"1", "text=idle"}, R"(OK -> DisplayOutInfo{value: 1, text: "idle"})"},
            {"DisplayUniversal", {"1", "text=nothing"}, "EX_ILLEGAL_ARGUMENT: no state entry named 'nothing'"},
            {"DisplayUniversal", {"2", "value=7", "text=overheated"}, "EX_SERVICE_SPECIFIC 7: overheated"},
            {"DisplayUniversal", {"3"}, "EX_UNSUPPORTED_OPERATION: unknown command 3"},
            {"getInterfaceVersion", {}, "OK -> 2"},
            {"getInterfaceHash", {}, "OK -> notfrozen"},
    };
    for (const Step& step : steps) {
        std::string words;
        for (const auto& w : step.words) words += " " + w;
        SCOPED_TRACE(step.operation + words);
        EXPECT_EQ(call(step.operation, step.words), step.expected);
    }

    // Taken after the last step, so it shows the accepted values and none of the refused ones: the
    // frame rate is still 120 although 30 was tried later, and the AOD brightness is 0 in spite of
    // the 300. BATTERY was set without states and is listed with an empty array.
    const std::string dump = dumped();
    for (const char* line : {"  brightness: 200\n", "  AOD brightness: 0\n", "  frame rate: 120 Hz\n",
                             "  adaptive minimum frame rate: 60 Hz\n",
                             "  adaptive sequence: 60,90,120\n", "  idle mode: on\n",
                             "  colour temperature: 5000 K\n", "  light brightness: 10\n",
                             "  ageing: stopped, last test: AGEING GRAY_SCALE\n",
                             "  OEM info: 0=7, 15=-5\n", "  light BATTERY: []\n",
                             "  light NOTIFICATION: [LightState{value0: 1, values: [255, 0, 0], "
                             "value1: 0, value2: 0, value3: 0}, LightState{value0: 0, values: [], "
                             "value1: 0, value2: 0, value3: 9}]\n"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << "missing " << line << "in\n" << dump;
    }
    // No operation is disabled on this connection, so the relay has nothing to add.
    EXPECT_EQ(dump.find("answered as unknown"), std::string::npos);
}

// The list first holds exactly the allowed number of states, then one more. The refused call ends
// in value0=99, which serves as a marker: it must not appear in the dump. That works as long as
// the limit stays below 100, since the accepted states are numbered from 0.
TEST_F(PanelThroughProxy, TooManyLightStatesAreRefusedAndLeaveTheLightsAlone) {
    std::vector<std::string> words = {"BUTTONS"};
    for (int i = 0; i < PanelLimits::kMaxLightStates; ++i) words.push_back("value0=" + std::to_string(i));
    EXPECT_EQ(call("KXsetLight", words), "OK -> SUCCESS");
    words.push_back("value0=99");
    EXPECT_EQ(call("KXsetLight", words), "OK -> INVALID_ARGUMENT");
    EXPECT_EQ(dumped().find("value0: 99"), std::string::npos);
}

// Inputs that every operation accepts, for the tests that go over all of them.
std::vector<std::string> sampleWords(std::string_view operation) {
    // An operation missing from the map gets no words, which is right only for those without
    // inputs; a new one that takes inputs needs an entry. The samples must also suit each other,
    // as all run on one panel: the rate 60 stays above the adaptive minimum 30.
    static const std::map<std::string_view, std::vector<std::string>> samples = {
            {"displayGetFps", {"0"}},          {"displayGetFpsSequence", {"0"}},
            {"displayGetInfo", {"0"}},         {"displaySetAodBrightness", {"1"}},
            {"displaySetBrightness", {"1"}},   {"displaySetFps", {"60"}},
            {"mftDisplayTest", {"0", "0"}},    {"setColortemperature", {"6500"}},
            {"displayWriteToOeminfo", {"1"}},  {"displayWriteToOeminfoExt", {"1", "1"}},
            {"KXsetLightBrightness", {"1"}},   {"KXsetLight", {"0", "value0=1"}},
            {"displaySetIdleMode", {"0"}},     {"displaySetSelfAdaptMinFps", {"30"}},
            {"DisplayUniversal", {"0", "value=1"}},
    };
    auto found = samples.find(operation);
    return found == samples.end() ? std::vector<std::string>{} : found->second;
}

TEST_F(PanelThroughProxy, ADisabledOperationFailsAsTheTransactionOfAnOlderServiceAndOnlyIt) {
    for (const OperationEntry& disabled : operationCatalogue()) {
        // An operation without a table index has no place in an OperationSet and so cannot be
        // disabled. It is still called in the inner loop.
        if (!disabled.tableIndex) continue;
        SCOPED_TRACE(std::string(disabled.name));
        OperationSet set;
        set.set(*disabled.tableIndex);
        // A new relay for each round, with one operation disabled and no trace callback.
        connect({set, {}});
        for (const OperationEntry& other : operationCatalogue()) {
            const std::string outcome = call(std::string(other.name), sampleWords(other.name));
            // Both loops walk the same catalogue by reference, so equal addresses mean the same
            // entry.
            if (&other == &disabled) {
                EXPECT_EQ(outcome, "STATUS_UNKNOWN_TRANSACTION");
            } else {
                // Any result will do, as the state depends on the calls before. Ending an ageing
                // test that was never started gives "OK -> FAILURE", which is still an answered
                // call.
                EXPECT_EQ(outcome.rfind("OK -> ", 0), 0u) << other.name << ": " << outcome;
            }
        }
        EXPECT_NE(dumped().find("  answered as unknown: " + std::string(disabled.name) + "\n"),
                  std::string::npos);
    }
}

TEST_F(PanelThroughProxy, TraceReportsEveryTransactionWithItsSizesAndStatus) {
    // The callback keeps references to these locals, while the relay lives in the fixture and
    // outlasts them, so calls through this connection must end with the test body.
    std::mutex mutex;
    std::vector<TransactionRecord> records;
    OperationSet set;
    // One operation is disabled so that a refused transaction is traced next to the answered ones.
    set.set(display::kOperationIndex<&IDisplay::displaySetFps>);
    connect({set, [&](const TransactionRecord& record) {
                 std::lock_guard lock(mutex);
                 records.push_back(record);
             }});
    EXPECT_EQ(call("displaySetBrightness", {"5"}), "OK -> SUCCESS");
    EXPECT_EQ(call("displaySetFps", {"60"}), "STATUS_UNKNOWN_TRANSACTION");
    EXPECT_EQ(call("DisplayUniversal", {"0", "text=0123456789"}),
              R"(OK -> DisplayOutInfo{value: 0, text: "0123456789"})");
    EXPECT_EQ(call("displayGetFps", {"8"}), "EX_ILLEGAL_ARGUMENT: unknown frame-rate query 8");

    // The checks below index the records, so a wrong count has to stop the test here.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].code, 6u);
    EXPECT_EQ(records[0].status, STATUS_OK);
    // Status header and DISPLAY_RET, one int32 each.
    EXPECT_EQ(records[0].replySize, 8);
    // More than the int32 argument alone, because the request starts with the interface token.
    EXPECT_GT(records[0].requestSize, 4);
    EXPECT_EQ(records[1].code, 7u);
    EXPECT_EQ(records[1].status, STATUS_UNKNOWN_TRANSACTION);
    // A refused transaction brings no reply, not even a status header.
    EXPECT_EQ(records[1].replySize, 0);
    EXPECT_EQ(records[1].requestSize, records[0].requestSize) << "token and one int32 both";
    EXPECT_EQ(records[2].code, 18u);
    // The text adds its ten characters and more to what a single int32 request holds.
    EXPECT_GT(records[2].requestSize, records[0].requestSize + 10);
    // Ten characters of text on top of the eight bytes for the status header and the value.
    EXPECT_GT(records[2].replySize, 10 + 8);
    // An operation's failure travels in a successful transaction.
    EXPECT_EQ(records[3].status, STATUS_OK);
    for (const auto& record : records) EXPECT_GE(record.elapsed.count(), 0);

    const std::string line = formatTransaction("serve", records[1]);
    // The line begins with the command and the operation's name beside its code; the elapsed time
    // comes last, so its varying digits are not compared.
    EXPECT_EQ(line.rfind("quenvar serve: code 7 displaySetFps request ", 0), 0u) << line;
    EXPECT_NE(line.find(" B reply 0 B STATUS_UNKNOWN_TRANSACTION "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 3), " ms");
    // The version query has a reserved code far above the numbered operations and is still named,
    // while a code that belongs to nothing is shown as its number.
    EXPECT_EQ(operationNameOf(0x00ffffff), "getInterfaceVersion");
    EXPECT_EQ(operationNameOf(99), "code 99");
}

TEST_F(PanelThroughProxy, AnUnknownCodeIsRefusedBehindTheRelayToo) {
    AParcel* in = nullptr;
    // The proxy offers no way to send an unknown code, so the transaction is made by hand.
    // Preparing it writes the interface token, which leaves the code as the one thing wrong with
    // the request.
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    AParcel* out = nullptr;
    // FIRST_CALL_TRANSACTION is 1, so this sends 19, the first code after DisplayUniversal's 18.
    // The call takes over the input parcel whatever the outcome, and so the test does not delete
    // it.
    EXPECT_EQ(AIBinder_transact(remote.get(), FIRST_CALL_TRANSACTION + 18, &in, &out,
                                FLAG_PRIVATE_VENDOR),
              STATUS_UNKNOWN_TRANSACTION);
    // With no reply parcel handed out there is nothing to release.
    EXPECT_EQ(out, nullptr);
}

TEST_F(PanelThroughProxy, ConcurrentClientsSeeConsistentState) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::vector<std::thread> threads;
    // The threads count failures instead of asserting, and the total is judged once, after they
    // have ended.
    std::atomic<int> failures = 0;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                display::DISPLAY_RET ret{};
                // Thread t writes values from t*10 to t*10+9, so four threads stay within 0 to 39.
                // Each thread writes before it reads, so even the initial 128 would be wrong to
                // read back.
                if (!proxy->displaySetBrightness(t * 10 + i % 10, &ret).isOk() ||
                    ret != display::DISPLAY_RET::SUCCESS) {
                    ++failures;
                }
                // Starts at -1, so a call that reports success without filling in the result is
                // counted as a failure.
                int32_t brightness = -1;
                if (!proxy->displayGetBrightness(&brightness).isOk() || brightness < 0 ||
                    brightness >= kThreads * 10) {
                    ++failures;
                }
                display::DisplayOutInfo info;
                if (!proxy->displayGetInfo(2, &info).isOk()) ++failures;
                // Asks the panel directly, past proxy and relay, so that its full description is
                // built while other threads change the state.
                if (panel->describe().empty()) ++failures;
            }
        });
    }
    // All threads must end before the count is read and before the locals they refer to go out of
    // scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quenvar::tool
