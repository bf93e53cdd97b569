#include "nearest_match.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace quenvar::tool {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance over lower-cased text.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char x, char y) {
               return lower(x) == lower(y);
           }) != text.end();
}

}  // namespace

std::vector<std::string> nearestMatches(std::string_view word,
                                        const std::vector<std::string_view>& candidates) {
    // A third of the word may be wrong, at least one letter and at most three: enough for a
    // slip of the finger, not so much that every short name matches.
    const size_t allowed = std::clamp<size_t>(word.size() / 3, 1, 3);
    // The distance is at least the difference in length: a word far longer than every name (a
    // pasted argument list, say) is refused before any table of word × name is built.
    std::vector<std::pair<size_t, std::string_view>> near;
    for (std::string_view candidate : candidates) {
        const size_t gap = candidate.size() > word.size() ? candidate.size() - word.size()
                                                          : word.size() - candidate.size();
        size_t distance = gap <= allowed ? editDistance(word, candidate) : allowed + 1;
        // A name begun but misspelt, or a part of a name ("setBrightness"), is near too, behind
        // the names that are near as a whole.
        if (distance > allowed && word.size() >= 4 && word.size() < candidate.size()) {
            // Stricter for a beginning than for a whole name: only its start is compared.
            const size_t allowedInPrefix = std::max<size_t>(1, word.size() / 6);
            if (containsIgnoringCase(candidate, word) ||
                editDistance(word, candidate.substr(0, word.size())) <= allowedInPrefix) {
                distance = allowed;
            }
        }
        if (distance <= allowed) near.emplace_back(distance, candidate);
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (size_t i = 0; i < near.size() && i < 3; ++i) names.emplace_back(near[i].second);
    return names;
}

std::string didYouMean(std::string_view word, const std::vector<std::string_view>& candidates) {
    const std::vector<std::string> names = nearestMatches(word, candidates);
    if (names.empty()) return "";
    std::string text = "; did you mean ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text + "?";
}

}  // namespace quenvar::tool
