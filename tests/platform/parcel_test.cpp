// Parcels: the encoding of every type (golden words, frozen in docs/wire.md), hostile input,
// positions, the write limit, binders inside parcels and marshalling.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform_test_util.h"

namespace {

using Words = std::vector<int32_t>;

// --- allocator sinks: record what the platform announced, optionally refuse ------------------

struct StringSink {
    // Receives the characters: allocate() sizes it and hands out its memory, so the string must
    // not change until the read is over.
    std::string text;
    int calls = 0;
    // The length given to the latest call: for a string it includes the terminator, and for null
    // it is -1.
    int32_t announced = 0;
    // Makes allocate() return false before it touches text or the buffer pointer, though the call
    // is still counted and its length recorded.
    bool refuse = false;

    // Passed to AParcel_readString as a plain function, so the sink comes back through data, the
    // pointer given to the read.
    static bool allocate(void* data, int32_t length, char** buffer) {
        auto* sink = static_cast<StringSink*>(data);
        sink->calls++;
        sink->announced = length;
        if (sink->refuse) return false;
        // An announced 4 makes a text of 3 characters: the terminator falls on the zero that
        // std::string keeps behind its last one. The question marks show up if the read leaves a
        // byte unfilled. Null (-1) and the empty string (1) both give an empty text, which is why
        // tests look at announced to tell them apart.
        sink->text.assign(length > 0 ? static_cast<size_t>(length) - 1 : 0, '?');
        *buffer = sink->text.data();
        return true;
    }
};

// The counterpart of StringSink for int32 arrays. Here length is the plain element count with no
// terminator, so three elements announce 3; null still announces -1.
struct ArraySink {
    std::vector<int32_t> values;
    int calls = 0;
    int32_t announced = 0;
    bool refuse = false;

    static bool allocate(void* data, int32_t length, int32_t** buffer) {
        auto* sink = static_cast<ArraySink*>(data);
        sink->calls++;
        sink->announced = length;
        if (sink->refuse) return false;
        sink->values.assign(length > 0 ? static_cast<size_t>(length) : 0, 0);
        *buffer = sink->values.data();
        return true;
    }
};

// Elements of a parcelable array are int32 pairs here; an element index may be made to fail.
struct ElementSink {
    std::vector<std::pair<int32_t, int32_t>> values;
    // Indexes in the order of the element calls. An index is noted before failAt is looked at, so
    // the failing element is listed too.
    std::vector<size_t> visited;
    int calls = 0;
    int32_t announced = 0;
    bool refuse = false;
    // SIZE_MAX matches no real index, so by default no element fails.
    size_t failAt = SIZE_MAX;

    // Unlike the other two sinks this hands back no buffer: read() stores into values by index, so
    // the vector must have its full size before the first element is read.
    static bool allocate(void* data, int32_t length) {
        auto* sink = static_cast<ElementSink*>(data);
        sink->calls++;
        sink->announced = length;
        if (sink->refuse) return false;
        sink->values.assign(length > 0 ? static_cast<size_t>(length) : 0, {0, 0});
        return true;
    }
    // Takes two words per element. An index equal to failAt fails before anything is read from the
    // parcel.
    static binder_status_t read(const AParcel* parcel, void* data, size_t index) {
        auto* sink = static_cast<ElementSink*>(data);
        sink->visited.push_back(index);
        if (index == sink->failAt) return STATUS_BAD_VALUE;
        binder_status_t status = AParcel_readInt32(parcel, &sink->values[index].first);
        if (status != STATUS_OK) return status;
        return AParcel_readInt32(parcel, &sink->values[index].second);
    }
    static binder_status_t write(AParcel* parcel, const void* data, size_t index) {
        // The writer callback gets const data, but the visit has to be recorded. Casting const
        // away is valid because the sinks these tests pass were not declared const.
        auto* sink = const_cast<ElementSink*>(static_cast<const ElementSink*>(data));
        sink->visited.push_back(index);
        if (index == sink->failAt) return STATUS_BAD_VALUE;
        binder_status_t status = AParcel_writeInt32(parcel, sink->values[index].first);
        if (status != STATUS_OK) return status;
        return AParcel_writeInt32(parcel, sink->values[index].second);
    }
};

class ParcelTest : public LeakCheckedTest {
protected:
    // A fresh, empty parcel for each test, deleted by its holder when the fixture goes.
    ndk::ScopedAParcel parcel{AParcel_create()};
};

// --- golden encodings --------------------------------------------------------------------------

struct GoldenCase {
    const char* name;
    // Writes one item into an empty parcel, so that golden describes the whole content.
    std::function<binder_status_t(AParcel*)> write;
    // The expected content as 32-bit words, with the bytes of a text packed four to a word.
    Words golden;
    // Reads the item back and checks it is the one written.
    std::function<void(const AParcel*)> readBack;
};
// googletest finds this overload by the argument's type and prints the row's name in place of the
// raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Holds just three values. Tests that claim more of them rely on the write being refused before an
// element is read.
const int32_t kArray[] = {1, -2, INT32_MAX};

// A row gives a name, a write, the exact words and a check that reads them back. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
const GoldenCase kGoldenCases[] = {
        {"Int32", [](AParcel* p) { return AParcel_writeInt32(p, 0x01020304); }, {0x01020304},
         [](const AParcel* p) {
             int32_t v = 0;
             EXPECT_EQ(AParcel_readInt32(p, &v), STATUS_OK);
             EXPECT_EQ(v, 0x01020304);
         }},
        {"NegativeInt32", [](AParcel* p) { return AParcel_writeInt32(p, INT32_MIN); }, {INT32_MIN},
         [](const AParcel* p) {
             int32_t v = 0;
             EXPECT_EQ(AParcel_readInt32(p, &v), STATUS_OK);
             EXPECT_EQ(v, INT32_MIN);
         }},
        {"String3", [](AParcel* p) { return AParcel_writeString(p, "abc", 3); },
         {3, chars('a', 'b', 'c', 0)},
         [](const AParcel* p) {
             // Three characters and the terminator make exactly 4 bytes, so one word follows the
             // length. The length word itself says 3, while the allocator is told 4.
             StringSink s;
             EXPECT_EQ(AParcel_readString(p, &s, StringSink::allocate), STATUS_OK);
             EXPECT_EQ(s.text, "abc");
             EXPECT_EQ(s.announced, 4) << "bytes plus terminator";
         }},
        {"String4NeedsAWordForItsTerminator", [](AParcel* p) { return AParcel_writeString(p, "abcd", 4); },
         {4, chars('a', 'b', 'c', 'd'), 0},
         [](const AParcel* p) {
             // Four characters and the terminator are 5 bytes, padded with zeros to 8: two words
             // follow the length.
             StringSink s;
             EXPECT_EQ(AParcel_readString(p, &s, StringSink::allocate), STATUS_OK);
             EXPECT_EQ(s.text, "abcd");
         }},
        {"StringLengthIsBytesGiven", [](AParcel* p) { return AParcel_writeString(p, "abcdef", 2); },
         {2, chars('a', 'b', 0, 0)},
         [](const AParcel* p) {
             // The writer is told 2 and takes just "ab" from the longer text, then adds a
             // terminator and padding of its own.
             StringSink s;
             EXPECT_EQ(AParcel_readString(p, &s, StringSink::allocate), STATUS_OK);
             EXPECT_EQ(s.text, "ab");
         }},
        {"EmptyString", [](AParcel* p) { return AParcel_writeString(p, "", 0); }, {0, 0},
         [](const AParcel* p) {
             // An empty string still has a word for its terminator, so it takes 8 bytes and
             // announces 1. That keeps it apart from null, which is the single word -1.
             StringSink s;
             EXPECT_EQ(AParcel_readString(p, &s, StringSink::allocate), STATUS_OK);
             EXPECT_EQ(s.text, "");
             EXPECT_EQ(s.announced, 1);
         }},
        {"NullString", [](AParcel* p) { return AParcel_writeString(p, nullptr, -1); }, {-1},
         [](const AParcel* p) {
             // A null string calls the allocator too, with -1. Returning true accepts the null,
             // and the read succeeds without any characters.
             StringSink s;
             EXPECT_EQ(AParcel_readString(p, &s, StringSink::allocate), STATUS_OK);
             EXPECT_EQ(s.announced, -1);
         }},
        {"Int32Array", [](AParcel* p) { return AParcel_writeInt32Array(p, kArray, 3); },
         {3, 1, -2, INT32_MAX},
         [](const AParcel* p) {
             ArraySink s;
             EXPECT_EQ(AParcel_readInt32Array(p, &s, ArraySink::allocate), STATUS_OK);
             EXPECT_EQ(s.values, (Words{1, -2, INT32_MAX}));
         }},
        {"EmptyInt32Array", [](AParcel* p) { return AParcel_writeInt32Array(p, nullptr, 0); }, {0},
         [](const AParcel* p) {
             // With a count of 0 there is nothing to read, so a null pointer is accepted and still
             // encodes an empty array, not a null one.
             ArraySink s;
             EXPECT_EQ(AParcel_readInt32Array(p, &s, ArraySink::allocate), STATUS_OK);
             EXPECT_EQ(s.announced, 0);
         }},
        {"NullInt32Array", [](AParcel* p) { return AParcel_writeInt32Array(p, nullptr, -1); }, {-1},
         [](const AParcel* p) {
             ArraySink s;
             EXPECT_EQ(AParcel_readInt32Array(p, &s, ArraySink::allocate), STATUS_OK);
             EXPECT_EQ(s.announced, -1);
         }},
        {"ParcelableArray",
         [](AParcel* p) {
             static ElementSink source;
             // The elements follow the count with no header of their own: two pairs make the words
             // 2, 7, 8, 9, 10.
             source.values = {{7, 8}, {9, 10}};
             return AParcel_writeParcelableArray(p, &source, 2, ElementSink::write);
         },
         {2, 7, 8, 9, 10},
         [](const AParcel* p) {
             ElementSink s;
             EXPECT_EQ(AParcel_readParcelableArray(p, &s, ElementSink::allocate, ElementSink::read),
                       STATUS_OK);
             EXPECT_EQ(s.values, (std::vector<std::pair<int32_t, int32_t>>{{7, 8}, {9, 10}}));
             EXPECT_EQ(s.visited, (std::vector<size_t>{0, 1}));
         }},
        {"NullParcelableArray",
         [](AParcel* p) { return AParcel_writeParcelableArray(p, nullptr, -1, ElementSink::write); },
         {-1},
         [](const AParcel* p) {
             ElementSink s;
             EXPECT_EQ(AParcel_readParcelableArray(p, &s, ElementSink::allocate, ElementSink::read),
                       STATUS_OK);
             EXPECT_EQ(s.announced, -1);
             // For a null array neither direction calls the element function; the write above
             // passes a null data pointer that ElementSink::write could not use.
             EXPECT_TRUE(s.visited.empty());
         }},
        {"NullBinder", [](AParcel* p) { return AParcel_writeStrongBinder(p, nullptr); }, {-1},
         [](const AParcel* p) {
             // A marker that is never dereferenced: finding null afterwards shows that the read
             // stored it and did not merely leave the variable alone.
             AIBinder* b = reinterpret_cast<AIBinder*>(1);
             EXPECT_EQ(AParcel_readStrongBinder(p, &b), STATUS_OK);
             EXPECT_EQ(b, nullptr);
         }},
};

class GoldenTest : public LeakCheckedTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, WritesTheGoldenWordsAndReadsThemBack) {
    const GoldenCase& c = GetParam();
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(c.write(parcel.get()), STATUS_OK);
    // The writer's position must equal the size, so a write leaves no spare bytes behind its item.
    const int32_t end = AParcel_getDataPosition(parcel.get());
    EXPECT_EQ(end, AParcel_getDataSize(parcel.get()));
    // wordsOf leaves the position at the start of the data, and readBack depends on that, as
    // nothing in between rewinds the parcel.
    EXPECT_EQ(wordsOf(parcel.get()), c.golden);

    // Byte-exact too: the words are little-endian.
    std::vector<uint8_t> bytes(static_cast<size_t>(end));
    ASSERT_EQ(AParcel_marshal(parcel.get(), bytes.data(), 0, bytes.size()), STATUS_OK);
    std::vector<uint8_t> expected(c.golden.size() * 4);
    for (size_t i = 0; i < c.golden.size(); ++i) {
        // Going through uint32_t keeps the shifts plain for negative words. 0x01020304 becomes the
        // bytes 04, 03, 02, 01, whatever the byte order of the machine running the test.
        auto word = static_cast<uint32_t>(c.golden[i]);
        for (size_t b = 0; b < 4; ++b) expected[i * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    EXPECT_EQ(bytes, expected);

    c.readBack(parcel.get());
    // Catches a reader that skips the padding or the terminator's word: its values would be right,
    // but the next item would be read from the wrong place.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), end) << "reader ends where the writer did";
}

// The last argument names each instance after its row, so a failure shows up as String3 and not as
// a number.
INSTANTIATE_TEST_SUITE_P(Types, GoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- hostile parcels ---------------------------------------------------------------------------

enum class Reader { kString, kInt32Array, kParcelableArray, kBinder, kInt32 };

// words becomes the raw content of a parcel, so a row can hold lengths that no writer would
// produce.
struct HostileCase {
    const char* name;
    Reader reader;
    Words words;
    binder_status_t expected;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// A missing length word is STATUS_NOT_ENOUGH_DATA, while one that is there but cannot be right is
// STATUS_BAD_VALUE. The count 0x40000001 times 4 wraps to 4 in 32 bits, and 4 bytes do follow, so
// a check made after such a product would let it pass. A text of length 4 needs a fifth byte for
// its terminator, and one of length 3 must have a zero as its fourth. Two parcelables with one
// word left fail, as an element is taken to need at least a word.
const HostileCase kHostileCases[] = {
        {"StringLongerThanData", Reader::kString, {100, 0}, STATUS_BAD_VALUE},
        {"StringLengthIntMax", Reader::kString, {INT32_MAX, 0}, STATUS_BAD_VALUE},
        {"StringLengthNegative", Reader::kString, {-2, 0}, STATUS_BAD_VALUE},
        {"StringLengthIntMin", Reader::kString, {INT32_MIN}, STATUS_BAD_VALUE},
        {"StringWithoutRoomForTerminator", Reader::kString, {4, chars('a', 'b', 'c', 'd')},
         STATUS_BAD_VALUE},
        {"StringWithoutTerminator", Reader::kString, {3, chars('a', 'b', 'c', 'd')},
         STATUS_BAD_VALUE},
        {"StringMissingLength", Reader::kString, {}, STATUS_NOT_ENOUGH_DATA},
        {"ArrayLongerThanData", Reader::kInt32Array, {3, 1, 2}, STATUS_BAD_VALUE},
        {"ArrayCountIntMax", Reader::kInt32Array, {INT32_MAX, 1}, STATUS_BAD_VALUE},
        {"ArrayCountOverflowsTimesFour", Reader::kInt32Array, {0x40000001, 1}, STATUS_BAD_VALUE},
        {"ArrayCountNegative", Reader::kInt32Array, {-2}, STATUS_BAD_VALUE},
        {"ArrayMissingCount", Reader::kInt32Array, {}, STATUS_NOT_ENOUGH_DATA},
        {"ParcelablesMoreThanWords", Reader::kParcelableArray, {2, 1}, STATUS_BAD_VALUE},
        {"ParcelablesCountIntMax", Reader::kParcelableArray, {INT32_MAX}, STATUS_BAD_VALUE},
        {"ParcelablesCountNegative", Reader::kParcelableArray, {-5, 1, 2}, STATUS_BAD_VALUE},
        {"ParcelablesMissingCount", Reader::kParcelableArray, {}, STATUS_NOT_ENOUGH_DATA},
        {"BinderIndexWithoutObject", Reader::kBinder, {0}, STATUS_BAD_VALUE},
        {"BinderIndexNegative", Reader::kBinder, {-2}, STATUS_BAD_VALUE},
        {"BinderMissing", Reader::kBinder, {}, STATUS_NOT_ENOUGH_DATA},
        {"Int32Missing", Reader::kInt32, {}, STATUS_NOT_ENOUGH_DATA},
};

class HostileTest : public LeakCheckedTest, public ::testing::WithParamInterface<HostileCase> {};

// A length comes from whoever sent the parcel. It has to be checked against the data before the
// allocator hears of it, or a few bytes could make the receiver reserve gigabytes.
TEST_P(HostileTest, FailsWithTheStatusBeforeAnyAllocation) {
    const HostileCase& c = GetParam();
    ndk::ScopedAParcel parcel(parcelOfWords(c.words));
    const AParcel* p = parcel.get();
    int allocatorCalls = 0;
    // No row expects STATUS_OK, so a reader left out of the switch would fail the comparison
    // below.
    binder_status_t status = STATUS_OK;
    switch (c.reader) {
        case Reader::kString: {
            StringSink sink;
            status = AParcel_readString(p, &sink, StringSink::allocate);
            allocatorCalls = sink.calls;
            break;
        }
        case Reader::kInt32Array: {
            ArraySink sink;
            status = AParcel_readInt32Array(p, &sink, ArraySink::allocate);
            allocatorCalls = sink.calls;
            break;
        }
        case Reader::kParcelableArray: {
            ElementSink sink;
            status = AParcel_readParcelableArray(p, &sink, ElementSink::allocate, ElementSink::read);
            // Element reads are added to the allocator calls, so the zero checked below covers
            // both callbacks.
            allocatorCalls = sink.calls + static_cast<int>(sink.visited.size());
            break;
        }
        // A binder read has no allocator, so what is checked instead is that a failed read leaves
        // the pointer null.
        case Reader::kBinder: {
            AIBinder* binder = nullptr;
            status = AParcel_readStrongBinder(p, &binder);
            EXPECT_EQ(binder, nullptr);
            break;
        }
        case Reader::kInt32: {
            int32_t value = 0;
            status = AParcel_readInt32(p, &value);
            break;
        }
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(allocatorCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Input, HostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParcelTest, RefusingAllocatorEndsTheRead) {
    struct Case {
        const char* name;
        Words words;
        binder_status_t expected;
        // Tested only for being -1. The -2 stands for "a value", for which the string and the
        // array announce different lengths.
        int32_t announced;
    };
    // The same words serve three readers: {1, 'x'} is a text of one byte, an array of one element
    // and one parcelable. Refusing a null means the caller cannot take null; refusing a value
    // means that there was no memory for it.
    const Case cases[] = {
            {"RefusedNull", {-1}, STATUS_UNEXPECTED_NULL, -1},
            {"RefusedValue", {1, chars('x', 0, 0, 0)}, STATUS_NO_MEMORY, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel p(parcelOfWords(c.words));
        StringSink string;
        string.refuse = true;
        EXPECT_EQ(AParcel_readString(p.get(), &string, StringSink::allocate), c.expected);
        // The one-byte text announces 2, counting its terminator, while the array below announces
        // 1 for the same length word.
        EXPECT_EQ(string.announced, c.announced == -1 ? -1 : 2);

        // The refused read may have moved the position, so the next reader is sent back to the
        // length word.
        AParcel_setDataPosition(p.get(), 0);
        ArraySink array;
        array.refuse = true;
        EXPECT_EQ(AParcel_readInt32Array(p.get(), &array, ArraySink::allocate), c.expected);
        EXPECT_EQ(array.announced, c.announced == -1 ? -1 : 1);

        AParcel_setDataPosition(p.get(), 0);
        ElementSink elements;
        elements.refuse = true;
        EXPECT_EQ(AParcel_readParcelableArray(p.get(), &elements, ElementSink::allocate,
                                              ElementSink::read),
                  c.expected);
        // The element function must not run after a refusal: values was never sized, and storing
        // into it would go past its end.
        EXPECT_TRUE(elements.visited.empty());
    }
}

// An allocator that throws, as a container does when it cannot hold what is announced, refuses the
// allocation: the read fails with the refusal's status, not an unknown error.
TEST_F(ParcelTest, ThrowingAllocatorIsARefusal) {
    using Throw = void (*)();
    // These lambdas capture nothing, so they convert to plain function pointers, which the
    // callbacks below can reach through a void*.
    const std::pair<const char*, Throw> throwers[] = {
            // A vector asked for more elements than its max_size.
            {"length_error", [] { throw std::length_error("vector::_M_default_append"); }},
            {"bad_alloc", [] { throw std::bad_alloc(); }},
    };
    for (auto [name, thrower] : throwers) {
        SCOPED_TRACE(name);
        ndk::ScopedAParcel p(parcelOfWords({1, chars('x', 0, 0, 0)}));
        // The callback is a plain function pointer and cannot capture, so the address of thrower
        // travels as the data argument. An exception that got out of the read would fail the test,
        // so a returned status also shows that it was caught inside.
        EXPECT_EQ(AParcel_readString(p.get(), &thrower,
                                     [](void* data, int32_t, char**) -> bool {
                                         (*static_cast<Throw*>(data))();
                                         return true;
                                     }),
                  STATUS_NO_MEMORY);
        AParcel_setDataPosition(p.get(), 0);
        EXPECT_EQ(AParcel_readInt32Array(p.get(), &thrower,
                                         [](void* data, int32_t, int32_t**) -> bool {
                                             (*static_cast<Throw*>(data))();
                                             return true;
                                         }),
                  STATUS_NO_MEMORY);
        AParcel_setDataPosition(p.get(), 0);
        EXPECT_EQ(AParcel_readParcelableArray(
                          p.get(), &thrower,
                          [](void* data, int32_t) -> bool {
                              (*static_cast<Throw*>(data))();
                              return true;
                          },
                          ElementSink::read),
                  STATUS_NO_MEMORY);
    }
}

// At 32 bits a vector of large records holds fewer elements than a small parcel can announce, and
// the stock allocator's resize throws std::length_error for such a count.
TEST_F(ParcelTest, CountPastWhatAVectorCanHoldIsARefusal) {
    // At 1 MiB a record, the 2 GiB that a 32-bit object may span hold about 2048 of them, few
    // enough for a small parcel to announce more.
    struct Megabyte {
        std::array<char, 1 << 20> bytes;
    };
    std::vector<Megabyte> records;
    // With 64-bit sizes the limit is around 2 to the 43rd records, beyond any int32 count, so the
    // case cannot be built there.
    if (records.max_size() >= 4096) GTEST_SKIP() << "a vector holds more here than a parcel says";
    const size_t count = records.max_size() + 1;
    // One zero word follows for every announced record, so the count passes the check against the
    // remaining data and gets as far as the allocator. Without them the read would end earlier
    // with STATUS_BAD_VALUE.
    Words words(count + 1, 0);
    words[0] = static_cast<int32_t>(count);
    ndk::ScopedAParcel p(parcelOfWords(words));
    EXPECT_EQ(AParcel_readParcelableArray(
                      p.get(), &records, ndk::AParcel_stdVectorExternalAllocator<Megabyte>,
                      [](const AParcel*, void*, size_t) -> binder_status_t { return STATUS_OK; }),
              STATUS_NO_MEMORY);
    // A resize that throws length_error leaves the vector as it was.
    EXPECT_TRUE(records.empty());
}

TEST_F(ParcelTest, FirstFailingElementEndsTheArray) {
    ElementSink source;
    source.values = {{1, 2}, {3, 4}, {5, 6}};
    source.failAt = 1;
    EXPECT_EQ(AParcel_writeParcelableArray(parcel.get(), &source, 3, ElementSink::write),
              STATUS_BAD_VALUE);
    EXPECT_EQ(source.visited, (std::vector<size_t>{0, 1}));
    // A failed element is not rolled back: the count 3 and the first pair stay in the parcel, and
    // the third element is never tried.
    EXPECT_EQ(wordsOf(parcel.get()), (Words{3, 1, 2}));

    // wordsOf has moved the position, so appending has to go back to the end. The count of 3 asks
    // for at least three words behind it; the pair gives two, and the padding brings them to four.
    AParcel_setDataPosition(parcel.get(), AParcel_getDataSize(parcel.get()));
    AParcel_writeInt32(parcel.get(), 0);  // pad so that the count of 3 fits
    AParcel_writeInt32(parcel.get(), 0);
    AParcel_setDataPosition(parcel.get(), 0);
    ElementSink sink;
    sink.failAt = 1;
    EXPECT_EQ(AParcel_readParcelableArray(parcel.get(), &sink, ElementSink::allocate,
                                          ElementSink::read),
              STATUS_BAD_VALUE);
    EXPECT_EQ(sink.visited, (std::vector<size_t>{0, 1}));
    // What was read before the failure stays with the caller, although the read as a whole reports
    // an error.
    EXPECT_EQ(sink.values[0], std::make_pair(1, 2));
}

// -1 is the one negative length with a meaning, that of null; -2 is an error even with a valid
// pointer. A null pointer is refused as soon as elements are asked for.
TEST_F(ParcelTest, WritesRefuseInvalidArguments) {
    EXPECT_EQ(AParcel_writeString(parcel.get(), "abc", -2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeInt32Array(parcel.get(), nullptr, 2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeInt32Array(parcel.get(), kArray, -2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_writeParcelableArray(parcel.get(), nullptr, -2, ElementSink::write),
              STATUS_BAD_VALUE);
    // All four refusals come before the length word is written, so the parcel is still empty.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(AParcel_writeInt32(nullptr, 1), STATUS_UNEXPECTED_NULL);
    AParcel_delete(nullptr);
}

// --- positions and sizes -----------------------------------------------------------------------

TEST_F(ParcelTest, WriteInsideTheDataOverwritesInPlace) {
    for (int32_t v : {0, 2, 3}) AParcel_writeInt32(parcel.get(), v);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // The write replaces the word at the position and inserts nothing: the size stays at 12 while
    // the position moves to 4.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 12), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 12);
    EXPECT_EQ(wordsOf(parcel.get()), (Words{12, 2, 3}));
}

TEST_F(ParcelTest, PositionBeyondTheEnd) {
    AParcel_writeInt32(parcel.get(), 5);
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), -1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_setDataPosition(parcel.get(), INT32_MIN), STATUS_BAD_VALUE);
    // A refused position changes nothing: it is still 4, where the first write left it.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 4);

    // A position past the end is accepted, and it is the read or write there that fails. INT32_MAX
    // plus the 4 bytes of a word does not fit an int32, so this also catches a bounds check that
    // adds in 32 bits.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), INT32_MAX), STATUS_OK);
    int32_t value = 0;
    StringSink string;
    ArraySink array;
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readString(parcel.get(), &string, StringSink::allocate),
              STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readInt32Array(parcel.get(), &array, ArraySink::allocate),
              STATUS_NOT_ENOUGH_DATA);
    // With no length word to read, the allocators are not asked for anything.
    EXPECT_EQ(string.calls + array.calls, 0);
    // The data stays within int32: nothing may be written there.
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4);

    // A short way past the end, a write leaves a zero gap behind.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 12), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 9), STATUS_OK);
    // The data ended at 4 and the write went to 12, so bytes 4 to 11 are the two zero words
    // between 5 and 9.
    EXPECT_EQ(wordsOf(parcel.get()), (Words{5, 0, 0, 9}));
}

// Large parcels one after another on a thread may take over the memory of the one before, full
// of its bytes: every byte a parcel did not write itself (padding, a gap left by a position past
// the end) must still read back as zero, and what it wrote before it grew must survive the move.
TEST_F(ParcelTest, GrowingParcelsReadBackExactlyWhateverMemoryTheyTakeOver) {
    // The sizes go up and down, so that a parcel may meet memory larger or smaller than it needs.
    // Their remainders by 4 are 3, 1, 2, 3 and 1, which leaves 1, 3, 2, 1 and 3 bytes of padding
    // to check.
    for (const size_t size : {size_t{600 * 1024 + 3}, size_t{300 * 1024 + 1}, size_t{900 * 1024 + 2},
                              size_t{10 * 1024 + 3}, size_t{600 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        // Lies between 0x11 and 0x17 and so is never zero: bytes left over from an earlier parcel
        // would stand out where zeros are expected.
        const auto fill = static_cast<int8_t>(0x11 + size % 7);
        const std::vector<int8_t> bytes(size, fill);
        const auto first = static_cast<int32_t>(size);
        AParcel* grown = AParcel_create();
        // A small write comes first so that the parcel already holds data when the large array
        // makes it grow; this word shows whether that data came along.
        ASSERT_EQ(AParcel_writeInt32(grown, first), STATUS_OK);
        ASSERT_EQ(AParcel_writeByteArray(grown, bytes.data(), static_cast<int32_t>(size)), STATUS_OK);
        const int32_t end = AParcel_getDataPosition(grown);
        ASSERT_EQ(AParcel_setDataPosition(grown, end + 64), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(grown, 9), STATUS_OK);

        // Starts as zeros, and just the written parts are filled in, so padding and gap are
        // expected to be zero. For 614403 bytes, two words and the bytes padded to 614404 end at
        // 614412; the gap of 64 and the last word follow.
        std::vector<uint8_t> expected(static_cast<size_t>(end) + 64 + 4, 0);
        const int32_t words[] = {first, static_cast<int32_t>(size)};
        std::memcpy(expected.data(), words, sizeof(words));
        std::memset(expected.data() + sizeof(words), static_cast<uint8_t>(fill), size);
        const int32_t last = 9;
        std::memcpy(expected.data() + expected.size() - 4, &last, 4);
        // Filled with a marker, so a byte that the marshalling fails to copy does not pass for an
        // expected zero.
        std::vector<uint8_t> got(static_cast<size_t>(AParcel_getDataSize(grown)), 0xee);
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(AParcel_marshal(grown, got.data(), 0, got.size()), STATUS_OK);
        EXPECT_TRUE(got == expected);
        // Deleted before the next round, so that the next parcel can take over its memory.
        AParcel_delete(grown);
    }
}

TEST_F(ParcelTest, WritesThatWouldPassInt32Fail) {
    // INT32_MAX elements would take about 8 GiB. kArray has three, so the refusal must come from
    // the count alone, before the array is read.
    EXPECT_EQ(AParcel_writeInt32Array(parcel.get(), kArray, INT32_MAX), STATUS_NO_MEMORY);
    // The length is checked before the bytes are looked at.
    EXPECT_EQ(AParcel_writeString(parcel.get(), "x", INT32_MAX), STATUS_NO_MEMORY);
    // One more than an int32 can hold: a length narrowed before its check would turn negative.
    EXPECT_EQ(AParcel_unmarshal(parcel.get(), reinterpret_cast<const uint8_t*>("x"),
                                static_cast<size_t>(INT32_MAX) + 1),
              STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

TEST_F(ParcelTest, WriteLimitRefusesWholeItems) {
    // The limit is on the size of the whole parcel, not of one write: 8 bytes leave room for two
    // words.
    ABinderHost_setParcelWriteLimit(parcel.get(), 8);
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    EXPECT_EQ(AParcel_writeString(parcel.get(), "abcd", 4), STATUS_NO_MEMORY) << "needs 12";
    // The count and three elements need 16 bytes. The count word alone would still fit, but it
    // must not be left behind without its elements.
    EXPECT_EQ(AParcel_writeInt32Array(parcel.get(), kArray, 3), STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 4) << "a refused write writes nothing";
    // Brings the size to exactly 8, so the limit itself may be reached; the next word would make
    // it 12.
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 2), STATUS_OK);
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 3), STATUS_NO_MEMORY);
    AParcel_setDataPosition(parcel.get(), 0);
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 7), STATUS_OK) << "overwriting does not grow";
    EXPECT_EQ(wordsOf(parcel.get()), (Words{7, 2}));

    // -1 lifts the limit again. The overwrite left the position at 4 or wordsOf moved it, so it is
    // set to the end for the append that was refused before.
    ABinderHost_setParcelWriteLimit(parcel.get(), -1);
    AParcel_setDataPosition(parcel.get(), 8);
    EXPECT_EQ(AParcel_writeInt32(parcel.get(), 3), STATUS_OK);
}

// An int32 written over data already there (a record's size word) grows nothing, so a write
// limit the data keeps to lets it through; one the data already passes refuses it, as it refuses
// any write. Each case starts from the words {1, 2}.
TEST_F(ParcelTest, Int32OverwrittenInPlaceKeepsToTheWriteLimit) {
    struct Case {
        int32_t position;
        int32_t limit;
        binder_status_t expected;
        Words words;
    };
    // The starting data is 8 bytes. A limit of 4 is already passed, so even an overwrite is
    // refused. At position 8 the write would grow the data to 12, which a limit of 8 refuses and
    // one of 12 just allows.
    const Case cases[] = {
            {0, -1, STATUS_OK, {9, 2}},
            {4, -1, STATUS_OK, {1, 9}},
            {0, 8, STATUS_OK, {9, 2}},
            {4, 8, STATUS_OK, {1, 9}},
            {0, 4, STATUS_NO_MEMORY, {1, 2}},
            {8, 8, STATUS_NO_MEMORY, {1, 2}},
            {8, 12, STATUS_OK, {1, 2, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << ", limit " << c.limit);
        ndk::ScopedAParcel p(AParcel_create());
        ASSERT_EQ(AParcel_writeInt32(p.get(), 1), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(p.get(), 2), STATUS_OK);
        // Set after the two starting words, since a limit of 4 would already have refused the
        // second of them.
        ABinderHost_setParcelWriteLimit(p.get(), c.limit);
        ASSERT_EQ(AParcel_setDataPosition(p.get(), c.position), STATUS_OK);
        EXPECT_EQ(AParcel_writeInt32(p.get(), 9), c.expected);
        // A refused write also leaves the position alone, so a caller can go on from where it was.
        EXPECT_EQ(AParcel_getDataPosition(p.get()),
                  c.expected == STATUS_OK ? c.position + 4 : c.position);
        EXPECT_EQ(wordsOf(p.get()), c.words);
    }
}

TEST_F(ParcelTest, MarshalAndUnmarshal) {
    const uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(AParcel_unmarshal(parcel.get(), bytes, sizeof(bytes)), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 8);
    EXPECT_EQ(wordsOf(parcel.get()), (Words{1, 2}));

    uint8_t out[8] = {};
    // Offset 4 with length 4 is the second word, whose first byte in little-endian order is 2.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 4, 4), STATUS_OK);
    EXPECT_EQ(out[0], 2);
    // Offset 4 plus 5 bytes ends at 9, one past the data. An offset of 9 is refused even for no
    // bytes at all.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 4, 5), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 9, 0), STATUS_BAD_VALUE);
    // SIZE_MAX plus 2 wraps to 1, and 4 plus SIZE_MAX wraps to 3. Both sums look as if they lay
    // within the 8 bytes, so a check that adds the two without minding overflow would accept them.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, SIZE_MAX, 2), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 4, SIZE_MAX), STATUS_BAD_VALUE);

    // Bytes that end inside a word stay as they are: a read of the last word then fails.
    AParcel_setDataPosition(parcel.get(), 8);
    const uint8_t odd[] = {0xff, 0xee, 0xdd};
    // The bytes are appended at the position, and the size becomes 11: marshalled data is not
    // padded to a whole word as the typed writes are.
    ASSERT_EQ(AParcel_unmarshal(parcel.get(), odd, sizeof(odd)), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 11);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 11);
    AParcel_setDataPosition(parcel.get(), 8);
    int32_t value = 0;
    // Three bytes remain where a word needs four, so the read fails and does not make up the
    // missing byte.
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);
}

TEST_F(ParcelTest, ResetEmptiesTheParcel) {
    AParcel_writeInt32(parcel.get(), 1);
    ASSERT_EQ(AParcel_reset(parcel.get()), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    // A position left at 4 would make the next write leave a gap of zeros in the emptied parcel.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
}

// --- binders in parcels --------------------------------------------------------------------------

void* nothingCreate(void* args) { return args; }
void nothingDestroy(void*) {}
binder_status_t nothingTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
// A class for binders without an object behind them: they are created with null, which
// nothingCreate passes on as their user data, so there is nothing for nothingDestroy to free.
const AIBinder_Class* plainClass() {
    static AIBinder_Class* clazz =
            AIBinder_Class_define("test.Plain", nothingCreate, nothingDestroy, nothingTransact);
    return clazz;
}

TEST_F(ParcelTest, BindersKeepTheirCounts) {
    ndk::SpAIBinder first(AIBinder_new(plainClass(), nullptr));
    ndk::SpAIBinder second(AIBinder_new(plainClass(), nullptr));
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), first.get()), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), second.get()), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), first.get()), STATUS_OK);
    // Each non-null write adds its own table entry, even for a binder that is already there: first
    // is entry 0 and again entry 2. The null takes no entry.
    EXPECT_EQ(wordsOf(parcel.get()), (Words{0, -1, 1, 2})) << "index into the object table";
    // One reference is the holder's and two belong to the table entries 0 and 2; second has its
    // holder and entry 1.
    EXPECT_EQ(AIBinder_debugGetRefCount(first.get()), 3);
    EXPECT_EQ(AIBinder_debugGetRefCount(second.get()), 2);

    std::vector<ndk::SpAIBinder> read(4);
    for (ndk::SpAIBinder& binder : read) {
        // Reading through getR() leaves a reference of its own in the slot, which the holder later
        // releases.
        ASSERT_EQ(AParcel_readStrongBinder(parcel.get(), binder.getR()), STATUS_OK);
    }
    EXPECT_EQ(read[0], first);
    EXPECT_EQ(read[1].get(), nullptr);
    EXPECT_EQ(read[2], second);
    EXPECT_EQ(read[3], first);
    // The three from before, and one each for read[0] and read[3].
    EXPECT_EQ(AIBinder_debugGetRefCount(first.get()), 5);

    uint8_t out[16];
    // out is large enough for all four words, so it is the binders that cause the refusal: copied
    // bytes would carry table indexes without the table they point into.
    EXPECT_EQ(AParcel_marshal(parcel.get(), out, 0, sizeof(out)), STATUS_INVALID_OPERATION);

    // Dropping the holders takes first from 5 back to 3. The reset must then release the two table
    // entries, which leaves the test's own reference.
    read.clear();
    ASSERT_EQ(AParcel_reset(parcel.get()), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(first.get()), 1);
    EXPECT_EQ(AIBinder_debugGetRefCount(second.get()), 1);
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0) << "a parcel holding binders empties too";
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);

    AParcel_writeStrongBinder(parcel.get(), second.get());
    // Emptying the holder deletes the parcel without a reset before it, so the release has to come
    // from the deletion itself.
    parcel.set(nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(second.get()), 1) << "deleting releases too";
}

TEST_F(ParcelTest, BinderIndexPastTheTable) {
    ndk::SpAIBinder binder(AIBinder_new(plainClass(), nullptr));
    AParcel_writeStrongBinder(parcel.get(), binder.get());
    // Written as a plain number, this passes for a binder index. The table has the single entry 0,
    // so 1 is the first index past its end.
    AParcel_writeInt32(parcel.get(), 1);
    // Skips the valid index word, so the read meets the made-up one.
    AParcel_setDataPosition(parcel.get(), 4);
    AIBinder* read = nullptr;
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &read), STATUS_BAD_VALUE);
    EXPECT_EQ(read, nullptr);
    // The test's holder and the table entry: the failed read took no reference.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 2);
}

}  // namespace
