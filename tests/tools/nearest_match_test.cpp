/*
 * Checks which known names are offered for a misspelt word, and the sentence that offers them.
 * nearestMatches ranks the candidates and didYouMean words the result; both are run on the
 * operation catalogue's names, the latter also on a short list of commands. A word close to
 * nothing must give no suggestion at all.
 */
#include "nearest_match.h"
#include "operation_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenvar::tool {
namespace {

TEST(NearestMatchTest, SuggestsTheOperationsASlipCameFrom) {
    const std::vector<std::string_view> names = operationNameList();
    struct Case {
        std::string word;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
            // Case, a swapped pair, a letter missing or extra: the whole name, nearest first.
            {"kxsetlight", {"KXsetLight", "KXsetLightBrightness"}},
            {"displaySetFPS", {"displaySetFps", "displayGetFps", "displayGetFpsSequence"}},
            {"displaySetIdelMode", {"displaySetIdleMode"}},
            {"displayGetBrightnes", {"displayGetBrightness", "displaySetBrightness"}},
            // A misspelt beginning, or a part of a name.
            {"displaySetIdel", {"displaySetIdleMode"}},
            {"setBrightness", {"displaySetBrightness"}},
            {"getFps", {"displayGetFps", "displayGetFpsSequence"}},
            // Nothing near: no guess.
            {"fly", {}},
            {"x", {}},
            {"", {}},
            {std::string(300000, 'd'), {}},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because one word has 300000.
        SCOPED_TRACE(c.word.substr(0, 40));
        // The whole list is compared, so an extra suggestion or a different order fails too.
        EXPECT_EQ(nearestMatches(c.word, names), c.expected);
    }
}

// Two names are joined by "or", three by a comma and "or", and no match gives an empty string that
// can be appended to any message.
TEST(NearestMatchTest, SaysWhatItFound) {
    EXPECT_EQ(didYouMean("srve", {"serve", "call", "list", "dump", "demo"}), "; did you mean serve?");
    EXPECT_EQ(didYouMean("dmp", {"serve", "call", "list", "dump", "demo"}), "; did you mean dump?");
    EXPECT_EQ(didYouMean("getFps", operationNameList()),
              "; did you mean displayGetFps or displayGetFpsSequence?");
    EXPECT_EQ(didYouMean("displaySetFPS", operationNameList()),
              "; did you mean displaySetFps, displayGetFps or displayGetFpsSequence?");
    EXPECT_EQ(didYouMean("fly", {"serve", "call", "list", "dump", "demo"}), "");
}

}  // namespace
}  // namespace quenvar::tool
