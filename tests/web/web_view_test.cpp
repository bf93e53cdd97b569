// The web view in-process, over real HTTP: its endpoints, what it refuses, a viewer that stops
// reading, and the bounds of the call log and of its hand-over from binder threads.
#include "call_log.h"
#include "panel_service.h"
#include "panel_view.h"
#include "recording_display.h"
#include "web_test_util.h"
#include "web_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

namespace quenvar::tool {
namespace {

using namespace std::chrono_literals;
using namespace ::quenvar_web_test;
using display::DISPLAY_RET;

class WebViewTest : public ::testing::Test {
protected:
    // Tests set their options before calling this, and nothing listens until they do. It returns
    // void because ASSERT macros need that; a failure ends only this helper, not the test that
    // called it.
    void start(WebViewOptions options = {}) {
        std::string error;
        view = WebView::start(*panel, log, std::move(options), &error);
        ASSERT_NE(view, nullptr) << error;
        // The port is read back from the running view, and host is the Host header the view
        // accepts, so requests built from it are answered.
        host = "127.0.0.1:" + std::to_string(view->port());
    }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value. A body that does
    // not parse gives a discarded value, not an exception.
    nlohmann::json document() {
        const std::string response = request(view->port(), "GET", "/state.json", host);
        EXPECT_EQ(statusOf(response), 200) << response;
        return nlohmann::json::parse(bodyOf(response), nullptr, false);
    }

    // The document once its call count reaches calls (the pump takes records a little later).
    nlohmann::json documentAfter(uint64_t calls) {
        nlohmann::json doc;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            doc = document();
            if (doc.is_object() && doc["calls"].get<uint64_t>() >= calls) break;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return doc;
    }

    // Builds a record by hand for tests that add to the log directly, without a RecordingDisplay
    // or any change to the panel.
    static CallRecord record(std::string arguments) {
        CallRecord call;
        call.arrived = std::chrono::system_clock::now();
        call.operation = "displaySetBrightness";
        call.code = 6;
        call.ownTexts().arguments = std::move(arguments);
        call.ownTexts().result = "SUCCESS";
        call.ok = true;
        return call;
    }

    // The view is started on both panel and log, so it is declared after them: members are
    // destroyed in reverse order, and the view goes first.
    std::shared_ptr<PanelService> panel = ndk::SharedRefBase::make<PanelService>();
    CallLog log;
    std::unique_ptr<WebView> view;
    std::string host;
};

TEST_F(WebViewTest, ThePageIsEmbeddedAndLoadsNothingFromElsewhere) {
    start();
    const std::string response = request(view->port(), "GET", "/", host);
    ASSERT_EQ(statusOf(response), 200);
    EXPECT_NE(response.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(response.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    const std::string page = bodyOf(response);
    EXPECT_NE(page.find("new EventSource(\"/events\")"), std::string::npos);
    // Each of these would be a way to name a resource outside the page, so none may occur anywhere
    // in its text, scripts and styles included.
    for (const char* outside : {"http://", "https://", "src=", "@import"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
}

TEST_F(WebViewTest, CallsThroughTheRecordingLayerShowWithTheirCallerAndTheNewState) {
    WebViewOptions options;
    // Disabling here only marks the operation in the state document; the loop over operations
    // below checks that it is the one marked.
    options.disabled.set(display::kOperationIndex<&display::IDisplay::displaySetIdleMode>);
    start(options);
    // The layer wraps the panel and writes to the same log the view reads, so a call made on it
    // changes the state and leaves a record.
    auto recording = ndk::SharedRefBase::make<RecordingDisplay>(panel, log);
    DISPLAY_RET ret;
    ASSERT_TRUE(recording->displaySetBrightness(200, &ret).isOk());
    ASSERT_TRUE(recording->KXsetLight(display::KXType::BATTERY,
                                      {display::LightState{1, {255, 128, 0}, 300, 700, 0}}, &ret)
                        .isOk());
    display::DisplayOutInfo info;
    // 9 is no known frame-rate query, so the call fails, yet it is still recorded and makes the
    // third call waited for below.
    EXPECT_FALSE(recording->displayGetFps(9, &info).isOk());

    const nlohmann::json doc = documentAfter(3);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["state"]["brightness"], 200);
    EXPECT_EQ(doc["state"]["panel"]["resolution"], "1080x2400");
    const nlohmann::json& battery = doc["state"]["lights"][2];
    EXPECT_EQ(battery["type"], "BATTERY");
    // The light state's fields turn into one step: mode 1 reads "lit", 255, 128, 0 becomes
    // #ff8000, and 300 and 700 are the times on and off.
    EXPECT_EQ(battery["steps"][0],
              nlohmann::json({{"colour", "#ff8000"}, {"mode", "lit"}, {"onMs", 300}, {"offMs", 700}}));
    // The comparison gives the expected flag for each operation, so this fails both when the
    // disabled one is unmarked and when another one is marked.
    for (const nlohmann::json& op : doc["state"]["operations"]) {
        EXPECT_EQ(op["disabled"], op["name"] == "displaySetIdleMode") << op;
    }

    const nlohmann::json& log = doc["log"];
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2]["operation"], "displaySetBrightness");  // newest first
    EXPECT_EQ(log[2]["arguments"], "200");
    EXPECT_EQ(log[2]["result"], "SUCCESS");
    EXPECT_EQ(log[2]["pid"], getpid());
    EXPECT_EQ(log[2]["uid"], getuid());
    EXPECT_GE(log[2]["durationUs"].get<double>(), 0.0);
    EXPECT_EQ(log[0]["operation"], "displayGetFps");
    EXPECT_EQ(log[0]["ok"], false);
    // A failed call has no result, so the field is null rather than an empty string, and the
    // reason stands in status.
    EXPECT_TRUE(log[0]["result"].is_null());
    EXPECT_EQ(log[0]["status"], "EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9");
}

// A shell command changes the panel outside any operation: the recording layer logs it, so the
// view draws the state it left.
TEST_F(WebViewTest, AShellCommandShowsInTheLogWithTheStateItLeft) {
    start();
    auto recording = ndk::SharedRefBase::make<RecordingDisplay>(panel, log);
    // The command needs open descriptors for its input, output and error; what it prints is not
    // checked here.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    const char* set[] = {"set", "colourTemperature", "3000"};
    EXPECT_EQ(recording->handleShellCommand(devNull, devNull, devNull, set, 3), STATUS_OK);
    const char* bad[] = {"set", "brightness", "999"};
    // The refused value must leave brightness at 128, while the attempt is logged all the same.
    EXPECT_EQ(recording->handleShellCommand(devNull, devNull, devNull, bad, 3), STATUS_BAD_VALUE);
    ::close(devNull);

    const nlohmann::json doc = documentAfter(2);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["state"]["colourTemperature"], 3000);
    EXPECT_EQ(doc["state"]["brightness"], 128);
    const nlohmann::json& entries = doc["log"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["operation"], "shell");  // newest first
    EXPECT_EQ(entries[1]["arguments"], "set colourTemperature 3000");
    EXPECT_EQ(entries[1]["ok"], true);
    EXPECT_EQ(entries[0]["status"], "STATUS_BAD_VALUE");
    EXPECT_EQ(entries[0]["ok"], false);
}

TEST_F(WebViewTest, AStreamStartsWithASnapshotAndThenCarriesEachCall) {
    start();
    const int fd = connectLoopback(view->port());
    ASSERT_GE(fd, 0);
    // Written by hand because request() waits for a complete response, and an event stream does
    // not end.
    ASSERT_TRUE(sendText(fd, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // Waiting for the snapshot first puts the later call after it, so the call has to arrive as an
    // event and cannot already be part of the snapshot.
    const std::string head = readUntil(
            fd, [](const std::string& t) { return t.find("event: snapshot") != std::string::npos; },
            5s);
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    ASSERT_NE(head.find("event: snapshot"), std::string::npos) << head;

    auto recording = ndk::SharedRefBase::make<RecordingDisplay>(panel, log);
    DISPLAY_RET ret;
    ASSERT_TRUE(recording->setColortemperature(4000, &ret).isOk());
    // The text holds everything read up to the new temperature, which comes with the state event.
    // The call event must therefore have been sent before it or arrived in the same read.
    const std::string events = readUntil(
            fd, [](const std::string& t) { return t.find("\"colourTemperature\":4000") != std::string::npos; },
            5s);
    EXPECT_NE(events.find("event: call"), std::string::npos);
    EXPECT_NE(events.find("\"operation\":\"setColortemperature\""), std::string::npos);
    EXPECT_NE(events.find("event: state"), std::string::npos);
    ::close(fd);
}

TEST_F(WebViewTest, OnlyRequestsNamingThisServerAreAnswered) {
    start();
    const std::string port = std::to_string(view->port());
    // A neighbouring port, 40001 for 40000. At 65535 it falls back to 1, since 65536 is not a
    // port.
    const std::string other = std::to_string(view->port() == 65535 ? 1 : view->port() + 1);
    // Names are compared without regard to case and must match whole: starting with localhost is
    // not enough. An empty host makes request() leave the header out.
    const struct {
        std::string host;
        int status;
    } cases[] = {
            {"127.0.0.1:" + port, 200},
            {"localhost:" + port, 200},
            {"LocalHost:" + port, 200},
            {"[::1]:" + port, 200},
            {"attacker.example:" + port, 403},  // a rebound name
            {"localhost.attacker.example:" + port, 403},
            {"127.0.0.1", 403},  // the port is part of the name
            {"127.0.0.1:" + other, 403},
            {"", 403},  // none at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        for (const char* path : {"/", "/state.json", "/events"}) {
            // With an accepted name the request would sit out its full five-second wait. Refused
            // names are still tried on this path, as a refusal is a complete response.
            if (c.status == 200 && std::string(path) == "/events") continue;  // a stream never ends
            EXPECT_EQ(statusOf(request(view->port(), "GET", path, c.host)), c.status) << path;
        }
    }
}

TEST_F(WebViewTest, NoMethodChangesThePanel) {
    start();
    // Only the state is compared. Its text is stable because the JSON library keeps object keys
    // sorted.
    const std::string before = document()["state"].dump();
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        for (const char* path : {"/", "/state.json", "/events", "/displaySetBrightness"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            // The body "200" would be a valid brightness, so a path that did act on it would show
            // up in the state compared at the end.
            const std::string response = request(view->port(), method, path, host, "200");
            EXPECT_GE(statusOf(response), 400);
        }
    }
    EXPECT_EQ(document()["state"].dump(), before);
}

TEST_F(WebViewTest, AViewerThatStopsReadingIsDroppedWhileTheOthersGoOn) {
    WebViewOptions options;
    // A small queue and a short write timeout make the stalled viewer reach both limits early in
    // the test.
    options.viewerQueueBytes = 32 << 10;
    options.writeTimeout = 300ms;
    start(options);

    // The healthy viewer reads everything as it comes and counts the state events.
    const int healthy = connectLoopback(view->port());
    ASSERT_GE(healthy, 0);
    ASSERT_TRUE(sendText(healthy, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    std::atomic<int> states{0};
    std::atomic<bool> reading{true};
    // A failed ASSERT returns from the test at once, and destroying a thread that is still
    // joinable would end the whole program. This stops and joins it on every way out. It is
    // declared after the counters the thread uses, so it is destroyed before them.
    struct Joined {
        std::thread thread;
        std::atomic<bool>& flag;
        ~Joined() {
            flag = false;
            if (thread.joinable()) thread.join();
        }
    } reader{{}, reading};
    reader.thread = std::thread([&] {
        std::string tail;
        while (reading.load()) {
            // Returns on the first bytes or after 50 ms, so the loop notices soon when reading
            // turns false.
            const std::string got = readUntil(healthy, [](const std::string& t) { return !t.empty(); }, 50ms);
            tail += got;
            // Erasing up to one past the match's start keeps the same event from being counted
            // twice and leaves the rest for the next search.
            for (size_t at; (at = tail.find("event: state")) != std::string::npos;) {
                ++states;
                tail.erase(0, at + 1);
            }
            // An event's name can be split between two reads, such as "event: st" and "ate". The
            // last 64 bytes are kept to join the halves, well over the 12 characters searched for.
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
    });

    // The stalled one asks for the stream and never reads a byte of it.
    const int stalled = connectLoopback(view->port(), 4096);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(sendText(stalled, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    const auto attached = std::chrono::steady_clock::now() + 5s;
    // Both streams must be attached before the flood starts, or a count below two would not mean
    // that a viewer was dropped.
    while (view->viewers() < 2 && std::chrono::steady_clock::now() < attached) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(view->viewers(), 2u);

    // Every add returns at once, however full the stalled viewer is; its socket's buffers and
    // then its queue fill, and it is dropped.
    const std::string bulk(CallRecord::kMaxText, 'x');
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (view->viewers() == 2 && std::chrono::steady_clock::now() < deadline) {
        // Records go in by batches with a pause between them, which gives the view time to pass
        // them on and the healthy reader time to keep up.
        for (int i = 0; i < 16; ++i) log.add(record(bulk));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(view->viewers(), 1u) << "the stalled viewer was never dropped";

    // Read after the drop, so what is checked is that the count still grows once the other viewer
    // is gone.
    const int before = states.load();
    log.add(record("after"));
    const auto seen = std::chrono::steady_clock::now() + 5s;
    while (states.load() == before && std::chrono::steady_clock::now() < seen) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(states.load(), before) << "the healthy viewer stopped getting events";

    // The dropped viewer's connection ends once its last write has waited the write timeout.
    const std::string rest = readUntil(stalled, [](const std::string&) { return false; }, 10s);
    pollfd p{stalled, POLLIN, 0};
    // Both checks are needed. A closed or reset connection polls as readable and then gives 0 or
    // an error; one that is open but idle also gives an error from recv, but its poll returns 0.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    char byte;
    EXPECT_LE(::recv(stalled, &byte, 1, MSG_DONTWAIT), 0) << "still open after " << rest.size() << " bytes";
    ::close(stalled);

    reading = false;
    // Joined before the socket is closed because the thread still reads from it. The guard's
    // destructor then finds nothing left to join.
    reader.thread.join();
    ::close(healthy);
}

TEST_F(WebViewTest, TheLogKeepsTheNewestCallsUpToItsBound) {
    WebViewOptions options;
    options.logLimit = 5;
    start(options);
    // Twelve records against a bound of five leave numbers 12 down to 8, while the call count goes
    // on to 12. Numbering starts at 1, so seq equals the text each record carries.
    for (int i = 1; i <= 12; ++i) log.add(record(std::to_string(i)));
    const nlohmann::json doc = documentAfter(12);
    EXPECT_EQ(doc["calls"], 12);
    ASSERT_EQ(doc["log"].size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(doc["log"][i]["arguments"], std::to_string(12 - i));
        EXPECT_EQ(doc["log"][i]["seq"], 12 - i);
    }
}

TEST_F(WebViewTest, EventStreamsBeyondTheLimitAreRefused) {
    WebViewOptions options;
    options.maxViewers = 1;
    start(options);
    const int first = connectLoopback(view->port());
    ASSERT_TRUE(sendText(first, "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // Once the snapshot has come, the first stream holds the only place and the next request for
    // one has to be refused.
    readUntil(first, [](const std::string& t) { return t.find("snapshot") != std::string::npos; }, 5s);
    EXPECT_EQ(statusOf(request(view->port(), "GET", "/events", host)), 503);
    // The limit applies to streams alone; a plain document is still served while it is reached.
    EXPECT_EQ(statusOf(request(view->port(), "GET", "/state.json", host)), 200);
    ::close(first);
}

TEST_F(WebViewTest, TextsThatAreNotUtf8StillMakeValidJson) {
    start();
    auto recording = ndk::SharedRefBase::make<RecordingDisplay>(panel, log);
    display::DisplayOutInfo info;
    // The bytes ff and fe cannot occur in UTF-8. The parser rejects such text, so copying it
    // unchanged into the document would make the whole document unreadable, not just this field.
    ASSERT_TRUE(recording->DisplayUniversal(0, {7, "bad \xff\xfe bytes"}, &info).isOk());
    const nlohmann::json doc = documentAfter(1);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["log"][0]["operation"], "DisplayUniversal");
}

TEST_F(WebViewTest, ALongTextIsCutBeforeItIsHandedOver) {
    start();
    auto recording = ndk::SharedRefBase::make<RecordingDisplay>(panel, log);
    display::DisplayOutInfo info;
    const std::string text(100000, 'y');
    // The panel returns the text it was given, so one call makes both the arguments and the result
    // too long.
    ASSERT_TRUE(recording->DisplayUniversal(0, {7, text}, &info).isOk());
    EXPECT_EQ(info.text, text);  // the caller still gets all of it
    const nlohmann::json doc = documentAfter(1);
    for (const char* field : {"arguments", "result"}) {
        const std::string shown = doc["log"][0][field];
        // The three extra bytes are the ellipsis, which takes that many in UTF-8 and marks the
        // text as cut.
        EXPECT_LE(shown.size(), CallRecord::kMaxText + 3) << field;
        EXPECT_TRUE(shown.ends_with("\u2026")) << field;
    }
}

TEST(CallLogTest, ATakerThatFallsBehindCostsDroppedRecordsNotAWaitingCaller) {
    // The log holds three records, so of five added with no taker two are dropped and counted.
    CallLog log(3);
    for (int i = 0; i < 5; ++i) log.add(CallRecord{});
    uint64_t dropped = 0;
    std::vector<CallRecord> taken;
    log.take(taken, 0ms, &dropped);
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(dropped, 2u);
    log.add(CallRecord{});
    // The second take gives one record and a count of 0: take replaces what the vector held and
    // reports only the drops since the take before.
    log.take(taken, 0ms, &dropped);
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_EQ(dropped, 0u);
    log.close();
    const auto start = std::chrono::steady_clock::now();
    // A closed log returns at once in spite of the hour allowed, which is what lets a taking
    // thread be stopped.
    log.take(taken, std::chrono::hours(1), &dropped);
    EXPECT_TRUE(taken.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Plain values travel as bytes and are printed by the taker: the text must be the one the
// values themselves make, each value read back from where it was put.
TEST(CallLogTest, RecordedValuesReadAsTheTextTheValuesMake) {
    CallLog log;
    auto panel = ndk::SharedRefBase::make<PanelService>();
    auto recording = ndk::SharedRefBase::make<RecordingDisplay>(panel, log);
    DISPLAY_RET written;
    DISPLAY_RET lit;
    int32_t type = 0;
    display::DisplayOutInfo tested;
    display::DisplayOutInfo refused;
    // The first mode and the last item are taken from the enums themselves, so the test covers
    // both ends without naming the values.
    const auto mode = *ndk::enum_range<display::DISPLAY_TEST_MODE>().begin();
    const auto item = *std::prev(ndk::enum_range<display::DISPLAY_TEST_ITEM>().end());
    const std::vector<display::LightState> lights = {display::LightState{2, {1, 2, 3}, 4, 5, 6}};
    // The negative number shows that the sign survives being stored as bytes and printed later.
    recording->displayWriteToOeminfoExt(-7, 123456, &written);
    recording->getDisplayPanelType(&type);
    recording->mftDisplayTest(mode, item, &tested);
    recording->KXsetLight(display::KXType::BATTERY, lights, &lit);
    recording->displayGetFps(9, &refused);  // refused by the panel

    std::vector<CallRecord> taken;
    uint64_t dropped = 0;
    // All five calls are finished before the only take, so the records come out in the order of
    // the calls and can be matched by index.
    log.take(taken, 0ms, &dropped);
    ASSERT_EQ(taken.size(), 5u);
    // The expected texts are made by calling argumentText on the values directly, so they follow
    // its format wherever it changes.
    const struct {
        const char* operation;
        std::string arguments;
        bool ok;
    } expected[] = {
            {"displayWriteToOeminfoExt", "-7, 123456", true},
            {"getDisplayPanelType", "", true},
            {"mftDisplayTest", recording::argumentText(mode, item), true},
            {"KXsetLight", recording::argumentText(display::KXType::BATTERY, lights), true},
            {"displayGetFps", "9", false},
    };
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(expected[i].operation);
        EXPECT_STREQ(taken[i].operation, expected[i].operation);
        EXPECT_EQ(taken[i].argumentText(), expected[i].arguments);
        EXPECT_EQ(taken[i].ok, expected[i].ok);
    }
    // Results are compared with what each call wrote to its output variable, read only after the
    // calls.
    EXPECT_EQ(taken[0].resultText(), recording::argumentText(written));
    EXPECT_EQ(taken[1].resultText(), std::to_string(type));
    EXPECT_EQ(taken[2].resultText(), recording::argumentText(tested));
    EXPECT_EQ(taken[3].resultText(), recording::argumentText(lit));
    EXPECT_EQ(taken[0].statusText(), "OK");
    // The refused call leaves no result text, although its output variable exists.
    EXPECT_EQ(taken[4].resultText(), "");
    EXPECT_EQ(taken[4].statusText(), "EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9");
    // A successful call of plain values has nothing on the heap to hand over.
    EXPECT_EQ(taken[0].texts, nullptr);
    EXPECT_EQ(taken[1].texts, nullptr);
}

// Binder threads racing each other and a taker: every record is either taken, in the order its
// thread added it, or counted as dropped; none is lost or doubled.
TEST(CallLogTest, RacingAddsAreTakenInOrderOrCountedAsDropped) {
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    // Room for 64 records against 80000 added makes it likely that the adders outrun the taker, so
    // both ways a record can end are exercised.
    CallLog log(64);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                CallRecord record;
                // pid carries the thread's index and code its position in that thread, which is
                // enough to check order for each thread apart.
                record.pid = t;
                record.code = static_cast<transaction_code_t>(i);
                log.add(std::move(record));
            }
            // Comes after the thread's last add, so a count of zero means that every record has
            // been added or dropped.
            --running;
        });
    }
    uint64_t takenCount = 0;
    uint64_t droppedCount = 0;
    int64_t last[kThreads];
    // Starting at -1 lets the first code, 0, pass the strict comparison.
    std::fill(std::begin(last), std::end(last), -1);
    std::vector<CallRecord> taken;
    bool finalTake = false;
    while (!finalTake) {
        // Read before the take, not after: once it is zero nothing more can be added, so the take
        // that follows gets all that is left. Checked the other way round, records added in
        // between would be missed.
        finalTake = running.load() == 0;
        uint64_t dropped = 0;
        log.take(taken, 0ms, &dropped);
        droppedCount += dropped;
        takenCount += taken.size();
        for (const CallRecord& record : taken) {
            // Gaps are allowed, since records may be dropped, but an equal or lower code means one
            // was doubled or out of order.
            EXPECT_LT(last[record.pid], static_cast<int64_t>(record.code));
            last[record.pid] = record.code;
        }
    }
    for (std::thread& adder : adders) adder.join();
    uint64_t dropped = 0;
    log.take(taken, 0ms, &dropped);
    EXPECT_TRUE(taken.empty());
    // This last take must find no records, but any drops it still reports belong to the sum, which
    // has to come to 4 times 20000, or 80000.
    EXPECT_EQ(takenCount + droppedCount + dropped, uint64_t{kThreads} * kEach);
    EXPECT_GT(takenCount, 0u);
}

// The taker sleeps until a record comes: the binder thread that adds it must wake it, or a quiet
// service's first call would show only when the wait ran out.
TEST(CallLogTest, ATakerAsleepIsWokenByTheNextRecord) {
    // Whether the record comes before the taker sleeps, while it falls asleep or after depends on
    // timing, so many rounds are run. A missed wake-up would leave join waiting for up to an hour.
    for (int round = 0; round < 200; ++round) {
        CallLog log;
        std::vector<CallRecord> taken;
        std::thread taker([&] {
            uint64_t dropped = 0;
            log.take(taken, std::chrono::hours(1), &dropped);
        });
        CallRecord record;
        record.code = static_cast<transaction_code_t>(round);
        log.add(std::move(record));
        taker.join();
        // taken is read only after the join, so the two threads need no lock for it.
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].code, static_cast<transaction_code_t>(round));
    }
}

// A call's JSON is written out by hand: every field must parse back to what the record holds,
// whatever bytes its texts carry.
TEST(CallJsonTest, EveryFieldParsesBackWhateverTheTexts) {
    // parsed differs from text only in the last row, where each of the two invalid bytes becomes
    // one replacement character, ef bf bd. Quotes, backslashes and control characters must come
    // back unchanged from their escapes.
    const struct {
        std::string text;
        std::string parsed;
    } cases[] = {
            {"128, BATTERY", "128, BATTERY"},
            {"", ""},
            {"say \"hi\" \\ there", "say \"hi\" \\ there"},
            {"tab\there\nline\x01", "tab\there\nline\x01"},
            {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
            {"bad \xff\xfe bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CallRecord record;
        record.arrived = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567));
        record.pid = 42;
        record.uid = 1000;
        record.code = 99;  // names no operation
        // 1500 nanoseconds must read as 1.5 microseconds, so the fraction has to be kept.
        record.duration = std::chrono::nanoseconds(1500);
        record.ownTexts().arguments = c.text;
        record.ownTexts().status = c.text;
        // Each text is tried as a success and as a failure with the result set both times, which
        // shows that a failed call's result is written as null even when the record holds one.
        for (const bool ok : {true, false}) {
            record.ok = ok;
            record.ownTexts().result = c.text;
            const nlohmann::json call = nlohmann::json::parse(callJson(record, 7), nullptr, false);
            ASSERT_TRUE(call.is_object()) << callJson(record, 7);
            // Comparing whole objects also catches a field that is missing or one too many. An
            // empty status reads "OK" for a successful call and stays empty for a failed one.
            EXPECT_EQ(call, nlohmann::json({{"seq", 7},
                                            {"time", 1234567},
                                            {"pid", 42},
                                            {"uid", 1000},
                                            {"operation", "code 99"},
                                            {"code", 99},
                                            {"arguments", c.parsed},
                                            {"result", ok ? nlohmann::json(c.parsed) : nullptr},
                                            {"status", c.text.empty() && ok ? "OK" : c.parsed},
                                            {"ok", ok},
                                            {"durationUs", 1.5}}));
        }
    }
}

TEST(WebAddressTest, PortAloneMeansLoopback) {
    // A bare number is a port on loopback, and 0 is accepted as a port. An IPv6 address needs
    // brackets, since in "::1:80" the port cannot be told from the address. Names other than
    // localhost, incomplete addresses, empty halves and ports above 65535 are refused.
    const struct {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
            {"8080", true, "127.0.0.1", 8080},
            {"0", true, "127.0.0.1", 0},
            {"127.0.0.1:0", true, "127.0.0.1", 0},
            {"0.0.0.0:8080", true, "0.0.0.0", 8080},
            {"[::1]:80", true, "::1", 80},
            {"localhost:9", true, "127.0.0.1", 9},
            {"", false, "", 0},
            {"http", false, "", 0},
            {"65536", false, "", 0},
            {"-1", false, "", 0},
            {"::1:80", false, "", 0},
            {"1.2.3:80", false, "", 0},
            {"127.0.0.1:", false, "", 0},
            {":80", false, "", 0},
            {"example.org:80", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WebViewOptions options;
        ASSERT_EQ(parseWebAddress(c.text, &options), c.ok);
        // For refused texts only the return value is checked, so nothing is promised about what
        // options holds then.
        if (!c.ok) continue;
        EXPECT_EQ(options.address, c.address);
        EXPECT_EQ(options.port, c.port);
    }
}

TEST(LightStateTest, FieldsMapToColourModeAndTiming) {
    // Modes 0, 1 and 2 read dark, lit and breathing, and the unknown 9 reads lit. In the fourth
    // row 300 is cut to 255 and -5 raised to 0, the absent blue counts as 0, and the times are
    // held between 0 and 3600000. A fourth colour value, as in the third row, is ignored.
    const struct {
        display::LightState state;
        LightStep step;
    } cases[] = {
            {{1, {255, 0, 0}, 500, 0, 0}, {"#ff0000", "lit", 500, 0}},
            {{0, {1, 2, 3}, 10, 20, 0}, {"#010203", "dark", 10, 20}},
            {{2, {0, 0, 255, 99}, 1000, 1000, 7}, {"#0000ff", "breathing", 1000, 1000}},
            {{9, {300, -5}, -1, 99999999, 0}, {"#ff0000", "lit", 0, 3600000}},  // clamped
            {{1, {}, 0, 0, 0}, {"#000000", "lit", 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.toString());
        const LightStep step = interpretLightState(c.state);
        EXPECT_EQ(step.colour, c.step.colour);
        EXPECT_EQ(step.mode, c.step.mode);
        EXPECT_EQ(step.onMs, c.step.onMs);
        EXPECT_EQ(step.offMs, c.step.offMs);
    }
}

}  // namespace
}  // namespace quenvar::tool
