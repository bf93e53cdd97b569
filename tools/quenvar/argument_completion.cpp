/*
 * Completes one word of a command line by replaying the words before it against the operation's
 * input types. completeCallArgument finds the operation in a compile-time table, and completeFor
 * walks its inputs in declared order. For each input, the InputCompletion chosen by its type says
 * how many words it takes and what it can offer. The walk stops at the first input that may still
 * own the current word, and only that input gives candidates. Item lists take a separate path, a
 * scan that tells type words from value words.
 */
#include "argument_completion.h"

#include "generic_call.h"
#include "json_arguments.h"
#include "operation_catalogue.h"
#include "operation_signature.h"
#include "record_fields.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_enums.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace quenvar::tool {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
               // std::tolower is undefined for negative values, so a char outside ASCII has to
               // pass through unsigned char first.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// "KEY=..." with KEY an identifier, as a record's word is.
bool isFieldWord(std::string_view word) {
    const size_t equals = word.find('=');
    // Only the part before the first '=' is checked: "id=" and "id=a=b" pass, while "=5" and
    // "a.b=1" do not.
    return equals != 0 && equals != std::string_view::npos &&
           std::ranges::all_of(word.substr(0, equals), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
           });
}

// The field names a record has left, "prefix" + "name=" for each that starts with partial.
template <DescribedRecord Record>
std::vector<std::string> fieldCandidates(const std::set<std::string, std::less<>>& given,
                                         const std::string& prefix, std::string_view partial) {
    std::vector<std::string> out;
    // After an '=' the cursor is in the field's value, for which no names can be offered.
    if (partial.find('=') != std::string_view::npos) return out;
    forEachField<Record>([&](auto field) {
        const std::string name(decltype(field)::name);
        // Field names match by case, unlike enumerators.
        if (!given.contains(name) && name.starts_with(partial)) out.push_back(prefix + name + "=");
    });
    return out;
}

template <typename T>
struct InputCompletion {
    // int32: one word, nothing to offer.
    static size_t consume(std::span<const std::string> words) { return words.empty() ? 0 : 1; }
    static std::vector<std::string> candidates(std::span<const std::string>, std::string_view) {
        return {};
    }
    // Tells completeFor how to read consume's result: a one-word input is finished once it has its
    // word, while other inputs may go on as long as the words do.
    static constexpr bool kOneWord = true;
};

template <typename E>
    requires std::is_enum_v<E>
struct InputCompletion<E> {
    static size_t consume(std::span<const std::string> words) { return words.empty() ? 0 : 1; }
    static std::vector<std::string> candidates(std::span<const std::string>,
                                               std::string_view current) {
        std::vector<std::string> out;
        for (E value : ndk::enum_range<E>()) {
            if (startsWithIgnoringCase(toString(value), current)) out.push_back(toString(value));
        }
        return out;
    }
    static constexpr bool kOneWord = true;
};

// A record: its words are KEY=VALUE, one per field.
template <DescribedRecord Record>
struct InputCompletion<Record> {
    // Counts the leading KEY=VALUE words; the first word of another shape ends the record and is
    // left for the next input. Keys are not checked against the record's fields.
    static size_t consume(std::span<const std::string> words) {
        size_t n = 0;
        while (n < words.size() && isFieldWord(words[n])) ++n;
        return n;
    }
    static std::vector<std::string> candidates(std::span<const std::string> given,
                                               std::string_view current) {
        std::set<std::string, std::less<>> keys;
        // The words given here are those consume counted, so each has its '='.
        for (const std::string& word : given) keys.insert(word.substr(0, word.find('=')));
        return fieldCandidates<Record>(keys, "", current);
    }
    static constexpr bool kOneWord = false;
};

// An array of records: the remaining words, each an element with its fields apart by commas.
template <DescribedRecord Record>
struct InputCompletion<std::vector<Record>> {
    // Taking every word left means no later input is reached, unless a JSON word stands for the
    // array.
    static size_t consume(std::span<const std::string> words) { return words.size(); }
    static std::vector<std::string> candidates(std::span<const std::string>,
                                               std::string_view current) {
        // Splits the element being typed after its last comma: "a=1,b=2,c" gives the prefix
        // "a=1,b=2," and the partial name "c". Candidates repeat the prefix because the shell
        // replaces the whole word.
        const size_t comma = current.rfind(',');
        const std::string prefix(comma == std::string_view::npos ? "" : current.substr(0, comma + 1));
        std::set<std::string, std::less<>> keys;
        // The prefix is empty or ends in a comma, so find succeeds on each pass and start finishes
        // exactly at its size.
        for (size_t start = 0; start < prefix.size();) {
            const size_t end = prefix.find(',', start);
            const std::string_view field = std::string_view(prefix).substr(start, end - start);
            keys.insert(std::string(field.substr(0, field.find('='))));
            start = end + 1;
        }
        return fieldCandidates<Record>(keys, prefix, current.substr(prefix.size()));
    }
    static constexpr bool kOneWord = false;
};

template <typename Op>
std::vector<std::string> completeFor(std::span<const std::string> before, std::string_view current) {
    using Inputs = typename SignatureOf<Op>::Inputs;
    std::vector<std::string> out;
    size_t next = 0;
    bool placed = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
        // The null pointer passed in carries only the type T and is never dereferenced. The comma
        // fold runs the steps in input order, and once placed is set the remaining ones return at
        // once.
        auto step = [&]<typename T>(T*) {
            if (placed) return;
            using Completion = InputCompletion<T>;
            // next grows by no more than the words left in rest, so it never passes the end of
            // before and the subspan stays valid.
            const std::span<const std::string> rest = before.subspan(next);
            // A JSON word is the whole input, whatever its type.
            if (!rest.empty() && isJsonWord(rest.front())) {
                ++next;
                return;
            }
            const size_t taken = Completion::consume(rest);
            // With no word left taken is 0, and the cursor is on this input.
            if (Completion::kOneWord && taken == 1) {
                ++next;
                return;
            }
            // A word left over proves the record has ended. For a record followed by an enum, "a=1
            // X" takes 1 of 2 words and moves on, but "a=1" alone takes 1 of 1, so the current
            // word is completed as a further field.
            if (!Completion::kOneWord && taken < rest.size()) {
                next += taken;
                return;
            }
            // The word under the cursor belongs to this input.
            placed = true;
            // placed is already set, so a JSON word being typed ends the walk without candidates.
            if (isJsonWord(current)) return;
            out = Completion::candidates(rest.subspan(0, taken), current);
        };
        (void)step;  // unused by operations without inputs
        (step(static_cast<std::tuple_element_t<I, Inputs>*>(nullptr)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Inputs>>());
    return out;
}

template <size_t... I>
std::vector<std::string> completeInTable(std::string_view operation,
                                         std::span<const std::string> before,
                                         std::string_view current, std::index_sequence<I...>) {
    // The fold over || stops at the first operation with this name; when none matches, out stays
    // empty.
    std::vector<std::string> out;
    (void)((operation == display::DisplayOperation<I>::name
                    ? (out = completeFor<display::DisplayOperation<I>>(before, current), true)
                    : false) ||
           ...);
    return out;
}

}  // namespace

std::vector<std::string> completeCallArgument(std::string_view operation,
                                              std::span<const std::string> before,
                                              std::string_view current) {
    // The version and hash queries take no inputs, as does an unknown name.
    return completeInTable(operation, before, current,
                           std::make_index_sequence<display::kDisplayOperationCount>());
}

std::vector<std::string> completeTransactItem(std::span<const std::string> before,
                                              std::string_view current) {
    bool valueExpected = false;
    for (const std::string& word : before) {
        // A value is skipped without a lookup, so one that reads like an item type is not mistaken
        // for the start of an item.
        if (valueExpected) {
            valueExpected = false;
            continue;
        }
        const ItemType* type = findItemType(word);
        // An unknown word, or a type with an empty valueSyntax, expects no value, so the word
        // after it is read as a type again.
        valueExpected = type != nullptr && !type->valueSyntax.empty();
    }
    std::vector<std::string> out;
    if (valueExpected) return out;
    for (const ItemType& type : itemTypes()) {
        // Types lacking either a parse or a write function are not offered.
        if (type.parse != nullptr && type.write != nullptr && type.name.starts_with(current)) {
            out.emplace_back(type.name);
        }
    }
    return out;
}

}  // namespace quenvar::tool
