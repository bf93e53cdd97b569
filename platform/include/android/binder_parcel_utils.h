/*
 * Glue between the parcel C API and standard containers and parcelable records.
 *
 * A parcelable record P has `binder_status_t writeToParcel(AParcel*) const` and
 * `binder_status_t readFromParcel(const AParcel*)`. As a single value it travels behind a non-null
 * marker: int32 1 when written; on reading 0 means no record follows and any other value means a
 * record follows.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ndk {

/** String allocator for AParcel_readString into a std::string; refuses a null string. */
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length < 1) return false;
    auto* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<size_t>(length) - 1);
    // The platform's terminating zero lands on the string's own terminator.
    *buffer = &(*str)[0];
    return true;
}

/** Array allocator for AParcel_read<T>Array into a std::vector<T>; refuses a null array. */
template <typename T>
bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    if (length < 0) return false;
    auto* vec = static_cast<std::vector<T>*>(vectorData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = vec->data();
    return true;
}

/** Array allocator for AParcel_readParcelableArray into a std::vector<P>; refuses a null array. */
template <typename P>
bool AParcel_stdVectorExternalAllocator(void* vectorData, int32_t length) {
    if (length < 0) return false;
    static_cast<std::vector<P>*>(vectorData)->resize(static_cast<size_t>(length));
    return true;
}

/** Writes a parcelable behind the non-null marker. */
template <typename P>
binder_status_t AParcel_writeData(AParcel* parcel, const P& record) {
    binder_status_t status = AParcel_writeInt32(parcel, 1);
    if (status != STATUS_OK) return status;
    return record.writeToParcel(parcel);
}

/** Reads a parcelable behind the non-null marker, in place; marker 0 is STATUS_UNEXPECTED_NULL. */
template <typename P>
binder_status_t AParcel_readData(const AParcel* parcel, P* record) {
    int32_t marker = 0;
    binder_status_t status = AParcel_readInt32(parcel, &marker);
    if (status != STATUS_OK) return status;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    return record->readFromParcel(parcel);
}

// The platform passes only indices below the count it announced, so an index past the end is a
// platform bug, never bad input: both element functions stop the process rather than guess.

/** Element writer for AParcel_writeParcelableArray of a std::vector<P>. */
template <typename P>
binder_status_t AParcel_writeStdVectorParcelableElement(AParcel* parcel, const void* vectorData,
                                                        size_t index) {
    const auto& vec = *static_cast<const std::vector<P>*>(vectorData);
    if (index >= vec.size()) internal::fatal("AParcel_writeStdVectorParcelableElement: index out of range");
    return AParcel_writeData(parcel, vec[index]);
}

/** Element reader for AParcel_readParcelableArray into a std::vector<P>. */
template <typename P>
binder_status_t AParcel_readStdVectorParcelableElement(const AParcel* parcel, void* vectorData,
                                                       size_t index) {
    auto& vec = *static_cast<std::vector<P>*>(vectorData);
    if (index >= vec.size()) internal::fatal("AParcel_readStdVectorParcelableElement: index out of range");
    return AParcel_readData(parcel, &vec[index]);
}

}  // namespace ndk
