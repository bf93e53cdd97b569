// Parcel encoding (frozen in docs/wire.md): every item starts 4-byte aligned and takes whole
// 4-byte units; counts and lengths are int32 with -1 for null; a binder is its index in the
// parcel's object table. Every length read from the wire is checked against the bytes that
// remain before anything is allocated for it.
//
// This file holds the parcel itself: its life, its positions, binders and the whole-parcel calls.
// The typed items are in parcel_scalars.cpp, parcel_arrays.cpp, parcel_strings.cpp and
// parcel_descriptors.cpp.
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "binder_internal.h"
#include "copy_bytes.h"
#include "guard.h"
#include "parcel_internal.h"
#include "status_internal.h"
#include "hostbinder/test_hooks.h"

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and the parcel copies int32 values as they are");

using hostbinder::guardStatus;
using hostbinder::kMaxDataSize;

static_assert(kMaxDataSize == static_cast<size_t>(std::numeric_limits<int32_t>::max()));

using hostbinder::kNullLength;
using hostbinder::kUnknownOffset;
using hostbinder::padded;

AParcel::AParcel() { hostbinder::liveParcels.up(); }

// Most parcels hold no binder and no descriptor: their tables are looked at, not walked.
AParcel::~AParcel() {
    if (!mObjects.empty()) releaseObjects();
    if (!mFds.empty()) closeDescriptors();
    hostbinder::liveParcels.down();
}

void AParcel::releaseObjects() {
    for (AIBinder* binder : mObjects) binder->decStrong();
    mObjects.clear();
    mObjectOffsets.clear();
}

// A parcel that holds no binder and no descriptor, the common case, is emptied by a leaf that
// saves no register: anything else is one call further on, taken as its last step.
void AParcel::reset() {
    if (!mObjects.empty() || !mFds.empty()) [[unlikely]] return resetHolding();
    mData.clear();
    mPosition = 0;
}

[[gnu::noinline]] void AParcel::resetHolding() {
    releaseHeld();
    mData.clear();
    mPosition = 0;
}

bool AParcel::recycle(size_t maxCapacity) {
    if (mData.capacity() > maxCapacity) return false;
    reset();
    setWriteLimit(-1);
    mAllowFds = true;
    preparedFor = nullptr;
    return true;
}

namespace hostbinder {
namespace {

// The slots of the live counters: a list that only grows, walked under the lock by a read and by
// a thread looking for a free slot. Neither is on a call's path.
constinit std::mutex liveSlotsLock;
LiveSlot* liveSlots = nullptr;
// A fork taken while another thread holds the lock would leave the child's first new thread, or
// its first read, waiting for ever.
[[maybe_unused]] const int liveSlotsForkSafe = ::pthread_atfork(
        [] { liveSlotsLock.lock(); }, [] { liveSlotsLock.unlock(); },
        [] { liveSlotsLock.unlock(); });

void freeKeptLarge(LiveSlot& slot) noexcept {
    ByteBuffer::freeData(slot.largeData);
    slot.largeData = nullptr;
    slot.largeCapacity = 0;
}

// Gives the slot back at thread exit. Reached only when a slot is claimed, so the hot path never
// pays this object's initialisation check.
struct LiveSlotRelease {
    LiveSlot* slot = nullptr;
    ~LiveSlotRelease();
};
thread_local LiveSlotRelease liveSlotRelease;
// Set once the thread's slot is given back: whatever it frees later (in other exit steps) is
// counted in the shared count, not in a slot that another thread may hold by then.
[[gnu::tls_model("initial-exec")]] thread_local bool liveSlotReleased = false;

LiveSlotRelease::~LiveSlotRelease() {
    liveSlotReleased = true;
    tLiveSlot = nullptr;
    if (slot == nullptr) return;
    // The kept parcels go on to the slot's next thread; a large block would hold megabytes in a
    // slot that may stay unclaimed.
    freeKeptLarge(*slot);
    std::lock_guard<std::mutex> lock(liveSlotsLock);
    slot->held = false;
}

}  // namespace

LiveSlot* claimLiveSlot() noexcept {
    if (liveSlotReleased) return nullptr;
    LiveSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(liveSlotsLock);
        for (LiveSlot* each = liveSlots; each != nullptr; each = each->next) {
            if (!each->held) {
                slot = each;
                break;
            }
        }
        if (slot == nullptr) {
            slot = new (std::nothrow) LiveSlot;
            if (slot == nullptr) return nullptr;
            slot->next = liveSlots;
            liveSlots = slot;
        }
        slot->held = true;
    }
    liveSlotRelease.slot = slot;
    tLiveSlot = slot;
    return slot;
}

int64_t liveTotal(Live kind) noexcept {
    const int index = static_cast<int>(kind);
    std::lock_guard<std::mutex> lock(liveSlotsLock);
    int64_t total = liveUnslotted[index].load(std::memory_order_relaxed);
    for (LiveSlot* each = liveSlots; each != nullptr; each = each->next) {
        total += each->counts[index].load(std::memory_order_relaxed);
        if (kind == Live::Parcels) total -= each->keptCount.load(std::memory_order_relaxed);
    }
    return total;
}


AParcel* makeParcel() { return new AParcel(); }

void deleteOrKeepParcel(AParcel* parcel) {
    if constexpr (kKeepParcels) {
        // Recycling releases the parcel's binders, which may release parcels in turn: the slot
        // is looked at only afterwards.
        if (parcel->recycle(kKeptLargeCapacity)) {
            LiveSlot* slot = tLiveSlot;
            if (slot != nullptr && parcel->releaseLargeData()) {
                const int32_t kept = slot->keptCount.load(std::memory_order_relaxed);
                if (kept < kSlotKeptParcels) {
                    slot->kept[kept] = parcel;
                    slot->keptCount.store(kept + 1, std::memory_order_relaxed);
                    return;
                }
            }
        }
    }
    delete parcel;
}

void releaseKeptLarge() noexcept {
    if (LiveSlot* slot = tLiveSlot) freeKeptLarge(*slot);
}

}  // namespace hostbinder

size_t AParcel::remaining() const {
    size_t position = static_cast<size_t>(mPosition);
    return position >= mData.size() ? 0 : mData.size() - position;
}

binder_status_t AParcel::readBytes(void* out, size_t n) const {
    if (n > remaining()) return STATUS_NOT_ENOUGH_DATA;
    hostbinder::copyBytes(out, mData.data() + mPosition, n);
    // From an unaligned position the padding may carry the position past the end, where later
    // reads fail cleanly.
    size_t next = static_cast<size_t>(mPosition) + padded(n);
    mPosition = static_cast<int32_t>(std::min(next, kMaxDataSize));
    return STATUS_OK;
}

binder_status_t AParcel::reserve(size_t n, uint8_t** room, size_t filled) {
    size_t position = static_cast<size_t>(mPosition);
    if (n > kMaxDataSize - position) return STATUS_NO_MEMORY;
    size_t end = position + n;
    size_t newSize = std::max(end, mData.size());
    if (mWriteLimit >= 0 && newSize > static_cast<size_t>(mWriteLimit)) return STATUS_NO_MEMORY;
    if (newSize > mData.size()) {
        size_t oldSize = mData.size();
        // The room is the caller's to fill, and what it leaves unfilled is zeroed below: only
        // a gap before the position needs zeros here.
        if (!mData.fits(newSize)) mData.reserve(newSize);  // may throw, before anything has changed
        mData.setSizeWithinCapacity(newSize);
        // A position beyond the end leaves a gap, which reads back as zeros.
        if (position > oldSize) std::memset(mData.data() + oldSize, 0, position - oldSize);
    }
    *room = mData.data() + position;
    // The usual unfilled part is the padding of one word: one store instead of a memset. The
    // caller's bytes are written afterwards, over whatever of that word they share.
    if (n - filled <= sizeof(uint32_t) && n >= sizeof(uint32_t) && n > filled) {
        const uint32_t zero = 0;
        std::memcpy(*room + n - sizeof(zero), &zero, sizeof(zero));
    } else if (n > filled) {
        std::memset(*room + filled, 0, n - filled);
    }
    mPosition = static_cast<int32_t>(end);
    return STATUS_OK;
}

binder_status_t AParcel::writeBytes(const void* bytes, size_t n) {
    if (n > kMaxDataSize) return STATUS_NO_MEMORY;
    uint8_t* room = nullptr;
    binder_status_t status = reserve(padded(n), &room, n);
    if (status == STATUS_OK) hostbinder::copyBytes(room, bytes, n);
    return status;
}

binder_status_t AParcel::writeBinder(AIBinder* binder) {
    if (binder == nullptr) return writeInt32(kNullLength);
    // Room in the table first, so that nothing can fail after the index is in the data.
    mObjects.reserve(mObjects.size() + 1);
    mObjectOffsets.reserve(mObjects.size() + 1);
    int32_t offset = mPosition;
    binder_status_t status = writeInt32(static_cast<int32_t>(mObjects.size()));
    if (status != STATUS_OK) return status;
    binder->incStrong();
    mObjects.push_back(binder);
    mObjectOffsets.push_back(offset);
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
    return assign(bytes, objects, {});
}

binder_status_t AParcel::assign(std::span<const uint8_t> bytes, std::span<AIBinder* const> objects,
                                std::span<const int32_t> objectOffsets) {
    if (bytes.size() > kMaxDataSize) return STATUS_BAD_VALUE;
    if (!objectOffsets.empty() && objectOffsets.size() != objects.size()) return STATUS_BAD_VALUE;
    // Everything that may fail comes before anything changes.
    std::vector<AIBinder*> table(objects.begin(), objects.end());
    std::vector<int32_t> offsets(objectOffsets.begin(), objectOffsets.end());
    if (offsets.empty()) offsets.assign(table.size(), kUnknownOffset);
    // The bytes are about to be copied over the room: nothing is zeroed first.
    mData.reserve(bytes.size());
    for (AIBinder* binder : table) binder->incStrong();
    releaseObjects();
    closeDescriptors();
    mData.assign(bytes);
    mObjects = std::move(table);
    mObjectOffsets = std::move(offsets);
    mPosition = 0;
    return STATUS_OK;
}

// As reset(): a parcel that held no binder and no descriptor takes the bytes with no register
// saved, the copy its last step; anything it held is let go one call further on.
void AParcel::assignBytes(std::span<const uint8_t> bytes) {
    mData.reserve(bytes.size());
    if (!mObjects.empty() || !mFds.empty()) [[unlikely]] releaseHeld();
    mPosition = 0;
    mData.assignWithinCapacity(bytes);
}

[[gnu::noinline]] void AParcel::releaseHeld() {
    if (!mObjects.empty()) releaseObjects();
    if (!mFds.empty()) closeDescriptors();
}

binder_status_t AParcel::adopt(hostbinder::ByteBuffer& body, size_t size,
                               std::span<AIBinder* const> objects) {
    if (size > kMaxDataSize || size > body.capacity()) return STATUS_BAD_VALUE;
    std::vector<AIBinder*> table(objects.begin(), objects.end());
    std::vector<int32_t> offsets(table.size(), kUnknownOffset);
    for (AIBinder* binder : table) binder->incStrong();
    if (!mObjects.empty()) releaseObjects();
    if (!mFds.empty()) closeDescriptors();
    mData.clear();
    mData.swap(body);
    mData.setSizeWithinCapacity(size);
    mObjects = std::move(table);
    mObjectOffsets = std::move(offsets);
    mPosition = 0;
    return STATUS_OK;
}

binder_status_t AParcel::copyFrom(const AParcel& other) {
    binder_status_t status = assign(other.bytes(), other.mObjects, other.mObjectOffsets);
    if (status != STATUS_OK) return status;
    std::vector<int> fds;
    fds.reserve(other.mFds.size());
    for (int fd : other.mFds) {
        int copy = hostbinder::duplicateDescriptor(fd);
        if (copy < 0) {
            for (int taken : fds) hostbinder::closeDescriptor(taken);
            return STATUS_NO_MEMORY;
        }
        fds.push_back(copy);
    }
    return assignDescriptors(fds, other.mFdOffsets);
}

binder_status_t AParcel::appendFrom(const AParcel& from, int32_t start, int32_t size) {
    if (&from == this || start < 0 || size < 0) return STATUS_BAD_VALUE;
    size_t first = static_cast<size_t>(start);
    size_t length = static_cast<size_t>(size);
    if (first > from.mData.size() || length > from.mData.size() - first) return STATUS_BAD_VALUE;
    // The entries whose index word lies inside the range travel with it; without their offsets
    // nobody can tell which those are.
    auto inRange = [&](int32_t offset) {
        return offset >= 0 && static_cast<size_t>(offset) >= first &&
               static_cast<size_t>(offset) - first + sizeof(int32_t) <= length;
    };
    std::vector<size_t> binders;
    std::vector<size_t> fds;
    for (size_t i = 0; i < from.mObjects.size(); ++i) {
        if (from.mObjectOffsets[i] == kUnknownOffset) return STATUS_INVALID_OPERATION;
        if (inRange(from.mObjectOffsets[i])) binders.push_back(i);
    }
    for (size_t i = 0; i < from.mFds.size(); ++i) {
        if (from.mFdOffsets[i] == kUnknownOffset) return STATUS_INVALID_OPERATION;
        if (inRange(from.mFdOffsets[i])) fds.push_back(i);
    }
    if (!fds.empty() && !mAllowFds) return STATUS_FDS_NOT_ALLOWED;
    if (mFds.size() + fds.size() > hostbinder::kMaxDescriptors) return STATUS_NO_MEMORY;
    // Every allocation before the first change, so that a failure leaves the parcel as it was.
    mObjects.reserve(mObjects.size() + binders.size());
    mObjectOffsets.reserve(mObjects.size() + binders.size());
    mFds.reserve(mFds.size() + fds.size());
    mFdOffsets.reserve(mFds.size() + fds.size());
    std::vector<int> copies;
    for (size_t i : fds) {
        int copy = hostbinder::duplicateDescriptor(from.mFds[i]);
        if (copy < 0) {
            for (int taken : copies) hostbinder::closeDescriptor(taken);
            return STATUS_NO_MEMORY;
        }
        copies.push_back(copy);
    }
    int32_t base = mPosition;
    uint8_t* room = nullptr;
    binder_status_t status = length == 0 ? STATUS_OK : reserve(length, &room, length);
    if (status != STATUS_OK) {
        for (int taken : copies) hostbinder::closeDescriptor(taken);
        return status;
    }
    hostbinder::copyBytes(room, from.mData.data() + first, length);
    auto rewrite = [&](int32_t fromOffset, size_t index) {
        auto offset = static_cast<int32_t>(base + (fromOffset - start));
        auto value = static_cast<int32_t>(index);
        std::memcpy(mData.data() + offset, &value, sizeof(value));
        return offset;
    };
    for (size_t i : binders) {
        AIBinder* binder = from.mObjects[i];
        binder->incStrong();
        mObjectOffsets.push_back(rewrite(from.mObjectOffsets[i], mObjects.size()));
        mObjects.push_back(binder);
    }
    for (size_t k = 0; k < fds.size(); ++k) {
        mFdOffsets.push_back(rewrite(from.mFdOffsets[fds[k]], mFds.size()));
        mFds.push_back(copies[k]);
    }
    return STATUS_OK;
}

namespace {
binder_status_t readFailureHeader(const AParcel& header, int32_t exception, AStatus** status);

// A header written anywhere but appended inside the capacity, or one that reports a failure.
[[gnu::noinline]] binder_status_t writeHeader(AParcel& parcel, const AStatus& status) {
    return guardStatus([&]() -> binder_status_t {
        binder_status_t result = parcel.writeInt32(status.exception);
        if (result != STATUS_OK || status.exception == EX_NONE) return result;
        result = parcel.writeString(status.message.data(),
                                    static_cast<int32_t>(status.message.size()));
        if (result != STATUS_OK || status.exception != EX_SERVICE_SPECIFIC) return result;
        return parcel.writeInt32(status.serviceSpecific);
    });
}
}  // namespace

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
    // Binder references and descriptor indices mean nothing without their tables.
    if (!parcel->objects().empty() || !parcel->descriptors().empty()) {
        return STATUS_INVALID_OPERATION;
    }
    std::span<const uint8_t> data = parcel->bytes();
    if (start > data.size() || len > data.size() - start) return STATUS_BAD_VALUE;
    if (len == 0) return STATUS_OK;
    if (buffer == nullptr) return STATUS_UNEXPECTED_NULL;
    hostbinder::copyBytes(buffer, data.data() + start, len);
    return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    // Exactly the bytes given, unpadded: a parcel may then end inside a word, as a received one
    // can, so that a reader's handling of such an end can be exercised.
    return guardStatus([&]() -> binder_status_t {
        if (len > kMaxDataSize) return STATUS_NO_MEMORY;
        uint8_t* room = nullptr;
        binder_status_t status = parcel->reserve(len, &room, len);
        if (status == STATUS_OK) hostbinder::copyBytes(room, buffer, len);
        return status;
    });
}

binder_status_t AParcel_appendFrom(const AParcel* from, AParcel* to, int32_t start, int32_t size) {
    if (from == nullptr || to == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return to->appendFrom(*from, start, size); });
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
    // Nearly every reply says OK: one word, appended inside the capacity without a call.
    uint8_t* room = nullptr;
    if (status->exception == EX_NONE && parcel->appendWithinCapacity(sizeof(int32_t), &room)) {
        const int32_t none = EX_NONE;
        std::memcpy(room, &none, sizeof(none));
        return STATUS_OK;
    }
    return writeHeader(*parcel, *status);
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t exception = EX_NONE;
    binder_status_t result = parcel->readInt32(&exception);
    if (result != STATUS_OK) return result;
    // An OK header is that word alone and reads as the shared OK status: nothing to allocate,
    // so neither the message nor the guard is needed.
    if (exception == EX_NONE) {
        *status = AStatus_newOk();
        return STATUS_OK;
    }
    return readFailureHeader(*parcel, exception, status);
}

}  // extern "C"

namespace {
// The rest of a header that reports a failure, out of line so that the OK header's path saves
// no registers and builds no frame.
[[gnu::noinline]] binder_status_t readFailureHeader(const AParcel& header, int32_t exception,
                                                    AStatus** status) {
    const AParcel* parcel = &header;
    binder_status_t result = STATUS_OK;
    return guardStatus([&]() -> binder_status_t {
        // No writer puts a transport failure into a header, so one that claims it is forged.
        if (exception == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
        std::string message;
        int32_t serviceSpecific = 0;
        result = parcel->readString(&message);
        if (result == STATUS_OK && exception == EX_SERVICE_SPECIFIC) {
            result = parcel->readInt32(&serviceSpecific);
        }
        if (result != STATUS_OK) return result;
        AStatus* read =
                hostbinder::newStatusFromHeader(exception, serviceSpecific, std::move(message));
        if (read == nullptr) return STATUS_NO_MEMORY;
        *status = read;
        return STATUS_OK;
    });
}
}  // namespace

extern "C" {

void ABinderHost_setParcelWriteLimit(AParcel* parcel, int32_t limit) {
    if (parcel != nullptr) parcel->setWriteLimit(limit);
}

int64_t ABinderHost_liveParcelCount(void) {
    return hostbinder::liveParcels.total();
}

int64_t ABinderHost_liveStatusCount(void) {
    return hostbinder::liveStatuses.total();
}

}  // extern "C"
