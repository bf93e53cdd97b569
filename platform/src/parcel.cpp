// Parcel encoding (frozen in docs/wire.md): every item starts 4-byte aligned and takes whole
// 4-byte units; counts and lengths are int32 with -1 for null; a binder is its index in the
// parcel's object table. Every length read from the wire is checked against the bytes that
// remain before anything is allocated for it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "binder_internal.h"
#include "guard.h"
#include "parcel_internal.h"
#include "status_internal.h"
#include "hostbinder/test_hooks.h"

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and the parcel copies int32 values as they are");

using hostbinder::guardStatus;
using hostbinder::kMaxDataSize;

namespace {

static_assert(kMaxDataSize == static_cast<size_t>(std::numeric_limits<int32_t>::max()));
constexpr int32_t kNullLength = -1;

// Only call with n <= kMaxDataSize, so the rounding cannot wrap.
constexpr size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Status of an allocator that refused: a refused null is the caller's "must not be null".
binder_status_t refusal(int32_t announcedLength) {
    return announcedLength == kNullLength ? STATUS_UNEXPECTED_NULL : STATUS_NO_MEMORY;
}

// Runs a caller's allocator. A container asked for more elements than it can ever hold throws
// std::length_error, not std::bad_alloc: at 32 bits a vector of records holds fewer elements than
// the bytes of a parcel can announce. That is a refused allocation like any other.
template <typename Allocate>
bool allocateOrRefuse(Allocate&& allocate) {
    try {
        return allocate();
    } catch (const std::length_error&) {
        return false;
    }
}

// A length read from the wire: -1 is null, other negatives are malformed.
binder_status_t checkWireLength(int32_t length) {
    return length < kNullLength ? STATUS_BAD_VALUE : STATUS_OK;
}

}  // namespace

AParcel::AParcel() { hostbinder::liveParcels.up(); }

AParcel::~AParcel() {
    releaseObjects();
    hostbinder::liveParcels.down();
}

void AParcel::releaseObjects() {
    for (AIBinder* binder : mObjects) binder->decStrong();
    mObjects.clear();
}

void AParcel::reset() {
    releaseObjects();
    mData.clear();
    mPosition = 0;
}

bool AParcel::recycle(size_t maxCapacity) {
    if (mData.capacity() > maxCapacity) return false;
    reset();
    mWriteLimit = -1;
    preparedFor = nullptr;
    return true;
}

namespace hostbinder {
namespace {

// Under a sanitizer every parcel is a fresh allocation, so that one used after its release is
// caught rather than found reused.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepParcels = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
        __has_feature(memory_sanitizer)
constexpr bool kKeepParcels = false;
#else
constexpr bool kKeepParcels = true;
#endif
#else
constexpr bool kKeepParcels = true;
#endif

// A call needs two parcels at once (request and reply), a nested call two more. Only small ones
// are kept, so that one large transaction does not pin its memory to the thread.
constexpr int kKeptParcels = 4;
constexpr size_t kKeptCapacity = 4096;

// Kept parcels do not count as live. The shelf has no destructor, so that reaching it costs no
// initialisation check; the closer, armed by the first parcel kept, empties it at thread exit, after
// which parcels are simply freed.
struct ParcelShelf {
    AParcel* parcels[kKeptParcels];
    int count;
    bool armed;
    bool closed;
};
// Static TLS: the general model's lookup on every access would cost about as much as the
// allocation the shelf saves.
[[gnu::tls_model("initial-exec")]] thread_local ParcelShelf shelf{};

struct ShelfCloser {
    void arm() { shelf.armed = true; }
    ~ShelfCloser() {
        shelf.closed = true;
        while (shelf.count > 0) {
            liveParcels.up();  // the destructor counts it down again
            delete shelf.parcels[--shelf.count];
        }
    }
};
thread_local ShelfCloser closer;

}  // namespace

AParcel* newParcel() {
    if constexpr (kKeepParcels) {
        if (shelf.count > 0) {
            liveParcels.up();
            return shelf.parcels[--shelf.count];
        }
    }
    return new AParcel();
}

void deleteParcel(AParcel* parcel) {
    if (parcel == nullptr) return;
    if constexpr (kKeepParcels) {
        // Recycling releases the parcel's binders, which may release parcels in turn: the shelf
        // is looked at only afterwards.
        if (!shelf.closed && parcel->recycle(kKeptCapacity) && !shelf.closed &&
            shelf.count < kKeptParcels) {
            if (!shelf.armed) closer.arm();
            shelf.parcels[shelf.count++] = parcel;
            liveParcels.down();
            return;
        }
    }
    delete parcel;
}

}  // namespace hostbinder

size_t AParcel::remaining() const {
    size_t position = static_cast<size_t>(mPosition);
    return position >= mData.size() ? 0 : mData.size() - position;
}

binder_status_t AParcel::setPosition(int32_t position) const {
    if (position < 0) return STATUS_BAD_VALUE;
    mPosition = position;
    return STATUS_OK;
}

binder_status_t AParcel::readBytes(void* out, size_t n) const {
    if (n > remaining()) return STATUS_NOT_ENOUGH_DATA;
    if (n > 0) std::memcpy(out, mData.data() + mPosition, n);
    // From an unaligned position the padding may carry the position past the end, where later
    // reads fail cleanly.
    size_t next = static_cast<size_t>(mPosition) + padded(n);
    mPosition = static_cast<int32_t>(std::min(next, kMaxDataSize));
    return STATUS_OK;
}

binder_status_t AParcel::reserve(size_t n, uint8_t** room) {
    size_t position = static_cast<size_t>(mPosition);
    if (n > kMaxDataSize - position) return STATUS_NO_MEMORY;
    size_t end = position + n;
    size_t newSize = std::max(end, mData.size());
    if (mWriteLimit >= 0 && newSize > static_cast<size_t>(mWriteLimit)) return STATUS_NO_MEMORY;
    if (newSize > mData.size()) {
        size_t oldSize = mData.size();
        if (!mData.fits(newSize)) {
            mData.resize(newSize);  // may throw, before anything has changed
        } else {
            mData.setSizeWithinCapacity(newSize);
            // A position beyond the end leaves a gap, which reads back as zeros.
            if (position > oldSize) std::memset(mData.data() + oldSize, 0, position - oldSize);
        }
    }
    *room = mData.data() + position;
    if (n > 0) std::memset(*room, 0, n);
    mPosition = static_cast<int32_t>(end);
    return STATUS_OK;
}

binder_status_t AParcel::writeBytes(const void* bytes, size_t n) {
    if (n > kMaxDataSize) return STATUS_NO_MEMORY;
    uint8_t* room = nullptr;
    binder_status_t status = reserve(padded(n), &room);
    if (status == STATUS_OK && n > 0) std::memcpy(room, bytes, n);
    return status;
}

binder_status_t AParcel::writeString(const char* string, int32_t length) {
    if (string == nullptr) return writeInt32(kNullLength);
    if (length < 0) return STATUS_BAD_VALUE;
    // Length, bytes and terminator are reserved as one item so a refused write leaves nothing.
    size_t bytes = static_cast<size_t>(length);
    uint8_t* room = nullptr;
    binder_status_t status = reserve(sizeof(int32_t) + padded(bytes + 1), &room);
    if (status != STATUS_OK) return status;
    std::memcpy(room, &length, sizeof(length));
    std::memcpy(room + sizeof(length), string, bytes);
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
    if (bytes >= remaining()) return false;
    const uint8_t* text = mData.data() + mPosition;
    if (text[bytes] != 0) return false;
    size_t next = static_cast<size_t>(mPosition) + padded(bytes + 1);
    mPosition = static_cast<int32_t>(std::min(next, kMaxDataSize));
    return std::string_view(reinterpret_cast<const char*>(text), bytes) == expected;
}

binder_status_t AParcel::writeBinder(AIBinder* binder) {
    if (binder == nullptr) return writeInt32(kNullLength);
    // Room in the table first, so that nothing can fail after the index is in the data.
    mObjects.reserve(mObjects.size() + 1);
    binder_status_t status = writeInt32(static_cast<int32_t>(mObjects.size()));
    if (status != STATUS_OK) return status;
    binder->incStrong();
    mObjects.push_back(binder);
    return STATUS_OK;
}

binder_status_t AParcel::readBinder(AIBinder** binder) const {
    int32_t index = 0;
    binder_status_t status = readInt32(&index);
    if (status != STATUS_OK) return status;
    if (index == kNullLength) {
        *binder = nullptr;
        return STATUS_OK;
    }
    if (index < 0 || static_cast<size_t>(index) >= mObjects.size()) return STATUS_BAD_VALUE;
    *binder = mObjects[static_cast<size_t>(index)];
    (*binder)->incStrong();
    return STATUS_OK;
}

binder_status_t AParcel::assign(std::span<const uint8_t> bytes, std::span<AIBinder* const> objects) {
    if (bytes.size() > kMaxDataSize) return STATUS_BAD_VALUE;
    // Everything that may fail comes before anything changes.
    std::vector<AIBinder*> table(objects.begin(), objects.end());
    if (!mData.fits(bytes.size())) mData.resize(bytes.size());
    for (AIBinder* binder : table) binder->incStrong();
    releaseObjects();
    mData.assign(bytes);
    mObjects = std::move(table);
    mPosition = 0;
    return STATUS_OK;
}

extern "C" {

AParcel* AParcel_create(void) {
    return hostbinder::guardPointer([] { return hostbinder::newParcel(); });
}

void AParcel_delete(AParcel* parcel) { hostbinder::deleteParcel(parcel); }

binder_status_t AParcel_reset(AParcel* parcel) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    parcel->reset();
    return STATUS_OK;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    return parcel == nullptr ? 0 : parcel->dataSize();
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    return parcel == nullptr ? 0 : parcel->position();
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->setPosition(position);
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // Binder references mean nothing outside this process.
    if (!parcel->objects().empty()) return STATUS_INVALID_OPERATION;
    std::span<const uint8_t> data = parcel->bytes();
    if (start > data.size() || len > data.size() - start) return STATUS_BAD_VALUE;
    if (len == 0) return STATUS_OK;
    if (buffer == nullptr) return STATUS_UNEXPECTED_NULL;
    std::memcpy(buffer, data.data() + start, len);
    return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    // Exactly the bytes given, unpadded: a parcel may then end inside a word, as a received one
    // can, so that a reader's handling of such an end can be exercised.
    return guardStatus([&]() -> binder_status_t {
        if (len > kMaxDataSize) return STATUS_NO_MEMORY;
        uint8_t* room = nullptr;
        binder_status_t status = parcel->reserve(len, &room);
        if (status == STATUS_OK && len > 0) std::memcpy(room, buffer, len);
        return status;
    });
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return parcel->writeInt32(value); });
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readInt32(value);
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return parcel->writeString(string, length); });
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&]() -> binder_status_t {
        int32_t length = 0;
        binder_status_t status = parcel->readInt32(&length);
        if (status != STATUS_OK) return status;
        if ((status = checkWireLength(length)) != STATUS_OK) return status;
        char* buffer = nullptr;
        if (length == kNullLength) {
            return allocator(stringData, kNullLength, &buffer) ? STATUS_OK : refusal(kNullLength);
        }
        // The bytes and their terminator must both be there before anything is allocated.
        size_t bytes = static_cast<size_t>(length);
        if (bytes >= parcel->remaining()) return STATUS_BAD_VALUE;
        size_t start = static_cast<size_t>(parcel->position());
        if (parcel->bytes()[start + bytes] != 0) return STATUS_BAD_VALUE;
        if (!allocateOrRefuse([&] { return allocator(stringData, length + 1, &buffer); }) ||
            buffer == nullptr) {
            return refusal(length + 1);
        }
        return parcel->readBytes(buffer, bytes + 1);
    });
}

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* array, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length == kNullLength) return guardStatus([&] { return parcel->writeInt32(kNullLength); });
    if (length < 0 || (array == nullptr && length > 0)) return STATUS_BAD_VALUE;
    return guardStatus([&]() -> binder_status_t {
        size_t count = static_cast<size_t>(length);
        if (count > kMaxDataSize / sizeof(int32_t)) return STATUS_NO_MEMORY;
        uint8_t* room = nullptr;
        binder_status_t status = parcel->reserve(sizeof(int32_t) * (count + 1), &room);
        if (status != STATUS_OK) return status;
        std::memcpy(room, &length, sizeof(length));
        if (count > 0) std::memcpy(room + sizeof(length), array, count * sizeof(int32_t));
        return STATUS_OK;
    });
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&]() -> binder_status_t {
        int32_t count = 0;
        binder_status_t status = parcel->readInt32(&count);
        if (status != STATUS_OK) return status;
        if ((status = checkWireLength(count)) != STATUS_OK) return status;
        int32_t* buffer = nullptr;
        if (count == kNullLength) {
            return allocator(arrayData, kNullLength, &buffer) ? STATUS_OK : refusal(kNullLength);
        }
        size_t elements = static_cast<size_t>(count);
        if (elements > parcel->remaining() / sizeof(int32_t)) return STATUS_BAD_VALUE;
        if (!allocateOrRefuse([&] { return allocator(arrayData, count, &buffer); }) ||
            (buffer == nullptr && count > 0)) {
            return refusal(count);
        }
        return parcel->readBytes(buffer, elements * sizeof(int32_t));
    });
}

binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData,
                                             int32_t length,
                                             AParcel_writeParcelableElement elementWriter) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (length < kNullLength || (length > 0 && elementWriter == nullptr)) return STATUS_BAD_VALUE;
    return guardStatus([&]() -> binder_status_t {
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
        binder_status_t status = parcel->readInt32(&count);
        if (status != STATUS_OK) return status;
        if ((status = checkWireLength(count)) != STATUS_OK) return status;
        // No element takes less than one int32, which bounds what the allocator may be asked for.
        if (count != kNullLength &&
            static_cast<size_t>(count) > parcel->remaining() / sizeof(int32_t)) {
            return STATUS_BAD_VALUE;
        }
        if (!allocateOrRefuse([&] { return allocator(arrayData, count); })) return refusal(count);
        for (int32_t i = 0; status == STATUS_OK && i < count; ++i) {
            status = elementReader(parcel, arrayData, static_cast<size_t>(i));
        }
        return status;
    });
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return parcel->writeBinder(binder); });
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return parcel->readBinder(binder);
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    // A transport failure is not an answer: it becomes the transaction's own result.
    if (status->exception == EX_TRANSACTION_FAILED) return status->transport;
    return guardStatus([&]() -> binder_status_t {
        binder_status_t result = parcel->writeInt32(status->exception);
        if (result != STATUS_OK || status->exception == EX_NONE) return result;
        result = parcel->writeString(status->message.data(),
                                     static_cast<int32_t>(status->message.size()));
        if (result != STATUS_OK || status->exception != EX_SERVICE_SPECIFIC) return result;
        return parcel->writeInt32(status->serviceSpecific);
    });
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&]() -> binder_status_t {
        int32_t exception = EX_NONE;
        binder_status_t result = parcel->readInt32(&exception);
        if (result != STATUS_OK) return result;
        // No writer puts a transport failure into a header, so one that claims it is forged.
        if (exception == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
        std::string message;
        int32_t serviceSpecific = 0;
        if (exception != EX_NONE) {
            result = parcel->readString(&message);
            if (result == STATUS_OK && exception == EX_SERVICE_SPECIFIC) {
                result = parcel->readInt32(&serviceSpecific);
            }
            if (result != STATUS_OK) return result;
        }
        // An OK header has no text to hand over.
        AStatus* read = exception == EX_NONE ? AStatus_newOk()
                                             : hostbinder::newStatusFromHeader(
                                                       exception, serviceSpecific, std::move(message));
        if (read == nullptr) return STATUS_NO_MEMORY;
        *status = read;
        return STATUS_OK;
    });
}

void ABinderHost_setParcelWriteLimit(AParcel* parcel, int32_t limit) {
    if (parcel != nullptr) parcel->setWriteLimit(limit);
}

int64_t ABinderHost_liveParcelCount(void) {
    return hostbinder::liveParcels.count.load(std::memory_order_relaxed);
}

int64_t ABinderHost_liveStatusCount(void) {
    return hostbinder::liveStatuses.count.load(std::memory_order_relaxed);
}

}  // extern "C"
