// quenvar shell against quenvar serve: the reference service's commands read and change the
// panel that its operations and its dump see, and a command that does not run says why on
// standard error and fails the tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace cli_test;

// Each command is a process of its own, so a value that a later `state` shows must have been kept
// by the service, not by the tool.
TEST_F(CliTest, ShellCommandsReadAndChangeThePanel) {
    Service service = serve({});
    Outcome help = run({"shell", "help"});
    EXPECT_EQ(help.exit, 0) << help.err;
    for (const char* line : {"  state ", "  set NAME VALUE ", "brightness (0..255)"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << " not in\n" << help.out;
    }

    Outcome state = run({"shell", "state"});
    EXPECT_EQ(state.exit, 0) << state.err;
    EXPECT_NE(state.out.find("brightness 128\n"), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("colourTemperature 6500\n"), std::string::npos) << state.out;

    // Only the first entry spells out its type: the list's element type is deduced from it, and
    // the other braces convert to that.
    for (std::vector<std::string> set : {std::vector<std::string>{"brightness", "200"},
                                         {"colourTemperature", "4000"}, {"fps", "120"}}) {
        Outcome outcome = run({"shell", "set", set[0], set[1]});
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    // The service is already up, so --wait has nothing to wait for and must not change the answer.
    // Reading after the three sets also shows that none undid another.
    state = run({"shell", "--wait=5", "state"});
    for (const char* line : {"brightness 200\n", "colourTemperature 4000\n", "fps 120\n"}) {
        EXPECT_NE(state.out.find(line), std::string::npos) << line << " not in\n" << state.out;
    }
    // The operations and the dump see the same panel.
    EXPECT_NE(run({"call", "displayGetBrightness"}).out.find("result: 200"), std::string::npos);
    EXPECT_NE(run({"dump"}).out.find("colour temperature: 4000 K"), std::string::npos);
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, ShellCommandsThatDoNotRunFailWithAMessage) {
    Service service = serve({"--socket", socket});
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // 300 lies outside 0..255, and `state` with a spare word is not recognised as a command at
    // all. The "--" ends the tool's own options, so "--bogus" travels to the service as a command.
    const Case cases[] = {
            {{"bogus"}, "unknown command 'bogus'"},
            {{"state", "extra"}, "unknown command 'state'"},
            {{"set", "brightness"}, "usage: set NAME VALUE"},
            {{"set", "brightness", "300"}, "set brightness 300: INVALID_ARGUMENT (0..255)"},
            {{"set", "fps", "50"}, "set fps 50: INVALID_ARGUMENT"},
            {{"set", "nothing", "1"}, "no state entry named 'nothing'"},
            {{"set", "idle", "yes"}, "set idle: "},
            {{"--", "--bogus"}, "unknown command '--bogus'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"shell", "--socket", socket};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        Outcome outcome = run(args);
        // Exit 1 means that the service was asked and refused. Leaving out the command, as at the
        // end of the test, gives 2 instead.
        EXPECT_EQ(outcome.exit, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // Two messages are expected in stderr: the reason for the refusal and the tool's line with
        // the status.
        EXPECT_NE(outcome.err.find("quenvar: the command answered STATUS_BAD_VALUE"),
                  std::string::npos)
                << outcome.err;
    }
    // Nothing the refused commands asked for reached the panel.
    Outcome state = run({"shell", "--socket", socket, "state"});
    // These are the starting values, which the attempts with 300, 50 and "yes" must have left
    // alone.
    for (const char* line : {"brightness 128\n", "fps 60\n", "idle 0\n"}) {
        EXPECT_NE(state.out.find(line), std::string::npos) << line << " not in\n" << state.out;
    }
    EXPECT_EQ(run({"shell", "--socket", socket}).exit, 2) << "a command is required";
    EXPECT_EQ(stop(service), 0);
}

}  // namespace
