// `quenvar transact`: a request built from typed items, sent with any code to the service at a
// socket whatever its interface, and its reply printed as far as the expected items decode. For
// services of other interfaces and for looking at the protocol itself, so it goes through the
// platform's parcel functions only, never through the display interface's proxy.
//
// Items, each the type's name and, for most, one value word:
//   i32 N        an int32, decimal or 0x-hexadecimal
//   i64 N        an int64, decimal or 0x-hexadecimal
//   f X, d X     a float, a double: decimal or with an exponent
//   s16 TEXT, s8 TEXT
//                a string; the platform has one string form, which both name
//   i32[] LIST   an int32 array, its values separated by commas ('' for none, null for a null
//                array)
//   null         a null binder
//   binder       a local binder of this process
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvar::tool {

/** An item's value as read from the command line. */
using ItemValue = std::variant<std::monostate, int32_t, int64_t, float, double, std::string,
                               std::optional<std::vector<int32_t>>>;

struct ItemType {
    std::string_view name;
    /** The value word's form for help texts; empty when the item takes none. */
    std::string_view valueSyntax;
    std::optional<std::string> (*parse)(std::string_view word, ItemValue& out);
    /** Null for an item only a reply holds. local: the binder a "binder" item sends. */
    binder_status_t (*write)(AParcel* parcel, const ItemValue& value, AIBinder* local);
    /** Reads one item of a reply and prints it; null for an item only a request holds. */
    binder_status_t (*read)(const AParcel* parcel, std::string& text);
};

/** Every item type, "status" (a reply's status header; read only) among them. */
std::span<const ItemType> itemTypes();

/** The type of that name, or null. */
const ItemType* findItemType(std::string_view name);

struct Item {
    const ItemType* type = nullptr;
    ItemValue value;
};

/** The request's items from the words after the code; the message says which word is wrong. */
std::optional<std::string> parseItems(std::span<const std::string> words,
                                      std::vector<Item>& items);

/** The expected reply items, names separated by commas ("status,i32,s16"); empty: none. */
std::optional<std::string> parseReplyTypes(std::string_view list,
                                           std::vector<const ItemType*>& types);

/** Writes the items in order; the message names the item that failed. */
std::optional<std::string> writeItems(AParcel* parcel, const std::vector<Item>& items,
                                      AIBinder* local);

/** The reply as text: each expected item "TYPE: VALUE" on a line, until one fails to decode,
 * then the bytes that remain as a hexadecimal dump. Reads from the parcel's position. */
std::string describeReply(const AParcel* reply, const std::vector<const ItemType*>& types);

/** The parcel's data from byte start as lines "  0x0010: 00000001 6c6c6568 0000006f  '....hello...'",
 * four little-endian words a line; a parcel holding binders says so instead. */
std::string hexDump(const AParcel* parcel, int32_t start = 0);

/** The items' syntax, for the help text, from the table. */
std::string transactItemHelp();

/** A transaction code: decimal or 0x-hexadecimal, 0 to 0xffffffff. */
std::optional<std::string> parseTransactionCode(std::string_view word, transaction_code_t& out);

}  // namespace quenvar::tool
