// The LightState array of KXsetLight, a word at a time. Every field of a LightState is an int32,
// so an array of them is a run of words: count, then per element the non-null marker, the frame
// size, value0, the values' count and values, value1, value2, value3. Written and read a field at a
// time, an element costs a dozen platform calls; here the whole array is built in memory and
// handed over in one call, or copied out in one call and taken apart in place.
//
// Reading takes that way only an array it can prove the element-wise reader would take whole:
// every marker 1, every frame reaching all its fields, every count inside the data. Anything
// else (a null, a short or misaligned frame, a count past the end, a parcel holding binders) is
// read again from its start by the element-wise reader, into the vector as it was before (or,
// for a vector that only lends its memory, an empty one), so that statuses, partial results and
// the parcel's position stay exactly what that reader gives.
//
// Internal to the library; included by its tests and benchmarks so that they exercise this code.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace aidl::vendor::zarvo::hardware::quenvar::light_state_array {

// Words of one element besides its values: marker, size, value0, count, value1, value2, value3.
inline constexpr size_t kElementWords = 7;
// Arrays up to this many words are built and taken apart on the stack, without the heap.
inline constexpr size_t kStackWords = 256;

// One platform call per field.
inline binder_status_t writeEach(AParcel* parcel, const std::vector<LightState>& states) {
    if (states.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return STATUS_BAD_VALUE;
    }
    return AParcel_writeParcelableArray(parcel, &states, static_cast<int32_t>(states.size()),
                                        ::ndk::AParcel_writeStdVectorParcelableElement<LightState>);
}

inline binder_status_t readEach(const AParcel* parcel, std::vector<LightState>* states) {
    return AParcel_readParcelableArray(parcel, states,
                                       ::ndk::AParcel_stdVectorExternalAllocator<LightState>,
                                       ::ndk::AParcel_readStdVectorParcelableElement<LightState>);
}

// A record's values are a few words: up to eight are stored one by one, where a call to copy
// them would cost more than the copy (and a loop would be made into that call).
inline void copyWords(int32_t* to, const int32_t* from, size_t n) {
    switch (n) {
        case 8: to[7] = from[7]; [[fallthrough]];
        case 7: to[6] = from[6]; [[fallthrough]];
        case 6: to[5] = from[5]; [[fallthrough]];
        case 5: to[4] = from[4]; [[fallthrough]];
        case 4: to[3] = from[3]; [[fallthrough]];
        case 3: to[2] = from[2]; [[fallthrough]];
        case 2: to[1] = from[1]; [[fallthrough]];
        case 1: to[0] = from[0]; [[fallthrough]];
        case 0: break;
        default: std::memcpy(to, from, n * sizeof(int32_t)); break;
    }
}

// Room for n words: on the stack when they fit, else on the heap; null when memory ran out.
class Words {
public:
    explicit Words(size_t n)
        : mHeap(n > kStackWords ? new (std::nothrow) int32_t[n] : nullptr),
          mData(n > kStackWords ? mHeap.get() : mStack.data()) {}
    int32_t* data() { return mData; }

private:
    std::array<int32_t, kStackWords> mStack;
    std::unique_ptr<int32_t[]> mHeap;
    int32_t* mData;
};

inline binder_status_t write(AParcel* parcel, const std::vector<LightState>& states) {
    if (states.empty()) return writeEach(parcel, states);
    // Everything after the count word, which must fit an int32 count of words (and so every
    // frame size an int32); whatever does not is the element-wise writer's to refuse. Sizes of
    // vectors in memory cannot add up past a size_t.
    constexpr size_t kMaxWords = static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 4;
    if (states.size() > kMaxWords / kElementWords) return writeEach(parcel, states);
    size_t words = kElementWords * states.size();
    for (const LightState& state : states) words += state.values.size();
    if (words > kMaxWords) return writeEach(parcel, states);
    Words room(words);
    int32_t* out = room.data();
    if (out == nullptr) return STATUS_NO_MEMORY;
    for (const LightState& state : states) {
        const size_t n = state.values.size();
        out[0] = 1;
        out[1] = static_cast<int32_t>(4 * (kElementWords - 1 + n));
        out[2] = state.value0;
        out[3] = static_cast<int32_t>(n);
        copyWords(out + 4, state.values.data(), n);
        out += 4 + n;
        out[0] = state.value1;
        out[1] = state.value2;
        out[2] = state.value3;
        out += 3;
    }
    // An int32 array is its count and its words: written as one, with the word count in the
    // place of the element count, which then replaces it in place.
    const int32_t start = AParcel_getDataPosition(parcel);
    binder_status_t status =
            AParcel_writeInt32Array(parcel, room.data(), static_cast<int32_t>(words));
    if (status != STATUS_OK) return status;
    const int32_t end = AParcel_getDataPosition(parcel);
    // On written data these three calls cannot fail.
    AParcel_setDataPosition(parcel, start);
    AParcel_writeInt32(parcel, static_cast<int32_t>(states.size()));
    AParcel_setDataPosition(parcel, end);
    return STATUS_OK;
}

// The words an array's count allows at all: no element takes fewer than kElementWords.
inline bool countFits(const int32_t* in, size_t available) {
    return in[0] >= 0 && static_cast<size_t>(in[0]) <= (available - 1) / kElementWords;
}

// Whether the element-wise reader would read the element at `at` whole, its frame reaching all
// its fields; if so, the words it takes with its marker.
inline size_t elementWords(const int32_t* in, size_t available, size_t at) {
    const size_t left = available - at;
    if (left < kElementWords || in[at] != 1) return 0;
    // As unsigned words a negative frame size or count is larger than any data, so the bounds
    // below refuse it too.
    const uint32_t frame = static_cast<uint32_t>(in[at + 1]);
    const size_t n = static_cast<uint32_t>(in[at + 3]);
    const size_t frameWords = frame / 4;
    // A frame may be longer than the fields known here (a newer writer's), never shorter, and
    // ends on a word inside the data.
    if (frame % 4 != 0 || frameWords > left - 1 || n > frameWords ||
        frameWords - n < kElementWords - 1) {
        return 0;
    }
    return 1 + frameWords;
}

// Fills a record from its words, which elementWords() has accepted.
inline void fill(LightState& state, const int32_t* element) {
    const size_t n = static_cast<size_t>(element[3]);
    state.value0 = element[2];
    if (state.values.size() == n) {
        copyWords(state.values.data(), element + 4, n);
    } else {
        state.values.assign(element + 4, element + 4 + n);
    }
    state.value1 = element[4 + n];
    state.value2 = element[5 + n];
    state.value3 = element[6 + n];
}

// Reads the array a word at a time when every element can be read whole; false when it cannot.
// In place, everything is proven before anything changes, so that the element-wise reader then
// finds the vector as it was. Into lent memory (kInPlace false) proving and filling are one pass,
// and the caller empties the vector before the element-wise reader takes over.
template <bool kInPlace>
inline bool readWhole([[maybe_unused]] const AParcel* parcel,
                      [[maybe_unused]] std::vector<LightState>* states,
                      [[maybe_unused]] binder_status_t* status) {
    // Copying a parcel's bytes out came to devices later than the rest of the parcel calls.
#if defined(__ANDROID__) && __ANDROID_API__ < 33
    return false;
#else
    const int32_t start = AParcel_getDataPosition(parcel);
    const int32_t size = AParcel_getDataSize(parcel);
    if (start < 0 || size < start || size - start < 4) return false;
    // Whole words only: a word cut by the end of the data is the element-wise reader's failure.
    // The copy is of what the parcel already holds, so at most as large again.
    const size_t available = static_cast<size_t>(size - start) / 4;
    Words room(available);
    const int32_t* in = room.data();
    if (in == nullptr ||
        AParcel_marshal(parcel, reinterpret_cast<uint8_t*>(room.data()),
                        static_cast<size_t>(start), available * 4) != STATUS_OK ||
        !countFits(in, available)) {
        return false;
    }
    const size_t count = static_cast<size_t>(in[0]);
    size_t at = 1;
    if constexpr (kInPlace) {
        for (size_t i = 0; i < count; ++i) {
            const size_t taken = elementWords(in, available, at);
            if (taken == 0) return false;
            at += taken;
        }
    }

    *status = STATUS_OK;
    try {
        states->resize(count);
        at = 1;
        for (LightState& state : *states) {
            size_t taken = 0;
            if constexpr (kInPlace) {
                taken = 1 + static_cast<size_t>(in[at + 1] / 4);
            } else if ((taken = elementWords(in, available, at)) == 0) {
                return false;
            }
            fill(state, in + at);
            at += taken;
        }
    } catch (const std::bad_alloc&) {
        *status = STATUS_NO_MEMORY;
        return true;
    }
    AParcel_setDataPosition(parcel, start + static_cast<int32_t>(4 * at));
    return true;
#endif
}

// Reads into the vector in place, as the element-wise reader does.
inline binder_status_t read(const AParcel* parcel, std::vector<LightState>* states) {
    binder_status_t status = STATUS_OK;
    if (readWhole<true>(parcel, states, &status)) return status;
    return readEach(parcel, states);
}

// Reads into a vector whose elements only lend their memory: the result is that of a read into
// a fresh vector. A whole array overwrites every field of every element it keeps; the
// element-wise reader, for the rare array that is not whole, is given an empty vector.
inline binder_status_t readAsFresh(const AParcel* parcel, std::vector<LightState>* states) {
    binder_status_t status = STATUS_OK;
    if (readWhole<false>(parcel, states, &status)) return status;
    states->clear();
    return readEach(parcel, states);
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar::light_state_array
