// Completion of a call's arguments: the input under the cursor found by reading the words
// before it as the call would, JSON words included.
#include "argument_completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenvar::tool {
namespace {

TEST(ArgumentCompletion, FindsTheInputUnderTheCursorAndOffersWhatItsTypeHas) {
    struct Case {
        const char* operation;
        std::vector<std::string> before;
        const char* current;
        std::vector<std::string> want;
    };
    const Case cases[] = {
            {"mftDisplayTest", {}, "fa", {"FACTORY"}},
            {"mftDisplayTest", {"\"AGEING\""}, "FL", {"FLICKER"}},
            {"mftDisplayTest", {"1", "2"}, "", {}},
            {"DisplayUniversal", {}, "", {}},
            {"DisplayUniversal", {"0", "value=1"}, "", {"text="}},
            {"DisplayUniversal", {"0", "value=1", "text=a"}, "", {}},
            {"DisplayUniversal", {"0"}, "text=", {}},
            // A JSON word is the whole record: nothing is left to name.
            {"DisplayUniversal", {"0", R"({"value":1})"}, "", {}},
            {"KXsetLight", {"1", "[]"}, "", {}},
            {"KXsetLight", {"BATTERY", R"([{"value0":1}])"}, "va", {}},
            {"KXsetLight", {"BATTERY"}, "value1=2,value", {"value1=2,value0=", "value1=2,values=",
                                                          "value1=2,value2=", "value1=2,value3="}},
            {"KXsetLight", {"BATTERY"}, "values=1:2", {}},
            {"KXsetLight", {"BATTERY"}, R"([{"va)", {}},
            {"getInterfaceHash", {}, "", {}},
            {"noSuchOperation", {}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " ... '" + c.current + "'");
        std::vector<std::string> got = completeCallArgument(c.operation, c.before, c.current);
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace quenvar::tool
