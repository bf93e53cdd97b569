/*
 * Converts command-line words into the operations' typed arguments, and typed values into text and
 * JSON. A Codec's parse takes words from the shared ArgumentCursor; records are split into
 * FIELD=VALUE pieces, which applyField matches against the record's field descriptions and passes
 * to the fieldFromText overload for the member's type. Errors travel back as strings, and each
 * layer puts its position in front, e.g. "element 1: values: element 0: 'x' is not a number". The
 * syntax table at the end supplies the help texts for the same types.
 */
#include "typed_values.h"

#include "json_arguments.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace quenvar::tool {

using display::DISPLAY_DATA;
using display::DisplayOutInfo;
using display::LightState;

namespace {

// 'word', built by appending: GCC 12 at -O2 and above warns (-Wrestrict) on the inlined
// "'" + std::string(...) it would otherwise be, with no overlap in fact.
std::string quoted(std::string_view word) {
    std::string text;
    text.reserve(word.size() + 2);
    text += '\'';
    text += word;
    text += '\'';
    return text;
}

}  // namespace

// Accepts an optional sign, then decimal digits or 0x and hexadecimal digits, so "-0x10" gives
// -16. The whole word must be consumed, and out is written only on success.
ParseError parseInt32(std::string_view word, int32_t& out) {
    std::string_view digits = word;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal, stops at the x and is
    // reported as not a number.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Parsed wider than int32 so that the most negative value, whose magnitude is no int32,
    // reads too.
    int64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
    // from_chars accepts a minus sign itself, so "--5" or "0x-5" would get through after the sign
    // and prefix are removed. Requiring a digit first rejects them.
    const bool wellFormed = !digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0]));
    if (!wellFormed || stop != end ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
        return quoted(word) + " is not a number";
    }
    const int64_t value = negative ? -magnitude : magnitude;
    // Hexadecimal is read as a magnitude, not as a bit pattern: 0xffffffff is 4294967295 and out
    // of range, while -2147483648 is accepted.
    if (error == std::errc::result_out_of_range || value < INT32_MIN || value > INT32_MAX) {
        return quoted(word) + " is out of the int32 range";
    }
    out = static_cast<int32_t>(value);
    return std::nullopt;
}

std::string visible(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        // Without the cast, bytes from 0x80 up could be negative and compare below 0x20. As it is
        // they pass unchanged, so UTF-8 text stays readable, while an escape byte becomes \x1b.
        // Backslashes are not doubled, so the result cannot be converted back unambiguously.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string recordName(const char* descriptor) {
    const char* dot = std::strrchr(descriptor, '.');
    // "a.b.LightState" gives "LightState"; a descriptor without a dot is returned whole.
    return dot == nullptr ? descriptor : dot + 1;
}

namespace {

// A field's value in the word syntax, by the field's type.
ParseError fieldFromText(std::string_view text, int32_t& out) { return parseInt32(text, out); }

// Taken verbatim and cannot fail. The word was split at its first '=', so "text=a=b" stores "a=b".
ParseError fieldFromText(std::string_view text, std::string& out) {
    out = text;
    return std::nullopt;
}

// Splits at colons: "1:2:3" gives three elements and an empty text gives none. A trailing colon is
// an error, because "1:" leaves an empty element 1. The list is built aside, so out keeps its old
// value on failure.
ParseError fieldFromText(std::string_view text, std::vector<int32_t>& out) {
    std::vector<int32_t> values;
    for (size_t start = 0; !text.empty();) {
        const size_t colon = text.find(':', start);
        int32_t value = 0;
        // With no further colon the count is npos minus start, which substr cuts to the rest of
        // the text.
        if (ParseError error = parseInt32(text.substr(start, colon - start), value)) {
            return "element " + std::to_string(values.size()) + ": " + *error;
        }
        values.push_back(value);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    out = std::move(values);
    return std::nullopt;
}

// Applies one "FIELD=VALUE" word to a record; every field may be given once per record.
template <DescribedRecord Record>
ParseError applyField(std::string_view word, Record& out, std::vector<std::string_view>& seen) {
    const std::string record = recordName(Record::descriptor);
    const size_t equals = word.find('=');
    if (equals == std::string_view::npos) {
        return quoted(word) + " is not FIELD=VALUE (fields of " + record + ": " +
               fieldNames<Record>() + ")";
    }
    const std::string_view key = word.substr(0, equals);
    bool known = false;
    ParseError error;
    forEachField<Record>([&](auto field) {
        using F = decltype(field);
        // forEachField offers no early exit here, so known makes the remaining fields return at
        // once after a match.
        if (known || F::name != key) return;
        known = true;
        if (std::ranges::find(seen, F::name) != seen.end()) {
            error = "field '" + std::string(key) + "' of " + record + " given twice";
            return;
        }
        seen.push_back(F::name);
        // The overload is picked at compile time from the member's type, so a record field of a
        // new type needs a fieldFromText of its own.
        if (ParseError fieldError = fieldFromText(word.substr(equals + 1), out.*F::member)) {
            error = std::string(key) + ": " + *fieldError;
        }
    });
    if (!known) return unknownFieldMessage<Record>(record, key);
    return error;
}

// A word that names a field, known or not: "KEY=..." with KEY an identifier.
bool looksLikeField(std::string_view word) {
    const size_t equals = word.find('=');
    // An empty key needs its own test, since all_of is true for an empty range and "=5" would
    // otherwise pass as a field.
    if (equals == 0 || equals == std::string_view::npos) return false;
    return std::ranges::all_of(word.substr(0, equals), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// One word is one element. The seen list lives as long as the word, so a field may recur in the
// next element but not in this one. An empty word or a trailing comma yields an empty piece, which
// applyField rejects for lacking '='.
ParseError parseLightState(std::string_view word, LightState& out) {
    std::vector<std::string_view> seen;
    for (size_t start = 0;;) {
        const size_t comma = word.find(',', start);
        if (ParseError error = applyField(word.substr(start, comma - start), out, seen)) {
            return error;
        }
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
}

}  // namespace

ParseError Codec<int32_t>::parse(ArgumentCursor& words, int32_t& out) {
    // take does not check for the end, so the caller must make sure that a word is left.
    return parseInt32(words.take(), out);
}

ParseError Codec<DISPLAY_DATA>::parse(ArgumentCursor& words, DISPLAY_DATA& out) {
    std::vector<std::string_view> seen;
    // Stops at the first word not shaped like a field and leaves it for the next argument: of
    // "value=3 text=hi 7", the 7 remains. A misspelt field is still taken, so it is reported by
    // name. No field words at all is a success that leaves out as it was.
    while (!words.done() && looksLikeField(words.peek())) {
        if (ParseError error = applyField(words.take(), out, seen)) return error;
    }
    return std::nullopt;
}

nlohmann::json Codec<DISPLAY_DATA>::json(const DISPLAY_DATA& value) { return recordJson(value); }

nlohmann::json Codec<DisplayOutInfo>::json(const DisplayOutInfo& value) {
    return recordJson(value);
}

// Consumes every remaining word, so no argument can follow this one. Elements are appended and
// numbered by out's size, so out should start empty for the error's index to match the word;
// elements read before a failure stay in out.
ParseError Codec<std::vector<LightState>>::parse(ArgumentCursor& words,
                                                 std::vector<LightState>& out) {
    while (!words.done()) {
        LightState state;
        if (ParseError error = parseLightState(words.take(), state)) {
            return "element " + std::to_string(out.size()) + ": " + *error;
        }
        out.push_back(std::move(state));
    }
    return std::nullopt;
}

std::string Codec<std::vector<LightState>>::text(const std::vector<LightState>& value) {
    std::string text = "[";
    for (const LightState& state : value) {
        // A size of 1 means that only the bracket has been written, so the first element gets no
        // separator.
        text += (text.size() == 1 ? "" : ", ") + state.toString();
    }
    return text + "]";
}

nlohmann::json Codec<std::vector<LightState>>::json(const std::vector<LightState>& value) {
    // Starting from an explicit array makes an empty vector print as [] and not as null.
    nlohmann::json array = nlohmann::json::array();
    for (const LightState& state : value) array.push_back(recordJson(state));
    return array;
}

namespace {

// type has to equal the Codec's typeName for argumentSyntax to find the entry; text is complete
// help lines, newlines included, printed in table order.
struct Syntax {
    const char* type;
    const char* text;
};

// One entry per argument type; "enumerations" stands for every enumeration.
constexpr Syntax kSyntax[] = {
        {"int32", "  int32         decimal or 0x-prefixed hexadecimal, e.g. 200, -1, 0x7f\n"},
        {"enumerations",
         "  enumerations  an enumerator's name (any case) or a number, e.g. AGEING or 2\n"},
        {"DISPLAY_DATA",
         "  DISPLAY_DATA  one word per field, missing fields stay 0 or empty:\n"
         "                  value=3 text=hello\n"},
        {"LightState[]",
         "  LightState[]  the remaining words, one per element (none: an empty array); its\n"
         "                fields separated by commas, the values array by colons:\n"
         "                  value0=1,values=1:2:3,value1=2,value2=3,value3=4\n"},
};

}  // namespace

std::string jsonArgumentHelp() {
    return "Any argument may instead be JSON as --json prints it, e.g. {\"value\":3,\"text\":\"hi\"}\n"
           "or [{\"value0\":1,\"values\":[1,2]}] (one word for the whole array), and any word\n"
           "@FILE or @- is read from that file or standard input. --args takes the whole\n"
           "argument list as a JSON array, or the object --json prints (which names the\n"
           "operation too).\n";
}

std::string argumentSyntaxHelp() {
    std::string text = "Argument syntax:\n";
    for (const Syntax& syntax : kSyntax) text += syntax.text;
    return text + jsonArgumentHelp();
}

std::string argumentSyntax(std::string_view type, bool enumeration) {
    for (const Syntax& syntax : kSyntax) {
        // An enumeration's own name, such as KXType, matches no entry, so the flag leads it to the
        // shared one. Types that are only printed, such as DisplayOutInfo, match nothing and get
        // "".
        if (type == syntax.type || (enumeration && std::string_view(syntax.type) == "enumerations")) {
            return syntax.text;
        }
    }
    return "";
}

}  // namespace quenvar::tool
