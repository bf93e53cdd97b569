/*
 * Turns JSON text from the command line into the int32s and strings that the header's enumeration,
 * array and record overloads build on. isJsonWord picks the syntax by a word's first non-blank
 * character, parseJsonText yields the value, and each fromJson here assigns its output only after
 * the value has passed its checks. Problems come back as message text, an empty ParseError meaning
 * success.
 */
#include "json_arguments.h"

namespace quenvar::tool {

bool isJsonWord(std::string_view word) {
    const size_t first = word.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos &&
           (word[first] == '{' || word[first] == '[' || word[first] == '"');
}

ParseError parseJsonText(std::string_view text, nlohmann::json& out) {
    try {
        out = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // The library's message starts with its own tag ("[json.exception.parse_error.101] ").
        std::string what = error.what();
        const size_t tag = what.find("] ");
        return "not valid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
    }
    return std::nullopt;
}

std::string jsonForMessage(const nlohmann::json& value) {
    constexpr size_t kShown = 40;
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return visible(text);
}

ParseError fromJson(const nlohmann::json& value, int32_t& out) {
    // The library holds non-negative literals as unsigned, so they are compared as uint64_t:
    // 18446744073709551615 read as int64_t would become -1 and pass the signed range test below.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
            return std::string("'").append(jsonForMessage(value)).append("' is out of the int32 range");
        }
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < INT32_MIN || number > INT32_MAX) {
            return std::string("'").append(jsonForMessage(value)).append("' is out of the int32 range");
        }
    } else {
        return "expected an int32, got " + jsonForMessage(value);
    }
    out = static_cast<int32_t>(value.get<int64_t>());
    return std::nullopt;
}

ParseError fromJson(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return "expected a string, got " + jsonForMessage(value);
    out = value.get<std::string>();
    return std::nullopt;
}

}  // namespace quenvar::tool
