#include "typed_values.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>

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

ParseError parseInt32(std::string_view word, int32_t& out) {
    std::string_view digits = word;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Parsed wider than int32 so that the most negative value, whose magnitude is no int32,
    // reads too.
    int64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
    const bool wellFormed = !digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0]));
    if (!wellFormed || stop != end ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
        return quoted(word) + " is not a number";
    }
    const int64_t value = negative ? -magnitude : magnitude;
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
    return dot == nullptr ? descriptor : dot + 1;
}

namespace {

// The fields of one record, by key; each setter parses the text after "key=".
using FieldSetters = std::map<std::string, std::function<ParseError(std::string_view)>>;

std::function<ParseError(std::string_view)> int32Field(int32_t& field) {
    return [&field](std::string_view text) { return parseInt32(text, field); };
}

std::string keysOf(const FieldSetters& setters) {
    std::string keys;
    for (const auto& [key, setter] : setters) keys += (keys.empty() ? "" : ", ") + key;
    return keys;
}

// Applies one "key=value" field; every key may appear once per record.
ParseError applyField(std::string_view field, const FieldSetters& setters,
                      std::vector<std::string>& seen, const std::string& record) {
    const size_t equals = field.find('=');
    const std::string key(field.substr(0, equals));
    auto setter = setters.find(key);
    if (equals == std::string_view::npos || setter == setters.end()) {
        return quoted(field) + " is no field of " + record + " (expected KEY=VALUE, keys " +
               keysOf(setters) + ")";
    }
    if (std::ranges::find(seen, key) != seen.end()) {
        return "field '" + key + "' of " + record + " given twice";
    }
    seen.push_back(key);
    if (ParseError error = setter->second(field.substr(equals + 1))) {
        return key + ": " + *error;
    }
    return std::nullopt;
}

bool isFieldOf(const std::string& word, const FieldSetters& setters) {
    const size_t equals = word.find('=');
    return equals != std::string::npos && setters.contains(word.substr(0, equals));
}

ParseError parseInt32List(std::string_view text, std::vector<int32_t>& out) {
    out.clear();
    if (text.empty()) return std::nullopt;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        int32_t value = 0;
        if (ParseError error = parseInt32(text.substr(start, colon - start), value)) return error;
        out.push_back(value);
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
}

ParseError parseLightState(std::string_view word, LightState& out) {
    const FieldSetters setters = {
            {"value0", int32Field(out.value0)},
            {"values", [&out](std::string_view text) { return parseInt32List(text, out.values); }},
            {"value1", int32Field(out.value1)},
            {"value2", int32Field(out.value2)},
            {"value3", int32Field(out.value3)},
    };
    std::vector<std::string> seen;
    size_t start = 0;
    while (true) {
        const size_t comma = word.find(',', start);
        if (ParseError error =
                    applyField(word.substr(start, comma - start), setters, seen, "LightState")) {
            return error;
        }
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
}

nlohmann::json lightStateJson(const LightState& state) {
    return {{"value0", state.value0},
            {"values", state.values},
            {"value1", state.value1},
            {"value2", state.value2},
            {"value3", state.value3}};
}

}  // namespace

ParseError Codec<int32_t>::parse(ArgumentCursor& words, int32_t& out) {
    return parseInt32(words.take(), out);
}

ParseError Codec<DISPLAY_DATA>::parse(ArgumentCursor& words, DISPLAY_DATA& out) {
    const FieldSetters setters = {
            {"value", int32Field(out.value)},
            {"text",
             [&out](std::string_view text) {
                 out.text = text;
                 return ParseError();
             }},
    };
    std::vector<std::string> seen;
    while (!words.done() && isFieldOf(words.peek(), setters)) {
        if (ParseError error = applyField(words.take(), setters, seen, typeName())) return error;
    }
    return std::nullopt;
}

nlohmann::json Codec<DISPLAY_DATA>::json(const DISPLAY_DATA& value) {
    return {{"value", value.value}, {"text", value.text}};
}

nlohmann::json Codec<DisplayOutInfo>::json(const DisplayOutInfo& value) {
    return {{"value", value.value}, {"text", value.text}};
}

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
        text += (text.size() == 1 ? "" : ", ") + state.toString();
    }
    return text + "]";
}

nlohmann::json Codec<std::vector<LightState>>::json(const std::vector<LightState>& value) {
    nlohmann::json array = nlohmann::json::array();
    for (const LightState& state : value) array.push_back(lightStateJson(state));
    return array;
}

namespace {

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

std::string argumentSyntaxHelp() {
    std::string text = "Argument syntax:\n";
    for (const Syntax& syntax : kSyntax) text += syntax.text;
    return text;
}

std::string argumentSyntax(std::string_view type, bool enumeration) {
    for (const Syntax& syntax : kSyntax) {
        if (type == syntax.type || (enumeration && std::string_view(syntax.type) == "enumerations")) {
            return syntax.text;
        }
    }
    return "";
}

}  // namespace quenvar::tool
