// Wire records: the parcelable frame, the non-null marker, texts and the golden bytes of every
// record and array, written and read through the platform's parcels. Frames of other record
// revisions are written by hand, item by item, as such a writer would. LightState's own array,
// and arrays of it, are light_state_test.cpp's.
#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_DATA.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DisplayOutInfo.h>
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "record_frames.h"
#include "test_util.h"

namespace {

using namespace ::aidl::vendor::zarvo::hardware::quenvar;
using namespace ::quenvar_test;
using namespace ::quenvar_test::records;

// ---------------------------------------------------------------------------------------------
// The frame, for each of the three records.

template <typename R>
class Frame : public ::testing::Test {};
using RecordTypes = ::testing::Types<DISPLAY_DATA, DisplayOutInfo, LightState>;
TYPED_TEST_SUITE(Frame, RecordTypes);

TYPED_TEST(Frame, RoundTripEndsWhereTheWriterEnded) {
    using R = TypeParam;
    const std::vector<R> records = {Traits<R>::sample(), Traits<R>::previous(), R{}};
    for (const bool marked : {false, true}) {
        for (const int32_t start : {0, 12}) {
            for (const R& record : records) {
                SCOPED_TRACE(testing::Message() << record.toString() << " at " << start
                                                << (marked ? " behind the marker" : ""));
                ndk::ScopedAParcel parcel = newParcel();
                writePrefix(parcel.get(), start);
                const binder_status_t written =
                        marked ? ndk::AParcel_writeData(parcel.get(), record)
                               : record.writeToParcel(parcel.get());
                ASSERT_EQ(written, STATUS_OK);
                const int32_t end = AParcel_getDataPosition(parcel.get());
                const int32_t frameStart = marked ? start + 4 : start;
                if (marked) {
                    EXPECT_EQ(int32At(parcel.get(), start), 1);
                }
                EXPECT_EQ(int32At(parcel.get(), frameStart), end - frameStart) << "size item";
                ASSERT_EQ(AParcel_writeInt32(parcel.get(), kSentinel), STATUS_OK);

                AParcel_setDataPosition(parcel.get(), start);
                R read = record == Traits<R>::previous() ? Traits<R>::sample()
                                                         : Traits<R>::previous();
                EXPECT_EQ(marked ? ndk::AParcel_readData(parcel.get(), &read)
                                 : read.readFromParcel(parcel.get()),
                          STATUS_OK);
                EXPECT_EQ(read, record);
                expectSentinelAt(parcel.get(), end);
            }
        }
    }
}

// The size item's tests: at least 4, and start + size within int32. The sample's fields follow
// the size item in full in every row, so "reads" tells whether the reader took them.
TYPED_TEST(Frame, SizeItem) {
    using R = TypeParam;
    struct Row {
        int32_t size;
        int32_t start;
        binder_status_t status;
        bool reads;
        int32_t positionAfter;
    };
    const Row rows[] = {
            {4, 0, STATUS_OK, false, 4},  // covers only itself: no field
            {4, 8, STATUS_OK, false, 12},
            {3, 0, STATUS_BAD_VALUE, false, 4},  // refused: position just after the size item
            {3, 8, STATUS_BAD_VALUE, false, 12},
            {0, 0, STATUS_BAD_VALUE, false, 4},
            {0, 8, STATUS_BAD_VALUE, false, 12},
            {-1, 0, STATUS_BAD_VALUE, false, 4},
            {-1, 8, STATUS_BAD_VALUE, false, 12},
            {std::numeric_limits<int32_t>::min(), 8, STATUS_BAD_VALUE, false, 12},
            {kMax, 0, STATUS_OK, true, kMax},  // start + size == int32 max: allowed
            {kMax, 8, STATUS_BAD_VALUE, false, 12},
            {kMax - 8, 8, STATUS_OK, true, kMax},
            {kMax - 7, 8, STATUS_BAD_VALUE, false, 12},
            {1000, 8, STATUS_OK, true, 1008},  // past the data's end: not the frame's business
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "size " << row.size << " at " << row.start);
        ndk::ScopedAParcel parcel = newParcel();
        writePrefix(parcel.get(), row.start);
        writeFrame(parcel.get(), Traits<R>::sample(), Traits<R>::kFields, {}, row.size);
        AParcel_setDataPosition(parcel.get(), row.start);
        R read = Traits<R>::previous();
        EXPECT_EQ(read.readFromParcel(parcel.get()), row.status);
        EXPECT_EQ(read, row.reads ? Traits<R>::sample() : Traits<R>::previous());
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), row.positionAfter);
    }
}

// An older writer's frame (its record has only the first k fields): the reader's later fields
// keep what they held, defaults in a fresh record, and the next item reads correctly.
TYPED_TEST(Frame, OlderWriterLeavesLaterFieldsAlone) {
    using R = TypeParam;
    for (int fields = 0; fields <= Traits<R>::kFields; ++fields) {
        for (const R& before : {Traits<R>::previous(), R{}}) {
            for (const int32_t start : {0, 8}) {
                SCOPED_TRACE(testing::Message()
                             << fields << " fields into " << before.toString() << " at " << start);
                ndk::ScopedAParcel parcel = newParcel();
                writePrefix(parcel.get(), start);
                const int32_t end = writeFrame(parcel.get(), Traits<R>::sample(), fields);
                AParcel_writeInt32(parcel.get(), kSentinel);
                AParcel_setDataPosition(parcel.get(), start);
                R read = before;
                EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
                EXPECT_EQ(read, withFirstFields(before, Traits<R>::sample(), fields));
                expectSentinelAt(parcel.get(), end);
            }
        }
    }
}

// A newer writer's frame (more trailing fields): the reader fills its own and skips the rest.
TYPED_TEST(Frame, NewerWriterIsSkipped) {
    using R = TypeParam;
    const std::pair<const char*, std::function<void(AParcel*)>> extras[] = {
            {"one int32", [](AParcel* p) { AParcel_writeInt32(p, 0x11111111); }},
            {"a text", [](AParcel* p) { writeText(p, "a field of a later revision"); }},
            {"an int32 array and an int32",
             [](AParcel* p) {
                 const int32_t values[] = {1, 2, 3};
                 AParcel_writeInt32Array(p, values, 3);
                 AParcel_writeInt32(p, 4);
             }},
    };
    for (const auto& [name, extra] : extras) {
        SCOPED_TRACE(name);
        ndk::ScopedAParcel parcel = newParcel();
        writePrefix(parcel.get(), 8);
        const int32_t end =
                writeFrame(parcel.get(), Traits<R>::sample(), Traits<R>::kFields, extra);
        AParcel_writeInt32(parcel.get(), kSentinel);
        AParcel_setDataPosition(parcel.get(), 8);
        R read = Traits<R>::previous();
        EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(read, Traits<R>::sample());
        expectSentinelAt(parcel.get(), end);
    }
}

// Only where a field begins is tested: the last field begins 1 byte before the frame's end and is
// read whole; the position then still goes to start + size.
TYPED_TEST(Frame, FieldBeginningInsideTheFrameIsReadWhole) {
    using R = TypeParam;
    const int32_t size = offsetOfField<R>(Traits<R>::kFields - 1) + 1;
    ndk::ScopedAParcel parcel = newParcel();
    writePrefix(parcel.get(), 8);
    writeFrame(parcel.get(), Traits<R>::sample(), Traits<R>::kFields, {}, size);
    AParcel_setDataPosition(parcel.get(), 8);
    R read = Traits<R>::previous();
    EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(read, Traits<R>::sample());
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 8 + size);
}

// The platform's failures pass through unchanged; fields read before keep their new values.
TYPED_TEST(Frame, PlatformReadFailurePassesThrough) {
    using R = TypeParam;
    const int32_t fullSize = offsetOfField<R>(Traits<R>::kFields);
    for (int fields = 0; fields < Traits<R>::kFields; ++fields) {
        SCOPED_TRACE(testing::Message() << "data ends after " << fields << " fields");
        ndk::ScopedAParcel parcel = newParcel();
        writeFrame(parcel.get(), Traits<R>::sample(), fields, {}, fullSize);
        AParcel_setDataPosition(parcel.get(), 0);
        R read = Traits<R>::previous();
        EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_NOT_ENOUGH_DATA);
        EXPECT_EQ(read, withFirstFields(Traits<R>::previous(), Traits<R>::sample(), fields));
        EXPECT_NE(AParcel_getDataPosition(parcel.get()), fullSize) << "no jump to the frame's end";
    }
    ndk::ScopedAParcel empty = newParcel();
    R read = Traits<R>::previous();
    EXPECT_EQ(read.readFromParcel(empty.get()), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(read, Traits<R>::previous());
}

// A write that fails (here: the platform's write limit is reached) returns the failure at once;
// once the placeholder is in, it stays 0 and the fields written so far stay too.
TYPED_TEST(Frame, FailedWriteLeavesZeroInTheSizeItem) {
    using R = TypeParam;
    constexpr int32_t kStart = 8;
    for (int field = -1; field < Traits<R>::kFields; ++field) {
        const int32_t limit = kStart + (field < 0 ? 0 : offsetOfField<R>(field));
        SCOPED_TRACE(field < 0 ? testing::Message() << "placeholder fails"
                               : testing::Message() << "field " << field << " fails");
        ndk::ScopedAParcel parcel = newParcel();
        writePrefix(parcel.get(), kStart);
        ABinderHost_setParcelWriteLimit(parcel.get(), limit);
        EXPECT_EQ(Traits<R>::sample().writeToParcel(parcel.get()), STATUS_NO_MEMORY);
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), limit);
        if (field >= 0) {
            EXPECT_EQ(int32At(parcel.get(), kStart), 0) << "size item";
        }
    }
    ndk::ScopedAParcel parcel = newParcel();
    ABinderHost_setParcelWriteLimit(parcel.get(), 0);
    EXPECT_EQ(ndk::AParcel_writeData(parcel.get(), Traits<R>::sample()), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

// The non-null marker: 0 means no record (a frame that happens to follow is not read); any other
// value means a frame follows.
TYPED_TEST(Frame, NonNullMarker) {
    using R = TypeParam;
    const struct {
        int32_t marker;
        binder_status_t status;
        bool reads;
    } rows[] = {
            {0, STATUS_UNEXPECTED_NULL, false},
            {1, STATUS_OK, true},
            {2, STATUS_OK, true},
            {-1, STATUS_OK, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "marker " << row.marker);
        ndk::ScopedAParcel parcel = newParcel();
        AParcel_writeInt32(parcel.get(), row.marker);
        const int32_t end = writeFrame(parcel.get(), Traits<R>::sample(), Traits<R>::kFields);
        AParcel_setDataPosition(parcel.get(), 0);
        R read = Traits<R>::previous();
        EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &read), row.status);
        EXPECT_EQ(read, row.reads ? Traits<R>::sample() : Traits<R>::previous());
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), row.reads ? end : 4);
    }
}

// ---------------------------------------------------------------------------------------------
// Golden bytes: the frames as the host platform lays them out, in the notation of docs/wire.md
// (32-bit little-endian words, shown most significant byte first). A text is its byte length,
// its bytes and a zero byte padded to a word; an int32 array its count and values; an array of
// records its count and a marked frame per element.

using Writer = std::function<binder_status_t(AParcel*)>;

TEST(RecordWire, GoldenBytes) {
    const struct {
        const char* name;
        Writer write;
        const char* hex;
    } rows[] = {
            {"DISPLAY_DATA{7, \"abc\"}",
             [](AParcel* p) {
                 return DISPLAY_DATA{7, "abc"}.writeToParcel(p);
             },
             "00000010 00000007 00000003 00636261"},
            {"DisplayOutInfo{7, \"abc\"}",
             [](AParcel* p) {
                 return DisplayOutInfo{7, "abc"}.writeToParcel(p);
             },
             "00000010 00000007 00000003 00636261"},
            {"DisplayOutInfo{-1, \"\"}: empty text is length 0",
             [](AParcel* p) {
                 return DisplayOutInfo{-1, ""}.writeToParcel(p);
             },
             "00000010 ffffffff 00000000 00000000"},
            {"DisplayOutInfo{0x01020304, \"abcd\"}: the zero byte takes a word of its own",
             [](AParcel* p) {
                 return DisplayOutInfo{0x01020304, "abcd"}.writeToParcel(p);
             },
             "00000014 01020304 00000004 64636261 00000000"},
            {"DisplayOutInfo{0, \"a\\0b\"}: bytes of any value, full length",
             [](AParcel* p) {
                 return DisplayOutInfo{0, std::string("a\0b", 3)}.writeToParcel(p);
             },
             "00000010 00000000 00000003 00620061"},
            {"DisplayOutInfo{7, \"abc\"} behind the marker",
             [](AParcel* p) {
                 return ndk::AParcel_writeData(p, DisplayOutInfo{7, "abc"});
             },
             "00000001 00000010 00000007 00000003 00636261"},
            {"LightState{1, [2, 3], 4, 5, 6}",
             [](AParcel* p) {
                 return LightState{1, {2, 3}, 4, 5, 6}.writeToParcel(p);
             },
             "00000020 00000001 00000002 00000002 00000003 00000004 00000005 00000006"},
            {"LightState{}: empty values are count 0",
             [](AParcel* p) { return LightState{}.writeToParcel(p); },
             "00000018 00000000 00000000 00000000 00000000 00000000"},
            {"LightState array of 2",
             [](AParcel* p) {
                 return writeLights(p, {LightState{1, {}, 2, 3, 4}, LightState{5, {6}, 7, 8, 9}});
             },
             "00000002 "
             "00000001 00000018 00000001 00000000 00000002 00000003 00000004 "
             "00000001 0000001c 00000005 00000001 00000006 00000007 00000008 00000009"},
            {"empty LightState array", [](AParcel* p) { return writeLights(p, {}); }, "00000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ndk::ScopedAParcel parcel = newParcel();
        ASSERT_EQ(row.write(parcel.get()), STATUS_OK);
        EXPECT_EQ(hexOf(parcel.get()), row.hex);
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
    }
}

// ---------------------------------------------------------------------------------------------
// Texts.

template <typename R>
void expectTextsReplacedWhole() {
    const struct {
        std::string held;
        std::string sent;
    } rows[] = {
            {"a long text held before the read", "ab"},
            {"held", ""},
            {"", "new"},
            {"", ""},
            {"abc", std::string("a\0b\0", 4)},
            {"x", std::string(255, '\xff')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "held \"" << row.held << "\", sent " << row.sent.size() << " bytes");
        ndk::ScopedAParcel parcel = newParcel();
        ASSERT_EQ((R{3, row.sent}.writeToParcel(parcel.get())), STATUS_OK);
        const int32_t end = AParcel_getDataPosition(parcel.get());
        AParcel_setDataPosition(parcel.get(), 0);
        R read{-3, row.held};
        EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(read.value, 3);
        EXPECT_EQ(read.text, row.sent);
        EXPECT_EQ(read.text.size(), row.sent.size());
        EXPECT_EQ(AParcel_getDataPosition(parcel.get()), end);
    }
}

TEST(RecordWire, TextsAreReplacedWhole) {
    expectTextsReplacedWhole<DISPLAY_DATA>();
    expectTextsReplacedWhole<DisplayOutInfo>();
}

// A null string on the wire (length -1) is refused: the read fails, the value is already read,
// the text keeps what it held and the position is not moved to the frame's end (20).
TEST(RecordWire, NullTextIsRefused) {
    ndk::ScopedAParcel parcel = newParcel();
    writeInt32s(parcel.get(), {20, 5, -1, 0, 0});
    AParcel_setDataPosition(parcel.get(), 0);
    DisplayOutInfo read{-3, "held"};
    EXPECT_NE(read.readFromParcel(parcel.get()), STATUS_OK);
    EXPECT_EQ(read, (DisplayOutInfo{5, "held"}));
    EXPECT_NE(AParcel_getDataPosition(parcel.get()), 20);
}

// ---------------------------------------------------------------------------------------------
// What users expect of a record: fieldwise ==, != and < in declaration order, and toString.

TEST(Records, CompareFieldwiseInDeclarationOrder) {
    const struct {
        DisplayOutInfo a, b;
        bool equal, less;
    } infos[] = {
            {{1, "a"}, {1, "a"}, true, false},
            {{1, "a"}, {1, "b"}, false, true},
            {{1, "b"}, {2, "a"}, false, true},  // value first
            {{2, ""}, {1, "z"}, false, false},
    };
    for (const auto& row : infos) {
        SCOPED_TRACE(row.a.toString() + " vs " + row.b.toString());
        EXPECT_EQ(row.a == row.b, row.equal);
        EXPECT_EQ(row.a != row.b, !row.equal);
        EXPECT_EQ(row.a < row.b, row.less);
        EXPECT_EQ((DISPLAY_DATA{row.a.value, row.a.text} < DISPLAY_DATA{row.b.value, row.b.text}),
                  row.less);
        EXPECT_EQ((DISPLAY_DATA{row.a.value, row.a.text} == DISPLAY_DATA{row.b.value, row.b.text}),
                  row.equal);
    }
    const struct {
        LightState a, b;
        bool equal, less;
    } lights[] = {
            {{1, {2}, 3, 4, 5}, {1, {2}, 3, 4, 5}, true, false},
            {{1, {2}, 3, 4, 5}, {1, {2}, 3, 4, 6}, false, true},      // value3 last
            {{1, {2}, 9, 9, 9}, {1, {3}, 0, 0, 0}, false, true},      // values before value1
            {{1, {2, 0}, 3, 4, 5}, {1, {2}, 3, 4, 5}, false, false},  // longer array is greater
            {{2, {}, 0, 0, 0}, {1, {9}, 9, 9, 9}, false, false},      // value0 first
    };
    for (const auto& row : lights) {
        SCOPED_TRACE(row.a.toString() + " vs " + row.b.toString());
        EXPECT_EQ(row.a == row.b, row.equal);
        EXPECT_EQ(row.a != row.b, !row.equal);
        EXPECT_EQ(row.a < row.b, row.less);
    }
}

TEST(Records, ToString) {
    EXPECT_EQ((DISPLAY_DATA{7, "abc"}.toString()), R"(DISPLAY_DATA{value: 7, text: "abc"})");
    EXPECT_EQ((DisplayOutInfo{-1, ""}.toString()), R"(DisplayOutInfo{value: -1, text: ""})");
    EXPECT_EQ((LightState{1, {2, 3}, 4, 5, 6}.toString()),
              "LightState{value0: 1, values: [2, 3], value1: 4, value2: 5, value3: 6}");
    EXPECT_EQ(LightState{}.toString(),
              "LightState{value0: 0, values: [], value1: 0, value2: 0, value3: 0}");
}

TEST(Records, Descriptors) {
    EXPECT_STREQ(DISPLAY_DATA::descriptor, "vendor.zarvo.hardware.quenvar.DISPLAY_DATA");
    EXPECT_STREQ(DisplayOutInfo::descriptor, "vendor.zarvo.hardware.quenvar.DisplayOutInfo");
    EXPECT_STREQ(LightState::descriptor, "vendor.zarvo.hardware.quenvar.LightState");
}

}  // namespace
