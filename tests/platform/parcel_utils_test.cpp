// The ndk:: parcel helpers: AParcel_writeData/readData and the vector forms for every type the
// NDK carries, the nullable forms, the descriptor holder, and the text of values.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_to_string.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform_test_util.h"
#include "../open_descriptors.h"

namespace {

using Words = std::vector<int32_t>;

// Writes values through the ndk:: parcel helpers, compares the raw int32 words with a golden list,
// and reads the values back. Most cases go through the fixture's roundTrip, while readFrom starts
// from hand-made words to reach the null and bad-count cases. The small types declared first stand
// in for what the helpers must tell apart: enums by their underlying type, a parcelable with
// member functions and an interface with static ones. Binders and descriptors are written, rewound
// and read step by step, since their required and nullable forms differ. The last part checks the
// text that ToString gives for each kind of value.
enum class Small : int8_t { kA = 1, kB = -2 };
// INT64_MAX fills both words of an int64: the low one is all ones, read as -1, and the high one is
// INT32_MAX.
enum class Wide : int64_t { kBig = INT64_MAX };

// A parcelable of two words, x before y; the read must keep the order of the write. The marker
// word in front of a record comes from the helpers, not from here.
struct Point {
    int32_t x = 0;
    int32_t y = 0;
    // Stops at the first failing write and returns that status, so y is never written after a
    // failed x.
    binder_status_t writeToParcel(AParcel* parcel) const {
        binder_status_t status = AParcel_writeInt32(parcel, x);
        return status == STATUS_OK ? AParcel_writeInt32(parcel, y) : status;
    }
    binder_status_t readFromParcel(const AParcel* parcel) {
        binder_status_t status = AParcel_readInt32(parcel, &x);
        return status == STATUS_OK ? AParcel_readInt32(parcel, &y) : status;
    }
    bool operator==(const Point&) const = default;
};

// The shape of an interface for the helpers: static writeToParcel/readFromParcel through a
// binder. Here the "binder" is just an int32, enough to see which path ran.
struct Thing {
    // A negative id is taken for null by the two functions below, so a real Thing needs an id of 0
    // or more to survive a round trip.
    int32_t id;
    static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<Thing>& thing) {
        return AParcel_writeInt32(parcel, thing == nullptr ? -1 : thing->id);
    }
    static binder_status_t readFromParcel(const AParcel* parcel, std::shared_ptr<Thing>* thing) {
        int32_t id = 0;
        binder_status_t status = AParcel_readInt32(parcel, &id);
        // The output pointer changes only after a successful read; on an error the caller keeps
        // its old Thing.
        if (status == STATUS_OK) *thing = id < 0 ? nullptr : std::make_shared<Thing>(Thing{id});
        return status;
    }
};

class ParcelUtilsTest : public LeakCheckedTest {
protected:
    // Writes value, checks the words, reads it back into a fresh T and compares.
    template <typename T>
    void roundTrip(const T& value, const Words& golden) {
        // wordsOf leaves the position at 0, which is why the read can follow without a rewind. The
        // closing position check catches a reader that consumes fewer words than were written,
        // even when the value compares equal.
        ndk::ScopedAParcel p(AParcel_create());
        ASSERT_EQ(ndk::AParcel_writeData(p.get(), value), STATUS_OK);
        EXPECT_EQ(wordsOf(p.get()), golden);
        T read{};
        ASSERT_EQ(ndk::AParcel_readData(p.get(), &read), STATUS_OK);
        EXPECT_EQ(read, value);
        EXPECT_EQ(AParcel_getDataPosition(p.get()), AParcel_getDataSize(p.get()));
    }

    // Reads a T from these words and returns the status.
    template <typename T>
    binder_status_t readFrom(const Words& words, T* value) {
        // The holder frees the parcel on return. The value belongs to the caller, so a test can
        // fill it beforehand and check what a failed read left in it.
        ndk::ScopedAParcel p(parcelOfWords(words));
        return ndk::AParcel_readData(p.get(), value);
    }
};

TEST_F(ParcelUtilsTest, ScalarsAndEnums) {
    roundTrip(int32_t{-5}, {-5});
    roundTrip(uint32_t{7}, {7});
    roundTrip(int64_t{-2}, {-2, -1});
    // The low word comes first: 1 << 32 has nothing in its lower half and 1 in its upper half.
    roundTrip(uint64_t{1} << 32, {0, 1});
    roundTrip(1.5f, {0x3fc00000});
    // The double -2.0 has the bits 0xC000000000000000, so its low word is 0 and its high word
    // 0xC0000000 is -0x40000000 as an int32.
    roundTrip(-2.0, {0, -0x40000000});
    roundTrip(true, {1});
    roundTrip(char16_t{u'z'}, {'z'});
    roundTrip(int8_t{-1}, {-1});
    // A lone byte takes a whole word and is sign-extended even when unsigned, so 0xff gives the
    // same word as int8_t -1.
    roundTrip(uint8_t{0xff}, {-1});
    roundTrip(Small::kB, {-2});
    roundTrip(Wide::kBig, {-1, INT32_MAX});
}

TEST_F(ParcelUtilsTest, StringsAndOptionalStrings) {
    // The length 2 counts characters without the terminator; the terminating zero and one byte of
    // padding fill the word.
    roundTrip(std::string("hi"), {2, chars('h', 'i', 0, 0)});
    roundTrip(std::optional<std::string>("hi"), {2, chars('h', 'i', 0, 0)});
    // A null string is the length -1 with nothing after it, which differs from an empty string,
    // whose length is 0 and which still has a terminator word.
    roundTrip(std::optional<std::string>(), {-1});
    std::string plain = "untouched";
    EXPECT_EQ(readFrom({-1}, &plain), STATUS_UNEXPECTED_NULL);
}

TEST_F(ParcelUtilsTest, VectorsOfEveryKind) {
    roundTrip(std::vector<int32_t>{1, 2}, {2, 1, 2});
    roundTrip(std::vector<int64_t>{-1}, {1, -1, -1});
    // Byte arrays are packed four to a word: five bytes take two words, the second holding the 5
    // and three zero bytes.
    roundTrip(std::vector<uint8_t>{1, 2, 3, 4, 5}, {5, chars(1, 2, 3, 4), 5});
    // Packed bytes are not sign-extended. The byte 0xff is padded with zeros and reads as 255,
    // where the scalar form above gives -1.
    roundTrip(std::vector<int8_t>{-1}, {1, 0xff});
    // Unlike bytes, char16_t and bool elements take one word each.
    roundTrip(std::vector<char16_t>{u'a', u'b'}, {2, 'a', 'b'});
    roundTrip(std::vector<bool>{true, false}, {2, 1, 0});
    roundTrip(std::vector<double>{}, {0});
    // Count 2, then length 1 with 'a' and its padding, then length 0 with a word for the
    // terminator alone.
    roundTrip(std::vector<std::string>{"a", ""}, {2, 1, 'a', 0, 0});
    // An enum over int8_t is packed like bytes; kB is -2, the byte 0xfe.
    roundTrip(std::vector<Small>{Small::kA, Small::kB}, {2, chars(1, '\xfe', 0, 0)});
    // The first 1 is the element count and the second the marker before the record, followed by x
    // and y.
    roundTrip(std::vector<Point>{{1, 2}}, {1, 1, 1, 2});
    // Each inner vector carries its own count: 1 and 7 for the first, a single 0 for the empty
    // one.
    roundTrip(std::vector<std::vector<int32_t>>{{7}, {}}, {2, 1, 7, 0});
    roundTrip(std::vector<std::optional<std::string>>{std::nullopt, "x"}, {2, -1, 1, 'x'});
}

TEST_F(ParcelUtilsTest, NullableVectorsCarryTheNull) {
    roundTrip(std::optional<std::vector<int32_t>>(), {-1});
    roundTrip(std::optional<std::vector<int32_t>>(std::vector<int32_t>{3}), {1, 3});
    roundTrip(std::optional<std::vector<bool>>(), {-1});
    roundTrip(std::optional<std::vector<bool>>(std::vector<bool>{true}), {1, 1});
    roundTrip(std::optional<std::vector<uint8_t>>(), {-1});
    roundTrip(std::optional<std::vector<Small>>(std::vector<Small>{Small::kA}), {1, 1});
    roundTrip(std::optional<std::vector<Point>>(), {-1});
    roundTrip(std::optional<std::vector<Point>>(std::vector<Point>{{5, 6}}), {1, 1, 5, 6});
    using Strings = std::vector<std::optional<std::string>>;
    // The array and its elements can be null independently: here the count 2 is followed by "a"
    // and then -1 for the missing string.
    roundTrip(std::optional<Strings>(Strings{"a", std::nullopt}), {2, 1, 'a', -1});
    roundTrip(std::optional<Strings>(), {-1});

    // The plain forms refuse a null array, whatever the element kind.
    std::vector<int64_t> longs;
    EXPECT_EQ(readFrom({-1}, &longs), STATUS_UNEXPECTED_NULL);
    std::vector<bool> bools;
    EXPECT_EQ(readFrom({-1}, &bools), STATUS_UNEXPECTED_NULL);
    std::vector<std::string> strings;
    EXPECT_EQ(readFrom({-1}, &strings), STATUS_UNEXPECTED_NULL);
    std::vector<Point> points;
    EXPECT_EQ(readFrom({-1}, &points), STATUS_UNEXPECTED_NULL);
    // Hostile counts reach the platform's checks before any allocation.
    EXPECT_EQ(readFrom({INT32_MAX}, &longs), STATUS_BAD_VALUE);
    // The refused count leaves the vector empty rather than resized.
    EXPECT_TRUE(longs.empty());
}

TEST_F(ParcelUtilsTest, ParcelablesBehindTheMarker) {
    roundTrip(Point{3, 4}, {1, 3, 4});
    roundTrip(std::optional<Point>(Point{3, 4}), {1, 3, 4});
    roundTrip(std::optional<Point>(), {0});
    Point point{9, 9};
    // A marker of 0 means no record. The plain form reports it without touching the point, which
    // keeps 9, 9.
    EXPECT_EQ(readFrom({0}, &point), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(point, (Point{9, 9}));
    // Any non-zero marker means a record follows.
    std::optional<Point> maybe;
    EXPECT_EQ(readFrom({5, 1, 2}, &maybe), STATUS_OK);
    EXPECT_EQ(maybe, (Point{1, 2}));
}

TEST_F(ParcelUtilsTest, InterfacesRequiredAndNullable) {
    ndk::ScopedAParcel p(AParcel_create());
    std::shared_ptr<Thing> none;
    EXPECT_EQ(ndk::AParcel_writeData(p.get(), none), STATUS_UNEXPECTED_NULL);
    // The refused write must add nothing, or the golden words below would start with a stray item.
    EXPECT_EQ(AParcel_getDataSize(p.get()), 0);
    ASSERT_EQ(ndk::AParcel_writeNullableData(p.get(), none), STATUS_OK);
    ASSERT_EQ(ndk::AParcel_writeData(p.get(), std::make_shared<Thing>(Thing{4})), STATUS_OK);
    EXPECT_EQ(wordsOf(p.get()), (Words{-1, 4}));
    std::shared_ptr<Thing> read = std::make_shared<Thing>(Thing{0});
    // The failed read still consumes the -1, so the next one starts at the 4.
    EXPECT_EQ(ndk::AParcel_readData(p.get(), &read), STATUS_UNEXPECTED_NULL);
    ASSERT_EQ(ndk::AParcel_readData(p.get(), &read), STATUS_OK);
    EXPECT_EQ(read->id, 4);
    // Back to the null at the start. The pointer now holds the Thing with id 4, so the nullable
    // read has to clear it.
    AParcel_setDataPosition(p.get(), 0);
    ASSERT_EQ(ndk::AParcel_readNullableData(p.get(), &read), STATUS_OK);
    EXPECT_EQ(read, nullptr);
}

TEST_F(ParcelUtilsTest, BindersRequiredAndNullable) {
    ndk::ScopedAParcel p(AParcel_create());
    ndk::SpAIBinder none;
    EXPECT_EQ(ndk::AParcel_writeData(p.get(), none), STATUS_UNEXPECTED_NULL);
    ASSERT_EQ(ndk::AParcel_writeNullableData(p.get(), none), STATUS_OK);
    EXPECT_EQ(wordsOf(p.get()), (Words{-1}));
    ndk::SpAIBinder read;
    EXPECT_EQ(ndk::AParcel_readData(p.get(), &read), STATUS_UNEXPECTED_NULL);
    // The refused read above has moved past the null, so the nullable read needs a rewind to meet
    // it again.
    AParcel_setDataPosition(p.get(), 0);
    EXPECT_EQ(ndk::AParcel_readNullableData(p.get(), &read), STATUS_OK);
    EXPECT_EQ(read.get(), nullptr);
}

using quenvar_test::openDescriptors;

TEST_F(ParcelUtilsTest, DescriptorsAndTheirHolder) {
    // Taken before the inner block, whose end closes each holder, so the second count sees only
    // what leaked.
    const int baseline = openDescriptors();
    {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ndk::ScopedFileDescriptor readEnd(ends[0]);
        ndk::ScopedFileDescriptor writeEnd(ends[1]);

        ndk::ScopedFileDescriptor copy = writeEnd.dup();
        ASSERT_GE(copy.get(), 0);
        // Holders compare by descriptor number, so a duplicate differs from its source though both
        // refer to the same pipe.
        EXPECT_NE(copy, writeEnd);
        EXPECT_EQ(ndk::ScopedFileDescriptor().dup().get(), -1);
        // Ordered by number: usable as a key.
        std::set<int> numbers{readEnd.get(), writeEnd.get()};
        EXPECT_EQ(readEnd < writeEnd, *numbers.begin() == readEnd.get());
        EXPECT_TRUE(readEnd <= readEnd && readEnd >= readEnd && readEnd == readEnd);

        ndk::ScopedAParcel p(AParcel_create());
        ndk::ScopedFileDescriptor empty;
        EXPECT_EQ(ndk::AParcel_writeData(p.get(), empty), STATUS_UNEXPECTED_NULL);
        ASSERT_EQ(ndk::AParcel_writeNullableData(p.get(), empty), STATUS_OK);
        ASSERT_EQ(ndk::AParcel_writeData(p.get(), copy), STATUS_OK);
        std::vector<ndk::ScopedFileDescriptor> several;
        several.push_back(writeEnd.dup());
        ASSERT_EQ(ndk::AParcel_writeData(p.get(), several), STATUS_OK);
        // The null descriptor is the single word 0. The comparison also rewinds, so the reads
        // below meet the null, the single descriptor and the vector in the order written.
        EXPECT_EQ(wordsOf(p.get()), (Words{0, 1, 0, 1, 1, 1}));

        ndk::ScopedFileDescriptor fd;
        EXPECT_EQ(ndk::AParcel_readData(p.get(), &fd), STATUS_UNEXPECTED_NULL);
        ASSERT_EQ(ndk::AParcel_readData(p.get(), &fd), STATUS_OK);
        std::vector<ndk::ScopedFileDescriptor> readSeveral;
        ASSERT_EQ(ndk::AParcel_readData(p.get(), &readSeveral), STATUS_OK);
        ASSERT_EQ(readSeveral.size(), 1u);
        // A byte written to the descriptor from the vector must come out of the original read end,
        // which proves that it refers to the same pipe.
        ASSERT_EQ(write(readSeveral[0].get(), "k", 1), 1);
        char c = 0;
        ASSERT_EQ(read(readEnd.get(), &c, 1), 1);
        EXPECT_EQ(c, 'k');
        // Both are open at once, so different numbers show that the read gave out its own
        // descriptor; the inode check below shows it is the same pipe.
        EXPECT_NE(fd.get(), copy.get());
        struct stat a {}, b {};
        ASSERT_EQ(fstat(fd.get(), &a), 0);
        ASSERT_EQ(fstat(writeEnd.get(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    EXPECT_EQ(openDescriptors(), baseline) << "descriptors leaked";
}

}  // namespace

// binder_to_string.h: the documented form of each kind of value.
namespace {

enum class Plain : int32_t { kOne = 1 };
enum class Named : int32_t { kTwo = 2 };
// Nothing here calls this directly; ToString finds it by argument-dependent lookup. Plain has no
// such function and prints as its number.
[[maybe_unused]] std::string toString(Named) { return "TWO"; }
struct Printable {
    std::string toString() const { return "Printable{}"; }
};
// Has no text form at all, to reach the fallback message.
struct Opaque {};

TEST(ToStringTest, EveryKindHasItsDocumentedForm) {
    using android::internal::ToString;
    EXPECT_EQ(ToString(true), "true");
    EXPECT_EQ(ToString(int32_t{-3}), "-3");
    EXPECT_EQ(ToString(int8_t{65}), "65") << "a number, not a character";
    EXPECT_EQ(ToString(char16_t{u'A'}), "65");
    EXPECT_EQ(ToString(std::string("x y")), "x y");
    EXPECT_EQ(ToString(Plain::kOne), "1");
    EXPECT_EQ(ToString(Named::kTwo), "TWO");
    EXPECT_EQ(ToString(Printable{}), "Printable{}");
    EXPECT_EQ(ToString(std::vector<int32_t>{1, 2}), "[1, 2]");
    EXPECT_EQ(ToString(std::vector<std::optional<std::string>>{"a", std::nullopt}),
              "[a, (null)]");
    // A shared pointer prints what it points to, and "(null)" when it is empty.
    EXPECT_EQ(ToString(std::make_shared<Printable>()), "Printable{}");
    EXPECT_EQ(ToString(std::shared_ptr<Printable>()), "(null)");
    EXPECT_EQ(ToString(ndk::ScopedFileDescriptor()), "fd:-1");
    // Only the prefix is checked: rfind with position 0 matches nowhere but at the start.
    EXPECT_EQ(ToString(ndk::SpAIBinder()).rfind("binder:", 0), 0u);
    EXPECT_EQ(ToString(Opaque{}), "{no toString() implemented}");
}

}  // namespace
