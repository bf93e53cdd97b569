// Finding one's way in the tool: names that are nearly right, calls by transaction code, and the
// operation list as data.
#include "cli_harness.h"

#include <nlohmann/json.hpp>

namespace {

using namespace cli_test;

TEST_F(CliTest, AMisspeltNameIsNamedWithTheNearestOnes) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // stderr exactly
    };
    const Case cases[] = {
            {{"srve"}, "quenvar: unknown subcommand 'srve'; did you mean serve? (quenvar --help lists them)\n"},
            {{"fly", "--socket", "x"}, "quenvar: unknown subcommand 'fly' (quenvar --help lists them)\n"},
            {{"call", "displaySetFPS", "60"},
             "quenvar: unknown operation 'displaySetFPS'; did you mean displaySetFps, displayGetFps or "
             "displayGetFpsSequence? (quenvar list shows them)\n"},
            {{"call", "setBrightness", "1"},
             "quenvar: unknown operation 'setBrightness'; did you mean displaySetBrightness? (quenvar "
             "list shows them)\n"},
            {{"call", "99"}, "quenvar: no operation has transaction code 99 (quenvar list shows the codes)\n"},
            {{"serve", "--disable", "displaySetIdel"},
             "quenvar: cannot disable 'displaySetIdel': not one of the interface's operations; did you "
             "mean displaySetIdleMode? (quenvar list shows them; the version and hash queries are "
             "always answered)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.exit, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST_F(CliTest, AnOperationIsCalledByItsTransactionCode) {
    Service service = serve({"--socket", socket});
    for (const char* code : {"6", "0x6"}) {
        SCOPED_TRACE(code);
        Outcome set = call({code, "77"});
        EXPECT_EQ(set.exit, 0) << set.err;
        EXPECT_EQ(set.out, "status: OK\nresult: SUCCESS\n");
    }
    Outcome json = call({"--json", "1"});
    EXPECT_EQ(json.exit, 0) << json.err;
    const nlohmann::json read = nlohmann::json::parse(json.out);
    EXPECT_EQ(read["operation"], "displayGetBrightness");
    EXPECT_EQ(read["result"], 77);
    Outcome version = call({"16777215"});
    EXPECT_EQ(version.out, "status: OK\nresult: 2\n");
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, TheJsonListIsStructured) {
    Outcome list = run({"list", "--json"});
    ASSERT_EQ(list.exit, 0);
    const nlohmann::json operations = nlohmann::json::parse(list.out);
    ASSERT_EQ(operations.size(), 20u);
    const nlohmann::json& ext = operations[12];
    EXPECT_EQ(ext["name"], "displayWriteToOeminfoExt");
    EXPECT_EQ(ext["code"], 13);
    EXPECT_EQ(ext["parameters"], nlohmann::json::parse(R"([{"type": "int32"}, {"type": "int32"}])"));
    EXPECT_EQ(ext["result"]["type"], "DISPLAY_RET");
    EXPECT_EQ(operations[14]["parameters"][1]["type"], "LightState[]");
    EXPECT_EQ(operations[19]["parameters"], nlohmann::json::array());
    EXPECT_EQ(operations[19]["result"]["type"], "string");
    // Every signature is its parts written out, so the two forms cannot disagree.
    for (const nlohmann::json& entry : operations) {
        std::string signature = entry["name"].get<std::string>() + "(";
        for (size_t i = 0; i < entry["parameters"].size(); ++i) {
            signature += (i == 0 ? "" : ", ") + entry["parameters"][i]["type"].get<std::string>();
        }
        signature += ") -> " + entry["result"]["type"].get<std::string>();
        EXPECT_EQ(entry["signature"], signature);
    }

    Outcome names = run({"list", "--json", "--names"});
    ASSERT_EQ(names.exit, 0);
    const nlohmann::json list2 = nlohmann::json::parse(names.out);
    ASSERT_EQ(list2.size(), 20u);
    EXPECT_EQ(list2[0], "displayGetBrightness");
    EXPECT_EQ(list2[19], "getInterfaceHash");
}

}  // namespace
