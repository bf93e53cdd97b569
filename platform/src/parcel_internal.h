// The parcel object behind the C API. A transport serialises a parcel as its bytes plus its object
// table (bytes() and objects()) and rebuilds one on the other side with assign(); the data refers
// to a binder only by its index in the table, so the table can be rewritten (local binders to
// handles and back) without touching the bytes.
#pragma once

#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct AParcel {
    AParcel();
    ~AParcel();
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;

    // --- primitives shared by every typed read and write -----------------------------------
    // Reads n bytes at the position and moves it past them, rounded up to 4.
    binder_status_t readBytes(void* out, size_t n) const;
    binder_status_t readInt32(int32_t* value) const;
    // Bytes between the position and the end; 0 when the position lies beyond the end.
    size_t remaining() const;
    // Room for n bytes (n a multiple of 4) at the position, zeroed; moves the position past it.
    // Overwrites in place inside the data, grows it at the end; fails without change when the
    // data would pass the write limit or int32.
    binder_status_t reserve(size_t n, uint8_t** room);
    binder_status_t writeBytes(const void* bytes, size_t n);
    binder_status_t writeInt32(int32_t value);

    // --- whole items used by the platform itself -------------------------------------------
    binder_status_t writeString(const char* string, int32_t length);
    // A null string on the wire reads as an empty one with *isNull set.
    binder_status_t readString(std::string* out, bool* isNull = nullptr) const;

    binder_status_t writeBinder(AIBinder* binder);
    binder_status_t readBinder(AIBinder** binder) const;

    // --- whole-parcel state ----------------------------------------------------------------
    int32_t dataSize() const { return static_cast<int32_t>(mData.size()); }
    int32_t position() const { return mPosition; }
    binder_status_t setPosition(int32_t position) const;
    void reset();
    void setWriteLimit(int32_t limit) { mWriteLimit = limit; }

    // --- transport view --------------------------------------------------------------------
    const std::vector<uint8_t>& bytes() const { return mData; }
    // Each entry holds one strong reference owned by the parcel.
    const std::vector<AIBinder*>& objects() const { return mObjects; }
    // Replaces the contents; takes a new strong reference on every object. Position becomes 0.
    binder_status_t assign(std::span<const uint8_t> bytes, std::span<AIBinder* const> objects);
    // A copy of bytes and objects, as a transport would deliver them.
    binder_status_t copyFrom(const AParcel& other) { return assign(other.mData, other.mObjects); }

    // The binder AIBinder_prepareTransaction made this parcel for; transact refuses others.
    const AIBinder* preparedFor = nullptr;

private:
    void releaseObjects();

    std::vector<uint8_t> mData;
    std::vector<AIBinder*> mObjects;
    // Positions move on reads of a const parcel, as the C API demands.
    mutable int32_t mPosition = 0;
    int32_t mWriteLimit = -1;
};
