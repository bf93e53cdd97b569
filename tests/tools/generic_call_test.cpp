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

ParcelPtr newParcel() { return ParcelPtr(AParcel_create(), AParcel_delete); }

std::vector<const ItemType*> types(std::string_view list) {
    std::vector<const ItemType*> out;
    EXPECT_FALSE(parseReplyTypes(list, out)) << list;
    return out;
}

TEST(GenericCall, ItemsWrittenAndReadBackAsTheyWereGiven) {
    const std::vector<std::string> words = {"i32", "-1", "s16", "h\x01i", "i32[]", "1,0x10,-3",
                                            "s8", "", "i32[]", "", "i32[]", "null", "i32", "0x7f"};
    std::vector<Item> items;
    ASSERT_FALSE(parseItems(words, items));
    ASSERT_EQ(items.size(), 7u);
    ParcelPtr parcel = newParcel();
    ASSERT_FALSE(writeItems(parcel.get(), items, nullptr));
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

TEST(GenericCall, AReplyDecodesAsFarAsItCanAndShowsTheRestAsBytes) {
    ParcelPtr parcel = newParcel();
    AStatus* ok = AStatus_newOk();
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), ok), STATUS_OK);
    AStatus_delete(ok);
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
            // Read from the command line, but not sent before the platform can write them.
            {{"i64", "5"}, "item 1: i64 waits on AParcel_writeInt64"},
            {{"d", "1.5"}, "item 1: d waits on AParcel_writeDouble"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<Item> items;
        std::optional<std::string> error = parseItems(c.words, items);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    }
    std::vector<const ItemType*> reply;
    EXPECT_EQ(parseReplyTypes("status,blob", reply), "'blob' is no item type");
    EXPECT_EQ(parseReplyTypes("null", reply), "null is written only");
    EXPECT_TRUE(parseReplyTypes("i64", reply));

    transaction_code_t code = 0;
    EXPECT_FALSE(parseTransactionCode("0x5f504e47", code));
    EXPECT_EQ(code, 0x5f504e47u);
    EXPECT_FALSE(parseTransactionCode("4294967295", code));
    EXPECT_EQ(code, 0xffffffffu);
    for (const char* bad : {"-1", "4294967296", "1x", "", "0x"}) {
        EXPECT_TRUE(parseTransactionCode(bad, code)) << bad;
    }
}

}  // namespace
}  // namespace quenvar::tool
