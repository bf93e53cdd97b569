/*
 * Builds raw parcels from command-line words and turns raw replies back into text, without knowing
 * the operation's signature. One table, kItemTypes, gives each item type its parser, writer and
 * reader, and the functions below only walk that table. For a request, parseItems turns words into
 * items and writeItems then puts them in a parcel, so a malformed word is reported before anything
 * is written. For a reply, parseReplyTypes picks the readers and describeReply runs them in order,
 * dumping what is left as hex. Parse and write errors come back as text, with nullopt for success.
 */
#include "generic_call.h"

#include "transaction_relay.h"
#include "typed_values.h"

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace quenvar::tool {

namespace {

// For types that take no word. A non-null parser is also what marks a type as allowed in a
// request, so these types need one even though it reads nothing.
ParseError noValue(std::string_view, ItemValue& out) {
    out = std::monostate{};
    return std::nullopt;
}

ParseError int32Value(std::string_view word, ItemValue& out) {
    int32_t value = 0;
    if (ParseError error = parseInt32(word, value)) return error;
    out = value;
    return std::nullopt;
}

// Decimal or 0x-hexadecimal, with an optional sign, like an int32 word.
ParseError int64Value(std::string_view word, ItemValue& out) {
    // The sign is taken off before the prefix is looked for, so "-0x10" reads as -16. A bare "0x"
    // is too short to count as a prefix; it is read as decimal, stops at the x and is rejected.
    std::string_view digits = word;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // The magnitude is read unsigned so that the most negative value, whose magnitude is no
    // int64, reads too.
    uint64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
    // The first character after sign and prefix must be a digit, which rejects a second sign as in
    // "--5". On overflow from_chars still moves past all the digits, so comparing stop with end
    // tells an oversized number from one with trailing text.
    const bool wellFormed = !digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0]));
    if (!wellFormed || stop != end ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
        return std::string("'").append(word).append("' is not a number");
    }
    constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
    // The negative side reaches one further than the positive. For -9223372036854775808 the
    // magnitude is 9223372036854775808, which equals kLargest + 1 and passes; the same digits
    // without the sign are out of range.
    if (error == std::errc::result_out_of_range || magnitude > kLargest + (negative ? 1 : 0)) {
        return std::string("'").append(word).append("' is out of the int64 range");
    }
    // Negated in unsigned arithmetic, where the most negative value's magnitude does not overflow.
    out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    return std::nullopt;
}

// from_chars takes "inf" and "nan" but no leading plus, so "+1.5" is refused. The value is stored
// as exactly T, because writeNumber later asks the variant for that same type.
template <typename T>
ParseError floatingValue(std::string_view word, ItemValue& out) {
    T value{};
    const char* end = word.data() + word.size();
    auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || stop != end || error != std::errc()) {
        return std::string("'").append(word).append(
                error == std::errc::result_out_of_range ? "' is out of the type's range"
                                                        : "' is not a number");
    }
    out = value;
    return std::nullopt;
}

// The shortest text that reads back as the same value.
template <typename T>
std::string floatingText(T value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

// std::get throws if the item holds another type, so a table row must pair this writer with a
// parser that stores T. Instantiating it for a type without a branch fails to compile.
template <typename T>
binder_status_t writeNumber(AParcel* parcel, const ItemValue& value, AIBinder*) {
    if constexpr (std::is_same_v<T, int64_t>) {
        return AParcel_writeInt64(parcel, std::get<T>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        return AParcel_writeFloat(parcel, std::get<T>(value));
    } else {
        static_assert(std::is_same_v<T, double>);
        return AParcel_writeDouble(parcel, std::get<T>(value));
    }
}

// The text is filled even when the read fails, so it means something only if the returned status
// is STATUS_OK. -1 shows as "-1 (0xffffffffffffffff)"; the hex form takes 18 characters and a
// terminator, which fits the buffer.
binder_status_t readInt64(const AParcel* parcel, std::string& text) {
    int64_t value = 0;
    binder_status_t status = AParcel_readInt64(parcel, &value);
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016llx",
                  static_cast<unsigned long long>(static_cast<uint64_t>(value)));
    text = std::to_string(value) + " (" + hex + ")";
    return status;
}

binder_status_t readFloat(const AParcel* parcel, std::string& text) {
    float value = 0;
    binder_status_t status = AParcel_readFloat(parcel, &value);
    text = floatingText(value);
    return status;
}

binder_status_t readDouble(const AParcel* parcel, std::string& text) {
    double value = 0;
    binder_status_t status = AParcel_readDouble(parcel, &value);
    text = floatingText(value);
    return status;
}

ParseError textValue(std::string_view word, ItemValue& out) {
    out = std::string(word);
    return std::nullopt;
}

// Keeps a null array apart from an empty one: "null" stores an empty optional, while an empty word
// stores an optional holding an empty vector.
ParseError int32ArrayValue(std::string_view word, ItemValue& out) {
    if (word == "null") {
        out = std::optional<std::vector<int32_t>>();
        return std::nullopt;
    }
    std::vector<int32_t> values;
    // The condition only keeps an empty word out of the loop; otherwise the loop ends at the break
    // after the last element or at an error.
    for (size_t start = 0; !word.empty();) {
        const size_t comma = word.find(',', start);
        int32_t value = 0;
        // Without a further comma the count is a huge number, which substr cuts to the rest of the
        // word. Elements are numbered from 0 in the message, so a bad second element is "element
        // 1".
        if (ParseError error = parseInt32(word.substr(start, comma - start), value)) {
            return "element " + std::to_string(values.size()) + ": " + *error;
        }
        values.push_back(value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out = std::optional<std::vector<int32_t>>(std::move(values));
    return std::nullopt;
}

// Readers that accept what a peer may send, a null string or array included.
bool optionalStringAllocator(void* data, int32_t length, char** buffer) {
    auto* text = static_cast<std::optional<std::string>*>(data);
    // A negative length is how the platform announces null. Returning true accepts it, and the
    // optional is left empty for the reader to show.
    if (length < 0) {
        text->reset();
        return true;
    }
    // The length counts the terminator, so even an empty string arrives as 1. A zero would wrap
    // around in the subtraction below and ask for an enormous string.
    if (length == 0) return false;
    // For "abc" the length is 4 and the string is made 3 long; the fourth byte falls on the
    // terminator that std::string keeps itself.
    text->emplace(static_cast<size_t>(length) - 1, '\0');
    *buffer = (*text)->data();
    return true;
}

bool optionalArrayAllocator(void* data, int32_t length, int32_t** buffer) {
    auto* array = static_cast<std::optional<std::vector<int32_t>>*>(data);
    if (length < 0) {
        array->reset();
        return true;
    }
    // Here the length counts elements with no terminator, so 0 is valid and gives an empty array,
    // distinct from null.
    array->emplace(static_cast<size_t>(length));
    *buffer = (*array)->data();
    return true;
}

binder_status_t writeText(AParcel* parcel, const ItemValue& value, AIBinder*) {
    const std::string& text = std::get<std::string>(value);
    return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

// The quotes distinguish a string that spells null from a null string, which is shown bare.
binder_status_t readText(const AParcel* parcel, std::string& text) {
    std::optional<std::string> value;
    binder_status_t status = AParcel_readString(parcel, &value, optionalStringAllocator);
    text = value ? std::string("\"").append(visible(*value)).append("\"") : std::string("null");
    return status;
}

// Each row is name, value syntax, parser, writer, reader. An empty syntax means the type consumes
// no value word, a null parser keeps it out of requests and a null reader keeps it out of replies.
// writeItems calls the writer unchecked, so a row with a parser must have a writer too. Parser and
// writer must also agree on the type stored in the ItemValue.
constexpr std::array kItemTypes = {
        ItemType{"i32", "N", int32Value,
                 [](AParcel* parcel, const ItemValue& value, AIBinder*) {
                     return AParcel_writeInt32(parcel, std::get<int32_t>(value));
                 },
                 [](const AParcel* parcel, std::string& text) {
                     int32_t value = 0;
                     binder_status_t status = AParcel_readInt32(parcel, &value);
                     char hex[16];
                     std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(value));
                     text = std::to_string(value) + " (" + hex + ")";
                     return status;
                 }},
        ItemType{"i64", "N", int64Value, writeNumber<int64_t>, readInt64},
        ItemType{"f", "X", floatingValue<float>, writeNumber<float>, readFloat},
        ItemType{"d", "X", floatingValue<double>, writeNumber<double>, readDouble},
        ItemType{"s16", "TEXT", textValue, writeText, readText},
        ItemType{"s8", "TEXT", textValue, writeText, readText},
        ItemType{"i32[]", "N,N,...", int32ArrayValue,
                 [](AParcel* parcel, const ItemValue& value, AIBinder*) {
                     const auto& array = std::get<std::optional<std::vector<int32_t>>>(value);
                     // A null pointer with length -1 is the platform's way of writing a null
                     // array; a length of 0 would write an empty one.
                     if (!array) return AParcel_writeInt32Array(parcel, nullptr, -1);
                     return AParcel_writeInt32Array(parcel, array->data(),
                                                    static_cast<int32_t>(array->size()));
                 },
                 [](const AParcel* parcel, std::string& text) {
                     std::optional<std::vector<int32_t>> array;
                     binder_status_t status =
                             AParcel_readInt32Array(parcel, &array, optionalArrayAllocator);
                     if (!array) {
                         text = "null";
                         return status;
                     }
                     std::string shown = "[";
                     for (int32_t value : *array) {
                         // Anything beyond the opening bracket means an element is already there,
                         // so the separator goes between elements only: "[1, 2]".
                         if (shown.size() > 1) shown += ", ";
                         shown += std::to_string(value);
                     }
                     text = std::move(shown) + "]";
                     return status;
                 }},
        ItemType{"null", "", noValue,
                 [](AParcel* parcel, const ItemValue&, AIBinder*) {
                     return AParcel_writeStrongBinder(parcel, nullptr);
                 },
                 nullptr},
        ItemType{"binder", "", noValue,
                 [](AParcel* parcel, const ItemValue&, AIBinder* local) {
                     return AParcel_writeStrongBinder(parcel, local);
                 },
                 [](const AParcel* parcel, std::string& text) {
                     // The smart pointer owns the reference that the read stores through getR, and
                     // releases it when the reader returns.
                     ndk::SpAIBinder binder;
                     binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
                     text = binder.get() == nullptr ? "null"
                            : AIBinder_isRemote(binder.get()) ? "a remote binder"
                                                              : "a local binder";
                     return status;
                 }},
        ItemType{"status", "", nullptr, nullptr,
                 [](const AParcel* parcel, std::string& text) {
                     AStatus* raw = nullptr;
                     binder_status_t status = AParcel_readStatusHeader(parcel, &raw);
                     // ScopedAStatus takes over the raw status and deletes it. On a failed read
                     // there is none to wrap, so the text stays as it was.
                     if (status == STATUS_OK) text = statusText(ndk::ScopedAStatus(raw));
                     return status;
                 }},
};

}  // namespace

// The table has static storage, so the span, and the pointers findItemType returns, stay valid for
// the life of the program.
std::span<const ItemType> itemTypes() { return kItemTypes; }

const ItemType* findItemType(std::string_view name) {
    for (const ItemType& type : kItemTypes) {
        if (type.name == name) return &type;
    }
    return nullptr;
}

namespace {

std::string requestItemNames() {
    std::string names;
    for (const ItemType& type : kItemTypes) {
        if (type.parse != nullptr) names += (names.empty() ? "" : ", ") + std::string(type.name);
    }
    return names;
}

}  // namespace

// Words and items do not line up: "i32 5 null" is three words but two items, so messages count
// items, from 1. On an error the list keeps the items parsed before it, and callers should go by
// the returned error.
ParseError parseItems(std::span<const std::string> words, std::vector<Item>& items) {
    items.clear();
    for (size_t i = 0; i < words.size(); ++i) {
        const ItemType* type = findItemType(words[i]);
        const std::string where = "item " + std::to_string(items.size() + 1);
        if (type == nullptr || type->parse == nullptr) {
            return where + ": '" + words[i] + "' is no item type (" + requestItemNames() + ")";
        }
        Item item{type, {}};
        std::string_view value;
        // The next word is taken as the value whatever it looks like, so "s16 i32" is the text
        // "i32" and not a second item. Advancing i here keeps the loop from reading the value as a
        // type name.
        if (!type->valueSyntax.empty()) {
            if (i + 1 == words.size()) {
                return where + ": " + std::string(type->name) + " needs a value (" +
                       std::string(type->valueSyntax) + ")";
            }
            value = words[++i];
        }
        if (ParseError error = type->parse(value, item.value)) {
            return where + " (" + std::string(type->name) + "): " + *error;
        }
        items.push_back(std::move(item));
    }
    return std::nullopt;
}

// For "i32,s8" the first pass takes "i32" and the second starts at 4 and takes "s8". An empty list
// is valid and yields no types, so describeReply dumps the whole reply. An empty name between two
// commas matches no type and is an error.
ParseError parseReplyTypes(std::string_view list, std::vector<const ItemType*>& types) {
    types.clear();
    for (size_t start = 0; !list.empty();) {
        const size_t comma = list.find(',', start);
        const std::string_view name = list.substr(start, comma - start);
        const ItemType* type = findItemType(name);
        if (type == nullptr) return std::string("'").append(name).append("' is no item type");
        // describeReply calls the reader unchecked, so a type without one has to be stopped here.
        if (type->read == nullptr) return std::string(name) + " is written only";
        types.push_back(type);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

// Stops at the first item that fails, leaving the earlier ones in the parcel. The local binder is
// handed to every writer, but only the "binder" row uses it.
ParseError writeItems(AParcel* parcel, const std::vector<Item>& items, AIBinder* local) {
    for (size_t i = 0; i < items.size(); ++i) {
        binder_status_t status = items[i].type->write(parcel, items[i].value, local);
        if (status != STATUS_OK) {
            return "item " + std::to_string(i + 1) + " (" + std::string(items[i].type->name) +
                   ") cannot be written: " + statusName(status);
        }
    }
    return std::nullopt;
}

std::string hexDump(const AParcel* parcel, int32_t start) {
    const int32_t size = AParcel_getDataSize(parcel);
    // Besides handling an empty remainder, this keeps size - start positive before it is converted
    // to an unsigned count.
    if (start >= size) return "";
    std::vector<uint8_t> bytes(static_cast<size_t>(size - start));
    binder_status_t status = AParcel_marshal(parcel, bytes.data(), static_cast<size_t>(start),
                                             bytes.size());
    if (status != STATUS_OK) {
        return "  (" + std::to_string(bytes.size()) + " B not shown: " + statusName(status) +
               (status == STATUS_INVALID_OPERATION ? ", the parcel holds binders" : "") + ")\n";
    }
    std::string text;
    for (size_t line = 0; line < bytes.size(); line += 16) {
        char buffer[16];
        // Offsets count from the beginning of the parcel, not of the dump, so they match the
        // offset describeReply gives for an item that does not decode.
        std::snprintf(buffer, sizeof buffer, "  0x%04zx:", static_cast<size_t>(start) + line);
        text += buffer;
        std::string printable;
        for (size_t word = line; word < line + 16; word += 4) {
            // Nine blanks stand for a missing word, one space and eight digits, so the text column
            // of a short last line stays aligned.
            if (word >= bytes.size()) {
                text += "         ";
                continue;
            }
            // Little-endian words, as the encoding's own documentation shows them; a last,
            // partial word shows its missing bytes as "..".
            text += ' ';
            // The test runs before the decrement, so the body sees 3, 2, 1, 0 without an unsigned
            // index going below zero. Bytes 01 00 00 00 print as 00000001, and a last word of only
            // 34 12 prints as ....1234.
            for (size_t b = 4; b-- > 0;) {
                if (word + b < bytes.size()) {
                    std::snprintf(buffer, sizeof buffer, "%02x", bytes[word + b]);
                    text += buffer;
                } else {
                    text += "..";
                }
            }
            // The text column keeps memory order while the hex is reversed within each word: bytes
            // 61 62 63 64 show as 64636261 and 'abcd'.
            for (size_t b = word; b < word + 4 && b < bytes.size(); ++b) {
                printable += bytes[b] >= 0x20 && bytes[b] < 0x7f ? static_cast<char>(bytes[b]) : '.';
            }
        }
        text += "  '" + printable + "'\n";
    }
    return text;
}

// Reads from the parcel's current position and moves it, although the pointer is const. With types
// i32,i64 and an 8-byte reply, the i32 takes 4 bytes, the i64 fails at 0x0004, and the last 4
// bytes are dumped as undecoded.
std::string describeReply(const AParcel* reply, const std::vector<const ItemType*>& types) {
    std::string text;
    for (const ItemType* type : types) {
        const int32_t position = AParcel_getDataPosition(reply);
        std::string value;
        binder_status_t status = type->read(reply, value);
        if (status != STATUS_OK) {
            char offset[16];
            std::snprintf(offset, sizeof offset, "0x%04x", static_cast<unsigned>(position));
            text += std::string(type->name) + ": does not decode at " + offset + ": " +
                    statusName(status) + "\n";
            // A failed read may have moved the position, so it is put back for the dump to start
            // with the item that failed. Later types are not tried, since where they begin is no
            // longer known.
            AParcel_setDataPosition(reply, position);
            break;
        }
        text += std::string(type->name) + ": " + value + "\n";
    }
    const int32_t position = AParcel_getDataPosition(reply);
    const int32_t size = AParcel_getDataSize(reply);
    // Also reached when every type decoded, so bytes beyond the listed types are shown rather than
    // dropped.
    if (position < size) {
        text += "undecoded: " + std::to_string(size - position) + " B\n" + hexDump(reply, position);
    }
    return text;
}

std::string transactItemHelp() {
    std::string text = "Items (the type, then its value if it takes one):\n";
    for (const ItemType& type : kItemTypes) {
        if (type.parse == nullptr) continue;
        std::string entry = "  " + std::string(type.name) + " " + std::string(type.valueSyntax);
        // Pads to column 18 so the descriptions line up, and still leaves one space after an entry
        // that is longer than that.
        entry.resize(std::max<size_t>(entry.size() + 1, 18), ' ');
        text += entry;
        if (type.name == "i64") {
            text += "an int64, decimal or 0x-hexadecimal\n";
        } else if (type.name == "f" || type.name == "d") {
            text += std::string(type.name == "f" ? "a float" : "a double") +
                    ", decimal or with an exponent (1.5, -2e-3, inf, nan)\n";
        } else if (type.name == "i32[]") {
            text += "values separated by commas; '' for none, null for a null array\n";
        } else if (type.name == "null") {
            text += "a null binder\n";
        } else if (type.name == "binder") {
            text += "a binder of this process\n";
        } else if (type.name == "s16" || type.name == "s8") {
            text += "a string (the platform has one string form)\n";
        } else {
            // The fallback describes an int32, so a new request type in the table needs its own
            // branch above or its help will say int32.
            text += "an int32, decimal or 0x-hexadecimal\n";
        }
    }
    return text + "Reply items: the same names and status, the reply's status header.\n";
}

// Covers the whole unsigned 32-bit range, so "0x10" gives 16 and "4294967296" is refused.
// from_chars accepts no sign for an unsigned type, so "-1" fails instead of wrapping around. The
// output is set only on success.
ParseError parseTransactionCode(std::string_view word, transaction_code_t& out) {
    std::string_view digits = word;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || stop != end || error != std::errc()) {
        return std::string("'").append(word).append("' is no transaction code (0 to 0xffffffff)");
    }
    out = value;
    return std::nullopt;
}

}  // namespace quenvar::tool

