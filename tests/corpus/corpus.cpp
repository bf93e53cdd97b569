/*
 * Turns a fixture's text into CorpusCase records, building each case's byte payload along the way.
 * Lines are read one at a time, stripped of comments, and routed by a single flag either to the
 * header keywords or to the data items. One case is held open while its lines arrive; the next
 * case line, or the end of the input, checks it and moves it to the result. Sizes inside the
 * payload are patched when its data block ends, since their labels may come later. Malformed
 * structure stops the parse with an exception carrying path and line.
 */
#include "corpus.h"

#include <android/binder_status.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace quenvar_corpus {
namespace {

// The success entry is spelled plain "OK", while the others carry their constant's name. A name in
// neither this table nor exceptionNames() makes the fixture fail to parse, so a status used for
// the first time needs an entry here.
const std::map<std::string, int32_t>& statusNames() {
    static const std::map<std::string, int32_t> names = {
            {"OK", STATUS_OK},
            {"STATUS_UNKNOWN_ERROR", STATUS_UNKNOWN_ERROR},
            {"STATUS_NO_MEMORY", STATUS_NO_MEMORY},
            {"STATUS_INVALID_OPERATION", STATUS_INVALID_OPERATION},
            {"STATUS_BAD_VALUE", STATUS_BAD_VALUE},
            {"STATUS_BAD_TYPE", STATUS_BAD_TYPE},
            {"STATUS_NAME_NOT_FOUND", STATUS_NAME_NOT_FOUND},
            {"STATUS_DEAD_OBJECT", STATUS_DEAD_OBJECT},
            {"STATUS_FAILED_TRANSACTION", STATUS_FAILED_TRANSACTION},
            {"STATUS_BAD_INDEX", STATUS_BAD_INDEX},
            {"STATUS_NOT_ENOUGH_DATA", STATUS_NOT_ENOUGH_DATA},
            {"STATUS_UNKNOWN_TRANSACTION", STATUS_UNKNOWN_TRANSACTION},
            {"STATUS_UNEXPECTED_NULL", STATUS_UNEXPECTED_NULL},
    };
    return names;
}

// EX_TRANSACTION_FAILED is deliberately reached another way: parseExpectation() sets it for a
// failing status name, so it has no entry here.
const std::map<std::string, int32_t>& exceptionNames() {
    static const std::map<std::string, int32_t> names = {
            {"EX_SECURITY", EX_SECURITY},
            {"EX_BAD_PARCELABLE", EX_BAD_PARCELABLE},
            {"EX_ILLEGAL_ARGUMENT", EX_ILLEGAL_ARGUMENT},
            {"EX_NULL_POINTER", EX_NULL_POINTER},
            {"EX_ILLEGAL_STATE", EX_ILLEGAL_STATE},
            {"EX_UNSUPPORTED_OPERATION", EX_UNSUPPORTED_OPERATION},
            {"EX_SERVICE_SPECIFIC", EX_SERVICE_SPECIFIC},
    };
    return names;
}

// One parser serves one run(): the finished cases are moved out at the end, and the line counter
// is not reset. mOpen says whether mCase is being filled, mInData which set of keywords applies.
class Parser {
public:
    explicit Parser(std::string path) : mPath(std::move(path)) {}

    std::vector<CorpusCase> run() {
        std::ifstream in(mPath);
        if (!in) fail("cannot open the file");
        std::string line;
        while (std::getline(in, line)) {
            // Counted before the line is looked at, so blank and comment lines count too and
            // messages use 1-based line numbers.
            ++mLine;
            std::istringstream words(stripComment(line));
            std::string keyword;
            // A blank or comment-only line holds no word and is skipped, inside a data block as
            // well.
            if (!(words >> keyword)) continue;
            if (mInData) {
                dataLine(keyword, words);
            } else {
                headerLine(keyword, words);
            }
        }
        // Checked before the last case is finished, because the size placeholders are only filled
        // in when "end" is read.
        if (mInData) fail("data without end");
        // No further case line follows to close the last case, so it is closed here.
        finishCase();
        // A member is not moved implicitly on return; without std::move the whole vector would be
        // copied.
        return std::move(mCases);
    }

private:
    struct SizeItem {
        size_t offset;
        std::string from, to;
        int64_t adjust;
        int line;
    };

    // Being noreturn lets parseValue() end in a call to it without a return value.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(mPath + ":" + std::to_string(mLine) + ": " + what);
    }

    static std::string stripComment(const std::string& line) {
        // A '#' inside a quoted string is text, not a comment.
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            // Quotes just toggle and have no escape form, so str "a#b" keeps its '#', while a
            // quote left open protects the remainder of the line.
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == '#' && !quoted) return line.substr(0, i);
        }
        return line;
    }

    // Takes what is left after the keyword, with inner spaces kept and both ends trimmed; the text
    // is empty when nothing follows.
    static std::string rest(std::istringstream& words) {
        std::string text;
        std::getline(words >> std::ws, text);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.pop_back();
        }
        return text;
    }

    // Header keywords go through here first, so one that comes before any case line fails instead
    // of writing into an unopened case.
    CorpusCase& current() {
        if (!mOpen) fail("outside a case");
        return mCase;
    }

    void headerLine(const std::string& keyword, std::istringstream& words) {
        if (keyword == "case") {
            // The previous case must be checked and stored before mCase is overwritten on the next
            // line.
            finishCase();
            mCase = CorpusCase{};
            mCase.file = std::filesystem::path(mPath).filename().string();
            mCase.line = mLine;
            mCase.name = rest(words);
            mOpen = true;
        } else if (keyword == "reader") {
            current().reader = rest(words);
            if (mCase.reader != "request" && mCase.reader != "reply" && mCase.reader != "frame" &&
                mCase.reader != "parcel") {
                fail("unknown reader");
            }
        } else if (keyword == "operation") {
            current().operation = rest(words);
        } else if (keyword == "code") {
            current().hasCode = true;
            mCase.code = static_cast<uint32_t>(std::stoul(rest(words), nullptr, 0));
        } else if (keyword == "expect") {
            current().expectText = rest(words);
            // The reader decides how the text is understood, so a frame case needs its reader line
            // before expect; otherwise "accepted" would be looked up as a status name and fail.
            if (mCase.reader == "frame") {
                if (mCase.expectText != "accepted" && mCase.expectText != "incomplete" &&
                    mCase.expectText != "refused") {
                    fail("unknown frame verdict " + mCase.expectText);
                }
            } else {
                mCase.expect = parseExpectation(mCase.expectText);
            }
        } else if (keyword == "seen") {
            current().hasSeen = true;
            mCase.seen = rest(words);
        } else if (keyword == "result") {
            current().hasResult = true;
            mCase.result = rest(words);
        } else if (keyword == "fds") {
            current().fds = static_cast<int>(std::stoul(rest(words)));
        } else if (keyword == "served") {
            current().hasServed = true;
            mCase.served = rest(words);
        } else if (keyword == "greet") {
            current().greet = rest(words) != "no";
        } else if (keyword == "reads") {
            std::string name;
            while (words >> name) current().reads.push_back(name);
        } else if (keyword == "allocated") {
            current().hasAllocated = true;
            mCase.allocated = rest(words);
        } else if (keyword == "data") {
            // Called only for its check that a case is open.
            current();
            mInData = true;
        } else {
            fail("unknown keyword " + keyword);
        }
    }

    ExpectedStatus parseExpectation(const std::string& text) const {
        std::istringstream words(text);
        std::string name;
        words >> name;
        ExpectedStatus expected;
        if (auto it = statusNames().find(name); it != statusNames().end()) {
            // STATUS_BAD_VALUE gives exception EX_TRANSACTION_FAILED with status STATUS_BAD_VALUE;
            // OK leaves both fields at zero.
            if (it->second != STATUS_OK) expected.exception = EX_TRANSACTION_FAILED;
            expected.status = it->second;
            return expected;
        }
        auto it = exceptionNames().find(name);
        if (it == exceptionNames().end()) fail("unknown status " + name);
        expected.exception = it->second;
        // "EX_SERVICE_SPECIFIC 7" sets serviceSpecific to 7 and leaves status at zero; a missing
        // or non-numeric code fails.
        if (it->second == EX_SERVICE_SPECIFIC && !(words >> expected.serviceSpecific)) {
            fail("EX_SERVICE_SPECIFIC needs its error code");
        }
        return expected;
    }

    int32_t parseValue(const std::string& word) const {
        if (word == "INT32_MIN") return INT32_MIN;
        if (word == "INT32_MAX") return INT32_MAX;
        try {
            size_t used = 0;
            long long value = std::stoll(word, &used, 0);
            // stoll stops quietly at the first character it cannot use, so "12x" is caught by
            // comparing lengths. fail() throws a runtime_error, which the logic_error handler
            // below does not catch.
            if (used != word.size()) fail("not a number: " + word);
            // Hex words may be written unsigned ("0xffffffff").
            if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) {
                fail("out of int32 range: " + word);
            }
            // 0xffffffff is read as 4294967295, passes the range check and becomes -1.
            return static_cast<int32_t>(static_cast<uint32_t>(value));
        } catch (const std::logic_error&) {
            fail("not a number: " + word);
        }
    }

    void appendInt32(int32_t value) {
        uint8_t bytes[4];
        std::memcpy(bytes, &value, sizeof(bytes));
        mCase.data.insert(mCase.data.end(), bytes, bytes + 4);
    }

    void dataLine(const std::string& keyword, std::istringstream& words) {
        std::string word;
        if (keyword == "end") {
            resolveSizes();
            mInData = false;
        } else if (keyword == "i32") {
            while (words >> word) appendInt32(parseValue(word));
        } else if (keyword == "u16" || keyword == "u64") {
            const size_t width = keyword == "u16" ? 2 : 8;
            while (words >> word) {
                size_t used = 0;
                unsigned long long value = 0;
                try {
                    value = std::stoull(word, &used, 0);
                } catch (const std::logic_error&) {
                    fail("not a number: " + word);
                }
                // stoull accepts a minus sign and wraps the value, so a leading '-' is rejected
                // explicitly.
                if (used != word.size() || word.front() == '-' || (width == 2 && value > 0xffff)) {
                    fail("out of range: " + word);
                }
                uint8_t bytes[8];
                std::memcpy(bytes, &value, sizeof(bytes));
                // Copies the first width bytes of the 8-byte value, which are its low bytes on a
                // little-endian host.
                mCase.data.insert(mCase.data.end(), bytes, bytes + width);
            }
        } else if (keyword == "bytes") {
            while (words >> word) {
                mCase.data.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
            }
        } else if (keyword == "str") {
            std::string text = rest(words);
            if (text.size() < 2 || text.front() != '"' || text.back() != '"') fail("str needs quotes");
            text = text.substr(1, text.size() - 2);
            appendInt32(static_cast<int32_t>(text.size()));
            mCase.data.insert(mCase.data.end(), text.begin(), text.end());
            // The length excludes this zero. "abcd" takes 4 + 4 + 1 = 9 bytes and is padded to 12,
            // counted from the start of the case's data rather than of the string.
            mCase.data.push_back(0);
            while (mCase.data.size() % 4 != 0) mCase.data.push_back(0);
        } else if (keyword.front() == '@') {
            // The key keeps its '@', matching how size items spell their operands.
            if (!mLabels.emplace(keyword, mCase.data.size()).second) fail("label twice: " + keyword);
        } else if (keyword == "size") {
            SizeItem item{mCase.data.size(), "", "", 0, mLine};
            words >> item.from >> item.to;
            if (words >> word) item.adjust = std::stoll(word);
            mSizes.push_back(item);
            // Holds the four bytes now, so offsets of later labels are already final when
            // resolveSizes() overwrites them.
            appendInt32(0);
        } else {
            fail("unknown data item " + keyword);
        }
    }

    // With "@a", "size @a @b", "i32 1 2", "@b", a is 0 and b is 4 + 8 = 12, so 12 is written; an
    // adjustment of -4 makes it 8.
    void resolveSizes() {
        for (const SizeItem& item : mSizes) {
            auto from = mLabels.find(item.from);
            auto to = mLabels.find(item.to);
            if (from == mLabels.end() || to == mLabels.end()) {
                // Points the message at the size item's own line instead of the "end" line being
                // read.
                mLine = item.line;
                fail("unknown label in size item");
            }
            auto value = static_cast<int32_t>(static_cast<int64_t>(to->second) -
                                              static_cast<int64_t>(from->second) + item.adjust);
            std::memcpy(mCase.data.data() + item.offset, &value, sizeof(value));
        }
        // Labels belong to one data block, so another case can use the same names again.
        mSizes.clear();
        mLabels.clear();
    }

    void finishCase() {
        // Makes the call harmless at the first case line and for a file with no cases.
        if (!mOpen) return;
        if (mCase.reader.empty()) fail("case without reader: " + mCase.name);
        if (mCase.reader == "parcel") {
            if (mCase.reads.empty()) fail("parcel case without reads: " + mCase.name);
            if (mCase.expect.status != STATUS_OK && !mCase.hasAllocated) {
                fail("failing parcel case without allocated: " + mCase.name);
            }
        } else if (mCase.operation.empty() && !mCase.hasCode && mCase.reader != "frame") {
            fail("case without operation: " + mCase.name);
        }
        if (mCase.expectText.empty()) fail("case without expect: " + mCase.name);
        mCases.push_back(std::move(mCase));
        // mCase has been moved from, so it stays closed until a case line resets it.
        mOpen = false;
    }

    std::string mPath;
    int mLine = 0;
    bool mOpen = false;
    bool mInData = false;
    CorpusCase mCase;
    std::map<std::string, size_t> mLabels;
    std::vector<SizeItem> mSizes;
    std::vector<CorpusCase> mCases;
};

}  // namespace

std::vector<CorpusCase> parseCorpus(const std::string& path) { return Parser(path).run(); }

std::vector<CorpusCase> loadCorpusDirectory(const std::string& directory) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".corpus") files.push_back(entry.path());
    }
    // directory_iterator gives no fixed order; sorting keeps the order of cases the same from run
    // to run.
    std::sort(files.begin(), files.end());
    std::vector<CorpusCase> cases;
    for (const auto& file : files) {
        std::vector<CorpusCase> more = parseCorpus(file.string());
        cases.insert(cases.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
    return cases;
}

}  // namespace quenvar_corpus
