// Single values. 32-bit values take one word and 64-bit values two, copied as they are in memory
// (the wire is little-endian, as this host); bool, char and byte are widened to an int32, as on a
// device, and read back from its low bits.
#include <bit>
#include <cstdint>
#include <cstring>

#include "guard.h"
#include "parcel_internal.h"

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and the parcel copies values as they are");
static_assert(sizeof(float) == 4 && sizeof(double) == 8);

using hostbinder::guardStatus;

namespace {

// Forced inline: the int32 calls are the hottest in the platform, and a call layer here costs as
// much as the write itself.
template <typename T>
[[gnu::always_inline]] inline binder_status_t writeScalar(AParcel* parcel, T value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return parcel->writeValue(value); });
}

template <typename T>
[[gnu::always_inline]] inline binder_status_t readScalar(const AParcel* parcel, T* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readValue(value);
}

// The narrow types travel as an int32 word; reading keeps the low bits of whatever a peer sent.
template <typename T>
[[gnu::always_inline]] inline binder_status_t readNarrow(const AParcel* parcel, T* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t word = 0;
    binder_status_t status = parcel->readInt32(&word);
    if (status == STATUS_OK) *value = static_cast<T>(word);
    return status;
}

// An int32 that needs reserve(): it grows the data or meets a write limit.
[[gnu::noinline]] binder_status_t writeInt32Growing(AParcel* parcel, int32_t value) noexcept {
    return guardStatus([&] { return parcel->writeInt32(value); });
}

// An int32 anywhere but appended inside the capacity. Overwriting in place (a record's size
// word) needs no reserve() either, and is a leaf that saves no register: whatever would need
// one is a call further on. Kept out of line, so that the append stays a leaf too.
[[gnu::noinline]] binder_status_t writeInt32Elsewhere(AParcel* parcel, int32_t value) noexcept {
    if (uint8_t* room = parcel->overwriteWithinData(sizeof(value))) [[likely]] {
        std::memcpy(room, &value, sizeof(value));
        return STATUS_OK;
    }
    return writeInt32Growing(parcel, value);
}

}  // namespace

extern "C" {

// Spelled out rather than through writeScalar: written so, the compiler keeps the fast path of the
// most frequent call in its body instead of a call to a clone.
binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    uint8_t* room = nullptr;
    if (!parcel->appendWithinCapacity(sizeof(value), &room)) [[unlikely]] {
        return writeInt32Elsewhere(parcel, value);
    }
    std::memcpy(room, &value, sizeof(value));
    return STATUS_OK;
}
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
    return writeScalar(parcel, value);
}
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    return writeScalar(parcel, value);
}
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
    return writeScalar(parcel, value);
}
binder_status_t AParcel_writeFloat(AParcel* parcel, float value) {
    return writeScalar(parcel, value);
}
binder_status_t AParcel_writeDouble(AParcel* parcel, double value) {
    return writeScalar(parcel, value);
}
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    return writeScalar(parcel, static_cast<int32_t>(value));
}
binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value) {
    return writeScalar(parcel, static_cast<int32_t>(value));
}
binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value) {
    return writeScalar(parcel, static_cast<int32_t>(value));
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    return readScalar(parcel, value);
}
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
    return readScalar(parcel, value);
}
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    return readScalar(parcel, value);
}
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
    return readScalar(parcel, value);
}
binder_status_t AParcel_readFloat(const AParcel* parcel, float* value) {
    return readScalar(parcel, value);
}
binder_status_t AParcel_readDouble(const AParcel* parcel, double* value) {
    return readScalar(parcel, value);
}
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t word = 0;
    binder_status_t status = parcel->readInt32(&word);
    if (status == STATUS_OK) *value = word != 0;
    return status;
}
binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value) {
    return readNarrow(parcel, value);
}
binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value) {
    return readNarrow(parcel, value);
}

}  // extern "C"
