// Suggestions for a misspelt name: the candidates nearest to it, for "did you mean" in errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenvar::tool {

/** The candidates within a small edit distance of word (case ignored, a swap of two neighbours
 * counted as one edit), nearest first, at most three; a candidate that word begins, however
 * misspelt, or that contains word, counts as near too, after those. */
std::vector<std::string> nearestMatches(std::string_view word,
                                        const std::vector<std::string_view>& candidates);

/** "; did you mean A, B or C?" for the nearest matches, or "" when there are none. */
std::string didYouMean(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace quenvar::tool
