/*
 * Parcels: the byte containers that carry a transaction's request and reply.
 *
 * Every item sits at a 4-byte-aligned position; an int32 is 4 little-endian bytes. Reads are
 * bounds-checked: a read past the end fails with STATUS_NOT_ENOUGH_DATA, and a length or element
 * count that cannot fit in the bytes that remain fails with STATUS_BAD_VALUE before any allocator
 * runs. The full layout is in docs/wire.md.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AIBinder;
typedef struct AIBinder AIBinder;

struct AParcel;
typedef struct AParcel AParcel;

/* Length is the number of bytes the string needs including its terminating zero, or -1 for a
 * null string. The allocator returns false to refuse; otherwise *buffer points at length bytes. */
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
/* Length is the element count, or -1 for a null array. */
typedef bool (*AParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
typedef bool (*AParcel_parcelableArrayAllocator)(void* arrayData, int32_t length);
typedef binder_status_t (*AParcel_writeParcelableElement)(AParcel* parcel, const void* arrayData,
                                                          size_t index);
typedef binder_status_t (*AParcel_readParcelableElement)(const AParcel* parcel, void* arrayData,
                                                         size_t index);

AParcel* AParcel_create(void);
/* Null is accepted. Releases the binders the parcel holds. */
void AParcel_delete(AParcel* parcel);
binder_status_t AParcel_reset(AParcel* parcel);

int32_t AParcel_getDataSize(const AParcel* parcel);
int32_t AParcel_getDataPosition(const AParcel* parcel);
/* Positions beyond the end are allowed; reads from there fail. Negative positions are refused. */
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);

/* Copies len bytes of the parcel's data from start. Fails for a parcel that holds binders. */
binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len);
/* Appends len bytes at the current position. */
binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);

/* A null string (string == NULL) is written with length -1. */
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

/* A null array (array == NULL with length -1) is written with count -1. */
binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* array, int32_t length);
binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator);

binder_status_t AParcel_writeParcelableArray(AParcel* parcel, const void* arrayData,
                                             int32_t length,
                                             AParcel_writeParcelableElement elementWriter);
binder_status_t AParcel_readParcelableArray(const AParcel* parcel, void* arrayData,
                                            AParcel_parcelableArrayAllocator allocator,
                                            AParcel_readParcelableElement elementReader);

/* Null is written as no binder. The binder read is the caller's strong reference (or null). */
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

/* A status made by AStatus_fromStatus of a non-zero code writes nothing and returns that code. */
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
/* The status read is the caller's. */
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

#ifdef __cplusplus
}
#endif
