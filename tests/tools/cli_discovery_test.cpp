// Finding one's way in the tool: names that are nearly right, calls by transaction code, and the
// operation list as data.
#include "cli_harness.h"

#include <nlohmann/json.hpp>

namespace {

using namespace cli_test;

// Runs each misspelt command line and compares the whole of stderr, so the wording, the choice of
// suggestions and their order are all fixed here. Changing how near a name must be to count as a
// match can break these cases without any message text being touched.
TEST_F(CliTest, AMisspeltNameIsNamedWithTheNearestOnes) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // stderr exactly
    };
    // The cases differ in how many names are near enough. "fly" has none, so the "did you mean"
    // clause disappears altogether; "displaySetFPS" has three, joined by a comma and a final "or";
    // "setBrightness" is still matched although its whole "display" prefix is missing. A number
    // such as 99 is taken as a transaction code and gets a message without suggestions.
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
        // The last word is the misspelling itself for "srve" or "displaySetIdel", but the
        // operation's argument for others, such as 60 for displaySetFPS.
        SCOPED_TRACE(c.args.back());
        Outcome outcome = run(c.args);
        // A wrong name is a usage error: exit status 2 and nothing on stdout, so a script that
        // captures the output gets no half answer. The test body starts no service, and the
        // expected messages speak of the name alone, not of a connection.
        EXPECT_EQ(outcome.exit, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

// The calls share one service and build on each other: the value written through code 6 is read
// back through code 1, so their order matters and the service has to stay up until the last of
// them.
TEST_F(CliTest, AnOperationIsCalledByItsTransactionCode) {
    Service service = serve({"--socket", socket});
    // The same code in decimal and in hexadecimal. Both calls write 77, so the later read cannot
    // tell them apart; each is judged by its own output.
    for (const char* code : {"6", "0x6"}) {
        SCOPED_TRACE(code);
        Outcome set = call({code, "77"});
        EXPECT_EQ(set.exit, 0) << set.err;
        EXPECT_EQ(set.out, "status: OK\nresult: SUCCESS\n");
    }
    // With --json the reply also carries the operation's name, which shows that code 1 was
    // resolved to an operation and not merely sent as a number.
    Outcome json = call({"--json", "1"});
    EXPECT_EQ(json.exit, 0) << json.err;
    const nlohmann::json read = nlohmann::json::parse(json.out);
    EXPECT_EQ(read["operation"], "displayGetBrightness");
    EXPECT_EQ(read["result"], 77);
    // 16777215 is 0xffffff, the last transaction code binder leaves to interfaces, where AIDL puts
    // the version query. It lies far from the small codes of the ordinary operations, so a lookup
    // that used the code as a table index would fail here.
    Outcome version = call({"16777215"});
    EXPECT_EQ(version.out, "status: OK\nresult: 2\n");
    EXPECT_EQ(stop(service), 0);
}

TEST_F(CliTest, TheJsonListIsStructured) {
    Outcome list = run({"list", "--json"});
    ASSERT_EQ(list.exit, 0);
    const nlohmann::json operations = nlohmann::json::parse(list.out);
    // The fixed indices below reach up to 19, and indexing a const json array past its end is
    // undefined, so a wrong size has to end the test here.
    ASSERT_EQ(operations.size(), 20u);
    // Ordinary operations stand in code order starting from 1, so index 12 holds code 13. The rule
    // does not reach the end of the list: index 19 is getInterfaceHash, whose code is 16777214.
    const nlohmann::json& ext = operations[12];
    EXPECT_EQ(ext["name"], "displayWriteToOeminfoExt");
    EXPECT_EQ(ext["code"], 13);
    // Comparing parsed values leaves spacing and key order free, while the order of the parameters
    // in the array still counts.
    EXPECT_EQ(ext["parameters"], nlohmann::json::parse(R"([{"name": "entry", "type": "int32"},
                                                           {"name": "value", "type": "int32"}])"));
    EXPECT_EQ(ext["result"]["type"], "DISPLAY_RET");
    EXPECT_EQ(operations[14]["parameters"][1],
              nlohmann::json::parse(R"({"name": "states", "type": "LightState[]"})"));
    // An operation without parameters has an empty array, not null or a missing key, so a reader
    // can loop over it without a special case.
    EXPECT_EQ(operations[19]["parameters"], nlohmann::json::array());
    EXPECT_EQ(operations[19]["result"]["type"], "string");
    // Every signature is its parts written out, so the two forms cannot disagree.
    for (const nlohmann::json& entry : operations) {
        // For index 12 this builds "displayWriteToOeminfoExt(int32 entry, int32 value) ->
        // DISPLAY_RET"; without parameters the loop adds nothing and the brackets stay empty, as
        // in "getInterfaceHash() -> string".
        std::string signature = entry["name"].get<std::string>() + "(";
        for (size_t i = 0; i < entry["parameters"].size(); ++i) {
            const nlohmann::json& parameter = entry["parameters"][i];
            signature += (i == 0 ? "" : ", ") + parameter["type"].get<std::string>() + " " +
                         parameter["name"].get<std::string>();
        }
        signature += ") -> " + entry["result"]["type"].get<std::string>();
        EXPECT_EQ(entry["signature"], signature);
    }

    // Adding --names reduces each entry to a plain string; the first and last names pin the order
    // to that of the full list.
    Outcome names = run({"list", "--json", "--names"});
    ASSERT_EQ(names.exit, 0);
    const nlohmann::json list2 = nlohmann::json::parse(names.out);
    ASSERT_EQ(list2.size(), 20u);
    EXPECT_EQ(list2[0], "displayGetBrightness");
    EXPECT_EQ(list2[19], "getInterfaceHash");
}

TEST_F(CliTest, DescribeReadsOperationsAndTheirTypesFromTheTable) {
    struct Case {
        std::string name;
        std::string out;  // stdout exactly
    };
    // The column padding is part of the expected text. Each column is as wide as its longest entry
    // plus two spaces, so SUCCESS is padded to the 18 characters that INVALID_ARGUMENT needs, and
    // a longer enumerator would shift every row.
    const Case cases[] = {
            {"KXsetLight",
             "operation KXsetLight, transaction code 15\n"
             "  KXsetLight(KXType type, LightState[] states) -> DISPLAY_RET\n"
             "  in   1  KXType type  (enumeration: quenvar describe KXType)\n"
             "  in   2  LightState[] states  (array of records: quenvar describe LightState)\n"
             "  out     DISPLAY_RET  (enumeration: quenvar describe DISPLAY_RET)\n"
             "  serve --disable can answer it as unknown\n"},
            {"16777214",
             "operation getInterfaceHash, transaction code 16777214\n"
             "  getInterfaceHash() -> string\n"
             "  out     string\n"
             "  answered by the service base; serve --disable cannot take it\n"},
            {"DISPLAY_RET",
             "enumeration DISPLAY_RET (int32; any other value crosses unchanged)\n"
             "  SUCCESS           0\n  FAILURE           1\n  INVALID_ARGUMENT  2\n"
             "  NOT_SUPPORTED     3\n  BUSY              4\n"},
            {"LightState",
             "record LightState (vendor.zarvo.hardware.quenvar.LightState)\n"
             "  fields in wire order, with their defaults:\n"
             "  value0  int32    0\n  values  int32[]  []\n  value1  int32    0\n"
             "  value2  int32    0\n  value3  int32    0\n"},
            {"DISPLAY_DATA",
             "record DISPLAY_DATA (vendor.zarvo.hardware.quenvar.DISPLAY_DATA)\n"
             "  fields in wire order, with their defaults:\n"
             "  value  int32   0\n  text   string  \"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run({"describe", c.name});
        EXPECT_EQ(outcome.exit, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
    }
    // Every type a signature names is described, as JSON too.
    const nlohmann::json operations = nlohmann::json::parse(run({"list", "--json"}).out);
    // Types are collected once per mention, so one used by several operations is described several
    // times.
    std::vector<std::string> types;
    for (const nlohmann::json& operation : operations) {
        for (const nlohmann::json& parameter : operation["parameters"]) {
            types.push_back(parameter["type"]);
        }
        types.push_back(operation["result"]["type"]);
    }
    // Taken by value because the array suffix is cut off below: "LightState[]" is looked up as
    // "LightState". The primitive check comes before the cut, so it does not skip an array of
    // primitives.
    for (std::string type : types) {
        if (type == "int32" || type == "string") continue;
        if (type.ends_with("[]")) type.resize(type.size() - 2);
        SCOPED_TRACE(type);
        Outcome described = run({"describe", "--json", type});
        // Parsing throws on output that is not JSON, so a failed run stops here with its stderr
        // shown.
        ASSERT_EQ(described.exit, 0) << described.err;
        const nlohmann::json json = nlohmann::json::parse(described.out);
        EXPECT_EQ(json["name"], type);
        EXPECT_TRUE(json["kind"] == "enumeration" || json["kind"] == "record") << json;
    }
    const nlohmann::json item = nlohmann::json::parse(run({"describe", "--json", "DISPLAY_TEST_ITEM"}).out);
    EXPECT_EQ(item["enumerators"].size(), 7u);
    EXPECT_EQ(item["enumerators"][6], nlohmann::json::parse(R"({"name": "FLICKER", "value": 6})"));
    // A record's fields with their types and a default record's values, as JSON.
    const nlohmann::json data = nlohmann::json::parse(run({"describe", "--json", "DISPLAY_DATA"}).out);
    // Defaults keep their JSON type: the number 0 and an empty string, where the text form prints
    // both as characters.
    EXPECT_EQ(data["fields"], nlohmann::json::parse(R"([{"name": "value", "type": "int32", "default": 0},
                                                      {"name": "text", "type": "string", "default": ""}])"));
    const nlohmann::json ext = nlohmann::json::parse(run({"describe", "--json", "displayWriteToOeminfoExt"}).out);
    // Positions count from 1, as in the text form, so array index 1 has position 2.
    EXPECT_EQ(ext["parameters"][1],
              nlohmann::json::parse(R"({"position": 2, "name": "value", "type": "int32", "direction": "in",
                                            "kind": "primitive"})"));

    Outcome unknown = run({"describe", "kxtype"});
    EXPECT_EQ(unknown.exit, 2);
    // Finding the text at position 0 with rfind is a prefix test; the rest of the message is left
    // free. The lookup is case-sensitive, but a name wrong only in case still gets its suggestion.
    EXPECT_EQ(unknown.err.rfind("quenvar: nothing is named 'kxtype'; did you mean KXType?", 0), 0u)
            << unknown.err;
}

TEST_F(CliTest, EachOperationHasItsOwnHelp) {
    Outcome help = run({"call", "KXsetLight", "--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.err, "");
    // The operands in the usage line are the parameter names in capitals, and the description that
    // follows opens with the same line as "describe KXsetLight".
    EXPECT_EQ(help.out.rfind("Usage: quenvar call [OPTIONS] KXsetLight TYPE STATES\n\n"
                             "operation KXsetLight, transaction code 15\n",
                             0),
              0u)
            << help.out;
    // The syntax of its own argument types, and of no other.
    EXPECT_NE(help.out.find("  KXType: BACKLIGHT, NOTIFICATION, BATTERY, ATTENTION, BUTTONS"),
              std::string::npos)
            << help.out;
    EXPECT_NE(help.out.find("value0=1,values=1:2:3"), std::string::npos) << help.out;
    // KXsetLight takes a KXType and LightState records, so a mention of DISPLAY_DATA would mean
    // that syntax for other operations had leaked in.
    EXPECT_EQ(help.out.find("DISPLAY_DATA"), std::string::npos) << help.out;
    // The option may also come before the operation, and the operation may be given by its code.
    Outcome byCode = run({"call", "--help", "0x2"});
    EXPECT_EQ(byCode.out.rfind("Usage: quenvar call [OPTIONS] displayGetFps QUERY\n", 0), 0u)
            << byCode.out;
    // Without an operation, or with an unknown one, the subcommand's own help.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"call", "--help"}, {"call", "nosuch", "--help"}}) {
        // Asking for help outweighs the unknown name: "nosuch" gives exit status 0 here, while
        // calling an unknown operation without --help gives 2.
        Outcome generic = run(args);
        EXPECT_EQ(generic.exit, 0);
        EXPECT_NE(generic.out.find("Argument syntax:"), std::string::npos) << generic.out;
    }
}

}  // namespace
