// LightState: the int32 array inside it, and arrays of it, which the library writes whole and
// takes apart in place where the platform's element-wise reading is the reference.
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "LightStateArray.h"
#include "record_frames.h"
#include "test_util.h"

namespace {

using namespace ::aidl::vendor::zarvo::hardware::quenvar;
using namespace ::quenvar_test;
using namespace ::quenvar_test::records;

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

}  // namespace
