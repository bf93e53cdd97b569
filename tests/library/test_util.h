// Shared by the library tests: parcels, their bytes as readable hex, and hand-written items.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace quenvar_test {

inline ndk::ScopedAParcel newParcel() {
    return ndk::ScopedAParcel(AParcel_create());
}

// The parcel's data from byte `from` to its end as 32-bit words in hex, most significant byte
// first, one space between words ("00000010 00636261"): the notation of docs/wire.md. Every item
// is whole words; a trailing partial word would show as "<n bytes>". Position unchanged.
inline std::string hexOf(const AParcel* parcel, int32_t from = 0) {
    const int32_t size = AParcel_getDataSize(parcel);
    if (from >= size) return "";
    std::vector<uint8_t> bytes(static_cast<size_t>(size - from));
    if (AParcel_marshal(parcel, bytes.data(), static_cast<size_t>(from), bytes.size()) !=
        STATUS_OK) {
        return "<unmarshallable>";
    }
    std::string hex;
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        const uint32_t word = static_cast<uint32_t>(bytes[i]) |
                              static_cast<uint32_t>(bytes[i + 1]) << 8 |
                              static_cast<uint32_t>(bytes[i + 2]) << 16 |
                              static_cast<uint32_t>(bytes[i + 3]) << 24;
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", word);
        if (!hex.empty()) hex += ' ';
        hex += digits;
    }
    if (i < bytes.size()) hex += " <" + std::to_string(bytes.size() - i) + " bytes>";
    return hex;
}

// The int32 at a byte position, read without moving the parcel's position.
inline int32_t int32At(const AParcel* parcel, int32_t position) {
    const int32_t saved = AParcel_getDataPosition(parcel);
    int32_t value = 0x7bad7bad;
    AParcel_setDataPosition(parcel, position);
    AParcel_readInt32(parcel, &value);
    AParcel_setDataPosition(parcel, saved);
    return value;
}

// Writes the values as int32 items; the first failure is returned.
inline binder_status_t writeInt32s(AParcel* parcel, std::initializer_list<int32_t> values) {
    for (int32_t value : values) {
        if (binder_status_t status = AParcel_writeInt32(parcel, value); status != STATUS_OK) {
            return status;
        }
    }
    return STATUS_OK;
}

inline binder_status_t writeText(AParcel* parcel, const std::string& text) {
    return AParcel_writeString(parcel, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace quenvar_test
