// The generic transaction's items: read from words, written into a parcel, and a reply decoded
// back as far as it goes, the rest shown as bytes.
#include "generic_call.h"

#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenvar::tool {
namespace {

using ParcelPtr = std::unique_ptr<AParcel, decltype(&AParcel_delete)>;

// The deleter travels with the pointer, so a parcel is released even when an ASSERT leaves a test
// half way.
ParcelPtr newParcel() { return ParcelPtr(AParcel_create(), AParcel_delete); }

// Looks up the types describeReply is to decode, in list order. A helper that returns a value
// cannot use ASSERT, so a bad list is reported by EXPECT and the test goes on with whatever was
// parsed.
std::vector<const ItemType*> types(std::string_view list) {
    std::vector<const ItemType*> out;
    EXPECT_FALSE(parseReplyTypes(list, out)) << list;
    return out;
}

// Fourteen words make seven items, as each type here takes the word after it as its value. For an
// array an empty word means no elements while the word null means a null array, and the reply must
// keep the two apart.
TEST(GenericCall, ItemsWrittenAndReadBackAsTheyWereGiven) {
    const std::vector<std::string> words = {"i32", "-1", "s16", "h\x01i", "i32[]", "1,0x10,-3",
                                            "s8", "", "i32[]", "", "i32[]", "null", "i32", "0x7f"};
    std::vector<Item> items;
    ASSERT_FALSE(parseItems(words, items));
    ASSERT_EQ(items.size(), 7u);
    ParcelPtr parcel = newParcel();
    ASSERT_FALSE(writeItems(parcel.get(), items, nullptr));
    // Writing leaves the position at the end of the parcel, and describeReply reads from the
    // current position, so without the rewind it would find nothing to decode.
    AParcel_setDataPosition(parcel.get(), 0);
    EXPECT_EQ(describeReply(parcel.get(), types("i32,s16,i32[],s8,i32[],i32[],i32")),
              "i32: -1 (0xffffffff)\n"
              "s16: \"h\\x01i\"\n"
              "i32[]: [1, 16, -3]\n"
              "s8: \"\"\n"
              "i32[]: []\n"
              "i32[]: null\n"
              "i32: 127 (0x0000007f)\n");
}

// int64, float and double at their limits: the bytes the wire layout gives them, and the values
// read back exactly.
TEST(GenericCall, WideAndFloatingItemsCrossAtTheirLimits) {
    const std::vector<std::string> words = {"i64", "0x0102030405060708", "f", "1.5", "d", "-2",
                                            "i64", "-9223372036854775808", "i64", "+0x7fffffffffffffff",
                                            "f", "-0", "d", "0.1", "f", "3.4028235e38", "d", "-inf"};
    std::vector<Item> items;
    ASSERT_FALSE(parseItems(words, items));
    ASSERT_EQ(items.size(), 9u);
    ParcelPtr parcel = newParcel();
    ASSERT_FALSE(writeItems(parcel.get(), items, nullptr));
    // The nine items take 60 bytes with no padding between them: the double -2 starts at offset
    // 12, right after the first float, although it is eight bytes wide.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 8 + 4 + 8 + 8 + 8 + 4 + 8 + 4 + 8);
    // The dump covers the parcel from offset 0 although the position still stands at its end. Each
    // group is one 32-bit word, so 0x0102030405060708 shows as 05060708 01020304, low word first.
    EXPECT_EQ(hexDump(parcel.get()),
              "  0x0000: 05060708 01020304 3fc00000 00000000  '...........?....'\n"
              "  0x0010: c0000000 00000000 80000000 ffffffff  '................'\n"
              "  0x0020: 7fffffff 80000000 9999999a 3fb99999  '...............?'\n"
              "  0x0030: 7f7fffff 00000000 fff00000           '............'\n");
    AParcel_setDataPosition(parcel.get(), 0);
    EXPECT_EQ(describeReply(parcel.get(), types("i64,f,d,i64,i64,f,d,f,d")),
              "i64: 72623859790382856 (0x0102030405060708)\n"
              "f: 1.5\n"
              "d: -2\n"
              "i64: -9223372036854775808 (0x8000000000000000)\n"
              "i64: 9223372036854775807 (0x7fffffffffffffff)\n"
              "f: -0\n"
              "d: 0.1\n"
              "f: 3.4028235e+38\n"
              "d: -inf\n");
}

TEST(GenericCall, AReplyDecodesAsFarAsItCanAndShowsTheRestAsBytes) {
    ParcelPtr parcel = newParcel();
    AStatus* ok = AStatus_newOk();
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), ok), STATUS_OK);
    AStatus_delete(ok);
    // Status header and int32 take four bytes each. The string then takes twelve: its length, five
    // characters and a terminator, padded to a multiple of four. That gives the 20 bytes dumped
    // below. Read as an array, the length 5 asks for 20 bytes where 8 remain; decoding stops
    // there, the last i32 is not tried, and the dump begins at the count itself.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 2), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel.get(), "hello", 5), STATUS_OK);
    AParcel_setDataPosition(parcel.get(), 0);
    // A string where an int32 array is expected: its length reads as a count that cannot fit.
    EXPECT_EQ(describeReply(parcel.get(), types("status,i32,i32[],i32")),
              "status: OK\n"
              "i32: 2 (0x00000002)\n"
              "i32[]: does not decode at 0x0008: STATUS_BAD_VALUE\n"
              "undecoded: 12 B\n"
              "  0x0008: 00000005 6c6c6568 0000006f           '....hello...'\n");

    // The decoding above moved the position. With no types given, the whole reply counts as
    // undecoded.
    AParcel_setDataPosition(parcel.get(), 0);
    EXPECT_EQ(describeReply(parcel.get(), {}),
              "undecoded: 20 B\n"
              "  0x0000: 00000000 00000002 00000005 6c6c6568  '............hell'\n"
              "  0x0010: 0000006f                             'o...'\n");

    ParcelPtr failed = newParcel();
    AStatus* status = AStatus_fromServiceSpecificErrorWithMessage(5, "no");
    ASSERT_EQ(AParcel_writeStatusHeader(failed.get(), status), STATUS_OK);
    AStatus_delete(status);
    AParcel_setDataPosition(failed.get(), 0);
    EXPECT_EQ(describeReply(failed.get(), types("status")), "status: EX_SERVICE_SPECIFIC 5: no\n");
}

// Items are counted from 1 and array elements from 0. In the fourth case null takes no value, so
// i32[] is item 2, and the gap in "1,,2" is its element 1.
TEST(GenericCall, BadItemsAreNamedByPosition) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    const Case cases[] = {
            {{"i16", "1"}, "item 1: 'i16' is no item type (i32, i64, f, d, s16, s8, i32[], null, binder)"},
            {{"i32", "1", "i32"}, "item 2: i32 needs a value (N)"},
            {{"i32", "x"}, "item 1 (i32): 'x' is not a number"},
            {{"null", "i32[]", "1,,2"}, "item 2 (i32[]): element 1: '' is not a number"},
            {{"status"}, "item 1: 'status' is no item type"},
            {{"i64", "9223372036854775808"}, "item 1 (i64): '9223372036854775808' is out of the int64 range"},
            {{"i64", "-0x8000000000000001"}, "item 1 (i64): '-0x8000000000000001' is out of the int64 range"},
            {{"i64", "1.0"}, "item 1 (i64): '1.0' is not a number"},
            {{"f", "1e39"}, "item 1 (f): '1e39' is out of the type's range"},
            {{"d", "0x10"}, "item 1 (d): '0x10' is not a number"},
            {{"d", "1.5", "f"}, "item 2: f needs a value (X)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<Item> items;
        std::optional<std::string> error = parseItems(c.words, items);
        ASSERT_TRUE(error);
        // Finding the text at position 0 makes this a prefix test, so a case may leave out the end
        // of a long message.
        EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    }
    std::vector<const ItemType*> reply;
    EXPECT_EQ(parseReplyTypes("status,blob", reply), "'blob' is no item type");
    EXPECT_EQ(parseReplyTypes("null", reply), "null is written only");
    EXPECT_FALSE(parseReplyTypes("status,i64,f,d", reply));
    // The same vector went through two refused lists before, and the status parsed ahead of blob
    // must not linger in it: four types were asked for, four are there.
    EXPECT_EQ(reply.size(), 4u);

    transaction_code_t code = 0;
    EXPECT_FALSE(parseTransactionCode("0x5f504e47", code));
    EXPECT_EQ(code, 0x5f504e47u);
    EXPECT_FALSE(parseTransactionCode("4294967295", code));
    EXPECT_EQ(code, 0xffffffffu);
    // One below and one above the 32-bit range, a trailing letter, no digits at all, and a hex
    // prefix with none after it.
    for (const char* bad : {"-1", "4294967296", "1x", "", "0x"}) {
        EXPECT_TRUE(parseTransactionCode(bad, code)) << bad;
    }
}

}  // namespace
}  // namespace quenvar::tool
