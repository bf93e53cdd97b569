// Strings: an int32 byte length (-1: null), the UTF-8 bytes, a zero byte, zero padding to a word.
// A device carries UTF-16 on its wire; here the bytes travel as the caller gave them, so the
// text is what the NDK's UTF-8 calls see on either side. A string array is a count (-1: null)
// followed by one such item per element.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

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

binder_status_t AParcel::writeString(const char* string, int32_t length) {
    if (string == nullptr) return writeInt32(kNullLength);
    if (length < 0) return STATUS_BAD_VALUE;
    // Length, bytes and terminator are reserved as one item so a refused write leaves nothing.
    size_t bytes = static_cast<size_t>(length);
    const size_t item = sizeof(int32_t) + padded(bytes + 1);
    uint8_t* room = nullptr;
    if (appendWithinCapacity(item, &room)) {
        // The last word holds the terminator and the padding: zeroed first, the text over it.
        std::memset(room + item - sizeof(int32_t), 0, sizeof(int32_t));
        std::memcpy(room, &length, sizeof(length));
        hostbinder::copyBytes(room + sizeof(length), string, bytes);
        return STATUS_OK;
    }
    binder_status_t status =
            reserve(sizeof(int32_t) + padded(bytes + 1), &room, sizeof(int32_t) + bytes);
    if (status != STATUS_OK) return status;
    std::memcpy(room, &length, sizeof(length));
    hostbinder::copyBytes(room + sizeof(length), string, bytes);
    return STATUS_OK;
}

namespace {

struct StringTarget {
    std::string* text;
    bool isNull;
};

bool allocateStdString(void* data, int32_t length, char** buffer) {
    auto* target = static_cast<StringTarget*>(data);
    target->isNull = length < 0;
    target->text->resize(length < 1 ? 0 : static_cast<size_t>(length) - 1);
    *buffer = target->text->data();
    return true;
}

}  // namespace

binder_status_t AParcel::readString(std::string* out, bool* isNull) const {
    StringTarget target{out, false};
    binder_status_t status = AParcel_readString(this, &target, allocateStdString);
    if (isNull != nullptr) *isNull = target.isNull;
    return status;
}

bool AParcel::readStringEquals(std::string_view expected) const {
    int32_t length = 0;
    if (readInt32(&length) != STATUS_OK || length < 0) return false;
    // The same checks as a string read: the bytes and their terminator are all there.
    size_t bytes = static_cast<size_t>(length);
    const size_t position = static_cast<size_t>(mPosition);
    if (position > mData.size() || bytes >= mData.size() - position) return false;
    const uint8_t* text = mData.data() + position;
    if (text[bytes] != 0) return false;
    mPosition = static_cast<int32_t>(std::min(position + padded(bytes + 1), kMaxDataSize));
    if (bytes != expected.size()) return false;
    return bytes == 0 || std::memcmp(text, expected.data(), bytes) == 0;
}

namespace {

// One string item through an allocator: allocate(length, &buffer) is asked for the bytes plus
// the terminator, or for -1 when the item is null. The bytes and their terminator must both be
// there before anything is allocated.
template <typename Allocate>
binder_status_t readStringItem(const AParcel& parcel, Allocate&& allocate) {
    int32_t length = 0;
    binder_status_t status = parcel.readInt32(&length);
    if (status != STATUS_OK) return status;
    if ((status = checkWireLength(length)) != STATUS_OK) return status;
    char* buffer = nullptr;
    if (length == kNullLength) {
        return allocate(kNullLength, &buffer) ? STATUS_OK : refusal(kNullLength);
    }
    size_t bytes = static_cast<size_t>(length);
    if (bytes >= parcel.remainingBytes()) return STATUS_BAD_VALUE;
    size_t start = static_cast<size_t>(parcel.position());
    if (parcel.bytes()[start + bytes] != 0) return STATUS_BAD_VALUE;
    if (!allocateOrRefuse([&] { return allocate(length + 1, &buffer); }) || buffer == nullptr) {
        return refusal(length + 1);
    }
    const uint8_t* from = parcel.takeBytes(bytes + 1);
    if (from == nullptr) return STATUS_NOT_ENOUGH_DATA;
    hostbinder::copyBytes(buffer, from, bytes + 1);
    return STATUS_OK;
}

}  // namespace

extern "C" {

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // A text appended inside the capacity, the common case, in this body: it allocates nothing,
    // so it needs neither the guard nor the member's call. Anything else takes the member.
    if (string != nullptr && length >= 0) {
        const size_t bytes = static_cast<size_t>(length);
        const size_t item = sizeof(int32_t) + padded(bytes + 1);
        uint8_t* room = nullptr;
        if (parcel->appendWithinCapacity(item, &room)) {
            std::memset(room + item - sizeof(int32_t), 0, sizeof(int32_t));
            std::memcpy(room, &length, sizeof(length));
            hostbinder::copyBytes(room + sizeof(length), string, bytes);
            return STATUS_OK;
        }
    }
    return guardStatus([&] { return parcel->writeString(string, length); });
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] {
        return readStringItem(*parcel, [&](int32_t length, char** buffer) {
            return allocator(stringData, length, buffer);
        });
    });
}

binder_status_t AParcel_writeStringArray(AParcel* parcel, const void* arrayData, int32_t length,
                                         AParcel_stringArrayElementGetter getter) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length < kNullLength || (length > 0 && getter == nullptr)) return STATUS_BAD_VALUE;
    return guardStatus([&]() -> binder_status_t {
        binder_status_t status = parcel->writeInt32(length);
        for (int32_t i = 0; status == STATUS_OK && i < length; ++i) {
            int32_t elementLength = kNullLength;
            const char* element = getter(arrayData, static_cast<size_t>(i), &elementLength);
            status = parcel->writeString(element, elementLength);
        }
        return status;
    });
}

binder_status_t AParcel_readStringArray(const AParcel* parcel, void* arrayData,
                                        AParcel_stringArrayAllocator allocator,
                                        AParcel_stringArrayElementAllocator elementAllocator) {
    if (parcel == nullptr || allocator == nullptr || elementAllocator == nullptr) {
        return STATUS_UNEXPECTED_NULL;
    }
    return guardStatus([&]() -> binder_status_t {
        int32_t count = 0;
        binder_status_t status = parcel->readInt32(&count);
        if (status != STATUS_OK) return status;
        if ((status = checkWireLength(count)) != STATUS_OK) return status;
        // Every element takes at least its length word.
        if (count != kNullLength &&
            static_cast<size_t>(count) > parcel->remaining() / sizeof(int32_t)) {
            return STATUS_BAD_VALUE;
        }
        if (!allocateOrRefuse([&] { return allocator(arrayData, count); })) return refusal(count);
        for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
            auto index = static_cast<size_t>(i);
            status = readStringItem(*parcel, [&](int32_t length, char** buffer) {
                return elementAllocator(arrayData, index, length, buffer);
            });
        }
        return status;
    });
}

}  // extern "C"
