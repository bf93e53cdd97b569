// Typed command-line arguments and the operation catalogue derived from the interface's table.
#include "operation_catalogue.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenvar::tool {
namespace {

using display::DISPLAY_TEST_MODE;
using display::KXType;

TEST(ParseInt32, AcceptsDecimalAndHexadecimalWithinRangeOnly) {
    struct Case {
        const char* word;
        std::optional<int32_t> value;  // nothing: refused
    };
    // The limit depends on the sign: 2147483648 is refused while -2147483648 is INT32_MIN.
    // Hexadecimal words are read as numbers, not as bit patterns, so 0x80000000 is out of range
    // and does not wrap to a negative value. A sign goes before the 0x prefix, once, and the whole
    // word must be consumed, which rules out spaces and trailing letters.
    const Case cases[] = {
            {"0", 0},
            {"200", 200},
            {"-1", -1},
            {"+5", 5},
            {"0x7f", 0x7f},
            {"0X10", 16},
            {"-0x10", -16},
            {"2147483647", INT32_MAX},
            {"-2147483648", INT32_MIN},
            {"0x7fffffff", INT32_MAX},
            {"2147483648", std::nullopt},
            {"-2147483649", std::nullopt},
            {"0x80000000", std::nullopt},
            {"99999999999999999999", std::nullopt},
            {"", std::nullopt},
            {"-", std::nullopt},
            {"0x", std::nullopt},
            {"12a", std::nullopt},
            {"1.5", std::nullopt},
            {" 1", std::nullopt},
            {"1 ", std::nullopt},
            {"--1", std::nullopt},
            {"-+1", std::nullopt},
            {"0x-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // A starting value that no accepted case yields, so both a missing write on success and a
        // stray write on refusal show up.
        int32_t out = 12345;
        ParseError error = parseInt32(c.word, out);
        // ParseError is empty on success and otherwise holds the message, so a true value means
        // the word was refused.
        if (c.value) {
            EXPECT_FALSE(error) << *error;
            EXPECT_EQ(out, *c.value);
        } else {
            EXPECT_TRUE(error);
            EXPECT_EQ(out, 12345) << "a refused word must leave the value alone";
        }
    }
}

TEST(EnumArgument, ReadsNamesInAnyCaseAndAnyNumber) {
    struct Case {
        const char* word;
        std::optional<int32_t> value;
    };
    // Names must match in full apart from case: AGEIN is refused although it begins AGEING.
    // Numbers are not checked against the enumerators, so 77 and -3 pass through the cast and
    // back.
    const Case cases[] = {
            {"AGEING", 2}, {"ageing", 2}, {"Factory", 1}, {"2", 2},
            // Values that match no enumerator travel unchanged.
            {"77", 77}, {"-3", -3}, {"AGEIN", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::vector<std::string> words = {c.word};
        ArgumentCursor cursor(words);
        DISPLAY_TEST_MODE mode{};
        ParseError error = Codec<DISPLAY_TEST_MODE>::parse(cursor, mode);
        if (c.value) {
            EXPECT_FALSE(error) << *error;
            EXPECT_EQ(static_cast<int32_t>(mode), *c.value);
        } else {
            // Stops here when no error came back, because the next line dereferences it.
            ASSERT_TRUE(error);
            EXPECT_NE(error->find("NORMAL, FACTORY, AGEING"), std::string::npos) << *error;
        }
    }
    // A value without an enumerator is still output as a string, "9" and not the number 9, so the
    // JSON type is the same for known and unknown values.
    EXPECT_EQ(Codec<KXType>::json(static_cast<KXType>(9)), "9");
    EXPECT_EQ(Codec<KXType>::json(KXType::BATTERY), "BATTERY");
}

TEST(OperationCatalogue, FollowsTheInterfaceTableThenTheMetaTransactions) {
    const auto& catalogue = operationCatalogue();
    // The two extra entries are getInterfaceVersion and getInterfaceHash, which follow the
    // interface's own operations.
    ASSERT_EQ(catalogue.size(), display::kDisplayOperationCount + 2);
    for (size_t i = 0; i < display::kDisplayOperationCount; ++i) {
        // Position, transaction code and table index move together: entry 0 has
        // FIRST_CALL_TRANSACTION, entry 17 has that plus 17. Reordering the table would therefore
        // change the codes that are sent.
        EXPECT_EQ(catalogue[i].code, FIRST_CALL_TRANSACTION + i);
        EXPECT_EQ(catalogue[i].tableIndex, i);
        // Comparing addresses shows that the lookup returns the catalogue's own entry, and also
        // that names are unique: with a duplicate, one of the two would find the other.
        EXPECT_EQ(findOperation(catalogue[i].name), &catalogue[i]);
    }
    EXPECT_EQ(catalogue[0].name, "displayGetBrightness");
    EXPECT_EQ(catalogue[17].name, "DisplayUniversal");
    EXPECT_EQ(findOperation("getInterfaceVersion")->code, 0x00ffffffu);
    EXPECT_EQ(findOperation("getInterfaceHash")->code, 0x00fffffeu);
    // The hash operation has no row in the interface table, so its index is empty and callers must
    // check before using it.
    EXPECT_FALSE(findOperation("getInterfaceHash")->tableIndex);
    // Operation names are matched with their exact case, unlike enumerator names.
    EXPECT_EQ(findOperation("displaysetbrightness"), nullptr);

    EXPECT_EQ(findOperation("displayGetBrightness")->signature, "displayGetBrightness() -> int32");
    EXPECT_EQ(findOperation("displayWriteToOeminfoExt")->signature,
              "displayWriteToOeminfoExt(int32 entry, int32 value) -> DISPLAY_RET");
    EXPECT_EQ(findOperation("mftDisplayTest")->signature,
              "mftDisplayTest(DISPLAY_TEST_MODE mode, DISPLAY_TEST_ITEM item) -> DisplayOutInfo");
    EXPECT_EQ(findOperation("KXsetLight")->signature,
              "KXsetLight(KXType type, LightState[] states) -> DISPLAY_RET");
    EXPECT_EQ(findOperation("DisplayUniversal")->signature,
              "DisplayUniversal(int32 command, DISPLAY_DATA data) -> DisplayOutInfo");
    EXPECT_EQ(findOperation("getInterfaceHash")->signature, "getInterfaceHash() -> string");

    // The bits are set with KXsetLight first and index 0 second, yet the names come out in table
    // order.
    OperationSet set;
    set.set(display::kOperationIndex<&display::IDisplay::KXsetLight>);
    set.set(0);
    EXPECT_EQ(operationNames(set), "displayGetBrightness, KXsetLight");
}

// The arguments a call reads, as they are echoed back (the JSON output shows the same).
TEST(PrepareCall, ReadsTypedArgumentsOrSaysWhatIsWrong) {
    struct Case {
        const char* operation;
        std::vector<std::string> words;
        const char* arguments;  // JSON of the parsed inputs; null: refused
        const char* error;      // part of the message when refused
    };
    // A record argument takes one FIELD=VALUE per word, while in a list of records each word is
    // one element with its fields split by commas and the numbers of values split by colons. Only
    // the first '=' separates name from value, so text=a=b c gives "a=b c". Omitted fields keep
    // zero or empty defaults, which makes "values=" a complete default element. Messages count
    // arguments from 1 but elements from 0.
    const Case cases[] = {
            {"displayGetBrightness", {}, "[]", nullptr},
            {"displayGetBrightness", {"1"}, nullptr, "unexpected argument '1'"},
            {"displaySetBrightness", {"200"}, "[200]", nullptr},
            {"displaySetBrightness", {"-1"}, "[-1]", nullptr},
            {"displaySetBrightness", {}, nullptr, "missing argument 1 (int32)"},
            {"displaySetBrightness", {"bright"}, nullptr, "'bright' is not a number"},
            {"displayWriteToOeminfoExt", {"3"}, nullptr, "missing argument 2 (int32)"},
            {"displayWriteToOeminfoExt", {"3", "0x2a"}, "[3,42]", nullptr},
            {"mftDisplayTest", {"factory", "GRAY_SCALE"}, R"(["FACTORY","GRAY_SCALE"])", nullptr},
            {"mftDisplayTest", {"9", "100"}, R"(["9","100"])", nullptr},
            {"mftDisplayTest", {"AGEING", "PURPLE"}, nullptr, "argument 2 (DISPLAY_TEST_ITEM)"},
            {"DisplayUniversal", {"1"}, R"([1,{"text":"","value":0}])", nullptr},
            {"DisplayUniversal",
             {"1", "text=a=b c", "value=-7"},
             R"([1,{"text":"a=b c","value":-7}])",
             nullptr},
            {"DisplayUniversal", {"1", "value=1", "value=2"}, nullptr, "given twice"},
            {"DisplayUniversal", {"1", "value=x"}, nullptr, "value: 'x' is not a number"},
            {"DisplayUniversal", {"1", "colour=red"}, nullptr,
             "unknown field 'colour' of DISPLAY_DATA (fields: value, text)"},
            {"DisplayUniversal", {"1", "value=1", "extra"}, nullptr, "unexpected argument 'extra'"},
            {"KXsetLight", {"BATTERY"}, R"(["BATTERY",[]])", nullptr},
            {"KXsetLight",
             {"1", "value0=1,values=2:3,value3=4", "values="},
             R"(["NOTIFICATION",[{"value0":1,"value1":0,"value2":0,"value3":4,"values":[2,3]},)"
             R"({"value0":0,"value1":0,"value2":0,"value3":0,"values":[]}]])",
             nullptr},
            {"KXsetLight", {}, nullptr, "missing argument 1 (KXType)"},
            {"KXsetLight", {"1", "value0=1,value0=2"}, nullptr, "element 0: field 'value0'"},
            {"KXsetLight", {"1", "value0=1", "value4=2"}, nullptr,
             "element 1: unknown field 'value4' of LightState (fields: value0, values, value1, "
             "value2, value3)"},
            {"KXsetLight", {"1", "values=1:x"}, nullptr, "element 0: values: element 1: 'x' is not a number"},
            {"KXsetLight", {"1", "values=1::2"}, nullptr, "element 0: values: element 1: '' is not a number"},
            {"KXsetLight", {"1", "value1"}, nullptr, "'value1' is not FIELD=VALUE"},
    };
    for (const Case& c : cases) {
        std::string words;
        // Brackets keep empty words and words containing spaces apart in the failure trace.
        for (const auto& w : c.words) words += " [" + w + "]";
        SCOPED_TRACE(std::string(c.operation) + words);
        const OperationEntry* entry = findOperation(c.operation);
        ASSERT_NE(entry, nullptr);
        // Preparing only parses the words. The test checks whether run is set but does not invoke
        // it, so no service is needed.
        PreparedCall call = entry->prepare(c.words);
        if (c.arguments != nullptr) {
            EXPECT_EQ(call.error, "");
            // Comparing parsed documents keeps key order and spacing out of the result.
            EXPECT_EQ(call.arguments, nlohmann::json::parse(c.arguments));
            EXPECT_TRUE(call.run);
        } else {
            EXPECT_NE(call.error.find(c.error), std::string::npos) << call.error;
            // rfind with position 0 can match only at the very start, so this is a prefix check.
            EXPECT_EQ(call.error.rfind(c.operation, 0), 0u) << "names the operation first";
            EXPECT_FALSE(call.run);
        }
    }
}

TEST(ResultOutput, RecordsAsTextAndJson) {
    display::DisplayOutInfo info{7, "a\"b"};
    // The text form prints the inner quote as it is, so it is meant for reading and cannot be
    // parsed back reliably; the JSON form escapes it when dumped.
    EXPECT_EQ(Codec<display::DisplayOutInfo>::text(info), R"(DisplayOutInfo{value: 7, text: "a"b"})");
    EXPECT_EQ(Codec<display::DisplayOutInfo>::json(info),
              nlohmann::json::parse(R"({"value":7,"text":"a\"b"})"));
    std::vector<display::LightState> states(2);
    states[0].values = {1, 2};
    states[1].value3 = -1;
    // Fields appear in the record's own order, with values between value0 and value1, and not
    // sorted by name.
    EXPECT_EQ(Codec<std::vector<display::LightState>>::text(states),
              "[LightState{value0: 0, values: [1, 2], value1: 0, value2: 0, value3: 0}, "
              "LightState{value0: 0, values: [], value1: 0, value2: 0, value3: -1}]");
    // An empty list must give [] and not null, which is what a default-constructed JSON value
    // would be.
    EXPECT_EQ(Codec<std::vector<display::LightState>>::json({}), nlohmann::json::array());
    // A service's text reaches a terminal: control characters are shown, not sent.
    display::DisplayOutInfo control{1, "\x1b[2J\tend\x7f"};
    // Escape, tab and delete each become a backslash, an x and two hexadecimal digits, so the tab
    // appears as \x09. The raw literal keeps those backslashes as plain characters.
    EXPECT_EQ(Codec<display::DisplayOutInfo>::text(control),
              R"(DisplayOutInfo{value: 1, text: "\x1b[2J\x09end\x7f"})");
    // Text that is not UTF-8 must still print as JSON rather than throw.
    display::DisplayOutInfo binary{0, std::string("\xff\xfe", 2)};
    // Invalid bytes matter only at dump time: the default strict handler would throw on 0xff,
    // while replace substitutes the Unicode replacement character.
    EXPECT_NO_THROW(Codec<display::DisplayOutInfo>::json(binary).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace
}  // namespace quenvar::tool
