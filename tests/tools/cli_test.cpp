// The quenvar tool as a user runs it: `quenvar serve` in its own process, every other
// subcommand as a process of its own talking to it over the socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int exit = -1;  // the exit code, or 128 + signal
    std::string out;
    std::string err;
};

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name)) environment.push_back(text);
    }
    for (const auto& [name, value] : changes) environment.push_back(name + "=" + value);
    return environment;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int out, int err, int in = -1) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUENVAR_TOOL));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(QUENVAR_TOOL, argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the tool to its end (killed after 60 s) and collects what it printed; input, when given,
// is a file for its standard input.
Outcome run(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& environment = {},
            const std::string& input = "") {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const int in = input.empty() ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn(args, environmentWith(environment), out[1], err[1], in);
    if (in >= 0) ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit = exitCodeOf(status);
    return outcome;
}

// "@PATH", the word that names a file's content.
std::string fileWord(const fs::path& path) {
    std::string word = "@";
    word += path.string();
    return word;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private directory per test; `quenvar serve` processes in it, stopped at the end.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quenvar-cli-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        socket = (dir / "display.sock").string();
    }
    void TearDown() override {
        for (auto& [pid, name] : services) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    struct Service {
        pid_t pid = -1;
        fs::path out;
        fs::path err;
    };

    // Starts `quenvar serve` and waits until it says where it listens.
    Service serve(std::vector<std::string> args,
                  const std::map<std::string, std::string>& environment = {}) {
        Service service;
        const std::string name = "serve" + std::to_string(services.size());
        service.out = dir / (name + ".out");
        service.err = dir / (name + ".err");
        const int out = ::open(service.out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int err = ::open(service.err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        args.insert(args.begin(), "serve");
        service.pid = spawn(args, environmentWith(environment), out, err);
        ::close(out);
        ::close(err);
        services.emplace_back(service.pid, name);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (readFile(service.out).find(" at ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline ||
                ::waitpid(service.pid, nullptr, WNOHANG) == service.pid) {
                ADD_FAILURE() << "the service did not start: " << readFile(service.err);
                service.pid = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return service;
    }

    // Sends the signal and returns the exit code (128 + signal if it did not exit).
    int stop(Service& service, int signal = SIGTERM) {
        ::kill(service.pid, signal);
        int status = 0;
        ::waitpid(service.pid, &status, 0);
        std::erase_if(services, [&](const auto& entry) { return entry.first == service.pid; });
        service.pid = -1;
        return exitCodeOf(status);
    }

    // Runs the tool with stderr on a pseudo-terminal (stdout to a file), to its end or, once
    // the terminal has shown interruptAfter, until SIGINT ends it; killed after 60 s.
    Outcome onTerminal(const std::vector<std::string>& args, const std::string& interruptAfter) {
        Outcome outcome;
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            if (master >= 0) ::close(master);
            return outcome;
        }
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const fs::path outPath = dir / "terminal.out";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = spawn(args, environmentWith({}), out, terminal);
        ::close(out);
        ::close(terminal);
        bool interrupted = interruptAfter.empty();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        pollfd fd = {master, POLLIN, 0};
        // The read fails with EIO once the last holder of the terminal has gone.
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            outcome.err.append(buffer, static_cast<size_t>(n));
            if (!interrupted && outcome.err.find(interruptAfter) != std::string::npos) {
                ::kill(pid, SIGINT);
                interrupted = true;
            }
        }
        ::close(master);
        if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.exit = exitCodeOf(status);
        outcome.out = readFile(outPath);
        return outcome;
    }

    Outcome call(std::vector<std::string> args) {
        args.insert(args.begin(), {"call", "--socket", socket});
        return run(args);
    }

    fs::path dir;
    std::string socket;
    std::vector<std::pair<pid_t, std::string>> services;
};

TEST_F(CliTest, EveryOperationAcrossProcesses) {
    Service service = serve({"--socket", socket});
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out;  // stdout exactly
        std::string err;  // part of stderr; empty: none at all
    };
    const Case cases[] = {
            {{"displaySetBrightness", "200"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displayGetBrightness"}, 0, "status: OK\nresult: 200\n", ""},
            {{"displaySetBrightness", "-1"}, 0, "status: OK\nresult: INVALID_ARGUMENT\n", ""},
            {{"displaySetAodBrightness", "0x20"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displaySetFps", "90"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displayGetFps", "0"}, 0, "status: OK\nresult: DisplayOutInfo{value: 90, text: \"90 Hz\"}\n", ""},
            {{"displaySetSelfAdaptMinFps", "60"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displayGetFpsSequence", "1"}, 0, "status: OK\nresult: DisplayOutInfo{value: 2, text: \"60,90\"}\n", ""},
            {{"displayGetInfo", "1"}, 0, "status: OK\nresult: DisplayOutInfo{value: 1080, text: \"1080x2400\"}\n", ""},
            {{"getDisplayPanelType"}, 0, "status: OK\nresult: 2\n", ""},
            {{"mftDisplayTest", "ageing", "2"}, 0, "status: OK\nresult: DisplayOutInfo{value: 0, text: \"AGEING PATTERN_RED running\"}\n", ""},
            {{"mftSetEndTimeOfAgeing"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"setColortemperature", "4000"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displayWriteToOeminfo", "9"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displayWriteToOeminfoExt", "2", "-3"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"KXsetLightBrightness", "50"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"KXsetLight", "ATTENTION", "value0=1,values=1:2", "value3=4"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"displaySetIdleMode", "1"}, 0, "status: OK\nresult: SUCCESS\n", ""},
            {{"DisplayUniversal", "0", "value=4", "text=two words"}, 0, "status: OK\nresult: DisplayOutInfo{value: 4, text: \"two words\"}\n", ""},
            {{"DisplayUniversal", "1", "text=colourTemperature"}, 0, "status: OK\nresult: DisplayOutInfo{value: 4000, text: \"colourTemperature\"}\n", ""},
            {{"getInterfaceVersion"}, 0, "status: OK\nresult: 2\n", ""},
            {{"getInterfaceHash"}, 0, "status: OK\nresult: notfrozen\n", ""},
            // A non-OK status: printed, described on stderr, exit 1.
            {{"displayGetFps", "9"}, 1, "status: EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9\n",
             "quenvar: displayGetFps failed: EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9 (Status(-3, EX_ILLEGAL_ARGUMENT): 'unknown frame-rate query 9')\n"},
            // Bad command lines never reach the service.
            {{"displayGetFps"}, 2, "", "displayGetFps: missing argument 1 (int32)"},
            {{"noSuchOperation"}, 2, "", "unknown operation 'noSuchOperation'"},
            {{"KXsetLight", "LASER"}, 2, "", "'LASER' is not a KXType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome outcome = call(c.args);
        EXPECT_EQ(outcome.exit, c.exit);
        EXPECT_EQ(outcome.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        }
    }

    Outcome dump = run({"dump", "--socket", socket});
    EXPECT_EQ(dump.exit, 0) << dump.err;
    for (const char* line : {"  brightness: 200\n", "  AOD brightness: 32\n", "  frame rate: 90 Hz\n",
                             "  colour temperature: 4000 K\n", "  OEM info: 0=9, 2=-3\n",
                             "  idle mode: on\n", "  light ATTENTION: [LightState{value0: 1"}) {
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << " not in\n" << dump.out;
    }
    EXPECT_EQ(stop(service), 0);
    EXPECT_FALSE(fs::exists(socket)) << "the service removes its socket when it stops";
}

TEST_F(CliTest, JsonOutputParses) {
    Service service = serve({"--socket", socket});
    Outcome ok = call({"--json", "DisplayUniversal", "0", "value=5", "text=\xff\x01 end"});
    EXPECT_EQ(ok.exit, 0) << ok.err;
    nlohmann::json json = nlohmann::json::parse(ok.out);
    EXPECT_EQ(json["operation"], "DisplayUniversal");
    EXPECT_EQ(json["code"], 18);
    EXPECT_EQ(json["status"]["ok"], true);
    EXPECT_EQ(json["status"]["text"], "OK");
    EXPECT_EQ(json["result"]["value"], 5);
    EXPECT_EQ(json["result"]["text"], "\xef\xbf\xbd\x01 end") << "invalid UTF-8 shown as U+FFFD";
    EXPECT_EQ(json["arguments"][0], 0);

    Outcome failed = call({"--json", "displayGetInfo", "5"});
    EXPECT_EQ(failed.exit, 1);
    json = nlohmann::json::parse(failed.out);
    EXPECT_EQ(json["status"]["ok"], false);
    EXPECT_EQ(json["status"]["exception"], -3);
    EXPECT_FALSE(json.contains("result"));

    Outcome list = run({"list", "--json"});
    EXPECT_EQ(list.exit, 0);
    json = nlohmann::json::parse(list.out);
    ASSERT_EQ(json.size(), 20u);
    EXPECT_EQ(json[14]["name"], "KXsetLight");
    EXPECT_EQ(json[14]["code"], 15);
    EXPECT_EQ(json[19]["disableable"], false);
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, JsonOutputAndFilesFeedACallBackIn) {
    Service service = serve({"--socket", socket});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"DisplayUniversal", "0", "text=a \"quoted\" [text]", "value=-5"},
                 {"KXsetLight", "ATTENTION", "value0=1,values=1:2", "value3=4"},
                 {"mftDisplayTest", "factory", "pattern_red"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> first = {"--json"};
        first.insert(first.end(), args.begin(), args.end());
        Outcome printed = call(first);
        ASSERT_EQ(printed.exit, 0) << printed.err;
        const fs::path saved = dir / "call.json";
        std::ofstream(saved) << printed.out;
        // The whole printed object from standard input, then its arguments from a file.
        Outcome replayed = run({"call", "--socket", socket, "--json", "--args", "@-"}, {},
                               saved.string());
        EXPECT_EQ(replayed.exit, 0) << replayed.err;
        EXPECT_EQ(replayed.out, printed.out);
        std::ofstream(saved) << nlohmann::json::parse(printed.out)["arguments"].dump();
        Outcome fromFile = call({"--json", "--args", fileWord(saved), args[0]});
        EXPECT_EQ(fromFile.out, printed.out) << fromFile.err;
        // And each argument as a JSON word on the command line.
        std::vector<std::string> words = {"--json", args[0]};
        const nlohmann::json outcome = nlohmann::json::parse(printed.out);
        for (const auto& argument : outcome["arguments"]) {
            words.push_back(argument.dump());
        }
        Outcome asWords = call(words);
        EXPECT_EQ(asWords.out, printed.out) << asWords.err;
    }

    // An argument far beyond what a command line may hold.
    const fs::path text = dir / "text";
    std::ofstream(text) << "text=" << std::string(300000, 'x') << "\n";
    Outcome echoed = call({"--json", "DisplayUniversal", "0", fileWord(text)});
    EXPECT_EQ(echoed.exit, 0) << echoed.err;
    EXPECT_EQ(nlohmann::json::parse(echoed.out)["result"]["text"], std::string(300000, 'x'));
    std::string values = "values=0";
    for (int i = 1; i < 200000; ++i) values.append(":").append(std::to_string(i));
    std::ofstream(text) << values;
    EXPECT_EQ(call({"KXsetLight", "BUTTONS", fileWord(text)}).out, "status: OK\nresult: SUCCESS\n");
    // 300,000 int32 are more than the transport carries in one transaction: a failed status,
    // not a truncated array.
    for (int i = 200000; i < 300000; ++i) values.append(":").append(std::to_string(i));
    std::ofstream(text) << values;
    Outcome tooLarge = call({"KXsetLight", "BUTTONS", fileWord(text)});
    EXPECT_EQ(tooLarge.exit, 1);
    EXPECT_EQ(tooLarge.out, "status: STATUS_FAILED_TRANSACTION\n");

    Outcome unreadable = call({"DisplayUniversal", "0", fileWord(dir / "none")});
    EXPECT_EQ(unreadable.exit, 2);
    EXPECT_NE(unreadable.err.find("cannot open"), std::string::npos) << unreadable.err;
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, TransactSendsTypedItemsToAnyCode) {
    Service service = serve({"--socket", socket});
    auto transact = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"transact", "--socket", socket});
        return run(args);
    };
    // Set the brightness by hand and read it back through the proxy, and the other way round.
    Outcome set = transact({"6", "i32", "0x21", "--reply", "status,i32"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_EQ(set.out, "transaction: STATUS_OK\nstatus: OK\ni32: 0 (0x00000000)\n");
    EXPECT_EQ(call({"displayGetBrightness"}).out, "status: OK\nresult: 33\n");
    Outcome hash = transact({"0x00fffffe", "--reply", "status,s16"});
    EXPECT_EQ(hash.out, "transaction: STATUS_OK\nstatus: OK\ns16: \"notfrozen\"\n");
    // The default reply is the status header, then the bytes.
    Outcome bytes = transact({"1"});
    EXPECT_EQ(bytes.out, "transaction: STATUS_OK\nstatus: OK\nundecoded: 4 B\n"
                         "  0x0004: 00000021                             '!...'\n");
    // An exception in the reply's header.
    Outcome refused = transact({"2", "i32", "9"});
    EXPECT_EQ(refused.exit, 0);
    EXPECT_NE(refused.out.find("status: EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9\n"),
              std::string::npos) << refused.out;

    Outcome traced = transact({"--trace", "6", "i32", "200", "--reply", ""});
    EXPECT_EQ(traced.out, "transaction: STATUS_OK\nundecoded: 8 B\n"
                          "  0x0000: 00000000 00000000                    '........'\n");
    // The request's bytes: the interface token, then the item.
    EXPECT_NE(traced.err.find("quenvar transact: code 6 request 48 B\n"
                              "  0x0000: 00000026 646e6576 7a2e726f 6f767261  '&...vendor.zarvo'\n"),
              std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find("r.IDisplay......'\n"), std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find(" reply 8 B\n"), std::string::npos) << traced.err;

    struct Failure {
        std::vector<std::string> args;
        int exit;
        const char* err;
    };
    const Failure failures[] = {
            {{"99"}, 1, ""},
            {{"--descriptor", "other.IThing", "1"}, 3, "is not a other.IThing"},
            {{"1", "i64", "5"}, 2, "i64 waits on AParcel_writeInt64"},
            {{"1", "i32"}, 2, "i32 needs a value"},
            {{"one"}, 2, "'one' is no transaction code"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.args.back());
        Outcome outcome = transact(f.args);
        EXPECT_EQ(outcome.exit, f.exit);
        EXPECT_NE(outcome.err.find(f.err), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(transact({"99"}).out, "transaction: STATUS_UNKNOWN_TRANSACTION\n");
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, PingSummarisesRoundTripsAndShowsALiveLineOnATerminal) {
    Service service = serve({"--socket", socket});
    const std::regex summary(
            R"((ping|getInterfaceVersion) \S+: (\d+) round trips, 0 failed\n)"
            R"(min \d+\.\d{3} median \d+\.\d{3} p99 \d+\.\d{3} max \d+\.\d{3} ms\n)");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"-c", "20", "-i", "0"}, {"--interface-version", "-c", "3", "-i", "0.001"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> ping = {"ping", "--socket", socket};
        ping.insert(ping.end(), args.begin(), args.end());
        Outcome outcome = run(ping);
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(outcome.out, match, summary)) << outcome.out;
        EXPECT_EQ(match[2], args[args.size() - 3]);
        EXPECT_EQ(outcome.err, "") << "no live line when stderr is no terminal";
    }

    // On a terminal: a line redrawn in place, cleared at the end.
    Outcome live = onTerminal({"ping", "--socket", socket, "-c", "3", "-i", "0.06"}, "");
    EXPECT_EQ(live.exit, 0);
    EXPECT_NE(live.err.find("\r\x1b[Kping 1: min "), std::string::npos) << live.err;
    EXPECT_NE(live.err.find("\r\x1b[Kping 3: min "), std::string::npos) << live.err;
    EXPECT_TRUE(live.err.ends_with(" ms\r\x1b[K")) << live.err;
    EXPECT_TRUE(std::regex_match(live.out, summary)) << live.out;

    // Without a count it runs until SIGINT, then summarises what it has. The live line says when
    // it has begun, so the signal cannot come before its handler.
    Outcome interrupted = onTerminal({"ping", "--socket", socket, "-i", "0.01"}, "ping 1:");
    EXPECT_EQ(interrupted.exit, 0);
    EXPECT_TRUE(std::regex_match(interrupted.out, summary)) << interrupted.out;

    EXPECT_EQ(run({"ping", "--socket", socket, "-i", "-1"}).exit, 2);
    EXPECT_EQ(stop(service), 0);
    Outcome nobody = run({"ping", "--socket", socket, "-c", "1"});
    EXPECT_EQ(nobody.exit, 3);
    EXPECT_NE(nobody.err.find("no service listens at"), std::string::npos) << nobody.err;
}

TEST_F(CliTest, DisabledOperationsFailWithUnknownTransaction) {
    Service service = serve({"--socket", socket, "--disable", "displaySetFps,KXsetLight",
                             "--disable", "getDisplayPanelType"});
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"displaySetFps", "60"}, {"KXsetLight", "0"}, {"getDisplayPanelType"}}) {
        SCOPED_TRACE(args[0]);
        Outcome outcome = call(args);
        EXPECT_EQ(outcome.exit, 1);
        EXPECT_EQ(outcome.out, "status: STATUS_UNKNOWN_TRANSACTION\n");
        EXPECT_NE(outcome.err.find("failed: STATUS_UNKNOWN_TRANSACTION"), std::string::npos)
                << outcome.err;
    }
    EXPECT_EQ(call({"displaySetBrightness", "1"}).exit, 0);
    EXPECT_NE(run({"dump", "--socket", socket})
                      .out.find("answered as unknown: displaySetFps, getDisplayPanelType, KXsetLight"),
              std::string::npos);
    EXPECT_EQ(stop(service), 0);

    for (const char* bad : {"getInterfaceHash", "displaySetFPS", "displaySetFps,,x"}) {
        SCOPED_TRACE(bad);
        Outcome refused = run({"serve", "--socket", socket, "--disable", bad});
        EXPECT_EQ(refused.exit, 2);
        EXPECT_NE(refused.err.find("cannot disable"), std::string::npos) << refused.err;
    }
}

TEST_F(CliTest, TraceShowsEachTransactionOnBothSides) {
    Service service = serve({"--socket", socket, "--trace", "--disable", "displaySetFps"});
    Outcome ok = call({"--trace", "displaySetBrightness", "7"});
    EXPECT_EQ(ok.exit, 0);
    const std::regex line(
            R"(quenvar (call|serve): code 6 displaySetBrightness request \d+ B reply 8 B STATUS_OK \d+\.\d{3} ms\n)");
    EXPECT_TRUE(std::regex_match(ok.err, line)) << ok.err;
    Outcome refused = call({"--trace", "displaySetFps", "60"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("quenvar call: code 7 displaySetFps request "), std::string::npos);
    EXPECT_NE(refused.err.find(" B reply 0 B STATUS_UNKNOWN_TRANSACTION "), std::string::npos);

    EXPECT_EQ(stop(service), 0);
    const std::string served = readFile(service.err);
    std::smatch match;
    EXPECT_TRUE(std::regex_search(served, match, std::regex(R"(quenvar serve: code 6 displaySetBrightness request (\d+) B reply 8 B STATUS_OK)")))
            << served;
    EXPECT_NE(served.find("quenvar serve: code 7 displaySetFps"), std::string::npos) << served;
    // Both sides see the same request.
    std::smatch client;
    ASSERT_TRUE(std::regex_search(ok.err, client, std::regex(R"(request (\d+) B)")));
    EXPECT_EQ(match[1], client[1]);
}

TEST_F(CliTest, ServiceLifecycle) {
    Service first = serve({"--socket", socket, "--threads", "2"});
    EXPECT_NE(readFile(first.out).find("at " + socket + " (2 binder threads)"), std::string::npos);
    Outcome second = run({"serve", "--socket", socket});
    EXPECT_EQ(second.exit, 3);
    EXPECT_NE(second.err.find("another service already listens at"), std::string::npos) << second.err;
    EXPECT_EQ(call({"getInterfaceVersion"}).exit, 0) << "the first one still serves";
    EXPECT_EQ(stop(first, SIGINT), 0);
    EXPECT_NE(readFile(first.out).find("shutting down"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket));

    Outcome nobody = call({"getInterfaceVersion"});
    EXPECT_EQ(nobody.exit, 3);
    EXPECT_NE(nobody.err.find("no display service listens at " + socket), std::string::npos)
            << nobody.err;
    EXPECT_EQ(run({"dump", "--socket", socket}).exit, 3);
}

TEST_F(CliTest, ADumpIntoAClosedPipeDoesNotStopTheService) {
    Service service = serve({"--socket", socket});
    // Many lines, so that the service's writes outlast the reader that has gone.
    std::vector<std::string> lights = {"KXsetLight", "BUTTONS"};
    for (int i = 0; i < 32; ++i) lights.push_back("value0=" + std::to_string(i) + ",values=1:2:3:4:5:6:7:8");
    ASSERT_EQ(call(lights).exit, 0);
    for (int i = 0; i < 3; ++i) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ::close(out[0]);
        const int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t dump = spawn({"dump", "--socket", socket}, environmentWith({}), out[1], err);
        ::close(out[1]);
        ::close(err);
        int status = 0;
        ::waitpid(dump, &status, 0);
    }
    Outcome still = call({"getDisplayPanelType"});
    EXPECT_EQ(still.exit, 0) << still.err;
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, DefaultSocketUnderTheRuntimeDirectory) {
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", dir.string()}};
    Service service = serve({}, environment);
    const fs::path expected = dir / "quenvar" / "display.sock";
    EXPECT_NE(readFile(service.out).find(" at " + expected.string() + " "), std::string::npos)
            << readFile(service.out);
    EXPECT_TRUE(fs::exists(expected));
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Outcome outcome = run({"call", "getDisplayPanelType"}, environment);
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(stop(service), 0);

    // A socket directory that others may enter is refused by both sides.
    fs::permissions(dir / "quenvar", fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
    for (const char* subcommand : {"serve", "dump"}) {
        Outcome refused = run({subcommand}, environment);
        EXPECT_EQ(refused.exit, 3) << subcommand;
        EXPECT_NE(refused.err.find("open to other users"), std::string::npos) << refused.err;
    }
}

TEST_F(CliTest, CommandLineHelpAndVersion) {
    Outcome version = run({"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.out.rfind("quenvar 2.0.0 (vendor.zarvo.hardware.quenvar.IDisplay version 2)", 0), 0u)
            << version.out;
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const Case helps[] = {
            {{"--help"}, "serve"},
            {{"serve", "--help"}, "--disable"},
            {{"call", "--help"}, "LightState[]"},
            {{"list", "--help"}, "--names"},
            {{"dump", "--help"}, "--socket"},
            {{"demo", "--help"}, "fallback"},
    };
    for (const Case& c : helps) {
        SCOPED_TRACE(c.args[0]);
        Outcome help = run(c.args);
        EXPECT_EQ(help.exit, 0);
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find(c.text), std::string::npos) << help.out;
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
                 {}, {"fly"}, {"call"}, {"serve", "--threads", "0"}, {"list", "--colour"}}) {
        EXPECT_EQ(run(bad).exit, 2) << (bad.empty() ? "(none)" : bad[0]);
    }
    Outcome names = run({"list", "--names"});
    EXPECT_EQ(names.out.substr(0, 21), "displayGetBrightness\n");
    Outcome list = run({"list"});
    EXPECT_NE(list.out.find("        15  KXsetLight(KXType, LightState[]) -> DISPLAY_RET\n"),
              std::string::npos)
            << list.out;
    EXPECT_NE(list.out.find("  16777214  getInterfaceHash() -> string\n"), std::string::npos);
}

// One entry of a help listing: the words that name it ("-c", "--count", "COUNT") and what it
// does, its whitespace collapsed.
struct HelpEntry {
    std::set<std::string> names;
    std::string description;
};

std::string collapsed(const std::string& text) {
    std::string out;
    std::istringstream words(text);
    for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Entries are lines indented by two spaces, the name and the description apart by two or more;
// a deeper indented line continues the description.
std::vector<HelpEntry> entriesOf(const std::vector<std::string>& lines) {
    std::vector<HelpEntry> entries;
    for (const std::string& line : lines) {
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            const size_t gap = line.find("  ", 2);
            const std::string name = line.substr(2, gap == std::string::npos ? gap : gap - 2);
            HelpEntry entry;
            std::string word;
            for (char c : name + " ") {
                if (c == ' ' || c == ',') {
                    if (const size_t equals = word.find('='); equals != std::string::npos) word.resize(equals);
                    if (!word.empty() && word != "REQUIRED" && word != "...") entry.names.insert(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            entry.description = gap == std::string::npos ? "" : collapsed(line.substr(gap));
            entries.push_back(entry);
        } else if (line.rfind("    ", 0) == 0 && !entries.empty()) {
            entries.back().description = collapsed(entries.back().description + " " + line);
        }
    }
    return entries;
}

// The entry lines of --help: those of its "Options:", "Positionals:" and "Subcommands:" lists.
std::vector<HelpEntry> helpEntries(const std::string& help, std::vector<std::string>* other) {
    std::vector<std::string> listed;
    bool inList = false;
    for (const std::string& line : linesOf(help)) {
        if (line == "Options:" || line == "Positionals:" || line == "Subcommands:") {
            inList = true;
        } else if (line.empty()) {
            inList = false;
        } else if (inList) {
            listed.push_back(line);
        } else if (other != nullptr && line.rfind("Usage: ", 0) != 0) {
            other->push_back(line);
        }
    }
    return entriesOf(listed);
}

// The first block of the section "## `quenvar NAME`" of docs/cli.md (of the page's top with no
// name).
std::vector<std::string> docsBlock(const std::string& docs, const std::string& name) {
    size_t start = 0;
    if (!name.empty()) {
        start = docs.find("\n## `quenvar " + name + "`\n");
        if (start == std::string::npos) return {};
    }
    const size_t open = docs.find("```\n", start);
    const size_t close = docs.find("\n```", open + 4);
    if (open == std::string::npos || close == std::string::npos) return {};
    return linesOf(docs.substr(open + 4, close - open - 4));
}

std::string unroffed(std::string page) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"\\&", ""}, {"\\-", "-"}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\e", "\\"}}) {
        for (size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
            page.replace(at, from.size(), to);
        }
    }
    return page;
}

// docs/cli.md and the manual page say what --help says: every subcommand and option, with the
// same description, and nothing --help lacks.
TEST(CliDocumentation, DocsAndManualPageAgreeWithHelp) {
    const std::string docs = readFile(QUENVAR_CLI_DOC);
    const std::string page = readFile(QUENVAR_MAN_PAGE);
    ASSERT_FALSE(docs.empty());
    ASSERT_FALSE(page.empty()) << "the build writes the manual page";
    const std::string manual = unroffed(page);
    const std::string manualCollapsed = collapsed(manual);

    std::vector<std::string> names = {""};
    for (const HelpEntry& entry : helpEntries(run({"--help"}).out, nullptr)) {
        if (!entry.names.contains("--help") && !entry.names.contains("--version")) {
            names.push_back(*entry.names.begin());
        }
    }
    ASSERT_GT(names.size(), 5u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name.empty() ? "quenvar" : "quenvar " + name);
        std::vector<std::string> other;
        const std::vector<HelpEntry> help =
                helpEntries(run(name.empty() ? std::vector<std::string>{"--help"}
                                             : std::vector<std::string>{name, "--help"})
                                    .out,
                            &other);
        ASSERT_FALSE(help.empty());
        const std::vector<std::string> block = docsBlock(docs, name);
        EXPECT_FALSE(block.empty()) << "no block in docs/cli.md";
        const std::vector<HelpEntry> documented = entriesOf(block);
        for (const HelpEntry& entry : help) {
            EXPECT_NE(manualCollapsed.find(entry.description), std::string::npos)
                    << "not in the manual page: " << entry.description;
            if (entry.names.contains("--help") || entry.names.contains("--version")) continue;
            size_t matches = 0;
            for (const HelpEntry& doc : documented) {
                if (!entry.names.contains(*doc.names.begin())) continue;
                ++matches;
                EXPECT_EQ(doc.description, entry.description) << *doc.names.begin();
            }
            EXPECT_EQ(matches, 1u) << "docs/cli.md lists " << *entry.names.begin() << " "
                                   << matches << " times";
        }
        for (const HelpEntry& doc : documented) {
            const bool inHelp = std::ranges::any_of(
                    help, [&](const HelpEntry& entry) { return entry.names.contains(*doc.names.begin()); });
            EXPECT_TRUE(inHelp) << "docs/cli.md lists " << *doc.names.begin() << ", --help does not";
        }
        // The description and the footer, line by line as --help lays them out.
        for (const std::string& line : other) {
            EXPECT_NE(manual.find(line), std::string::npos) << "not in the manual page: " << line;
        }
        if (!name.empty()) {
            EXPECT_NE(manual.find(".SS \"quenvar " + name + "\""), std::string::npos);
        }
    }
}

TEST_F(CliTest, DemoPassesAndCleansUp) {
    Outcome demo = run({"demo"}, {{"TMPDIR", dir.string()}});
    EXPECT_EQ(demo.exit, 0) << demo.out << demo.err;
    EXPECT_NE(demo.out.find("every step behaved as expected"), std::string::npos) << demo.out;
    EXPECT_EQ(demo.out.find("UNEXPECTED"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("fallback"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().rfind("quenvar-demo-", 0), std::string::npos)
                << "left behind: " << entry.path();
    }
}

}  // namespace
