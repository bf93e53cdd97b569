// Reading the operations' argument types from command-line words and printing their values as
// text and JSON. One Codec per type that appears in IDisplay's member functions.
//
// Argument syntax:
//   int32                a decimal or 0x-prefixed hexadecimal number
//   enumeration          an enumerator's name (any case) or any int32 number
//   DISPLAY_DATA         one word per field: value=INT32 text=TEXT (missing fields stay default)
//   LightState[]         one word per element, its fields separated by commas:
//                        value0=INT32,values=INT32:INT32:...,value1=INT32,value2=INT32,value3=INT32
// or, for any of them, the JSON that --json prints (json_arguments.h). Records are read and
// printed through their field descriptions (record_fields.h).
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_enums.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenvar::tool {

namespace display = ::aidl::vendor::zarvo::hardware::quenvar;

/** The words of a call that its inputs have not consumed yet. */
class ArgumentCursor {
public:
    explicit ArgumentCursor(std::span<const std::string> words) : mWords(words) {}
    bool done() const { return mNext == mWords.size(); }
    const std::string& peek() const { return mWords[mNext]; }
    const std::string& take() { return mWords[mNext++]; }

private:
    std::span<const std::string> mWords;
    size_t mNext = 0;
};

/** An error message, or nothing on success. */
using ParseError = std::optional<std::string>;

/** Parses a whole word as an int32: decimal, or hexadecimal with 0x. */
ParseError parseInt32(std::string_view word, int32_t& out);

template <typename E>
bool isEnumerator(E value) {
    auto range = ndk::enum_range<E>();
    return std::find(range.begin(), range.end(), value) != range.end();
}

template <typename E>
inline constexpr std::string_view kEnumName = "";
template <>
inline constexpr std::string_view kEnumName<display::DISPLAY_RET> = "DISPLAY_RET";
template <>
inline constexpr std::string_view kEnumName<display::DISPLAY_TEST_MODE> = "DISPLAY_TEST_MODE";
template <>
inline constexpr std::string_view kEnumName<display::DISPLAY_TEST_ITEM> = "DISPLAY_TEST_ITEM";
template <>
inline constexpr std::string_view kEnumName<display::KXType> = "KXType";

/** text with control characters and DEL written as \xNN: a service's text goes to a terminal. */
std::string visible(std::string_view text);

/** The unqualified name in a record's descriptor ("package.Name"). */
std::string recordName(const char* descriptor);

template <typename T>
struct Codec;

template <>
struct Codec<int32_t> {
    static std::string typeName() { return "int32"; }
    static ParseError parse(ArgumentCursor& words, int32_t& out);
    static std::string text(int32_t value) { return std::to_string(value); }
    static nlohmann::json json(int32_t value) { return value; }
};

template <typename E>
    requires std::is_enum_v<E>
struct Codec<E> {
    static std::string typeName() { return std::string(kEnumName<E>); }

    static ParseError parse(ArgumentCursor& words, E& out) {
        const std::string& word = words.take();
        std::string names;
        for (E value : ndk::enum_range<E>()) {
            if (equalIgnoringCase(word, toString(value))) {
                out = value;
                return std::nullopt;
            }
            names += (names.empty() ? "" : ", ") + toString(value);
        }
        int32_t number = 0;
        if (parseInt32(word, number)) {
            return "'" + word + "' is not a " + typeName() + " (" + names + " or a number)";
        }
        out = static_cast<E>(number);
        return std::nullopt;
    }

    static std::string text(E value) { return toString(value); }
    static nlohmann::json json(E value) { return toString(value); }

private:
    static bool equalIgnoringCase(std::string_view a, std::string_view b) {
        return std::ranges::equal(a, b, [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) ==
                   std::tolower(static_cast<unsigned char>(y));
        });
    }
};

template <>
struct Codec<display::DISPLAY_DATA> {
    static std::string typeName() { return recordName(display::DISPLAY_DATA::descriptor); }
    static ParseError parse(ArgumentCursor& words, display::DISPLAY_DATA& out);
    static std::string text(const display::DISPLAY_DATA& value) {
        return visible(value.toString());
    }
    static nlohmann::json json(const display::DISPLAY_DATA& value);
};

template <>
struct Codec<display::DisplayOutInfo> {
    static std::string typeName() { return recordName(display::DisplayOutInfo::descriptor); }
    static std::string text(const display::DisplayOutInfo& value) {
        return visible(value.toString());
    }
    static nlohmann::json json(const display::DisplayOutInfo& value);
};

template <>
struct Codec<std::vector<display::LightState>> {
    static std::string typeName() { return recordName(display::LightState::descriptor) + "[]"; }
    static ParseError parse(ArgumentCursor& words, std::vector<display::LightState>& out);
    static std::string text(const std::vector<display::LightState>& value);
    static nlohmann::json json(const std::vector<display::LightState>& value);
};

template <>
struct Codec<std::string> {
    static std::string typeName() { return "string"; }
    static std::string text(const std::string& value) { return visible(value); }
    static nlohmann::json json(const std::string& value) { return value; }
};

/** The syntax of every argument type, for help texts. */
std::string argumentSyntaxHelp();

/** The part of argumentSyntaxHelp that holds for every type: JSON words, @FILE and --args. */
std::string jsonArgumentHelp();

/** The lines of argumentSyntaxHelp for one type (by its typeName; any enumeration shares one
 * entry), or "" for a type no argument has. */
std::string argumentSyntax(std::string_view type, bool enumeration);

}  // namespace quenvar::tool
