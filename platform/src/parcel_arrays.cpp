// Arrays: an int32 count (-1: null), then the elements. Numeric elements lie packed at their own
// size (an int64 array is count, then 8 bytes per element; a byte array is padded to a word at
// its end); bool and char elements take an int32 word each, as the single values do; a
// parcelable array holds whatever its element writer wrote. Every count read is checked against
// the bytes that remain, at the smallest size an element can have, before the allocator runs.
#include <cstdint>
#include <cstring>

#include "copy_bytes.h"
#include "guard.h"
#include "parcel_internal.h"

using hostbinder::allocateOrRefuse;
using hostbinder::checkWireLength;
using hostbinder::guardStatus;
using hostbinder::kMaxDataSize;
using hostbinder::kNullLength;
using hostbinder::padded;
using hostbinder::refusal;

namespace {

// Shape of a write: -1 is null, other negatives and a missing buffer are the caller's mistake.
binder_status_t checkWriteLength(const void* array, int32_t length) {
    // A null array is accepted with length 0, which writes an empty array, and with length -1. A
    // null array with length 3 is refused, as is length -2 with any pointer.
    if (length < kNullLength || (array == nullptr && length > 0)) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

// Reads a count and checks that so many elements of at least elementBytes each fit in what
// remains. The comparison divides the remaining bytes, so no count overflows it.
// Inlined: for the int32 arrays of records a call here costs as much as the check.
[[gnu::always_inline]] inline binder_status_t readCount(const AParcel& parcel, size_t elementBytes,
                                                        int32_t* count) {
    // The read moves the position past the count, so a count refused below leaves the position
    // just after it, not back at the start of the array.
    binder_status_t status = parcel.readInt32(count);
    if (status != STATUS_OK) return status;
    if ((status = checkWireLength(*count)) != STATUS_OK) return status;
    // A null count skips the test, since its cast to size_t would give a huge number. With 20
    // bytes left after the count and 8-byte elements, 20 / 8 gives 2, so a count of 2 passes and 3
    // is refused.
    if (*count != kNullLength &&
        static_cast<size_t>(*count) > parcel.remainingBytes() / elementBytes) {
        return STATUS_BAD_VALUE;
    }
    return STATUS_OK;
}

// Count and elements as one reservation, so that a refused write leaves nothing.
template <typename T>
binder_status_t writePacked(AParcel* parcel, const T* array, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // The length alone decides that the array is null: with -1 the pointer is not looked at, and
    // the item is the single word -1.
    if (length == kNullLength) return guardStatus([&] { return parcel->writeInt32(kNullLength); });
    binder_status_t status = checkWriteLength(array, length);
    if (status != STATUS_OK) return status;
    return guardStatus([&]() -> binder_status_t {
        size_t count = static_cast<size_t>(length);
        // Dividing the limit keeps the product below from wrapping even where size_t has 32 bits.
        // For 8-byte elements the largest count is 2147483643 / 8 = 268435455, which makes
        // 2147483640 bytes of elements plus 4 for the count.
        if (count > (kMaxDataSize - sizeof(int32_t)) / sizeof(T)) return STATUS_NO_MEMORY;
        size_t bytes = count * sizeof(T);
        const size_t item = sizeof(int32_t) + padded(bytes);
        uint8_t* room = nullptr;
        // This succeeds when the position is at the end of the data and the item fits the append
        // limit. Overwriting earlier data, growing the buffer and honouring a write limit are left
        // to reserve() below.
        if (parcel->appendWithinCapacity(item, &room)) {
            // Only a byte array has padding: its last word is zeroed before the bytes go over it.
            if (item != sizeof(int32_t) + bytes) {
                // Five bytes make an item of 4 + 8 = 12, so the word at offset 8 is zeroed. The
                // copy then puts the fifth byte at offset 8, and offsets 9 to 11 stay zero instead
                // of carrying old buffer contents.
                std::memset(room + item - sizeof(int32_t), 0, sizeof(int32_t));
            }
            std::memcpy(room, &length, sizeof(length));
            hostbinder::copyBytes(room + sizeof(length), array, bytes);
            return STATUS_OK;
        }
        // The third argument is the part filled here, so reserve() zeroes the padding itself: for
        // five bytes it is 9 of 12, leaving three to be zeroed.
        binder_status_t result =
                parcel->reserve(sizeof(int32_t) + padded(bytes), &room, sizeof(int32_t) + bytes);
        if (result != STATUS_OK) return result;
        std::memcpy(room, &length, sizeof(length));
        hostbinder::copyBytes(room + sizeof(length), array, bytes);
        return STATUS_OK;
    });
}

// Reads the count, has the caller's allocator supply the buffer, then copies the elements in one
// run. T is named by the callers because it cannot be deduced from the allocator's type. A failure
// after the count has been read does not restore the position.
template <typename T, typename Allocator>
binder_status_t readPacked(const AParcel* parcel, void* arrayData, Allocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&]() -> binder_status_t {
        int32_t count = 0;
        binder_status_t status = readCount(*parcel, sizeof(T), &count);
        if (status != STATUS_OK) return status;
        T* buffer = nullptr;
        // The allocator is told of a null array by the length -1, and may refuse it; that gives
        // STATUS_UNEXPECTED_NULL rather than STATUS_NO_MEMORY. No elements follow, so the read
        // ends here.
        if (count == kNullLength) {
            return allocator(arrayData, kNullLength, &buffer) ? STATUS_OK : refusal(kNullLength);
        }
        // An empty array still reaches the allocator, with length 0, and may leave the buffer
        // null. For a positive count a null buffer is treated as a refusal even if the allocator
        // returned true, because the copy below needs somewhere to write.
        if (!allocateOrRefuse([&] { return allocator(arrayData, count, &buffer); }) ||
            (buffer == nullptr && count > 0)) {
            return refusal(count);
        }
        const size_t bytes = static_cast<size_t>(count) * sizeof(T);
        // The pointer leads into the parcel's own data, so it is used at once, before anything
        // could change the parcel. The position moves on by the padded size: five bytes advance it
        // by 8, matching what writePacked laid down.
        const uint8_t* from = parcel->takeBytes(bytes);
        if (from == nullptr) return STATUS_NOT_ENOUGH_DATA;
        hostbinder::copyBytes(buffer, from, bytes);
        return STATUS_OK;
    });
}

// Elements of one word each, written by get(i) as an int32.
template <typename Get>
binder_status_t writeWords(AParcel* parcel, int32_t length, Get&& get) {
    // Callers must have refused lengths below -1 already, as the cast to size_t would turn one
    // into an enormous count. They also make sure that get can be called whenever the length is
    // positive.
    return guardStatus([&]() -> binder_status_t {
        if (length == kNullLength) return parcel->writeInt32(kNullLength);
        size_t count = static_cast<size_t>(length);
        // The 1 taken off leaves space for the count word: at most 536870910 elements, which with
        // the count make 536870911 words, or 2147483644 bytes, still within int32.
        if (count > kMaxDataSize / sizeof(int32_t) - 1) return STATUS_NO_MEMORY;
        uint8_t* room = nullptr;
        const size_t bytes = sizeof(int32_t) * (count + 1);
        // All the bytes are declared as filled, so nothing is zeroed first; the loop must
        // therefore write every word. While it runs, get must not write to this parcel, since room
        // points into its buffer and growth could move that.
        binder_status_t status = parcel->reserve(bytes, &room, bytes);
        if (status != STATUS_OK) return status;
        std::memcpy(room, &length, sizeof(length));
        for (size_t i = 0; i < count; ++i) {
            int32_t word = get(i);
            std::memcpy(room + sizeof(int32_t) * (i + 1), &word, sizeof(word));
        }
        return STATUS_OK;
    });
}

}  // namespace

extern "C" {

// The element type of this and the other packed writers comes from the pointer, so the pointer's
// type alone fixes the size on the wire.
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length) {
    return writePacked(parcel, arrayData, length);
}
binder_status_t AParcel_writeUint32Array(AParcel* parcel, const uint32_t* arrayData,
                                         int32_t length) {
    return writePacked(parcel, arrayData, length);
}
binder_status_t AParcel_writeInt64Array(AParcel* parcel, const int64_t* arrayData, int32_t length) {
    return writePacked(parcel, arrayData, length);
}
binder_status_t AParcel_writeUint64Array(AParcel* parcel, const uint64_t* arrayData,
                                         int32_t length) {
    return writePacked(parcel, arrayData, length);
}
binder_status_t AParcel_writeFloatArray(AParcel* parcel, const float* arrayData, int32_t length) {
    return writePacked(parcel, arrayData, length);
}
binder_status_t AParcel_writeDoubleArray(AParcel* parcel, const double* arrayData, int32_t length) {
    return writePacked(parcel, arrayData, length);
}
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length) {
    return writePacked(parcel, arrayData, length);
}

binder_status_t AParcel_writeCharArray(AParcel* parcel, const char16_t* arrayData, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length != kNullLength && checkWriteLength(arrayData, length) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    // char16_t is unsigned, so 0xFFFF goes out as 65535 and not as -1. Three characters take 16
    // bytes: the count and three words.
    return writeWords(parcel, length,
                      [&](size_t i) { return static_cast<int32_t>(arrayData[i]); });
}

binder_status_t AParcel_writeBoolArray(AParcel* parcel, const void* arrayData, int32_t length,
                                       AParcel_boolArrayGetter getter) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // The array pointer is not tested, because it is handed to the getter unread and its meaning
    // is the getter's affair. A null or empty array needs no getter.
    if (length < kNullLength || (length > 0 && getter == nullptr)) return STATUS_BAD_VALUE;
    return writeWords(parcel, length,
                      [&](size_t i) { return static_cast<int32_t>(getter(arrayData, i)); });
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) {
    return readPacked<int32_t>(parcel, arrayData, allocator);
}
binder_status_t AParcel_readUint32Array(const AParcel* parcel, void* arrayData,
                                        AParcel_uint32ArrayAllocator allocator) {
    return readPacked<uint32_t>(parcel, arrayData, allocator);
}
binder_status_t AParcel_readInt64Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int64ArrayAllocator allocator) {
    return readPacked<int64_t>(parcel, arrayData, allocator);
}
binder_status_t AParcel_readUint64Array(const AParcel* parcel, void* arrayData,
                                        AParcel_uint64ArrayAllocator allocator) {
    return readPacked<uint64_t>(parcel, arrayData, allocator);
}
binder_status_t AParcel_readFloatArray(const AParcel* parcel, void* arrayData,
                                       AParcel_floatArrayAllocator allocator) {
    return readPacked<float>(parcel, arrayData, allocator);
}
binder_status_t AParcel_readDoubleArray(const AParcel* parcel, void* arrayData,
                                        AParcel_doubleArrayAllocator allocator) {
    return readPacked<double>(parcel, arrayData, allocator);
}
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
    return readPacked<int8_t>(parcel, arrayData, allocator);
}

binder_status_t AParcel_readCharArray(const AParcel* parcel, void* arrayData,
                                      AParcel_charArrayAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&]() -> binder_status_t {
        int32_t count = 0;
        // The size checked is that of the wire word, 4 bytes, not the 2 of a char16_t in memory.
        // With 12 bytes left, at most 3 characters are accepted.
        binder_status_t status = readCount(*parcel, sizeof(int32_t), &count);
        if (status != STATUS_OK) return status;
        char16_t* buffer = nullptr;
        if (count == kNullLength) {
            return allocator(arrayData, kNullLength, &buffer) ? STATUS_OK : refusal(kNullLength);
        }
        if (!allocateOrRefuse([&] { return allocator(arrayData, count, &buffer); }) ||
            (buffer == nullptr && count > 0)) {
            return refusal(count);
        }
        for (int32_t i = 0; i < count; ++i) {
            int32_t word = 0;
            // A failure here ends the read with the earlier elements already stored in the
            // caller's buffer.
            if ((status = parcel->readInt32(&word)) != STATUS_OK) return status;
            // The upper half of the word is dropped, not checked: 0x00010041 reads as 0x0041.
            buffer[i] = static_cast<char16_t>(word);
        }
        return STATUS_OK;
    });
}

binder_status_t AParcel_readBoolArray(const AParcel* parcel, void* arrayData,
                                      AParcel_boolArrayAllocator allocator,
                                      AParcel_boolArraySetter setter) {
    if (parcel == nullptr || allocator == nullptr || setter == nullptr) {
        return STATUS_UNEXPECTED_NULL;
    }
    return guardStatus([&]() -> binder_status_t {
        int32_t count = 0;
        binder_status_t status = readCount(*parcel, sizeof(int32_t), &count);
        if (status != STATUS_OK) return status;
        // A null array needs no branch of its own, as there is no buffer to receive: the allocator
        // gets -1, refusal() picks the status if it declines, and the loop below does not run for
        // a negative count.
        if (!allocateOrRefuse([&] { return allocator(arrayData, count); })) return refusal(count);
        for (int32_t i = 0; i < count; ++i) {
            int32_t word = 0;
            if ((status = parcel->readInt32(&word)) != STATUS_OK) return status;
            // Any word other than zero reads as true, so 2 is accepted as well as 1.
            setter(arrayData, static_cast<size_t>(i), word != 0);
        }
        return STATUS_OK;
    });
}

binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData,
                                             int32_t length,
                                             AParcel_writeParcelableElement elementWriter) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length < kNullLength || (length > 0 && elementWriter == nullptr)) return STATUS_BAD_VALUE;
    return guardStatus([&]() -> binder_status_t {
        // The count goes in before the elements, whose sizes are not known in advance, so this is
        // not one reservation. If an element writer fails, the count and the earlier elements stay
        // in the parcel. A length of -1 writes the null count and skips the loop.
        binder_status_t status = parcel->writeInt32(length);
        for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
            status = elementWriter(parcel, arrayData, static_cast<size_t>(i));
        }
        return status;
    });
}

binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                            AParcel_parcelableArrayAllocator allocator,
                                            AParcel_readParcelableElement elementReader) {
    if (parcel == nullptr || allocator == nullptr || elementReader == nullptr) {
        return STATUS_UNEXPECTED_NULL;
    }
    return guardStatus([&]() -> binder_status_t {
        int32_t count = 0;
        // No element takes less than one int32, which bounds what the allocator may be asked for.
        binder_status_t status = readCount(*parcel, sizeof(int32_t), &count);
        if (status != STATUS_OK) return status;
        if (!allocateOrRefuse([&] { return allocator(arrayData, count); })) return refusal(count);
        // The element reader moves the position itself, so each element starts where the one
        // before it stopped. The first failure ends the loop and its status is returned; a null or
        // empty array returns the STATUS_OK of the count.
        for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
            status = elementReader(parcel, arrayData, static_cast<size_t>(i));
        }
        return status;
    });
}

}  // extern "C"
