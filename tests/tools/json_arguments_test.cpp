// Arguments in JSON and from files: what `call --json` prints reads back as the same call, and
// every record reports a fault in the same words whichever syntax carried it.
#include "argument_files.h"
#include "json_arguments.h"
#include "operation_catalogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quenvar::tool {
namespace {

namespace fs = std::filesystem;

// "@PATH", the word that names a file's content.
std::string fileWord(const fs::path& path) {
    std::string word = "@";
    word += path.string();
    return word;
}

// Parses the words into a call without sending it. The result holds the parsed inputs as JSON, an
// error that is empty on success, and the function that would make the call. The operation must be
// a name from the catalogue.
PreparedCall prepare(const char* operation, const std::vector<std::string>& words) {
    const OperationEntry* entry = findOperation(operation);
    EXPECT_NE(entry, nullptr) << operation;
    return entry->prepare(words);
}

// Every operation's echoed arguments, fed back through --args, give the same call again.
TEST(JsonArguments, TheEchoedArgumentsReadBackAsTheSameCall) {
    // The inputs are chosen for what an echo could lose: a hex number, which JSON can carry only
    // as -42, an enum value given by number, a record left at its defaults, the int32 limits, and
    // text with quotes, a backslash and a control character.
    const std::vector<std::pair<const char*, std::vector<std::string>>> calls = {
            {"displayGetBrightness", {}},
            {"displayWriteToOeminfoExt", {"3", "-0x2a"}},
            {"mftDisplayTest", {"ageing", "77"}},
            {"KXsetLight", {"BATTERY"}},
            {"KXsetLight", {"9", "value0=1,values=2:3,value3=-4", "values=", "value2=2147483647"}},
            {"DisplayUniversal", {"-2147483648", "text=quote \" and \\ and \x01", "value=5"}},
            {"getInterfaceHash", {}},
    };
    for (const auto& [operation, words] : calls) {
        SCOPED_TRACE(operation);
        PreparedCall first = prepare(operation, words);
        // A refused call has no arguments worth echoing, so the test stops here rather than
        // compare two failures.
        ASSERT_EQ(first.error, "");
        // The whole object `call --json` prints, and the bare array.
        const nlohmann::json printed = {
                {"operation", operation}, {"code", 1}, {"arguments", first.arguments}};
        for (const nlohmann::json& source : {printed, first.arguments}) {
            // The object carries its operation, so the name starts empty and argumentsFromJson has
            // to fill it in. The bare array carries none, so the name must be given beforehand.
            // Both ways end with the same name.
            std::string named = source.is_object() ? "" : operation;
            std::vector<std::string> again;
            // Dumped with an indent of 2, the text spans several lines, so the parser is also held
            // to accepting line breaks between values.
            ParseError error = argumentsFromJson(source.dump(2), named, again);
            ASSERT_FALSE(error) << *error;
            EXPECT_EQ(named, operation);
            PreparedCall second = prepare(operation, again);
            EXPECT_EQ(second.error, "");
            // The parsed arguments are compared and not the words, since the words may differ in
            // spelling: a light given as key=value pairs comes back as JSON text.
            EXPECT_EQ(second.arguments, first.arguments);
        }
    }
}

// The field names in a record's own printed form, "Name{a: 1, b: [], c: \"\"}" for a default one.
template <typename Record>
std::string printedFieldNames() {
    // A default record is needed because the scan takes each ", " for a field boundary. A filled
    // array such as [255, 0, 0] would add false names, while an empty one prints as [].
    const std::string printed = Record{}.toString();
    std::string names;
    for (size_t at = printed.find('{'); at != std::string::npos; at = printed.find(", ", at)) {
        // Steps over the separator just found, one character for the brace and two for ", ". For
        // "Name{a: 1, b: []}" the first round takes "a" up to its colon, the next finds ", " after
        // the 1 and takes "b".
        at += printed[at] == '{' ? 1 : 2;
        names += (names.empty() ? "" : ", ") + printed.substr(at, printed.find(':', at) - at);
    }
    return names;
}

// The tool's field lists name every field of the library's records, in their order: a field the
// list lacked could be neither given nor shown.
TEST(RecordFields, EveryFieldOfEachRecordInWireOrder) {
    EXPECT_EQ(fieldNames<display::DISPLAY_DATA>(), printedFieldNames<display::DISPLAY_DATA>());
    EXPECT_EQ(fieldNames<display::DisplayOutInfo>(), printedFieldNames<display::DisplayOutInfo>());
    EXPECT_EQ(fieldNames<display::LightState>(), printedFieldNames<display::LightState>());
    // Spelled out once, so that the comparisons above cannot pass merely because both sides came
    // out empty. It also pins the array's place, second and not last.
    EXPECT_EQ(fieldNames<display::LightState>(), "value0, values, value1, value2, value3");
}

// A fault in a record reads the same in words and in JSON, and the same for every record.
TEST(JsonArguments, EveryRecordReportsAFaultInOneStyle) {
    // One fault written in both syntaxes, which must end in the same message.
    struct Case {
        const char* operation;
        std::vector<std::string> words;
        std::vector<std::string> json;
        const char* error;  // the whole message after "OP: argument N (TYPE): "
    };
    // In words each argument after the light is one LightState, so the second of them is element
    // 1; in JSON a single word holds the whole array. Elements count from 0 at both levels: in the
    // last case the outer 1 is the state and the inner 1 the number within its values. The numbers
    // lie one step outside the int32 range.
    const Case cases[] = {
            {"DisplayUniversal", {"0", "colour=1"}, {"0", R"({"colour":1})"},
             "unknown field 'colour' of DISPLAY_DATA (fields: value, text)"},
            {"KXsetLight", {"1", "colour=1"}, {"1", R"([{"colour":1}])"},
             "element 0: unknown field 'colour' of LightState (fields: value0, values, value1, "
             "value2, value3)"},
            {"DisplayUniversal", {"0", "value=2147483648"}, {"0", R"({"value":2147483648})"},
             "value: '2147483648' is out of the int32 range"},
            {"KXsetLight", {"1", "value0=1", "values=1:-2147483649"},
             {"1", R"([{"value0":1},{"values":[1,-2147483649]}])"},
             "element 1: values: element 1: '-2147483649' is out of the int32 range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        PreparedCall words = prepare(c.operation, c.words);
        PreparedCall json = prepare(c.operation, c.json);
        // The leading "): " closes the type in the message's prefix, so the match covers the whole
        // text after it and nothing may be added on either side.
        const std::string suffix = std::string("): ") + c.error;
        EXPECT_TRUE(words.error.ends_with(suffix)) << words.error;
        EXPECT_TRUE(json.error.ends_with(suffix)) << json.error;
        // An empty function is what keeps a refused call from being sent, so it is checked along
        // with the error.
        EXPECT_FALSE(words.run);
        EXPECT_FALSE(json.run);
    }
}

TEST(JsonArguments, WrongTypesAndMalformedJsonAreNamedWithTheirPlace) {
    // Here the words themselves are JSON, one value per argument. Enum names are accepted in
    // quotes and in lower case, a number is echoed as its name, and a field left out of an object
    // is echoed with its default, 0 for value. A quoted number is refused for an int32, so JSON
    // types are not converted.
    struct Case {
        const char* operation;
        std::vector<std::string> words;
        const char* arguments;  // JSON of the parsed inputs; null: refused
        const char* error;
    };
    const Case cases[] = {
            {"mftDisplayTest", {R"("factory")", "4"}, R"(["FACTORY","PATTERN_BLUE"])", nullptr},
            {"DisplayUniversal", {"1", R"( {"text":"a"})"}, R"([1,{"text":"a","value":0}])", nullptr},
            {"KXsetLight", {R"("NOTIFICATION")", "[]"}, R"(["NOTIFICATION",[]])", nullptr},
            {"mftDisplayTest", {R"("PURPLE")", "1"}, nullptr, "'PURPLE' is not a DISPLAY_TEST_MODE"},
            {"mftDisplayTest", {"[1]", "1"}, nullptr,
             "argument 1 (DISPLAY_TEST_MODE): expected a DISPLAY_TEST_MODE (a name or a number), "
             "got [1]"},
            {"displaySetBrightness", {R"("200")"}, nullptr,
             "argument 1 (int32): expected an int32, got \"200\""},
            {"DisplayUniversal", {"1", R"({"value":"3"})"}, nullptr,
             "value: expected an int32, got \"3\""},
            {"DisplayUniversal", {"1", R"({"text":7})"}, nullptr, "text: expected a string, got 7"},
            {"DisplayUniversal", {"1", "[]"}, nullptr, "expected a DISPLAY_DATA object, got []"},
            {"KXsetLight", {"1", R"([{"values":{"a":1}}])"}, nullptr,
             "element 0: values: expected an array, got {\"a\":1}"},
            {"KXsetLight", {"1", R"([{"values":[1.5]}])"}, nullptr,
             "values: element 0: expected an int32, got 1.5"},
            {"KXsetLight", {"1", "[{]"}, nullptr, "argument 2 (LightState[]): not valid JSON: "},
            {"KXsetLight", {"1", "[]", "value0=1"}, nullptr, "unexpected argument 'value0=1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.words.back());
        PreparedCall call = prepare(c.operation, c.words);
        // A null expectation selects the refusal branch, where only a part of the message is
        // compared, because the JSON library's own wording follows "not valid JSON: ".
        if (c.arguments != nullptr) {
            EXPECT_EQ(call.error, "");
            // Compared as parsed JSON, so spacing and the order of keys in the expected text do
            // not matter.
            EXPECT_EQ(call.arguments, nlohmann::json::parse(c.arguments));
        } else {
            EXPECT_NE(call.error.find(c.error), std::string::npos) << call.error;
            EXPECT_FALSE(call.run);
        }
    }
}

TEST(JsonArguments, ArgumentListsNameTheirOperationConsistently) {
    struct Case {
        const char* text;
        const char* operation;  // given on the command line
        const char* error;      // null: accepted
    };
    const Case cases[] = {
            {R"({"operation":"displaySetFps","arguments":[60]})", "", nullptr},
            {R"({"operation":"displaySetFps","arguments":[60]})", "displaySetFps", nullptr},
            {R"({"operation":"displaySetFps","arguments":[60]})", "displayGetFps",
             "--args names displaySetFps, the command line displayGetFps"},
            {R"({"arguments":[60]})", "displaySetFps", nullptr},
            {R"({"operation":"displaySetFps"})", "", "the object has no arguments"},
            {R"({"operation":6,"arguments":[]})", "", "operation is no string"},
            {"60", "displaySetFps", "expected an array of arguments or an object with one, got 60"},
            {"[60", "displaySetFps", "--args: not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The name goes in as the command line gave it and comes out as the list settled it. It
        // may come from either side, but when both give one they must agree.
        std::string operation = c.operation;
        std::vector<std::string> words;
        ParseError error = argumentsFromJson(c.text, operation, words);
        if (c.error == nullptr) {
            ASSERT_FALSE(error) << *error;
            EXPECT_EQ(operation, "displaySetFps");
            // The JSON number 60 comes back as the word "60", so lists and plain words go through
            // the same prepare step afterwards.
            EXPECT_EQ(words, std::vector<std::string>{"60"});
        } else {
            ASSERT_TRUE(error);
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }
}

// Gives each test a directory of its own and a pipe whose read end is passed as standard input.
class ArgumentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a modifiable
        // string, and it holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "quenvar-arguments-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_EQ(::pipe(input), 0);
    }
    void TearDown() override {
        ::close(input[0]);
        // feed may have closed the write end already. Closing the same number again could hit a
        // descriptor opened since.
        if (input[1] >= 0) ::close(input[1]);
        fs::remove_all(dir);
    }
    // Writes the text and closes the write end, so that the reader meets the end of input instead
    // of waiting for more. Nothing reads during the write, so the text has to fit in the pipe's
    // buffer, and a test can feed once.
    void feed(const std::string& text) {
        ASSERT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(input[1]);
        input[1] = -1;
    }
    fs::path file(const std::string& name, const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is used. Binary mode keeps the newlines as given.
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }

    fs::path dir;
    // Read end, then write end; -1 marks an end that is not open.
    int input[2] = {-1, -1};
};

TEST_F(ArgumentFiles, WordsNamingFilesOrInputAreReplacedByWhatTheyHold) {
    feed("value0=2\n");
    std::vector<std::string> words = {"1", fileWord(file("a", "value0=1,values=1:2\n")),
                                      "@-", fileWord(file("b", "two\nlines\n\n"))};
    // Set by the call that reads standard input and passed on to later ones. That is how the
    // second "@-" below is refused, although it stands in another list.
    bool inputUsed = false;
    ParseError error = expandArgumentFiles(words, input[0], inputUsed);
    ASSERT_FALSE(error) << *error;
    // One final newline goes, as an editor or echo adds it; everything else stays.
    EXPECT_EQ(words, (std::vector<std::string>{"1", "value0=1,values=1:2", "value0=2",
                                               "two\nlines\n"}));
    EXPECT_TRUE(inputUsed);

    std::vector<std::string> twice = {"@-"};
    error = expandArgumentFiles(twice, input[0], inputUsed);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "standard input can be read by one argument only");

    std::vector<std::string> missing = {fileWord(dir / "none")};
    error = expandArgumentFiles(missing, input[0], inputUsed);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cannot open " + (dir / "none").string() + ": No such file"),
              std::string::npos)
            << *error;
    std::vector<std::string> directory = {fileWord(dir)};
    // A directory may be opened on some systems and fail only when read, so just the presence of
    // an error is checked.
    EXPECT_TRUE(expandArgumentFiles(directory, input[0], inputUsed));
}

TEST_F(ArgumentFiles, ALargeArgumentReadsFromAFile) {
    // The word grows to nearly 2 MB, far more than the 128 KiB Linux usually allows for one
    // command-line argument, so a file is the practical way to pass it.
    std::string values = "values=0";
    for (int i = 1; i < 300000; ++i) values.append(":").append(std::to_string(i));
    std::vector<std::string> words = {"BUTTONS", fileWord(file("big", values))};
    bool inputUsed = false;
    ASSERT_FALSE(expandArgumentFiles(words, input[0], inputUsed));
    PreparedCall call = prepare("KXsetLight", words);
    ASSERT_EQ(call.error, "");
    // Argument 1 is the array of light states and its element 0 the one state given. Each number
    // equals its index, so a last element of 299999 shows that none was lost or moved.
    EXPECT_EQ(call.arguments[1][0]["values"].size(), 300000u);
    EXPECT_EQ(call.arguments[1][0]["values"][299999], 299999);
}

TEST_F(ArgumentFiles, ACallTakesItsWordsOrItsJsonListButNotBoth) {
    // The status member, as in a printed call with its outcome, is passed over; operation and
    // arguments alone are taken.
    feed(R"({"operation":"displaySetFps","arguments":[90],"status":{"ok":true}})");
    std::string operation;
    std::vector<std::string> words;
    ASSERT_FALSE(gatherCallArguments("@-", input[0], operation, words));
    EXPECT_EQ(operation, "displaySetFps");
    EXPECT_EQ(words, std::vector<std::string>{"90"});

    operation = "displaySetFps";
    words = {"60"};
    ParseError error = gatherCallArguments("[90]", input[0], operation, words);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "--args and arguments after the operation exclude each other");
    // Both are cleared so that the next error can come only from the missing name and not from
    // leftover words.
    operation.clear();
    words.clear();
    error = gatherCallArguments("[90]", input[0], operation, words);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "--args names no operation and none is given");
    EXPECT_TRUE(gatherCallArguments("", input[0], operation, words));
}

// In a call, a bracketed argument gets a leading space, which JSON ignores. The value after
// --socket stays as it is, since a space would change the path, and so does a lone "[" with no
// closing bracket.
TEST(KeepJsonArraysWhole, ProtectsBracketedWordsButNotPaths) {
    std::vector<std::string> args = {"quenvar", "call", "--socket", "[x]", "KXsetLight", "1",
                                     "[{\"value0\":1},{}]", "[", "[]"};
    keepJsonArraysWhole(args);
    EXPECT_EQ(args, (std::vector<std::string>{"quenvar", "call", "--socket", "[x]", "KXsetLight",
                                              "1", " [{\"value0\":1},{}]", "[", " []"}));
    // Under another command the same brackets are left alone.
    std::vector<std::string> serve = {"quenvar", "serve", "--disable", "[a,b]"};
    keepJsonArraysWhole(serve);
    EXPECT_EQ(serve[3], "[a,b]");
}

}  // namespace
}  // namespace quenvar::tool
