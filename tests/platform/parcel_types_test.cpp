// Parcels, the types beyond int32 and strings: scalars, arrays of every element kind, string
// arrays, descriptors and appended ranges. Golden words are frozen in docs/wire.md.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform_test_util.h"
#include "../open_descriptors.h"

namespace {

using Words = std::vector<int32_t>;

// --- sinks: a vector behind each kind of allocator, recording what the platform announced -----

template <typename T>
struct VectorSink {
    // Holds whatever the platform stored through the pointer that allocate handed out, so
    // comparing it with the expected vector checks the copied elements.
    std::vector<T> values;
    int calls = 0;
    // The raw length passed to allocate, kept apart from values because a null array (-1) and an
    // empty one (0) both leave values empty.
    int32_t announced = 0;

    // Matches the allocator callback of the array readers: data is the sink given to the read
    // call, and the elements are then written straight into the vector's storage. Returning true
    // lets the read go on, also for a length of -1.
    static bool allocate(void* data, int32_t length, T** buffer) {
        auto* sink = static_cast<VectorSink*>(data);
        sink->calls++;
        sink->announced = length;
        // The vector gets its final size before its data pointer is taken, since a later resize
        // could move the storage and leave the platform writing to freed memory. Negative lengths
        // are clamped to 0 before the cast, because -1 as size_t would ask for a huge vector.
        sink->values.assign(length > 0 ? static_cast<size_t>(length) : 0, T{});
        *buffer = sink->values.data();
        return true;
    }
};

// std::vector<bool> packs its elements and has no bool array to point into, so elements go through
// get and set by index. The same struct serves as the source of a write and the target of a read.
struct BoolSink {
    std::vector<bool> values;
    int calls = 0;
    int32_t announced = 0;

    static bool allocate(void* data, int32_t length) {
        auto* sink = static_cast<BoolSink*>(data);
        sink->calls++;
        sink->announced = length;
        // Sizes the vector up front, because set assigns to an existing index and does not grow
        // it.
        sink->values.assign(length > 0 ? static_cast<size_t>(length) : 0, false);
        return true;
    }
    // The index is not checked, so the length passed to a write must not exceed values.size().
    static bool get(const void* data, size_t index) {
        return static_cast<const BoolSink*>(data)->values[index];
    }
    static void set(void* data, size_t index, bool value) {
        static_cast<BoolSink*>(data)->values[index] = value;
    }
};

// Source and target for string arrays. A null element is std::nullopt and an empty string is an
// engaged "", so the two stay distinct through a round trip.
struct StringArraySink {
    std::vector<std::optional<std::string>> values;
    int calls = 0;
    int32_t announced = 0;
    // The lengths given to allocateElement, in call order and with -1 for a null element. Its size
    // doubles as the number of element callbacks.
    std::vector<int32_t> elementLengths;

    static bool allocate(void* data, int32_t length) {
        auto* sink = static_cast<StringArraySink*>(data);
        sink->calls++;
        sink->announced = length;
        // Starts each slot as null, so allocateElement has to fill in just the elements that have
        // a string.
        sink->values.assign(length > 0 ? static_cast<size_t>(length) : 0, std::nullopt);
        return true;
    }
    // The platform's length includes the terminator, so "ab" arrives as 3 and the string is sized
    // 2; the terminator then lands on the one std::string keeps at data()[size()]. Length must be
    // negative or at least 1, since 0 would wrap in the subtraction.
    static bool allocateElement(void* data, size_t index, int32_t length, char** buffer) {
        auto* sink = static_cast<StringArraySink*>(data);
        sink->elementLengths.push_back(length);
        // A null element needs no buffer: the slot keeps the nullopt from allocate, and true tells
        // the reader to continue with the next one.
        if (length < 0) return true;
        // The '?' filler is meant to be overwritten. A byte the platform failed to copy would
        // remain as '?' and break the comparison with the expected strings.
        sink->values[index] = std::string(static_cast<size_t>(length) - 1, '?');
        *buffer = sink->values[index]->data();
        return true;
    }
    // Length here excludes the terminator, unlike in allocateElement: "ab" reports 2. The returned
    // pointer refers to the sink's own string, so values must not change while the write is using
    // it.
    static const char* get(const void* data, size_t index, int32_t* length) {
        const auto& value = static_cast<const StringArraySink*>(data)->values[index];
        // A null element needs the -1 length as well as the null pointer; an empty string reports
        // 0 with a valid pointer.
        if (!value.has_value()) {
            *length = -1;
            return nullptr;
        }
        *length = static_cast<int32_t>(value->size());
        return value->data();
    }
};

// Low word, then high word: 64-bit values are little-endian across their two words.
Words wordsOf64(uint64_t v) {
    // Casting to uint32_t drops the high half, so 0x0102030405060708 gives 0x05060708 and then
    // 0x01020304. A value of -2 gives {-2, -1}.
    return {static_cast<int32_t>(static_cast<uint32_t>(v)),
            static_cast<int32_t>(static_cast<uint32_t>(v >> 32))};
}

// Joins a count word to the word pairs of its elements. For three 64-bit elements that makes 1 + 3
// * 2 = 7 words.
Words concat(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Copies the bytes with memcpy, because reading a double through an integer pointer would break
// the aliasing rules.
uint64_t doubleBits(double d) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

// --- golden encodings --------------------------------------------------------------------------

struct GoldenCase {
    // Also becomes the test's name suffix, so it must be unique in the table and made of letters,
    // digits and underscores, as googletest requires.
    const char* name;
    std::function<binder_status_t(AParcel*)> write;
    // The complete contents of the parcel after write, including count words and padding, not just
    // the payload.
    Words golden;
    // Runs on the same parcel after the words have been compared, and must consume the whole item,
    // as the test then checks the end position.
    std::function<void(const AParcel*)> readBack;
};
// googletest finds this by argument-dependent lookup and prints the name in failure messages;
// without it the struct would be dumped as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// T is deduced from expected and must be the exact type the reader stores through its pointer.
// That is why callers write int8_t{-3}: a plain -3 would make T an int, and int* does not convert
// to int8_t*.
template <typename T, typename Read>
std::function<void(const AParcel*)> expectScalar(Read read, T expected) {
    // Captures by value, since the factory's parameters are gone by the time a test runs the
    // lambda.
    return [read, expected](const AParcel* p) {
        T value{};
        EXPECT_EQ(read(p, &value), STATUS_OK);
        EXPECT_EQ(value, expected);
    };
}

// Callers name T explicitly because it cannot be deduced from a braced list. The announced count
// is a separate argument, as an empty expected vector could mean a count of 0 or of -1.
template <typename T, typename Read>
std::function<void(const AParcel*)> expectArray(Read read, std::vector<T> expected,
                                                int32_t announced) {
    return [read, expected, announced](const AParcel* p) {
        VectorSink<T> sink;
        EXPECT_EQ(read(p, &sink, VectorSink<T>::allocate), STATUS_OK);
        EXPECT_EQ(sink.announced, announced);
        EXPECT_EQ(sink.values, expected);
    };
}

const int64_t kInt64s[] = {1, -2, INT64_MAX};
const uint32_t kUint32s[] = {0xffffffffu, 7};
const uint64_t kUint64s[] = {0x0102030405060708ull};
// -0.0f compares equal to 0.0f, so the read-back cannot notice a lost sign. The golden word
// INT32_MIN, which is just the sign bit, does.
const float kFloats[] = {1.5f, -0.0f};
// 0.1 has no exact binary form, so its golden words come from doubleBits(0.1) instead of being
// written by hand.
const double kDoubles[] = {0.1};
// Five bytes fill one word and start a second, which forces three bytes of padding: 1, -1, 0x7f, 5
// and then 6, 0, 0, 0.
const int8_t kBytes[] = {1, -1, 0x7f, 5, 6};
// 0xffff shows that chars are zero-extended: the golden word is 0xffff, where sign extension would
// give -1.
const char16_t kChars[] = {u'a', 0xffff};

// Words are signed, so high bit patterns appear as negative numbers: 0xfffffffe is -2, and
// -0x40000000 is 0xc0000000, the high word of -2.0. Null arrays are a lone -1 and empty ones a
// lone 0.
const GoldenCase kGoldenCases[] = {
        {"Uint32", [](AParcel* p) { return AParcel_writeUint32(p, 0xfffffffeu); }, {-2},
         expectScalar(AParcel_readUint32, 0xfffffffeu)},
        {"Int64", [](AParcel* p) { return AParcel_writeInt64(p, 0x0102030405060708); },
         {0x05060708, 0x01020304}, expectScalar(AParcel_readInt64, int64_t{0x0102030405060708})},
        {"NegativeInt64", [](AParcel* p) { return AParcel_writeInt64(p, -2); }, {-2, -1},
         expectScalar(AParcel_readInt64, int64_t{-2})},
        {"Uint64", [](AParcel* p) { return AParcel_writeUint64(p, UINT64_MAX); }, {-1, -1},
         expectScalar(AParcel_readUint64, UINT64_MAX)},
        {"Float", [](AParcel* p) { return AParcel_writeFloat(p, 1.5f); }, {0x3fc00000},
         expectScalar(AParcel_readFloat, 1.5f)},
        {"Double", [](AParcel* p) { return AParcel_writeDouble(p, -2.0); }, {0, -0x40000000},
         expectScalar(AParcel_readDouble, -2.0)},
        {"BoolTrue", [](AParcel* p) { return AParcel_writeBool(p, true); }, {1},
         expectScalar(AParcel_readBool, true)},
        {"BoolFalse", [](AParcel* p) { return AParcel_writeBool(p, false); }, {0},
         expectScalar(AParcel_readBool, false)},
        {"Char", [](AParcel* p) { return AParcel_writeChar(p, 0xfffe); }, {0xfffe},
         expectScalar(AParcel_readChar, char16_t{0xfffe})},
        {"ByteIsSignExtended", [](AParcel* p) { return AParcel_writeByte(p, -3); }, {-3},
         expectScalar(AParcel_readByte, int8_t{-3})},
        {"Int64Array", [](AParcel* p) { return AParcel_writeInt64Array(p, kInt64s, 3); },
         concat({{3}, wordsOf64(1), wordsOf64(static_cast<uint64_t>(-2)),
                 wordsOf64(INT64_MAX)}),
         expectArray<int64_t>(AParcel_readInt64Array, {1, -2, INT64_MAX}, 3)},
        {"Uint32Array", [](AParcel* p) { return AParcel_writeUint32Array(p, kUint32s, 2); },
         {2, -1, 7}, expectArray<uint32_t>(AParcel_readUint32Array, {0xffffffffu, 7}, 2)},
        {"Uint64Array", [](AParcel* p) { return AParcel_writeUint64Array(p, kUint64s, 1); },
         {1, 0x05060708, 0x01020304},
         expectArray<uint64_t>(AParcel_readUint64Array, {0x0102030405060708ull}, 1)},
        {"FloatArray", [](AParcel* p) { return AParcel_writeFloatArray(p, kFloats, 2); },
         {2, 0x3fc00000, INT32_MIN},
         expectArray<float>(AParcel_readFloatArray, {1.5f, -0.0f}, 2)},
        {"DoubleArray", [](AParcel* p) { return AParcel_writeDoubleArray(p, kDoubles, 1); },
         concat({{1}, wordsOf64(doubleBits(0.1))}),
         expectArray<double>(AParcel_readDoubleArray, {0.1}, 1)},
        {"ByteArrayIsPackedAndPadded", [](AParcel* p) { return AParcel_writeByteArray(p, kBytes, 5); },
         {5, chars(1, '\xff', 0x7f, 5), chars(6, 0, 0, 0)},
         expectArray<int8_t>(AParcel_readByteArray, {1, -1, 0x7f, 5, 6}, 5)},
        {"CharArrayTakesAWordPerChar", [](AParcel* p) { return AParcel_writeCharArray(p, kChars, 2); },
         {2, 'a', 0xffff}, expectArray<char16_t>(AParcel_readCharArray, {u'a', 0xffff}, 2)},
        {"EmptyInt64Array", [](AParcel* p) { return AParcel_writeInt64Array(p, nullptr, 0); }, {0},
         expectArray<int64_t>(AParcel_readInt64Array, {}, 0)},
        {"NullDoubleArray", [](AParcel* p) { return AParcel_writeDoubleArray(p, nullptr, -1); },
         {-1}, expectArray<double>(AParcel_readDoubleArray, {}, -1)},
        {"NullByteArray", [](AParcel* p) { return AParcel_writeByteArray(p, nullptr, -1); }, {-1},
         expectArray<int8_t>(AParcel_readByteArray, {}, -1)},
        {"NullCharArray", [](AParcel* p) { return AParcel_writeCharArray(p, nullptr, -1); }, {-1},
         expectArray<char16_t>(AParcel_readCharArray, {}, -1)},
        {"BoolArray",
         [](AParcel* p) {
             static BoolSink source;
             // Assigned anew on each call, so the static carries nothing over from an earlier run.
             // The count of 3 passed below must match this list, as get does not check its index.
             source.values = {true, false, true};
             return AParcel_writeBoolArray(p, &source, 3, BoolSink::get);
         },
         {3, 1, 0, 1},
         [](const AParcel* p) {
             BoolSink sink;
             EXPECT_EQ(AParcel_readBoolArray(p, &sink, BoolSink::allocate, BoolSink::set),
                       STATUS_OK);
             EXPECT_EQ(sink.values, (std::vector<bool>{true, false, true}));
         }},
        {"NullBoolArray",
         [](AParcel* p) { return AParcel_writeBoolArray(p, nullptr, -1, BoolSink::get); }, {-1},
         [](const AParcel* p) {
             BoolSink sink;
             EXPECT_EQ(AParcel_readBoolArray(p, &sink, BoolSink::allocate, BoolSink::set),
                       STATUS_OK);
             // The count is what tells null from empty here; values would be empty in both cases.
             EXPECT_EQ(sink.announced, -1);
         }},
        {"StringArrayWithANullElement",
         [](AParcel* p) {
             static StringArraySink source;
             // On the wire "ab" is length 2 plus one word holding the bytes, terminator and
             // padding, the null element is a lone -1, and "" is length 0 plus a word for its
             // terminator. With the count, that makes six words.
             source.values = {"ab", std::nullopt, ""};
             return AParcel_writeStringArray(p, &source, 3, StringArraySink::get);
         },
         {3, 2, chars('a', 'b', 0, 0), -1, 0, 0},
         [](const AParcel* p) {
             StringArraySink sink;
             EXPECT_EQ(AParcel_readStringArray(p, &sink, StringArraySink::allocate,
                                               StringArraySink::allocateElement),
                       STATUS_OK);
             EXPECT_EQ(sink.values,
                       (std::vector<std::optional<std::string>>{"ab", std::nullopt, ""}));
             // The callback's lengths are one more than the wire's, for the terminator: 2 becomes
             // 3 and 0 becomes 1, while -1 is passed on unchanged.
             EXPECT_EQ(sink.elementLengths, (std::vector<int32_t>{3, -1, 1}));
         }},
        {"NullStringArray",
         [](AParcel* p) { return AParcel_writeStringArray(p, nullptr, -1, StringArraySink::get); },
         {-1},
         [](const AParcel* p) {
             StringArraySink sink;
             EXPECT_EQ(AParcel_readStringArray(p, &sink, StringArraySink::allocate,
                                               StringArraySink::allocateElement),
                       STATUS_OK);
             EXPECT_EQ(sink.announced, -1);
             // A null array stops after allocate(-1), with no element callbacks.
             EXPECT_TRUE(sink.elementLengths.empty());
         }},
        {"NullDescriptor", [](AParcel* p) { return AParcel_writeParcelFileDescriptor(p, -1); },
         {0},
         [](const AParcel* p) {
             // Starts at a value other than -1, so the check below proves that the read stored -1
             // and did not merely leave the variable alone.
             int fd = 5;
             EXPECT_EQ(AParcel_readParcelFileDescriptor(p, &fd), STATUS_OK);
             EXPECT_EQ(fd, -1);
         }},
};

// LeakCheckedTest supplies the fixture and WithParamInterface adds GetParam; TEST_P needs both.
class TypesGoldenTest : public LeakCheckedTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(TypesGoldenTest, WritesTheGoldenWordsAndReadsThemBack) {
    const GoldenCase& c = GetParam();
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(c.write(parcel.get()), STATUS_OK);
    // Taken right after the write, because inspecting and reading the parcel below moves the
    // position.
    const int32_t end = AParcel_getDataPosition(parcel.get());
    EXPECT_EQ(end, AParcel_getDataSize(parcel.get()));
    // Items occupy whole words, so even the five-byte array must end on a multiple of 4.
    EXPECT_EQ(end % 4, 0);
    EXPECT_EQ(wordsOf(parcel.get()), c.golden);
    // Nothing in this test rewinds the parcel after the write, so readBack depends on wordsOf
    // leaving the position at the start.
    c.readBack(parcel.get());
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), end) << "reader ends where the writer did";
}

// The generator names each instance after its case, so a failure or a test filter shows the name
// in place of an index.
INSTANTIATE_TEST_SUITE_P(Types, TypesGoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Narrow types read the low bits of whatever word a peer sent; bool is any non-zero word.
TEST(NarrowTypesTest, ReadTheLowBitsOfTheWord) {
    // Each word has bits above the narrow type: the byte keeps 0x78 and the char 0x5678. The low
    // byte of 0x100 is zero, so a bool read that looked at that byte alone would give false.
    ndk::ScopedAParcel p(parcelOfWords({0x12345678, 0x12345678, 0x100}));
    int8_t byte = 0;
    char16_t ch = 0;
    bool flag = false;
    EXPECT_EQ(AParcel_readByte(p.get(), &byte), STATUS_OK);
    EXPECT_EQ(AParcel_readChar(p.get(), &ch), STATUS_OK);
    EXPECT_EQ(AParcel_readBool(p.get(), &flag), STATUS_OK);
    EXPECT_EQ(byte, 0x78);
    EXPECT_EQ(ch, 0x5678);
    EXPECT_TRUE(flag);
}

// --- hostile parcels: every array kind's count against what remains -------------------------

enum class Kind { kInt64, kUint32, kDouble, kByte, kChar, kBool, kString, kInt64Scalar, kFd };

// One forged parcel and the reader to run on it. The words are placed directly, so they can hold
// counts and indexes that the writers would refuse.
struct HostileCase {
    const char* name;
    Kind kind;
    Words words;
    // A missing count, index or half of a scalar is STATUS_NOT_ENOUGH_DATA; a count or index that
    // is present but impossible is STATUS_BAD_VALUE.
    binder_status_t expected;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Counts are picked around the size check. Two int64 values need 16 bytes where 12 remain.
// 0x20000001 * 8 is 0x100000008, which cut to 32 bits is 8, exactly the bytes that follow, so a
// wrapped product would pass. -1 means null, so negative counts start at -2. Three strings need at
// least three words, and two remain.
const HostileCase kHostileCases[] = {
        {"Int64CountNeedsEightBytesEach", Kind::kInt64, {2, 1, 2, 3}, STATUS_BAD_VALUE},
        {"Int64CountOverflowsTimesEight", Kind::kInt64, {0x20000001, 1, 2}, STATUS_BAD_VALUE},
        {"Int64CountIntMax", Kind::kInt64, {INT32_MAX, 0}, STATUS_BAD_VALUE},
        {"Int64CountNegative", Kind::kInt64, {-2, 0, 0}, STATUS_BAD_VALUE},
        {"Int64MissingCount", Kind::kInt64, {}, STATUS_NOT_ENOUGH_DATA},
        {"Uint32LongerThanData", Kind::kUint32, {3, 1, 2}, STATUS_BAD_VALUE},
        {"DoubleCountIntMin", Kind::kDouble, {INT32_MIN, 0, 0}, STATUS_BAD_VALUE},
        {"DoubleLongerThanData", Kind::kDouble, {1, 0}, STATUS_BAD_VALUE},
        {"BytesLongerThanData", Kind::kByte, {5, 0}, STATUS_BAD_VALUE},
        {"BytesCountIntMax", Kind::kByte, {INT32_MAX, 0}, STATUS_BAD_VALUE},
        {"CharsNeedAWordEach", Kind::kChar, {2, 'a'}, STATUS_BAD_VALUE},
        {"CharsCountNegative", Kind::kChar, {-3}, STATUS_BAD_VALUE},
        {"BoolsNeedAWordEach", Kind::kBool, {3, 1, 1}, STATUS_BAD_VALUE},
        {"BoolsCountIntMax", Kind::kBool, {INT32_MAX}, STATUS_BAD_VALUE},
        {"StringsMoreThanWords", Kind::kString, {3, 0, 0}, STATUS_BAD_VALUE},
        {"StringsCountNegative", Kind::kString, {-2}, STATUS_BAD_VALUE},
        {"StringsMissingCount", Kind::kString, {}, STATUS_NOT_ENOUGH_DATA},
        {"Int64HalfMissing", Kind::kInt64Scalar, {1}, STATUS_NOT_ENOUGH_DATA},
        {"DescriptorIndexWithoutEntry", Kind::kFd, {1, 0}, STATUS_BAD_VALUE},
        {"DescriptorIndexNegative", Kind::kFd, {1, -1}, STATUS_BAD_VALUE},
        {"DescriptorIndexMissing", Kind::kFd, {1}, STATUS_NOT_ENOUGH_DATA},
};

// Separate from TypesGoldenTest because a fixture's parameter type is fixed by its
// WithParamInterface base.
class TypesHostileTest : public LeakCheckedTest,
                         public ::testing::WithParamInterface<HostileCase> {};

TEST_P(TypesHostileTest, FailsWithTheStatusBeforeAnyAllocation) {
    const HostileCase& c = GetParam();
    ndk::ScopedAParcel parcel(parcelOfWords(c.words));
    const AParcel* p = parcel.get();
    // Stays 0 for the scalar and descriptor kinds, which take no allocator, so the last check has
    // meaning for the array kinds.
    int calls = 0;
    // The table expects an error in each row, so a kind that the switch did not handle would leave
    // STATUS_OK here and fail the test.
    binder_status_t status = STATUS_OK;
    switch (c.kind) {
        case Kind::kInt64: {
            VectorSink<int64_t> sink;
            status = AParcel_readInt64Array(p, &sink, VectorSink<int64_t>::allocate);
            calls = sink.calls;
            break;
        }
        case Kind::kUint32: {
            VectorSink<uint32_t> sink;
            status = AParcel_readUint32Array(p, &sink, VectorSink<uint32_t>::allocate);
            calls = sink.calls;
            break;
        }
        case Kind::kDouble: {
            VectorSink<double> sink;
            status = AParcel_readDoubleArray(p, &sink, VectorSink<double>::allocate);
            calls = sink.calls;
            break;
        }
        case Kind::kByte: {
            VectorSink<int8_t> sink;
            status = AParcel_readByteArray(p, &sink, VectorSink<int8_t>::allocate);
            calls = sink.calls;
            break;
        }
        case Kind::kChar: {
            VectorSink<char16_t> sink;
            status = AParcel_readCharArray(p, &sink, VectorSink<char16_t>::allocate);
            calls = sink.calls;
            break;
        }
        case Kind::kBool: {
            BoolSink sink;
            status = AParcel_readBoolArray(p, &sink, BoolSink::allocate, BoolSink::set);
            calls = sink.calls;
            break;
        }
        case Kind::kString: {
            StringArraySink sink;
            status = AParcel_readStringArray(p, &sink, StringArraySink::allocate,
                                             StringArraySink::allocateElement);
            // Counts both callbacks, since neither the array nor an element may be allocated
            // before the count has been checked.
            calls = sink.calls + static_cast<int>(sink.elementLengths.size());
            break;
        }
        case Kind::kInt64Scalar: {
            int64_t value = 0;
            status = AParcel_readInt64(p, &value);
            break;
        }
        case Kind::kFd: {
            // An arbitrary starting number, never used as a descriptor here, that lets the check
            // below detect a write to the output.
            int fd = 5;
            status = AParcel_readParcelFileDescriptor(p, &fd);
            EXPECT_EQ(fd, 5) << "untouched on failure";
            break;
        }
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Input, TypesHostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A string element is checked like a single string: its bytes and terminator must be there.
TEST(StringArrayTest, MalformedElementEndsTheRead) {
    // The count of 2 fits the words that follow, so the array is allocated and "x" is read. The
    // second element then claims 100 bytes with one word left. The length recorded for "x" is 2,
    // its byte plus the terminator.
    ndk::ScopedAParcel p(parcelOfWords({2, 1, chars('x', 0, 0, 0), 100, 0}));
    StringArraySink sink;
    EXPECT_EQ(AParcel_readStringArray(p.get(), &sink, StringArraySink::allocate,
                                      StringArraySink::allocateElement),
              STATUS_BAD_VALUE);
    EXPECT_EQ(sink.elementLengths, (std::vector<int32_t>{2})) << "only the good element allocated";
}

// Covers both ways a shape can be wrong: a positive length without data, and a length below -1
// even with a valid pointer. A null pointer with length -1 or 0 is legal, as the golden cases
// show.
TEST(ArrayWritesTest, RefuseInvalidShapesAndWriteNothing) {
    ndk::ScopedAParcel p(AParcel_create());
    EXPECT_EQ(AParcel_writeInt64Array(p.get(), nullptr, 2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeByteArray(p.get(), kBytes, -2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeCharArray(p.get(), nullptr, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeBoolArray(p.get(), nullptr, 2, nullptr), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeStringArray(p.get(), nullptr, 1, nullptr), STATUS_BAD_VALUE);
    // Checked after all the refusals together, so a stray count word from any of them would show
    // up as a non-zero size.
    EXPECT_EQ(AParcel_getDataSize(p.get()), 0);
    // A limit refuses the whole item, count included.
    ABinderHost_setParcelWriteLimit(p.get(), 8);
    // One element takes 4 bytes of count and 8 of data, 12 in all against a limit of 8. Had the
    // count been kept, the size would be 4 and the next write would no longer fit.
    EXPECT_EQ(AParcel_writeInt64Array(p.get(), kInt64s, 1), STATUS_NO_MEMORY);
    // Fills the limit exactly, which shows that 8 bytes are still allowed; the double after it
    // would bring the total to 16.
    EXPECT_EQ(AParcel_writeInt64(p.get(), 1), STATUS_OK);
    EXPECT_EQ(AParcel_writeDouble(p.get(), 1), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(p.get()), 8);
}

// --- descriptors --------------------------------------------------------------------------

// Open descriptors of this process, to prove that nothing leaks.
using quenvar_test::openDescriptors;

// Identifies the open file behind a descriptor, so that a duplicate can be matched to its original
// although the numbers differ. Both ends of a pipe share one inode on Linux, so this tells which
// pipe it is but not which end. Returns 0 when fstat fails.
ino_t inodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Gives each test a pipe and checks at teardown that the process has as many open descriptors as
// before. Parcels local to a test body are destroyed before this destructor runs, so their copies
// must be closed by then.
class DescriptorTest : public LeakCheckedTest {
protected:
    DescriptorTest() { EXPECT_EQ(pipe(mPipe), 0); }
    ~DescriptorTest() override {
        close(mPipe[0]);
        close(mPipe[1]);
        // Must follow the two closes: the baseline was taken before the pipe existed, so its ends
        // would otherwise be counted as leaks.
        EXPECT_EQ(openDescriptors(), mBaseline) << "descriptors leaked";
    }
    // Member initialisers run before the constructor body, so this count is taken before pipe()
    // adds two descriptors.
    int mBaseline = openDescriptors();
    int mPipe[2] = {-1, -1};
};

TEST_F(DescriptorTest, ParcelOwnsACopyAndTheReaderAnother) {
    {
        ndk::ScopedAParcel p(AParcel_create());
        // The leading int puts the first descriptor at offset 4, which the rewinds below rely on.
        ASSERT_EQ(AParcel_writeInt32(p.get(), 7), STATUS_OK);
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), mPipe[1]), STATUS_OK);
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), mPipe[0]), STATUS_OK);
        // After the 7, each descriptor takes two words: 1 for present, then its index in the
        // parcel's table, here 0 and 1.
        EXPECT_EQ(wordsOf(p.get()), (Words{7, 1, 0, 1, 1}));
        // The caller's descriptor may close at once: the parcel holds its own.
        AParcel_setDataPosition(p.get(), AParcel_getDataSize(p.get()));
        // The position was moved to the end first, so this descriptor is appended as a third entry
        // and does not overwrite earlier words.
        int spare = dup(mPipe[1]);
        ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), spare), STATUS_OK);
        close(spare);

        // Skips the int and lands on the first descriptor's presence word.
        AParcel_setDataPosition(p.get(), 4);
        int writeEnd = -1;
        int readEnd = -1;
        int third = -1;
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &writeEnd), STATUS_OK);
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &readEnd), STATUS_OK);
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &third), STATUS_OK);
        // The caller's end is still open, so the reader's copy must have a different number; the
        // inode check then shows that it is the same pipe.
        EXPECT_NE(writeEnd, mPipe[1]);
        EXPECT_EQ(inodeOf(writeEnd), inodeOf(mPipe[1]));
        EXPECT_EQ(inodeOf(third), inodeOf(mPipe[1]));
        // Copies must be close-on-exec, or a program started by this process would inherit them.
        EXPECT_NE(fcntl(writeEnd, F_GETFD) & FD_CLOEXEC, 0);
        // Sending a byte proves that the ends were not swapped, which the shared inode cannot
        // show. The write comes first because a read from an empty pipe would block.
        ASSERT_EQ(write(writeEnd, "x", 1), 1);
        char c = 0;
        ASSERT_EQ(read(readEnd, &c, 1), 1);
        EXPECT_EQ(c, 'x');
        // Descriptors that were read belong to the reader; leaving one open would fail the count
        // in the fixture's destructor.
        close(writeEnd);
        close(readEnd);
        close(third);
        // Reading twice gives two descriptors: each read is the reader's own.
        AParcel_setDataPosition(p.get(), 4);
        int again = -1;
        ASSERT_EQ(AParcel_readParcelFileDescriptor(p.get(), &again), STATUS_OK);
        close(again);
        // Marshalling would lose the table.
        uint8_t byte = 0;
        // The requested byte belongs to the plain int at the front, so the refusal comes from the
        // parcel holding descriptors and not from the range.
        EXPECT_EQ(AParcel_marshal(p.get(), &byte, 0, 1), STATUS_INVALID_OPERATION);
    }
    // Reset closes the parcel's copies too (checked against the baseline at the end).
    ndk::ScopedAParcel q(AParcel_create());
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(q.get(), mPipe[0]), STATUS_OK);
    EXPECT_EQ(AParcel_reset(q.get()), STATUS_OK);
}

TEST_F(DescriptorTest, LimitAndInvalidDescriptorsWriteNothing) {
    ndk::ScopedAParcel p(AParcel_create());
    EXPECT_TRUE(AParcel_getAllowFds(p.get()));
    EXPECT_FALSE(AParcel_getAllowFds(nullptr));
    // A parcel accepts 64 descriptors; the next write is refused even though its data would be
    // just 8 more bytes.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(AParcel_writeParcelFileDescriptor(p.get(), mPipe[0]), STATUS_OK);
    const int32_t size = AParcel_getDataSize(p.get());
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(p.get(), mPipe[0]), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(p.get()), size);
    // Empties the data and the descriptor table, so the checks below start from size 0 and are not
    // caused by the full table.
    EXPECT_EQ(AParcel_reset(p.get()), STATUS_OK);

    // Duplicating and closing yields a number that was valid a moment ago and is now closed; a
    // fixed number might happen to be open in the test process.
    int closed = dup(mPipe[0]);
    close(closed);
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(p.get(), closed), STATUS_BAD_VALUE);
    // -2 is used because -1 is the legal null descriptor.
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(p.get(), -2), STATUS_BAD_VALUE);
    // Leaves room for the presence word but not for the index, so a write made in two steps would
    // leave 4 bytes behind. The size of 0 below rules that out.
    ABinderHost_setParcelWriteLimit(p.get(), 4);
    EXPECT_EQ(AParcel_writeParcelFileDescriptor(p.get(), mPipe[0]), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(p.get()), 0);
}

// --- appendFrom -------------------------------------------------------------------------------

TEST_F(DescriptorTest, AppendFromCarriesTheRangeWithItsObjects) {
    // from is the source of the ranges, to already holds descriptors so that indexes have to
    // change, and other starts empty for the partial range.
    ndk::ScopedAParcel from(AParcel_create());
    ndk::ScopedAParcel to(AParcel_create());
    ndk::ScopedAParcel other(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(from.get(), 1), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(from.get(), mPipe[0]), STATUS_OK);  // 4..11
    ASSERT_EQ(AParcel_writeInt32(from.get(), 2), STATUS_OK);                        // 12
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(from.get(), mPipe[1]), STATUS_OK);  // 16..23

    // The destination already holds two descriptors, so the appended one gets index 2.
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(to.get(), mPipe[1]), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(to.get(), mPipe[1]), STATUS_OK);
    // The arguments are source, destination, start and size. Bytes 12 to 23 hold the int 2 and the
    // second descriptor, whose index was 1 in the source.
    ASSERT_EQ(AParcel_appendFrom(from.get(), to.get(), 12, 12), STATUS_OK);
    // The first four words are the two existing descriptors. Then come the copied 2, the presence
    // word 1 and the index, rewritten from 1 to 2.
    EXPECT_EQ(wordsOf(to.get()), (Words{1, 0, 1, 1, 2, 1, 2}));
    // The appended range begins at byte 16 with the int, so its descriptor starts at 20. Reading
    // it shows that the new index has a real table entry.
    AParcel_setDataPosition(to.get(), 20);
    int fd = -1;
    ASSERT_EQ(AParcel_readParcelFileDescriptor(to.get(), &fd), STATUS_OK);
    EXPECT_EQ(inodeOf(fd), inodeOf(mPipe[1]));
    close(fd);

    // A descriptor word only partly inside the range is not carried; the bytes are.
    AParcel_setDataPosition(other.get(), 0);
    // Bytes 0 to 7 take the int and the presence word of the descriptor at 4..11 but cut off its
    // index, so both words arrive as plain data.
    ASSERT_EQ(AParcel_appendFrom(from.get(), other.get(), 0, 8), STATUS_OK);
    EXPECT_EQ(wordsOf(other.get()), (Words{1, 1}));

    // The source is 24 bytes long and this range would end at 28. The next two calls try a
    // negative start and a negative size.
    EXPECT_EQ(AParcel_appendFrom(from.get(), to.get(), 20, 8), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_appendFrom(from.get(), to.get(), -1, 4), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_appendFrom(from.get(), to.get(), 0, -4), STATUS_BAD_VALUE);
    // A null source is refused even for an empty range, with a status of its own and not the
    // STATUS_BAD_VALUE of a bad range.
    EXPECT_EQ(AParcel_appendFrom(nullptr, to.get(), 0, 0), STATUS_UNEXPECTED_NULL);
}

}  // namespace
