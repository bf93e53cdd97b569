// Wire records: the parcelable frame, the non-null marker, texts, int32 arrays
// and arrays of LightState, written and read through the platform's parcels. Frames of other
// record revisions are written by hand, item by item, as such a writer would.
#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_DATA.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DisplayOutInfo.h>
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "LightStateArray.h"
#include "test_util.h"

namespace {

using namespace ::aidl::vendor::zarvo::hardware::quenvar;
using namespace ::quenvar_test;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// Written right after a frame: it reads back only if the reader ended exactly at the frame's end.
constexpr int32_t kSentinel = 0x5e4f1a2b;

// ---------------------------------------------------------------------------------------------
// Each record's fields by index, so that one test covers the three records, and a hand-written
// writer of an older (fewer fields) or newer (more fields) revision.

template <typename R>
struct TextRecordTraits {
    static constexpr int kFields = 2;
    static R sample() { return {0x01020304, "sixteen byte txt"}; }
    static R previous() { return {-5, "a previous text, longer than the sample's"}; }
    static binder_status_t writeField(AParcel* parcel, const R& record, int field) {
        return field == 0 ? AParcel_writeInt32(parcel, record.value)
                          : writeText(parcel, record.text);
    }
    static void copyField(R& to, const R& from, int field) {
        if (field == 0)
            to.value = from.value;
        else
            to.text = from.text;
    }
};

template <typename R>
struct Traits;
template <>
struct Traits<DISPLAY_DATA> : TextRecordTraits<DISPLAY_DATA> {};
template <>
struct Traits<DisplayOutInfo> : TextRecordTraits<DisplayOutInfo> {};
template <>
struct Traits<LightState> {
    static constexpr int kFields = 5;
    static LightState sample() { return {10, {1, 2, 3, 4}, 11, 12, 13}; }
    // Six values, so that reading the sample's four shows the array cut in place.
    static LightState previous() { return {-1, {9, 9, 9, 9, 9, 9}, -2, -3, -4}; }
    static binder_status_t writeField(AParcel* parcel, const LightState& record, int field) {
        switch (field) {
            case 0:
                return AParcel_writeInt32(parcel, record.value0);
            case 1:
                return AParcel_writeInt32Array(parcel, record.values.data(),
                                               static_cast<int32_t>(record.values.size()));
            case 2:
                return AParcel_writeInt32(parcel, record.value1);
            case 3:
                return AParcel_writeInt32(parcel, record.value2);
            default:
                return AParcel_writeInt32(parcel, record.value3);
        }
    }
    static void copyField(LightState& to, const LightState& from, int field) {
        switch (field) {
            case 0:
                to.value0 = from.value0;
                break;
            case 1:
                to.values = from.values;
                break;
            case 2:
                to.value1 = from.value1;
                break;
            case 3:
                to.value2 = from.value2;
                break;
            default:
                to.value3 = from.value3;
                break;
        }
    }
};

// `base` with its first `fields` fields taken from `from`: what a reader holds after a frame that
// reaches only those fields.
template <typename R>
R withFirstFields(R base, const R& from, int fields) {
    for (int i = 0; i < fields; ++i) Traits<R>::copyField(base, from, i);
    return base;
}

// A frame written by hand: the size item, the record's first `fields` fields, then `extra` (the
// fields of a newer revision). The size item is the frame's true length unless `size` is given.
// Returns the position after the frame.
template <typename R>
int32_t writeFrame(AParcel* parcel, const R& record, int fields,
                   const std::function<void(AParcel*)>& extra = {},
                   std::optional<int32_t> size = std::nullopt) {
    const int32_t start = AParcel_getDataPosition(parcel);
    EXPECT_EQ(AParcel_writeInt32(parcel, 0), STATUS_OK);
    for (int i = 0; i < fields; ++i) EXPECT_EQ(Traits<R>::writeField(parcel, record, i), STATUS_OK);
    if (extra) extra(parcel);
    const int32_t end = AParcel_getDataPosition(parcel);
    AParcel_setDataPosition(parcel, start);
    EXPECT_EQ(AParcel_writeInt32(parcel, size.value_or(end - start)), STATUS_OK);
    AParcel_setDataPosition(parcel, end);
    return end;
}

// Where field `field` of the sample begins, counted from the start of its frame.
template <typename R>
int32_t offsetOfField(int field) {
    ndk::ScopedAParcel scratch = newParcel();
    AParcel_writeInt32(scratch.get(), 0);
    for (int i = 0; i < field; ++i) Traits<R>::writeField(scratch.get(), Traits<R>::sample(), i);
    return AParcel_getDataPosition(scratch.get());
}

// Items before the frame, so that it starts at `start` (a multiple of 4).
void writePrefix(AParcel* parcel, int32_t start) {
    for (int32_t i = 0; i < start; i += 4) AParcel_writeInt32(parcel, 0x70000000 | i);
}

void expectSentinelAt(const AParcel* parcel, int32_t position) {
    EXPECT_EQ(AParcel_getDataPosition(parcel), position);
    int32_t next = 0;
    EXPECT_EQ(AParcel_readInt32(parcel, &next), STATUS_OK);
    EXPECT_EQ(next, kSentinel);
}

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

// The array as the proxy writes it and the dispatcher reads it.
binder_status_t writeLights(AParcel* parcel, const std::vector<LightState>& lights) {
    return light_state_array::write(parcel, lights);
}

binder_status_t readLights(const AParcel* parcel, std::vector<LightState>* lights) {
    return light_state_array::read(parcel, lights);
}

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
// LightState: the int32 array inside it, and arrays of it.

TEST(LightStateWire, ValuesAreResizedInPlace) {
    const struct {
        std::vector<int32_t> held;
        std::vector<int32_t> sent;
    } rows[] = {
            {{9, 9, 9, 9, 9, 9}, {1, 2, 3, 4}},
            {{9, 9}, {1, 2, 3, 4, 5}},
            {{}, {1, 2, 3}},
            {{9, 9, 9}, {}},
            {{}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.held.size() << " held, " << row.sent.size() << " sent");
        ndk::ScopedAParcel parcel = newParcel();
        ASSERT_EQ((LightState{1, row.sent, 2, 3, 4}.writeToParcel(parcel.get())), STATUS_OK);
        AParcel_setDataPosition(parcel.get(), 0);
        LightState read{0, row.held, 0, 0, 0};
        EXPECT_EQ(read.readFromParcel(parcel.get()), STATUS_OK);
        EXPECT_EQ(read, (LightState{1, row.sent, 2, 3, 4}));
    }
}

// A null int32 array (count -1) is refused: the read fails after value0.
TEST(LightStateWire, NullValuesAreRefused) {
    ndk::ScopedAParcel parcel = newParcel();
    writeInt32s(parcel.get(), {24, 7, -1, 1, 2, 3});
    AParcel_setDataPosition(parcel.get(), 0);
    LightState read = Traits<LightState>::previous();
    EXPECT_NE(read.readFromParcel(parcel.get()), STATUS_OK);
    LightState expected = Traits<LightState>::previous();
    expected.value0 = 7;
    EXPECT_EQ(read, expected);
}

TEST(LightStateArray, RoundTrip) {
    const std::vector<std::vector<LightState>> rows = {
            {},
            {LightState{}},
            {LightState{1, {2, 3}, 4, 5, 6}, LightState{-7, {}, 8, 9, 10},
             LightState{11, {12, 13, 14, 15, 16, 17, 18, 19}, 20, 21, 22}},
    };
    for (const auto& lights : rows) {
        SCOPED_TRACE(testing::Message() << lights.size() << " elements");
        ndk::ScopedAParcel parcel = newParcel();
        writePrefix(parcel.get(), 4);
        ASSERT_EQ(writeLights(parcel.get(), lights), STATUS_OK);
        const int32_t end = AParcel_getDataPosition(parcel.get());
        AParcel_writeInt32(parcel.get(), kSentinel);
        AParcel_setDataPosition(parcel.get(), 4);
        std::vector<LightState> read;
        EXPECT_EQ(readLights(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, lights);
        expectSentinelAt(parcel.get(), end);
    }
}

// Elements from writers of other revisions, read into vectors that held 0, 1 and 5 elements: the
// vector takes the new count; fields that a frame does not reach keep what the element held
// (defaults for added elements); a newer element's extra field is skipped.
TEST(LightStateArray, ElementsOfOtherRevisionsAreReadInPlace) {
    const LightState older{1, {2, 3}, 0, 0, 0};  // its writer knows only value0 and values
    const LightState newer{4, {5}, 6, 7, 8};     // its writer adds a trailing int32
    const LightState current{9, {}, 10, 11, 12};
    const std::vector<std::vector<LightState>> helds = {
            {},
            {LightState{-1, {-2}, -3, -4, -5}},
            {LightState{-1, {-2}, -3, -4, -5}, LightState{-6, {}, -7, -8, -9},
             LightState{-10, {}, -11, -12, -13}, LightState{}, LightState{}},
    };
    for (const auto& held : helds) {
        SCOPED_TRACE(testing::Message() << held.size() << " elements held");
        ndk::ScopedAParcel parcel = newParcel();
        AParcel_writeInt32(parcel.get(), 3);
        AParcel_writeInt32(parcel.get(), 1);
        writeFrame(parcel.get(), older, 2);
        AParcel_writeInt32(parcel.get(), 1);
        writeFrame(parcel.get(), newer, 5, [](AParcel* p) { AParcel_writeInt32(p, 0x0badf00d); });
        AParcel_writeInt32(parcel.get(), 2);  // any marker but 0
        const int32_t end = writeFrame(parcel.get(), current, 5);
        AParcel_writeInt32(parcel.get(), kSentinel);

        AParcel_setDataPosition(parcel.get(), 0);
        std::vector<LightState> read = held;
        EXPECT_EQ(readLights(parcel.get(), &read), STATUS_OK);
        const LightState first = held.empty() ? LightState{} : held[0];
        EXPECT_EQ(read,
                  (std::vector<LightState>{withFirstFields(first, older, 2), newer, current}));
        expectSentinelAt(parcel.get(), end);
    }
}

// Two frames that reach only value0 and values, read into a vector of five: two elements remain,
// keeping value1 to value3.
TEST(LightStateArray, ShrinksKeepingUnreachedFields) {
    ndk::ScopedAParcel parcel = newParcel();
    AParcel_writeInt32(parcel.get(), 2);
    for (const LightState& sent : {LightState{1, {2}, 0, 0, 0}, LightState{3, {}, 0, 0, 0}}) {
        AParcel_writeInt32(parcel.get(), 1);
        writeFrame(parcel.get(), sent, 2);
    }
    AParcel_setDataPosition(parcel.get(), 0);
    std::vector<LightState> read = {LightState{-1, {7, 7, 7}, -2, -3, -4},
                                    LightState{-5, {7}, -6, -7, -8}, LightState{}, LightState{},
                                    LightState{}};
    EXPECT_EQ(readLights(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read, (std::vector<LightState>{LightState{1, {2}, -2, -3, -4},
                                             LightState{3, {}, -6, -7, -8}}));
}

// Marker 0 before the second element ends the read: the vector has its full new size, the first
// element is read and the rest hold defaults.
TEST(LightStateArray, NullElementEndsTheRead) {
    const LightState first{1, {2}, 3, 4, 5};
    ndk::ScopedAParcel parcel = newParcel();
    AParcel_writeInt32(parcel.get(), 3);
    AParcel_writeInt32(parcel.get(), 1);
    writeFrame(parcel.get(), first, 5);
    AParcel_writeInt32(parcel.get(), 0);
    writeFrame(parcel.get(), first, 5);
    AParcel_writeInt32(parcel.get(), 1);
    writeFrame(parcel.get(), first, 5);
    AParcel_setDataPosition(parcel.get(), 0);
    std::vector<LightState> read;
    EXPECT_EQ(readLights(parcel.get(), &read), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(read, (std::vector<LightState>{first, LightState{}, LightState{}}));
}

// A null array (count -1) is refused and the vector is left as it was.
TEST(LightStateArray, NullArrayIsRefused) {
    for (const std::vector<LightState>& held :
         {std::vector<LightState>{}, std::vector<LightState>{LightState{1, {2}, 3, 4, 5}}}) {
        ndk::ScopedAParcel parcel = newParcel();
        AParcel_writeInt32(parcel.get(), -1);
        AParcel_setDataPosition(parcel.get(), 0);
        std::vector<LightState> read = held;
        EXPECT_NE(readLights(parcel.get(), &read), STATUS_OK);
        EXPECT_EQ(read, held);
    }
}

// A write that does not fit fails whole, leaving nothing; written a frame at a time, the elements
// that fitted would stay.
TEST(LightStateArray, FailedWriteLeavesNothing) {
    const std::vector<LightState> lights = {LightState{1, {}, 2, 3, 4}, LightState{5, {}, 6, 7, 8}};
    ndk::ScopedAParcel parcel = newParcel();
    // Count, the first marked frame (4 + 24 bytes) and the second element's marker fit.
    ABinderHost_setParcelWriteLimit(parcel.get(), 4 + 28 + 4);
    EXPECT_EQ(writeLights(parcel.get(), lights), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);

    ndk::ScopedAParcel each = newParcel();
    ABinderHost_setParcelWriteLimit(each.get(), 4 + 28 + 4);
    EXPECT_EQ(light_state_array::writeEach(each.get(), lights), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(each.get()), 36);
}

// The array is written whole and taken apart in place when it can be; the element-wise reader
// and writer are the reference. Every input, well-formed or not, must give the same status, the
// same vector and the same position either way, and every array the same bytes.
struct ArrayRead {
    binder_status_t status;
    std::vector<LightState> read;
    int32_t position;
    bool operator==(const ArrayRead&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ArrayRead& result) {
    out << "status " << result.status << ", position " << result.position << ", [";
    for (const LightState& state : result.read) out << state.toString() << " ";
    return out << "]";
}

template <typename Read>
ArrayRead readAt(const AParcel* parcel, int32_t start, const std::vector<LightState>& held,
                 Read read) {
    AParcel_setDataPosition(parcel, start);
    ArrayRead result{STATUS_OK, held, 0};
    result.status = read(parcel, &result.read);
    result.position = AParcel_getDataPosition(parcel);
    return result;
}

// In place into what the vector held; and as into a fresh vector, into one that only lends its
// memory.
void expectReadersAgree(const AParcel* parcel, int32_t start, const std::vector<LightState>& held) {
    EXPECT_EQ(readAt(parcel, start, held, light_state_array::read),
              readAt(parcel, start, held, light_state_array::readEach));
    EXPECT_EQ(readAt(parcel, start, held, light_state_array::readAsFresh),
              readAt(parcel, start, {}, light_state_array::readEach));
}

const std::vector<LightState> kHeld = {LightState{-1, {-2, -2}, -3, -4, -5}, LightState{},
                                       LightState{-6, {}, -7, -8, -9}};

TEST(LightStateArray, WordsAndElementsAgreeOnHandWrittenInput) {
    const struct {
        const char* name;
        std::vector<int32_t> words;
    } rows[] = {
            {"empty", {0}},
            {"two elements", {2, 1, 24, 1, 0, 2, 3, 4, 1, 28, 5, 1, 6, 7, 8, 9}},
            {"marker other than 1", {1, 2, 24, 1, 0, 2, 3, 4}},
            {"null element", {2, 1, 24, 1, 0, 2, 3, 4, 0, 24, 1, 0, 2, 3, 4}},
            {"frame reaching value0 only", {1, 1, 8, 5, 6, 7, 8}},
            {"frame with a trailing field", {1, 1, 28, 1, 0, 2, 3, 4, 0x0badf00d}},
            {"frame ending inside a word", {1, 1, 26, 1, 0, 2, 3, 4, 0}},
            {"frame past the end", {1, 1, 64, 1, 0, 2, 3, 4}},
            {"frame size negative", {1, 1, -4, 1, 0, 2, 3, 4}},
            {"frame shorter than its values", {1, 1, 24, 1, 2, 5, 6, 3, 4}},
            {"values count -1", {1, 1, 24, 1, -1, 2, 3, 4}},
            {"values count past the end", {1, 1, 24, 1, 100, 2, 3, 4}},
            {"count -1", {-1}},
            {"count -2", {-2, 1, 24, 1, 0, 2, 3, 4}},
            {"count past the end", {3, 1, 24, 1, 0, 2, 3, 4}},
            {"count only", {}},
            {"data ending inside an element", {1, 1, 24, 1, 0, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (int32_t start : {0, 8}) {
            ndk::ScopedAParcel parcel = newParcel();
            for (int32_t i = 0; i < start / 4; ++i) AParcel_writeInt32(parcel.get(), kSentinel);
            for (int32_t word : row.words) AParcel_writeInt32(parcel.get(), word);
            for (const auto& held : {std::vector<LightState>{}, kHeld}) {
                expectReadersAgree(parcel.get(), start, held);
            }
        }
    }
}

// A parcel that holds a binder cannot be copied out: the array in it is read element-wise, alike.
TEST(LightStateArray, WordsAndElementsAgreeBesideABinder) {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "vendor.zarvo.hardware.quenvar.test.Plain", [](void*) -> void* { return nullptr; },
            [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    ndk::SpAIBinder binder(AIBinder_new(clazz, nullptr));
    ndk::ScopedAParcel parcel = newParcel();
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder.get()), STATUS_OK);
    const int32_t start = AParcel_getDataPosition(parcel.get());
    ASSERT_EQ(writeLights(parcel.get(), kHeld), STATUS_OK);
    EXPECT_EQ(readAt(parcel.get(), start, {}, light_state_array::read),
              (ArrayRead{STATUS_OK, kHeld, AParcel_getDataSize(parcel.get())}));
    expectReadersAgree(parcel.get(), start, {});
}

// A parcel that ends inside a word, and positions at and past the end.
TEST(LightStateArray, WordsAndElementsAgreeAtTheEndOfTheData) {
    const int32_t words[] = {1, 1, 24, 1, 0, 2, 3, 4};
    for (size_t cut = 0; cut <= sizeof(words); ++cut) {
        SCOPED_TRACE(testing::Message() << cut << " bytes");
        ndk::ScopedAParcel parcel = newParcel();
        ASSERT_EQ(AParcel_unmarshal(parcel.get(), reinterpret_cast<const uint8_t*>(words), cut),
                  STATUS_OK);
        expectReadersAgree(parcel.get(), 0, kHeld);
    }
    ndk::ScopedAParcel parcel = newParcel();
    writeInt32s(parcel.get(), {1, 1, 24, 1, 0, 2, 3, 4});
    for (int32_t start : {32, 36, 1 << 20}) expectReadersAgree(parcel.get(), start, kHeld);
}

// Well-formed arrays of random shape, with some of their words then replaced by values a reader
// must look at twice: small counts and sizes, negatives, and the largest int32.
TEST(LightStateArray, WordsAndElementsAgreeOnMutatedArrays) {
    std::mt19937 random(20261225);
    auto below = [&](uint32_t n) { return static_cast<int32_t>(random() % n); };
    const int32_t odd[] = {-1, -2, 0, 1, 2, 3, 4, 5, 6, 8, 24, 25, 28, 32, 100, kMax};
    for (int round = 0; round < 3000; ++round) {
        // Now and then more words than a window holds.
        std::vector<LightState> lights(static_cast<size_t>(round % 8 == 0 ? 30 + below(40) : below(6)));
        for (LightState& light : lights) {
            light = LightState{below(1000), {}, below(1000), -below(1000), below(1000)};
            // Every length the values' copy tells apart: none, one, two to three, four to
            // eight, more.
            light.values.resize(static_cast<size_t>(below(10)));
            for (int32_t& value : light.values) value = below(100);
        }
        ndk::ScopedAParcel words = newParcel();
        ndk::ScopedAParcel each = newParcel();
        ASSERT_EQ(writeLights(words.get(), lights), STATUS_OK);
        ASSERT_EQ(light_state_array::writeEach(each.get(), lights), STATUS_OK);
        ASSERT_EQ(hexOf(words.get()), hexOf(each.get()));
        expectReadersAgree(words.get(), 0, {});
        // Into records of the very shapes read but other values: every record's values are
        // then copied over in place.
        std::vector<LightState> shapes = lights;
        for (LightState& light : shapes) {
            for (int32_t& value : light.values) value = -1 - value;
        }
        expectReadersAgree(words.get(), 0, shapes);

        const int32_t wordCount = AParcel_getDataSize(words.get()) / 4;
        for (int mutation = below(4); mutation >= 0; --mutation) {
            AParcel_setDataPosition(words.get(), 4 * below(static_cast<uint32_t>(wordCount)));
            AParcel_writeInt32(words.get(), odd[below(std::size(odd))]);
        }
        SCOPED_TRACE(hexOf(words.get()));
        expectReadersAgree(words.get(), 0, kHeld);
        if (HasFailure()) return;
    }
}

// Arrays past the stack's room take the heap, and both ways still give the same bytes.
TEST(LightStateArray, LargeArrayRoundTrip) {
    std::vector<LightState> lights(1365, LightState{1, {1, 2, 3, 4, 5}, 2, 3, 4});
    lights[700].values.assign(3000, 7);
    ndk::ScopedAParcel words = newParcel();
    ndk::ScopedAParcel each = newParcel();
    ASSERT_EQ(writeLights(words.get(), lights), STATUS_OK);
    ASSERT_EQ(light_state_array::writeEach(each.get(), lights), STATUS_OK);
    ASSERT_EQ(AParcel_getDataSize(words.get()), AParcel_getDataSize(each.get()));
    EXPECT_EQ(hexOf(words.get()), hexOf(each.get()));
    const ArrayRead read = readAt(words.get(), 0, {}, light_state_array::read);
    EXPECT_EQ(read, (ArrayRead{STATUS_OK, lights, AParcel_getDataSize(words.get())}));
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
