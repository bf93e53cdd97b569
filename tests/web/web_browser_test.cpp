// quenvar serve --web as a user runs it: the tool in its own process, calls made with
// quenvar call, and the page in headless Chromium, driven through chromedriver's WebDriver API.
// Without chromium and chromedriver the browser test skips and says so.
#include "web_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ::quenvar_web_test;
using nlohmann::json;

// A child process that ends with the test: SIGTERM, then reaped.
class Child {
public:
    Child() = default;
    // argv[0] is handed to execv as it stands, with no search of PATH, so callers pass a full path
    // such as the one onPath returns. With out at -1 the child's output goes to /dev/null,
    // otherwise both its streams go to out. If fork fails, mPid stays -1 and the destructor has
    // nothing to end.
    Child(const std::vector<std::string>& argv, int out) {
        std::vector<char*> args;
        // The pointers lead into argv's own strings, which outlive the fork; execv wants a null
        // pointer after the last one.
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
            ::dup2(out >= 0 ? out : null, STDERR_FILENO);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // The source is left at -1, so just one of the two objects signals and reaps the process.
    Child(Child&& other) noexcept : mPid(std::exchange(other.mPid, -1)) {}
    // Swapping hands this object's old process to the temporary on the right, whose destructor
    // ends it when the statement is over. Assigning Child() is thus how a running process is
    // stopped early.
    Child& operator=(Child&& other) noexcept {
        std::swap(mPid, other.mPid);
        return *this;
    }
    // The guard matters: kill with 0 or -1 would signal a whole process group or every process the
    // user may signal. waitpid blocks until the child is gone, so code after it can remove files
    // the child was using.
    ~Child() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
    }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

// Walks the directories of PATH in order and returns the first that holds an executable name. For
// "/usr/bin:/bin" start goes 0, 9, 14, and 14 is past the size of 13, which ends the loop.
std::optional<std::string> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return std::nullopt;
}

// A fresh directory under the system's temporary one, or empty.
std::string temporaryDirectory(const std::string& prefix) {
    // mkdtemp writes the chosen letters over the six X's in place, so pattern itself becomes the
    // directory's name.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Runs the tool to its end and returns its exit code.
int runTool(const std::vector<std::string>& args) {
    // The tool's path goes first as argv[0]. All arguments are copied into argv because raw needs
    // writable characters that stay put until the exec.
    std::vector<std::string> argv = {QUENVAR_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(QUENVAR_TOOL, raw.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal's number is added to 128, as shells do, so a tool killed by signal 9 gives 137 and
    // cannot pass for an expected 0, 1 or 2. 127 means the exec itself failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// quenvar serve --web 127.0.0.1:0 with its socket in a directory of its own; the URL it prints.
class ServedTool {
public:
    // Returns once the tool has printed its address, or after ten seconds, or when the tool closes
    // its output by exiting. On failure url stays empty and output holds what was printed, which
    // is why tests assert on url first and show output.
    explicit ServedTool(const std::vector<std::string>& extra = {}) {
        mDir = temporaryDirectory("quenvar-web");
        if (mDir.empty()) return;
        socket = mDir + "/display.sock";
        int out[2];
        // O_CLOEXEC keeps the pipe's original ends out of the new program; the copies dup2 makes
        // on stdout and stderr do not carry the flag and stay open.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {QUENVAR_TOOL, "serve", "--socket", socket, "--web",
                                         "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The parent's write end has to be closed right after the start: while it is open, a tool
        // that exits early would give no end of file and the read would last its full ten seconds.
        mProcess = Child(argv, out[1]);
        ::close(out[1]);
        // Progress lines may go to either stream: both are read.
        const std::string printed = readUntil(
                out[0], [](const std::string& t) { return t.find("/\n") != std::string::npos; }, 10s);
        ::close(out[0]);
        std::smatch match;
        if (std::regex_search(printed, match, std::regex("web view at (http://127\\.0\\.0\\.1:([0-9]+)/)\n"))) {
            url = match[1];
            port = static_cast<uint16_t>(std::stoi(match[2]));
        }
        output = printed;
    }
    ~ServedTool() {
        // The process is ended and reaped here rather than by the member's destructor, which would
        // run only after the directory with its socket had been removed.
        mProcess = Child();
        if (!mDir.empty()) fs::remove_all(mDir);
    }

    // Starts a separate client process for each call and waits for it, so the answer has been
    // given by the time the exit code is returned.
    int call(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"call", "--socket", socket};
        all.insert(all.end(), args.begin(), args.end());
        return runTool(all);
    }

    // Parsing without exceptions turns an empty or broken answer into a discarded value, for which
    // is_object() is false, so pollers can simply try again.
    json document() {
        return json::parse(bodyOf(request(port, "GET", "/state.json",
                                          "127.0.0.1:" + std::to_string(port))),
                           nullptr, false);
    }

    std::string socket;
    std::string url;
    uint16_t port = 0;
    std::string output;

private:
    std::string mDir;
    Child mProcess;
};

TEST(WebServeTest, ServePrintsTheUrlAndLogsRefusedCallsAsDisabled) {
    ServedTool tool({"--disable", "displaySetIdleMode"});
    ASSERT_FALSE(tool.url.empty()) << tool.output;
    EXPECT_EQ(tool.call({"displaySetIdleMode", "1"}), 1);
    EXPECT_EQ(tool.call({"displaySetAodBrightness", "90"}), 0);
    json doc;
    // The log reaches the web view a little after the call is answered, so the document is polled
    // until both calls are counted. The refused one counts too.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        doc = tool.document();
        if (doc.is_object() && doc["calls"] == 2) break;
    }
    ASSERT_TRUE(doc.is_object());
    // The newest call is at index 0, so the brightness call comes before the refused one made
    // earlier.
    ASSERT_EQ(doc["log"].size(), 2u) << doc.dump();
    EXPECT_EQ(doc["log"][0]["arguments"], "90");
    EXPECT_NE(doc["log"][0]["pid"], getpid());  // quenvar call's process, not the test's
    EXPECT_EQ(doc["log"][1]["operation"], "displaySetIdleMode");
    EXPECT_EQ(doc["log"][1]["status"], "STATUS_UNKNOWN_TRANSACTION (disabled)");
    EXPECT_EQ(doc["state"]["idle"], false);
    EXPECT_EQ(doc["state"]["aodBrightness"], 90);
}

TEST(WebServeTest, AMalformedAddressIsAUsageError) {
    // In turn: a URL instead of an address, a port above 65535, an address without a port, and a
    // host name other than localhost. Exit code 2 sets these apart from the 1 of a refused call.
    for (const char* bad : {"http://localhost", "70000", "[::1]", "host.example:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(runTool({"serve", "--socket", "unused.sock", "--web", bad}), 2);
    }
}

// WebDriver over plain HTTP: one JSON request, its JSON answer's "value".
class WebDriver {
public:
    explicit WebDriver(uint16_t port) : mPort(port) {}

    // Opens a connection for each request and returns null when connecting, sending or parsing
    // fails, so a driver that is still starting looks the same as one with no answer. WebDriver
    // errors also arrive under "value", so callers must check for the field they need.
    json send(const std::string& method, const std::string& path, const json& body = nullptr) {
        const int fd = connectLoopback(mPort);
        if (fd < 0) return nullptr;
        const std::string text = body.is_null() ? std::string() : body.dump();
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(mPort) + "\r\n";
        // A null body sends neither header, which suits GET and DELETE.
        if (!body.is_null()) {
            head += "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n";
        }
        std::string response;
        if (sendText(fd, head + "\r\n" + text)) {
            // The request does not ask for the connection to be closed, so the end of the answer
            // is found from its length or its last chunk.
            response = readUntil(fd, isComplete, 30s);
        }
        ::close(fd);
        const json answer = json::parse(bodyOf(response), nullptr, false);
        return answer.is_object() && answer.contains("value") ? answer["value"] : json();
    }

    json script(const std::string& session, const std::string& code) {
        // The code runs as a function body in the page, and what it returns becomes the value. The
        // protocol requires args even when empty, and json::array() is spelled out because empty
        // braces would make null.
        return send("POST", "/session/" + session + "/execute/sync", {{"script", code}, {"args", json::array()}});
    }

private:
    uint16_t mPort;
};

uint16_t freePort() {
    // Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each character adds six bits and each full eight leave as a byte. For "TWFu" the count runs 6,
// 12, 10, 8, giving 'M', 'a' and 'n'. Padding and line breaks are skipped, and bits left over at
// the end are dropped.
std::string fromBase64(const std::string& text) {
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else continue;
        // Old bits run off the top of the unsigned value harmlessly, since at most the lowest
        // twelve are still needed.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if ((count += 6) >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return bytes;
}

// What the page shows, read from its DOM.
constexpr const char* kReadPage = R"js(
  const light = document.querySelector('.light[data-type="NOTIFICATION"]');
  return {
    live: document.getElementById('connection').textContent,
    brightness: document.getElementById('screen').dataset.brightness,
    shown: document.getElementById('brightness-value').textContent,
    pattern: document.getElementById('pattern').dataset.item,
    patternUp: document.getElementById('pattern').classList.contains('up'),
    patternColour: getComputedStyle(document.getElementById('pattern')).backgroundColor,
    light: light ? light.dataset.colour : null,
    lamp: light ? getComputedStyle(light.firstChild).backgroundColor : null,
    clock: document.getElementById("clock").textContent,
    firstCall: (document.querySelector('#log tr td:nth-child(4)') || {}).textContent || null,
  };)js";

TEST(WebBrowserTest, ThePageShowsEachCallWithinASecond) {
    const std::optional<std::string> chromium = onPath("chromium");
    const std::optional<std::string> driver = onPath("chromedriver");
    if (!chromium || !driver) {
        GTEST_SKIP() << "needs chromium and chromedriver on PATH (scripts/setup installs Debian's "
                        "chromium and chromium-driver)";
    }
    ServedTool tool;
    ASSERT_FALSE(tool.url.empty()) << tool.output;

    const uint16_t driverPort = freePort();
    Child chromedriver({*driver, "--port=" + std::to_string(driverPort)}, -1);
    WebDriver webDriver(driverPort);
    bool ready = false;
    // Until chromedriver listens, each connection is refused and send returns null, which counts
    // as not ready.
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !ready && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        const json status = webDriver.send("GET", "/status");
        ready = status.is_object() && status.value("ready", false);
    }
    ASSERT_TRUE(ready) << "chromedriver did not come up";

    const std::string profile = temporaryDirectory("quenvar-chromium");
    ASSERT_FALSE(profile.empty());
    std::vector<std::string> flags = {"--headless", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--disable-dev-shm-usage", "--window-size=1180,1000",
                                      std::string("--user-data-dir=") + profile};
    // Chromium's sandbox refuses to start as root.
    if (::geteuid() == 0) flags.push_back("--no-sandbox");
    // A list of pairs whose first items are strings becomes a JSON object, which is what the
    // nested braces build here.
    const json session = webDriver.send(
            "POST", "/session",
            {{"capabilities",
              {{"alwaysMatch",
                {{"browserName", "chrome"},
                 {"goog:chromeOptions", {{"binary", *chromium}, {"args", flags}}}}}}}});
    ASSERT_TRUE(session.is_object() && session.contains("sessionId")) << session.dump();
    const std::string id = session["sessionId"];

    webDriver.send("POST", "/session/" + id + "/url", {{"url", tool.url}});
    // The page is up once its event stream is.
    json page;
    // Calls made before the stream is live could not be timed, so the steps wait for the page to
    // say "live".
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        page = webDriver.script(id, kReadPage);
        if (page.is_object() && page["live"] == "live") break;
    }
    ASSERT_EQ(page["live"], "live") << page.dump();
    EXPECT_EQ(page["brightness"], "128");
    EXPECT_EQ(page["patternUp"], false);

    // Each call, made as a client makes it, shows in the DOM within a second of its answer.
    const struct {
        std::vector<std::string> call;
        const char* field;
        json expected;
    } steps[] = {
            {{"displaySetBrightness", "201"}, "brightness", "201"},
            {{"mftDisplayTest", "AGEING", "PATTERN_GREEN"}, "pattern", "PATTERN_GREEN"},
            {{"KXsetLight", "NOTIFICATION", "value0=1,values=255:0:128"}, "lamp", "rgb(255, 0, 128)"},
    };
    // Each step leaves its effect on the panel, so the last page read must still show the results
    // of the earlier ones.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.call[0]);
        ASSERT_EQ(tool.call(step.call), 0);
        // The clock starts once the client has exited, so starting its process does not use up the
        // second.
        const auto answered = std::chrono::steady_clock::now();
        do {
            page = webDriver.script(id, kReadPage);
            if (page.is_object() && page[step.field] == step.expected) break;
        } while (std::chrono::steady_clock::now() - answered < 1s);
        EXPECT_EQ(page[step.field], step.expected) << page.dump();
        // The first row of the log must be the call just made.
        EXPECT_EQ(page["firstCall"], step.call[0]);
    }
    EXPECT_EQ(page["shown"], "201");
    EXPECT_EQ(page["patternColour"], "rgb(0, 255, 0)");
    // Red 255, green 0 and blue 128 are ff, 00 and 80 in hexadecimal.
    EXPECT_EQ(page["light"], "#ff0080");

    // A few more calls, for a screenshot that shows the log and the lights.
    tool.call({"setColortemperature", "5200"});
    tool.call({"displayWriteToOeminfoExt", "3", "42"});
    tool.call({"KXsetLight", "BATTERY", "value0=2,values=255:160:0,value1=800,value2=800"});
    tool.call({"displayGetFps", "9"});
    std::this_thread::sleep_for(200ms);
    const json shot = webDriver.send("GET", "/session/" + id + "/screenshot");
    ASSERT_TRUE(shot.is_string()) << shot.dump().substr(0, 500);
    std::ofstream(SCREENSHOT, std::ios::binary) << fromBase64(shot.get<std::string>());
    EXPECT_GT(fs::file_size(SCREENSHOT), 1000u);
    std::printf("screenshot: %s\n", SCREENSHOT);

    // Ending the session closes the browser before its profile directory is removed.
    webDriver.send("DELETE", "/session/" + id);
    fs::remove_all(profile);
}

}  // namespace
