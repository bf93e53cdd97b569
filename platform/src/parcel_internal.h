// The parcel object behind the C API. A transport serialises a parcel as its bytes plus its object
// table (bytes() and objects()) and rebuilds one on the other side with assign(); the data refers
// to a binder only by its index in the table, so the table can be rewritten (local binders to
// handles and back) without touching the bytes.
//
// File descriptors live in a second table of the same kind (descriptors()): the data holds the
// index, the parcel owns every descriptor in the table and closes them when it is reset or
// deleted, and a reader gets a duplicate. A transport sends the table's descriptors in order with
// the frame that carries the bytes (SCM_RIGHTS) and rebuilds the receiving parcel with
// assignDescriptors(), which takes over the descriptors that arrived. Each table also records
// where in the data its entries' indices lie, so that AParcel_appendFrom can carry a range's
// binders and descriptors into another parcel's tables; a transport that carries the positions
// passes them to assign() and assignDescriptors(), one that does not leaves them unknown and
// appendFrom then refuses such a parcel's binders and descriptors. Positions from a peer are only
// ever used inside a range that appendFrom has bounds-checked against the data.
//
// Whether descriptors may be written at all: a request for a remote binder allows them when its
// RemotePeer::carriesDescriptors() says so, and a reply when the CallingIdentityScope the
// transport set for the incoming call says the caller can take them (binder_internal.h).
#pragma once

#include <android/binder_parcel.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "copy_bytes.h"
#include "guard.h"

namespace hostbinder {

// Largest parcel data: positions and sizes travel as int32.
inline constexpr size_t kMaxDataSize = 0x7fffffff;

// Most descriptors one parcel (so one transaction) may hold. A receiver accepts no more, so a
// peer cannot make it hold an unbounded number open; 64 is far beyond what a call passes and well
// inside what one sendmsg carries (253 on Linux).
inline constexpr size_t kMaxDescriptors = 64;

// Counts and lengths on the wire: -1 is null, other negatives are malformed.
inline constexpr int32_t kNullLength = -1;
// Where the table position of an entry's index is not known (a table given without them).
inline constexpr int32_t kUnknownOffset = -1;

// Whether this is a sanitizer build (address, thread or memory), under gcc or clang.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
        __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
// Under a sanitizer every parcel is a fresh allocation, so that one used after its release is
// caught rather than found reused.
inline constexpr bool kKeepParcels = !kSanitized;
// A kept parcel keeps at most this much data memory.
inline constexpr size_t kKeptCapacity = 4096;
// The memory of a large parcel (from kKeptLargeFrom up to kKeptLargeCapacity: a whole transaction
// at the default limit, its capacity doubled) is kept apart, one block per live slot, for the next
// buffer of that thread that grows as far: large calls made one after another reuse one block
// rather than take a fresh one each time, whose pages fault in again as it is filled. Smaller
// blocks are left to the heap, which serves them again from its free lists without new pages;
// from its mmap threshold (128 KiB to begin with) up, a freed block goes back to the system. A
// binder thread gives its block back once its connection is idle (releaseKeptLarge).
inline constexpr size_t kKeptLargeFrom = 128 * 1024;
inline constexpr size_t kKeptLargeCapacity = 2 * 1024 * 1024;

// Only call with n <= kMaxDataSize, so the rounding cannot wrap.
constexpr size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The bytes of a parcel. Unlike std::vector it can grow by a few bytes inside its capacity without
// a call, which keeps an int32 write a handful of instructions; its capacity survives clear(), so a
// reused parcel does not allocate again.
class ByteBuffer {
public:
    // Room kept before the bytes of every allocation, which only a transport uses: it writes a
    // frame header there and sends header and bytes as one run, neither copied nor gathered.
    static constexpr size_t kRoomBefore = 32;

    ByteBuffer() = default;
    ~ByteBuffer() { freeData(mData); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    const uint8_t* data() const { return mData; }
    uint8_t* data() { return mData; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    const uint8_t* begin() const { return mData; }
    const uint8_t* end() const { return mData + mSize; }
    uint8_t operator[](size_t i) const { return mData[i]; }
    // The kRoomBefore bytes before data(), or null while nothing is allocated. Not part of the
    // contents: writable through a const buffer, as a send writes its header into it.
    uint8_t* roomBefore() const { return mData == nullptr ? nullptr : mData - kRoomBefore; }
    // Frees memory that was some buffer's data(), with its room; takes null.
    static void freeData(void* data) {
        if (data != nullptr) std::free(static_cast<uint8_t*>(data) - kRoomBefore);
    }

    // True when the size can become n without allocating.
    bool fits(size_t n) const { return n <= mCapacity; }
    size_t capacity() const { return mCapacity; }
    // How far an append may reach without a call: the capacity (never past kMaxDataSize, as
    // positions are int32), or 0 while appends are held to the slow path (a write limit is set).
    // One comparison against it stands for three in every append.
    size_t appendLimit() const { return mAppendLimit; }
    void holdAppends(bool held) {
        mAppendsHeld = held;
        refreshAppendLimit();
    }
    // Grows or shrinks to n bytes; bytes added are zero. Throws std::bad_alloc, as a vector would.
    void resize(size_t n) {
        if (n > mCapacity) grow(n);
        if (n > mSize) std::memset(mData + mSize, 0, n - mSize);
        mSize = n;
    }
    // Inside the capacity only: the caller fills the bytes added.
    void setSizeWithinCapacity(size_t n) { mSize = n; }
    void clear() { mSize = 0; }
    void assign(std::span<const uint8_t> bytes) {
        reserve(bytes.size());
        assignWithinCapacity(bytes);
    }
    // After reserve(bytes.size()): the size set first, so that the copy may be the last step.
    void assignWithinCapacity(std::span<const uint8_t> bytes) {
        mSize = bytes.size();
        hostbinder::copyBytes(mData, bytes.data(), bytes.size());
    }
    // Capacity for n bytes, the data kept and nothing zeroed: for a caller that fills the room
    // itself (a socket read). Throws std::bad_alloc.
    void reserve(size_t n) {
        if (n > mCapacity) grow(n);
    }
    // Gives the memory back; the buffer is empty afterwards.
    void release() {
        freeData(mData);
        mData = nullptr;
        mSize = mCapacity = 0;
        refreshAppendLimit();
    }
    // Empties the buffer, its memory becoming the thread's kept large block when larger than the
    // one kept and no larger than kKeptLargeCapacity; freed otherwise. For a buffer of at least
    // kKeptLargeFrom bytes.
    void releaseToKeptLarge() noexcept {
        LiveSlot* slot = tLiveSlot;
        if (slot != nullptr && mCapacity <= kKeptLargeCapacity && mCapacity > slot->largeCapacity) {
            freeData(slot->largeData);
            slot->largeData = mData;
            slot->largeCapacity = mCapacity;
        } else {
            freeData(mData);
        }
        mData = nullptr;
        mSize = mCapacity = 0;
        refreshAppendLimit();
    }
    // Exchanges the memory of two buffers: a received frame's body becomes a parcel's data, and
    // the parcel's old memory the room for the next body, with no copy either way.
    void swap(ByteBuffer& other) noexcept {
        std::swap(mData, other.mData);
        std::swap(mSize, other.mSize);
        std::swap(mCapacity, other.mCapacity);
        refreshAppendLimit();
        other.refreshAppendLimit();
    }

private:
    void grow(size_t atLeast) {
        size_t capacity = mCapacity < 64 ? 64 : mCapacity;
        while (capacity < atLeast) capacity = capacity > kMaxDataSize / 2 ? atLeast : capacity * 2;
        if constexpr (kKeepParcels) {
            if (capacity >= kKeptLargeFrom && adoptKeptLarge(atLeast, 2 * capacity)) return;
        }
        void* block = std::realloc(mData == nullptr ? nullptr : mData - kRoomBefore,
                                   capacity + kRoomBefore);
        if (block == nullptr) throw std::bad_alloc();
        mData = static_cast<uint8_t*>(block) + kRoomBefore;
        mCapacity = capacity;
        refreshAppendLimit();
    }
    void refreshAppendLimit() {
        mAppendLimit = mAppendsHeld ? 0 : std::min(mCapacity, kMaxDataSize);
    }
    // The thread's kept large block in place of the memory held, all of whose capacity is
    // copied over, as realloc would (a socket read fills the room past the size); false when none
    // is kept, or it is smaller than atLeast or larger than atMost (a buffer growing a little
    // does not take a block many times its size).
    bool adoptKeptLarge(size_t atLeast, size_t atMost) noexcept {
        LiveSlot* slot = tLiveSlot;
        if (slot == nullptr || slot->largeData == nullptr || slot->largeCapacity < atLeast ||
            slot->largeCapacity > atMost) {
            return false;
        }
        auto* data = static_cast<uint8_t*>(slot->largeData);
        hostbinder::copyBytes(data, mData, mCapacity);
        freeData(mData);
        mData = data;
        mCapacity = slot->largeCapacity;
        slot->largeData = nullptr;
        slot->largeCapacity = 0;
        refreshAppendLimit();
        return true;
    }

    uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mCapacity = 0;
    size_t mAppendLimit = 0;
    bool mAppendsHeld = false;
};

}  // namespace hostbinder

struct AParcel {
    AParcel();
    ~AParcel();
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;

    // --- primitives shared by every typed read and write -----------------------------------
    // A fixed-size value read and written whole: the fast path of every scalar.
    template <typename T>
    binder_status_t readValue(T* value) const {
        static_assert(sizeof(T) % 4 == 0);
        if (!remainAtPosition(sizeof(T))) return STATUS_NOT_ENOUGH_DATA;
        // Not negative once it passed: taken as unsigned, it needs no widening of its sign. The
        // end is the sum remainAtPosition() formed, so the compiler keeps it for the store.
        const uint32_t position = static_cast<uint32_t>(mPosition);
        const size_t end = size_t{position} + sizeof(T);
        std::memcpy(value, mData.data() + position, sizeof(T));
        mPosition = static_cast<int32_t>(end);
        return STATUS_OK;
    }
    template <typename T>
    binder_status_t writeValue(T value) {
        static_assert(sizeof(T) % 4 == 0);
        size_t position = static_cast<size_t>(mPosition);
        size_t end = position + sizeof(value);
        if (position == mData.size() && end <= mData.appendLimit()) {
            mData.setSizeWithinCapacity(end);
            std::memcpy(mData.data() + position, &value, sizeof(value));
            mPosition = static_cast<int32_t>(end);
            return STATUS_OK;
        }
        return writeBytes(&value, sizeof(value));
    }
    // Reads n bytes at the position and moves it past them, rounded up to 4.
    binder_status_t readBytes(void* out, size_t n) const;
    // readBytes() without its call or its copy: the n bytes at the position, which then moves as
    // readBytes() moves it; null, with nothing moved, when fewer than n remain.
    const uint8_t* takeBytes(size_t n) const {
        if (!remainAtPosition(n)) return nullptr;
        const size_t position = static_cast<size_t>(mPosition);
        const size_t next = position + hostbinder::padded(n);
        mPosition = static_cast<int32_t>(std::min(next, hostbinder::kMaxDataSize));
        return mData.data() + position;
    }
    // Whether n bytes lie between the position and the end. Every read asks, so at 64 bits it is
    // one sum and one comparison: the position read as unsigned 32 bits (a negative one then lies
    // beyond any data, as it must) plus n cannot wrap there.
    bool remainAtPosition(size_t n) const {
        if constexpr (sizeof(size_t) >= 8) {
            return uint64_t{static_cast<uint32_t>(mPosition)} + n <= mData.size();
        } else {
            const size_t position = static_cast<size_t>(mPosition);
            return position <= mData.size() && mData.size() - position >= n;
        }
    }
    // Bytes between the position and the end, as remaining() counts them, without its call.
    size_t remainingBytes() const {
        size_t position = static_cast<size_t>(mPosition);
        return position >= mData.size() ? 0 : mData.size() - position;
    }
    binder_status_t readInt32(int32_t* value) const { return readValue(value); }
    // Bytes between the position and the end; 0 when the position lies beyond the end.
    size_t remaining() const;
    // Room for n bytes at the position (whole items ask for multiples of 4); moves the position
    // past it. The caller writes the first `filled` bytes at once and the rest come zeroed, so
    // that no byte is written twice. Overwrites in place inside the data, grows it at the end;
    // fails without change when the data would pass the write limit or int32.
    binder_status_t reserve(size_t n, uint8_t** room, size_t filled = 0);
    // reserve()'s common case without its call: n bytes appended at the end, inside the capacity,
    // with no write limit set; *room is where the caller then fills all n bytes. False, with
    // nothing changed, whenever that case does not hold; the caller then takes reserve().
    bool appendWithinCapacity(size_t n, uint8_t** room) {
        // Taken as unsigned 32 bits, a negative position lies beyond any limit, as it must.
        const size_t position = static_cast<uint32_t>(mPosition);
        // The append limit keeps the end inside the capacity, kMaxDataSize (positions are int32)
        // and any write limit. With a 64-bit size_t the sum cannot wrap (n is an item's size,
        // far below 2^63); with a 32-bit one it is checked without forming it.
        const size_t limit = mData.appendLimit();
        const bool tooLong = sizeof(size_t) >= 8 ? position + n > limit
                                                 : position > limit || n > limit - position;
        if (tooLong || position != mData.size()) return false;
        const size_t end = position + n;
        mData.setSizeWithinCapacity(end);
        mPosition = static_cast<int32_t>(end);
        *room = mData.data() + position;
        return true;
    }
    // reserve()'s in-place case without its call: n bytes that lie wholly inside the data, where
    // nothing grows (and a write limit the data already keeps to still holds). The caller fills
    // all n bytes. Null, with nothing changed, otherwise.
    uint8_t* overwriteWithinData(size_t n) {
        size_t position = static_cast<size_t>(mPosition);
        if (position > mData.size() || mData.size() - position < n ||
            (mWriteLimit >= 0 && mData.size() > static_cast<size_t>(mWriteLimit))) {
            return nullptr;
        }
        mPosition = static_cast<int32_t>(position + n);
        return mData.data() + position;
    }
    // Appends n bytes inside the capacity; false, with nothing changed, wherever
    // appendWithinCapacity() declines. For a few bytes (an interface token), so a plain copy.
    bool appendCopyWithinCapacity(const void* bytes, size_t n) {
        uint8_t* room = nullptr;
        if (!appendWithinCapacity(n, &room)) return false;
        std::memcpy(room, bytes, n);
        return true;
    }
    // Whether the n bytes at the position equal bytes; if so the position moves on by advance
    // (capped as readBytes() caps it), otherwise nothing moves.
    bool skipIfEqual(const void* bytes, size_t n, size_t advance) const {
        if (!remainAtPosition(n) || std::memcmp(mData.data() + mPosition, bytes, n) != 0) {
            return false;
        }
        const size_t next = static_cast<size_t>(mPosition) + advance;
        mPosition = static_cast<int32_t>(std::min(next, hostbinder::kMaxDataSize));
        return true;
    }
    binder_status_t writeBytes(const void* bytes, size_t n);
    binder_status_t writeInt32(int32_t value) { return writeValue(value); }

    // --- whole items used by the platform itself -------------------------------------------
    binder_status_t writeString(const char* string, int32_t length);
    // A null string on the wire reads as an empty one with *isNull set.
    binder_status_t readString(std::string* out, bool* isNull = nullptr) const;
    // Reads a string item and tells whether it is non-null and equal to expected, without copying
    // it out; false also when the item is malformed or missing.
    bool readStringEquals(std::string_view expected) const;

    binder_status_t writeBinder(AIBinder* binder);
    binder_status_t readBinder(AIBinder** binder) const;

    // Writes a duplicate of fd (null for a negative one); reads a duplicate the caller owns.
    binder_status_t writeDescriptor(int fd);
    binder_status_t readDescriptor(int* fd) const;
    bool allowsDescriptors() const { return mAllowFds; }
    void setAllowDescriptors(bool allow) { mAllowFds = allow; }

    // Appends size bytes of from's data from start at the position, with the binders and
    // descriptors whose indices lie in the range.
    binder_status_t appendFrom(const AParcel& from, int32_t start, int32_t size);

    // --- whole-parcel state ----------------------------------------------------------------
    int32_t dataSize() const { return static_cast<int32_t>(mData.size()); }
    int32_t position() const { return mPosition; }
    binder_status_t setPosition(int32_t position) const {
        if (position < 0) return STATUS_BAD_VALUE;
        mPosition = position;
        return STATUS_OK;
    }
    // setPosition(0) without its call: every transaction rewinds its request and its reply.
    void rewind() const { mPosition = 0; }
    void reset();
    // Empties the parcel for reuse as a new one (no write limit, prepared for no binder); false,
    // leaving it as it is, when its data has grown past maxCapacity bytes.
    bool recycle(size_t maxCapacity);
    // After recycle(): memory of kKeptLargeFrom bytes or more becomes the thread's kept large
    // block (or is freed). True when what the parcel holds now lets it be kept as a small one.
    bool releaseLargeData() noexcept {
        if (mData.capacity() >= hostbinder::kKeptLargeFrom) mData.releaseToKeptLarge();
        return mData.capacity() <= hostbinder::kKeptCapacity;
    }
    // recycle()'s common case without its calls: a small parcel that holds no binder and no
    // descriptor, so that emptying it runs nothing else. False, with nothing changed, otherwise.
    bool recycleIfPlain(size_t maxCapacity) {
        if (mData.capacity() > maxCapacity || !mObjects.empty() || !mFds.empty()) return false;
        mData.clear();
        mPosition = 0;
        if (mWriteLimit >= 0) setWriteLimit(-1);
        mAllowFds = true;
        preparedFor = nullptr;
        return true;
    }
    void setWriteLimit(int32_t limit) {
        mWriteLimit = limit;
        mData.holdAppends(limit >= 0);
    }

    // --- transport view --------------------------------------------------------------------
    std::span<const uint8_t> bytes() const { return {mData.data(), mData.size()}; }
    // ByteBuffer::roomBefore() of the bytes: for the transport's frame header alone.
    uint8_t* roomBeforeBytes() const { return mData.roomBefore(); }
    // Each entry holds one strong reference owned by the parcel.
    const std::vector<AIBinder*>& objects() const { return mObjects; }
    // Replaces the contents; takes a new strong reference on every object. Position becomes 0.
    binder_status_t assign(std::span<const uint8_t> bytes, std::span<AIBinder* const> objects);
    // Where each object's index lies in the data; kUnknownOffset after a plain assign().
    const std::vector<int32_t>& objectOffsets() const { return mObjectOffsets; }
    binder_status_t assign(std::span<const uint8_t> bytes, std::span<AIBinder* const> objects,
                           std::span<const int32_t> objectOffsets);
    // Descriptors owned by the parcel, in index order; a transport sends them as they are.
    const std::vector<int>& descriptors() const { return mFds; }
    const std::vector<int32_t>& descriptorOffsets() const { return mFdOffsets; }
    // After assign(): takes over fds (closing them on failure too), which become the descriptor
    // table; more than kMaxDescriptors fail with STATUS_BAD_VALUE. Offsets may be empty (unknown).
    binder_status_t assignDescriptors(std::span<const int> fds, std::span<const int32_t> offsets);
    // A copy of bytes, objects and duplicated descriptors, as a transport would deliver them.
    binder_status_t copyFrom(const AParcel& other);
    // As assign(), but the data is the first `size` bytes of body, whose memory the parcel takes
    // in exchange for its own (handed back in body): a large received frame is not copied. The
    // parcel may be given its old memory back by the same call once it is done with the data.
    binder_status_t adopt(hostbinder::ByteBuffer& body, size_t size,
                          std::span<AIBinder* const> objects);
    // As assign() with no binders: the bytes of a received parcel that names none, the common
    // case, without building tables. Throws std::bad_alloc before anything changes. Out of line:
    // on its own it is a leaf that saves no register, which its callers' frames are not.
    [[gnu::noinline]] void assignBytes(std::span<const uint8_t> bytes);

    // The binder AIBinder_prepareTransaction made this parcel for; transact refuses others.
    const AIBinder* preparedFor = nullptr;

private:
    // reset() of a parcel that holds binders or descriptors.
    void resetHolding();
    // Lets go of the binders and descriptors held, if any.
    void releaseHeld();
    void releaseObjects();
    void closeDescriptors();

    hostbinder::ByteBuffer mData;
    std::vector<AIBinder*> mObjects;
    std::vector<int32_t> mObjectOffsets;
    std::vector<int> mFds;
    std::vector<int32_t> mFdOffsets;
    bool mAllowFds = true;
    // Positions move on reads of a const parcel, as the C API demands.
    mutable int32_t mPosition = 0;
    int32_t mWriteLimit = -1;
};

namespace hostbinder {

// A close-on-exec duplicate of fd, or -1 with errno set.
int duplicateDescriptor(int fd);
void closeDescriptor(int fd);

// Status of an allocator that refused: a refused null is the caller's "must not be null".
inline binder_status_t refusal(int32_t announcedLength) {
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
inline binder_status_t checkWireLength(int32_t length) {
    return length < kNullLength ? STATUS_BAD_VALUE : STATUS_OK;
}

// Every parcel of the C API comes from newParcel and goes back through deleteParcel: a thread
// keeps a few emptied ones with their buffers for its next transactions, so that a call does not
// allocate its request and reply afresh. newParcel throws std::bad_alloc; deleteParcel takes null.
//
// Only small parcels are kept, so that one large transaction does not pin its memory to the
// thread (a larger one's memory is kept apart, see kKeptLargeCapacity). Kept parcels do not count
// as live (the slot's keptCount is subtracted); they live in the thread's live slot, which a
// thread reaches anyway, and pass with it to the next thread that claims it, so a thread's exit
// frees nothing but the large block and a thread past its exit steps keeps nothing. The fast
// paths are inline: every transaction takes and returns two parcels on each side.

// The slow paths (parcel.cpp): a parcel from the heap; one that holds binders or descriptors, or
// meets a full or missing slot, recycled into the slot or freed.
AParcel* makeParcel();
void deleteOrKeepParcel(AParcel* parcel);
// Frees the calling thread's kept large block, if any: for a thread about to go idle.
void releaseKeptLarge() noexcept;

inline AParcel* newParcel() {
    if constexpr (kKeepParcels) {
        LiveSlot* slot = tLiveSlot;
        if (slot != nullptr) [[likely]] {
            const int32_t kept = slot->keptCount.load(std::memory_order_relaxed);
            if (kept > 0) {
                slot->keptCount.store(kept - 1, std::memory_order_relaxed);
                return slot->kept[kept - 1];
            }
        }
    }
    return makeParcel();
}

inline void deleteParcel(AParcel* parcel) {
    if (parcel == nullptr) return;
    if constexpr (kKeepParcels) {
        // A parcel with nothing to release runs no other code on the way to the slot.
        LiveSlot* slot = tLiveSlot;
        if (slot != nullptr) [[likely]] {
            const int32_t kept = slot->keptCount.load(std::memory_order_relaxed);
            if (kept < kSlotKeptParcels && parcel->recycleIfPlain(kKeptCapacity)) {
                slot->kept[kept] = parcel;
                slot->keptCount.store(kept + 1, std::memory_order_relaxed);
                return;
            }
        }
    }
    deleteOrKeepParcel(parcel);
}

struct ParcelDeleter {
    void operator()(AParcel* parcel) const { deleteParcel(parcel); }
};
using ParcelPtr = std::unique_ptr<AParcel, ParcelDeleter>;

}  // namespace hostbinder
