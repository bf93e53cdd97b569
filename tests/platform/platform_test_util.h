// Shared by the platform tests: a fixture that fails a test which leaks binders, parcels or
// statuses, and a way to see a parcel's bytes.
#pragma once

#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <cstdint>
#include <vector>

// Counts are taken in the constructor and checked in the destructor, so that objects held by a
// derived fixture's members are inside the measured span.
class LeakCheckedTest : public ::testing::Test {
protected:
    LeakCheckedTest()
        : mBinders(ABinderHost_liveBinderCount()),
          mParcels(ABinderHost_liveParcelCount()),
          mStatuses(ABinderHost_liveStatusCount()) {}
    ~LeakCheckedTest() override {
        EXPECT_EQ(ABinderHost_liveBinderCount(), mBinders) << "binders leaked";
        EXPECT_EQ(ABinderHost_liveParcelCount(), mParcels) << "parcels leaked";
        EXPECT_EQ(ABinderHost_liveStatusCount(), mStatuses) << "statuses leaked";
    }

private:
    const int64_t mBinders;
    const int64_t mParcels;
    const int64_t mStatuses;
};

// The parcel's data as int32 words (every item is whole words), read through the public API so
// that it also works for parcels holding binders. Leaves the position at 0.
inline std::vector<int32_t> wordsOf(const AParcel* parcel) {
    std::vector<int32_t> words;
    AParcel_setDataPosition(parcel, 0);
    int32_t word = 0;
    while (AParcel_readInt32(parcel, &word) == STATUS_OK) words.push_back(word);
    AParcel_setDataPosition(parcel, 0);
    return words;
}

// A parcel holding exactly these words, positioned at 0.
inline AParcel* parcelOfWords(const std::vector<int32_t>& words) {
    AParcel* parcel = AParcel_create();
    AParcel_unmarshal(parcel, reinterpret_cast<const uint8_t*>(words.data()),
                      words.size() * sizeof(int32_t));
    AParcel_setDataPosition(parcel, 0);
    return parcel;
}

// Little-endian word from four characters in memory order, for readable string golden bytes.
constexpr int32_t chars(char a, char b, char c, char d) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(a)) |
                                static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
