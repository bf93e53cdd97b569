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

// A record's values are a few words: up to eight are copied as two overlapping pieces of 16 or 8
// bytes, where a call to copy them would cost more than the copy (and a loop would be made into
// that call).
inline void copyWords(int32_t* to, const int32_t* from, size_t n) {
    if (n >= 4 && n <= 8) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 4, from + n - 4, 16);
    } else if (n >= 2 && n < 4) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 2, from + n - 2, 8);
    } else if (n == 1) {
        to[0] = from[0];
    } else if (n > 8) {
        std::memcpy(to, from, n * sizeof(int32_t));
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

// A record's values of another length than the frame's: a call, kept out of the filling loop so
// that the loop keeps what it needs in registers. False when memory ran out.
[[gnu::noinline]] inline bool assignValues(std::vector<int32_t>& values, const int32_t* from,
                                           size_t n) noexcept {
    try {
        values.assign(from, from + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Fills a record from its words, which elementWords() has accepted; false when memory ran out.
inline bool fill(LightState& state, const int32_t* element) {
    const size_t n = static_cast<size_t>(element[3]);
    state.value0 = element[2];
    if (state.values.size() == n) [[likely]] {
        copyWords(state.values.data(), element + 4, n);
    } else if (!assignValues(state.values, element + 4, n)) {
        return false;
    }
    state.value1 = element[4 + n];
    state.value2 = element[5 + n];
    state.value3 = element[6 + n];
    return true;
}

// The words of the element at `at` if the element-wise reader would read it whole, else 0.
// Most frames hold exactly the fields known here: that takes one comparison of the frame size and
// one bound. Any other is looked at in full.
inline size_t wholeElementWords(const int32_t* in, size_t available, size_t at) {
    if (available - at >= kElementWords && in[at] == 1) [[likely]] {
        const uint32_t n = static_cast<uint32_t>(in[at + 3]);
        if (n <= available - at - kElementWords &&
            static_cast<uint32_t>(in[at + 1]) == 4 * (kElementWords - 1 + n)) [[likely]] {
            return kElementWords + n;
        }
    }
    return elementWords(in, available, at);
}

// Reads the array a word at a time when every element can be read whole; false when it cannot.
// In place (kFresh false), everything is proven before anything changes, so that the
// element-wise reader then finds the vector as it was, and the filling loop that follows checks
// nothing. Into a vector that only lends its memory (kFresh), each element is proven and filled
// in one pass: what a refused array leaves behind is cleared before the element-wise reader.
template <bool kFresh>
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
    if constexpr (!kFresh) {
        for (size_t i = 0, at = 1; i < count; ++i) {
            const size_t taken = wholeElementWords(in, available, at);
            if (taken == 0) return false;
            at += taken;
        }
    }
    *status = STATUS_OK;
    // countFits bounds the count by the data, so the vector grows no larger than the words.
    try {
        states->resize(count);
    } catch (const std::bad_alloc&) {
        *status = STATUS_NO_MEMORY;
        return true;
    }
    // By pointer, so that the loop keeps its few values in registers.
    const int32_t* const end = in + available;
    const int32_t* element = in + 1;
    for (LightState& state : *states) {
        size_t taken;
        if constexpr (kFresh) {
            taken = wholeElementWords(element, static_cast<size_t>(end - element), 0);
            if (taken == 0) return false;
        } else {
            taken = 1 + static_cast<uint32_t>(element[1]) / 4;
        }
        if (!fill(state, element)) {
            *status = STATUS_NO_MEMORY;
            return true;
        }
        element += taken;
    }
    const size_t at = static_cast<size_t>(element - in);
    AParcel_setDataPosition(parcel, start + static_cast<int32_t>(4 * at));
    return true;
#endif
}

// Reads into the vector in place, as the element-wise reader does.
inline binder_status_t read(const AParcel* parcel, std::vector<LightState>* states) {
    binder_status_t status = STATUS_OK;
    if (readWhole<false>(parcel, states, &status)) return status;
    return readEach(parcel, states);
}

// Reads into a vector whose elements only lend their memory: the result is that of a read into
// a fresh vector. A whole array overwrites every field of every element it keeps; the
// element-wise reader, for the rare array that is not whole, is given an empty vector.
inline binder_status_t readAsFresh(const AParcel* parcel, std::vector<LightState>* states) {
    binder_status_t status = STATUS_OK;
    if (readWhole<true>(parcel, states, &status)) return status;
    states->clear();
    return readEach(parcel, states);
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar::light_state_array
