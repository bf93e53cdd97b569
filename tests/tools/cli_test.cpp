// The quenvar tool as a user runs it: `quenvar serve` in its own process, every other
// subcommand as a process of its own talking to it over the socket.
#include "cli_harness.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <regex>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// One service takes the whole table in order and the dump at the end reads what the calls left
// behind, so rows cannot be moved or dropped freely.
TEST_F(CliTest, EveryOperationAcrossProcesses) {
    Service service = serve({"--socket", socket});
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out;  // stdout exactly
        std::string err;  // part of stderr; empty: none at all
    };
    // Later rows build on earlier ones: the refused -1 leaves the brightness at 200, the rate of
    // 90 and the minimum of 60 give the sequence "60,90", and the 4000 set by setColortemperature
    // comes back through DisplayUniversal. INVALID_ARGUMENT still exits with 0, because it is a
    // result delivered under an OK status; a status that is not OK exits with 1.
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
            // A non-OK status: said once, on stderr, exit 1.
            {{"displayGetFps", "9"}, 1, "",
             "quenvar: displayGetFps failed: EX_ILLEGAL_ARGUMENT: unknown frame-rate query 9 (Status(-3, EX_ILLEGAL_ARGUMENT): 'unknown frame-rate query 9')\n"},
            // Bad command lines never reach the service.
            {{"displayGetFps"}, 2, "", "displayGetFps: missing argument 1 (int32)"},
            {{"noSuchOperation"}, 2, "", "unknown operation 'noSuchOperation'"},
            {{"KXsetLight", "LASER"}, 2, "", "'LASER' is not a KXType"},
    };
    for (const Case& c : cases) {
        // Some rows consist of the operation alone, so the second word is read only if it is
        // there.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome outcome = call(c.args);
        EXPECT_EQ(outcome.exit, c.exit);
        EXPECT_EQ(outcome.out, c.out);
        // An empty string is found at position 0 of whatever is searched, so find() would accept
        // unwanted output here. Silence needs a comparison of its own.
        if (c.err.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        }
    }

    Outcome dump = run({"dump", "--socket", socket});
    EXPECT_EQ(dump.exit, 0) << dump.err;
    // Each line traces back to a row above: 0x20 shows as 32, the two OEM writes as 0=9 and 2=-3,
    // and idle mode 1 as "on".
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
    // The byte 0xff is not valid UTF-8 and 0x01 may not stand raw in a JSON string, so both need
    // treatment before the output can be parsed. The space before "end" also closes the hex
    // escape, which would otherwise take in the "e".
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
    // A failed call still prints its JSON object on stdout, with the status filled in and no
    // "result" key. The exception -3 is the EX_ILLEGAL_ARGUMENT that the plain form prints by
    // name.
    json = nlohmann::json::parse(failed.out);
    EXPECT_EQ(json["status"]["ok"], false);
    EXPECT_EQ(json["status"]["exception"], -3);
    EXPECT_FALSE(json.contains("result"));

    Outcome list = run({"list", "--json"});
    EXPECT_EQ(list.exit, 0);
    json = nlohmann::json::parse(list.out);
    // ASSERT guards the indexing below: on a non-const JSON array, operator[] past the end adds
    // null entries instead of failing. Positions count from 0 and codes from 1, so KXsetLight with
    // code 15 sits at 14.
    ASSERT_EQ(json.size(), 20u);
    EXPECT_EQ(json[14]["name"], "KXsetLight");
    EXPECT_EQ(json[14]["code"], 15);
    EXPECT_EQ(json[19]["disableable"], false);
    EXPECT_EQ(stop(service), 0);
}

// Takes what --json printed and feeds it back in three ways, expecting the same bytes each time.
// That works only for operations that answer alike when repeated, which a new row has to respect.
TEST_F(CliTest, JsonOutputAndFilesFeedACallBackIn) {
    Service service = serve({"--socket", socket});
    // The rows cover quotes and brackets inside a text, a negative number, an array of two light
    // states, and names given in lower case.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"DisplayUniversal", "0", "text=a \"quoted\" [text]", "value=-5"},
                 {"KXsetLight", "ATTENTION", "value0=1,values=1:2", "value3=4"},
                 {"mftDisplayTest", "factory", "pattern_red"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> first = {"--json"};
        first.insert(first.end(), args.begin(), args.end());
        Outcome printed = call(first);
        // The printed text is the input of the steps that follow, so there is no point in going on
        // without it.
        ASSERT_EQ(printed.exit, 0) << printed.err;
        const fs::path saved = dir / "call.json";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next child reads it.
        std::ofstream(saved) << printed.out;
        // The whole printed object from standard input, then its arguments from a file.
        ChildSetup fromSaved;
        fromSaved.stdinPath = saved.string();
        // No operation is named on this command line: it has to come from the "operation" key of
        // the object on standard input.
        Outcome replayed =
                run({"call", "--socket", socket, "--json", "--args", "@-"}, {}, fromSaved);
        EXPECT_EQ(replayed.exit, 0) << replayed.err;
        EXPECT_EQ(replayed.out, printed.out);
        // Opening the file again truncates it, so it now holds the bare argument array. An array
        // does not say which operation it belongs to, which is why the next call names it.
        std::ofstream(saved) << nlohmann::json::parse(printed.out)["arguments"].dump();
        Outcome fromFile = call({"--json", "--args", fileWord(saved), args[0]});
        EXPECT_EQ(fromFile.out, printed.out) << fromFile.err;
        // And each argument as a JSON word on the command line.
        std::vector<std::string> words = {"--json", args[0]};
        const nlohmann::json outcome = nlohmann::json::parse(printed.out);
        for (const auto& argument : outcome["arguments"]) {
            // dump() leaves strings in their JSON quotes and objects in their braces, so the tool
            // must accept a JSON value wherever it takes its own notation.
            words.push_back(argument.dump());
        }
        Outcome asWords = call(words);
        EXPECT_EQ(asWords.out, printed.out) << asWords.err;
    }

    // An argument far beyond what a command line may hold.
    const fs::path text = dir / "text";
    // Linux limits a single argument to 128 KiB, less than half of this text. The file ends in a
    // newline but the expected echo does not, so the tool has to drop it.
    std::ofstream(text) << "text=" << std::string(300000, 'x') << "\n";
    Outcome echoed = call({"--json", "DisplayUniversal", "0", fileWord(text)});
    EXPECT_EQ(echoed.exit, 0) << echoed.err;
    EXPECT_EQ(nlohmann::json::parse(echoed.out)["result"]["text"], std::string(300000, 'x'));
    std::string values = "values=0";
    // 200,000 numbers come to 800,000 bytes as int32 and must pass. The longer list below reaches
    // 1,200,000 bytes and must not.
    for (int i = 1; i < 200000; ++i) values.append(":").append(std::to_string(i));
    std::ofstream(text) << values;
    EXPECT_EQ(call({"KXsetLight", "BUTTONS", fileWord(text)}).out, "status: OK\nresult: SUCCESS\n");
    // 300,000 int32 are more than the transport carries in one transaction: a failed status,
    // not a truncated array.
    for (int i = 200000; i < 300000; ++i) values.append(":").append(std::to_string(i));
    std::ofstream(text) << values;
    Outcome tooLarge = call({"KXsetLight", "BUTTONS", fileWord(text)});
    // Exit 1, not 2: the arguments were read without complaint and the failure came from sending
    // them.
    EXPECT_EQ(tooLarge.exit, 1);
    EXPECT_EQ(tooLarge.out, "");
    EXPECT_NE(tooLarge.err.find("KXsetLight failed: STATUS_FAILED_TRANSACTION"), std::string::npos)
            << tooLarge.err;

    Outcome unreadable = call({"DisplayUniversal", "0", fileWord(dir / "none")});
    // A file that cannot be read counts as a mistake on the command line, so the exit code is 2.
    EXPECT_EQ(unreadable.exit, 2);
    EXPECT_NE(unreadable.err.find("cannot open"), std::string::npos) << unreadable.err;
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, DisabledOperationsFailWithUnknownTransaction) {
    // --disable takes a list separated by commas and may be repeated. The second use has to add to
    // the first, as the loop below finds three operations gone.
    Service service = serve({"--socket", socket, "--disable", "displaySetFps,KXsetLight",
                             "--disable", "getDisplayPanelType"});
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"displaySetFps", "60"}, {"KXsetLight", "0"}, {"getDisplayPanelType"}}) {
        SCOPED_TRACE(args[0]);
        Outcome outcome = call(args);
        EXPECT_EQ(outcome.exit, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("failed: STATUS_UNKNOWN_TRANSACTION"), std::string::npos)
                << outcome.err;
    }
    EXPECT_EQ(call({"displaySetBrightness", "1"}).exit, 0);
    // The dump names the disabled operations in an order of its own, not the one in which the
    // options gave them.
    EXPECT_NE(run({"dump", "--socket", socket})
                      .out.find("answered as unknown: displaySetFps, getDisplayPanelType, KXsetLight"),
              std::string::npos);
    EXPECT_EQ(stop(service), 0);

    // Three ways to be refused: an operation that may not be disabled, a name in the wrong letter
    // case, and a list with an empty and an unknown entry.
    for (const char* bad : {"getInterfaceHash", "displaySetFPS", "displaySetFps,,x"}) {
        SCOPED_TRACE(bad);
        Outcome refused = run({"serve", "--socket", socket, "--disable", bad});
        // The service has been stopped by now, so the path is free and the 2 can only concern the
        // option, not a socket in use.
        EXPECT_EQ(refused.exit, 2);
        EXPECT_NE(refused.err.find("cannot disable"), std::string::npos) << refused.err;
    }
}

TEST_F(CliTest, TraceShowsEachTransactionOnBothSides) {
    Service service = serve({"--socket", socket, "--trace", "--disable", "displaySetFps"});
    Outcome ok = call({"--trace", "displaySetBrightness", "7"});
    EXPECT_EQ(ok.exit, 0);
    // Sizes and times are left open where they may vary, while the code, the reply size and the
    // status are fixed. regex_match has to cover the whole of stderr, so a second line or any
    // other message would fail the check.
    const std::regex line(
            R"(quenvar (call|serve): code 6 displaySetBrightness request \d+ B reply 8 B STATUS_OK \d+\.\d{3} ms\n)");
    EXPECT_TRUE(std::regex_match(ok.err, line)) << ok.err;
    Outcome refused = call({"--trace", "displaySetFps", "60"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("quenvar call: code 7 displaySetFps request "), std::string::npos);
    // The disabled operation is traced as well: the request went out and an empty reply with a
    // failed status came back.
    EXPECT_NE(refused.err.find(" B reply 0 B STATUS_UNKNOWN_TRANSACTION "), std::string::npos);

    // The service is stopped before its stderr is read, so the file is complete and no trace line
    // can still be on its way.
    EXPECT_EQ(stop(service), 0);
    // An smatch refers into the string that was searched, so the text needs a name and has to
    // outlive `match`.
    const std::string served = readFile(service.err);
    std::smatch match;
    EXPECT_TRUE(std::regex_search(served, match, std::regex(R"(quenvar serve: code 6 displaySetBrightness request (\d+) B reply 8 B STATUS_OK)")))
            << served;
    EXPECT_NE(served.find("quenvar serve: code 7 displaySetFps"), std::string::npos) << served;
    // Both sides see the same request.
    std::smatch client;
    ASSERT_TRUE(std::regex_search(ok.err, client, std::regex(R"(request (\d+) B)")));
    // Compares the two captured request sizes, one from the client's line and one from the
    // service's.
    EXPECT_EQ(match[1], client[1]);
}

TEST_F(CliTest, ServiceLifecycle) {
    Service first = serve({"--socket", socket, "--threads", "2"});
    EXPECT_NE(readFile(first.err).find("at " + socket + " (2 binder threads)"), std::string::npos);
    // The refused second service must leave the socket of the first alone. The call below would
    // fail if it had removed or replaced it.
    Outcome second = run({"serve", "--socket", socket});
    EXPECT_EQ(second.exit, 3);
    EXPECT_NE(second.err.find("another service already listens at"), std::string::npos) << second.err;
    EXPECT_EQ(call({"getInterfaceVersion"}).exit, 0) << "the first one still serves";
    EXPECT_EQ(stop(first, SIGINT), 0);
    EXPECT_NE(readFile(first.err).find("shutting down"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket));

    // The same call succeeded a moment ago; now that the service has stopped and its socket is
    // gone, it must end with 3 and name the path.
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
    // Builds 32 light states of nine numbers each, so that the dump has plenty to write.
    for (int i = 0; i < 32; ++i) lights.push_back("value0=" + std::to_string(i) + ",values=1:2:3:4:5:6:7:8");
    ASSERT_EQ(call(lights).exit, 0);
    // The attempt is made three times, and whether the service survived is judged once, by the
    // call after the loop.
    for (int i = 0; i < 3; ++i) {
        int out[2];
        // The read end is closed before the child starts, so writing to the pipe fails from the
        // first byte. O_CLOEXEC keeps stray copies of either end out of the child.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ::close(out[0]);
        const int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Uses spawn() because the test has to supply the output descriptor itself. The parent's
        // copies are closed once the child has its own.
        const pid_t dump = spawn({"dump", "--socket", socket}, environmentWith({}), out[1], err);
        ::close(out[1]);
        ::close(err);
        // waitpid() collects the child, but its status is not checked: how the dump itself ends is
        // not the point here.
        int status = 0;
        ::waitpid(dump, &status, 0);
    }
    Outcome still = call({"getDisplayPanelType"});
    EXPECT_EQ(still.exit, 0) << still.err;
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, DefaultRegistryUnderTheRuntimeDirectory) {
    // The registry's own default, as a user without the setting gets it.
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", dir.string()},
                                                             {"ABINDERHOST_SERVICE_DIR", ""}};
    // The default lies in a fixed subdirectory of XDG_RUNTIME_DIR, which this test points at its
    // own directory.
    const fs::path expected = dir / "binder-services";
    Service service = serve({}, environment);
    EXPECT_NE(readFile(service.err).find(", registry " + expected.string() + ")"),
              std::string::npos)
            << readFile(service.err);
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds. 0700
    // leaves the directory to its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The client needs the same environment as the service, or it would look for the name in
    // another registry.
    Outcome outcome = run({"call", "getDisplayPanelType"}, environment);
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    EXPECT_EQ(stop(service), 0);

    // A registry that others may enter is refused by every side.
    fs::permissions(expected, fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
    // The mode is now 0701. `dump` would end with 3 anyway because its service has stopped, so the
    // message is what proves that the directory was refused.
    for (const char* subcommand : {"serve", "dump", "services"}) {
        Outcome refused = run({subcommand}, environment);
        EXPECT_EQ(refused.exit, 3) << subcommand;
        EXPECT_NE(refused.err.find("refusing the service registry: " + expected.string() +
                                   " is open to other users (expected mode 0700)"),
                  std::string::npos)
                << refused.err;
    }
}

TEST_F(CliTest, CommandLineHelpAndVersion) {
    Outcome version = run({"--version"});
    EXPECT_EQ(version.exit, 0);
    // rfind() from position 0 can match nowhere but at the start, which makes this a test for a
    // prefix.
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
            {{"services", "--help"}, "--json"},
            {{"demo", "--help"}, "fallback"},
    };
    for (const Case& c : helps) {
        SCOPED_TRACE(c.args[0]);
        Outcome help = run(c.args);
        EXPECT_EQ(help.exit, 0);
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find(c.text), std::string::npos) << help.out;
    }
    // In order: no subcommand, an unknown one, an operation left out, a thread count below the
    // range, and an unknown option.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
                 {}, {"fly"}, {"call"}, {"serve", "--threads", "0"}, {"list", "--colour"}}) {
        EXPECT_EQ(run(bad).exit, 2) << (bad.empty() ? "(none)" : bad[0]);
    }
    Outcome names = run({"list", "--names"});
    // The name has 20 characters and the newline is the 21st, so the first line must hold the name
    // and nothing else.
    EXPECT_EQ(names.out.substr(0, 21), "displayGetBrightness\n");
    Outcome list = run({"list"});
    // Codes are right-aligned in ten columns: eight spaces before 15, two before 16777214.
    EXPECT_NE(list.out.find("        15  KXsetLight(KXType type, LightState[] states) -> DISPLAY_RET\n"),
              std::string::npos)
            << list.out;
    EXPECT_NE(list.out.find("  16777214  getInterfaceHash() -> string\n"), std::string::npos);
}

TEST_F(CliTest, DemoPassesAndCleansUp) {
    // Two at once, each in a registry of its own: neither meets the other's services, nor the
    // registry the environment names.
    auto other = std::async(std::launch::async,
                            [&] { return run({"demo"}, {{"TMPDIR", dir.string()}}); });
    // Both runs get TMPDIR set to the test's own directory, so whatever they leave behind turns up
    // where the loop at the end looks.
    Outcome demo = run({"demo"}, {{"TMPDIR", dir.string()}});
    // Waits for the other run, so that neither is still at work when the directory is searched.
    Outcome second = other.get();
    for (const Outcome* outcome : {&demo, &second}) {
        EXPECT_EQ(outcome->exit, 0) << outcome->out << outcome->err;
        EXPECT_NE(outcome->out.find("every step behaved as expected"), std::string::npos)
                << outcome->out;
        // Checked besides the summary line, so that a step marked UNEXPECTED fails the test even
        // if the closing line claims success.
        EXPECT_EQ(outcome->out.find("UNEXPECTED"), std::string::npos) << outcome->out;
    }
    EXPECT_NE(demo.out.find("fallback"), std::string::npos);
    EXPECT_FALSE(fs::exists(registry)) << "the demo used the registry of its environment";
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Tests the beginning of each file name, so whatever follows the prefix in a leftover does
        // not matter.
        EXPECT_EQ(entry.path().filename().string().rfind("quenvar-demo-", 0), std::string::npos)
                << "left behind: " << entry.path();
    }
}

}  // namespace
