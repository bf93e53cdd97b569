// The platform's own parcel reads, driven with raw bytes: a sequence of typed reads named by a
// case, each through the C API with allocators that record what they are asked for (and check it
// against the bytes that remain), or through the ndk:: helpers.
//
// Read names (C API, null accepted where the NDK allows it):
//   int32 uint32 int64 uint64 float double bool char byte        one value
//   string                                                         a nullable string
//   int32Array uint32Array int64Array uint64Array floatArray doubleArray charArray byteArray
//   boolArray stringArray                                          nullable arrays (string
//                                                                  elements nullable too)
//   parcelableArray                                                elements of one int32 each
//   descriptor binder                                              table entries, or null
// and through the ndk:: helpers, where a null is refused unless the type is optional:
//   ndk:string ndk:vector<int64> ndk:vector<bool> ndk:vector<string>
//   ndk:optional<vector<optional<string>>> ndk:descriptor
//
// Values print as numbers, true/false, "text", [a, b], fd (a descriptor of the table's file),
// binder, or null; the reads' values are joined by "; ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <android/binder_status.h>

namespace quenvar_corpus {

struct ParcelOutcome {
    // STATUS_OK, or the status of the first read that failed (the later reads are not made).
    binder_status_t status = STATUS_OK;
    // The values of the reads that succeeded.
    std::string values;
    // Every allocator call, in order: an array's count, a string's length with its terminator,
    // space-separated; "none" when no allocator ran.
    std::string allocations;
    // Every allocator was asked for no more than the bytes after its count could hold.
    bool allocationsFit = true;
    // Binders, parcels and open descriptors were back at their counts afterwards.
    bool countsReturned = true;
};

// Every read name above, in the order listed.
const std::vector<std::string>& parcelReadNames();
// The array reads (each count is checked before an allocator runs).
const std::vector<std::string>& parcelArrayReadNames();

// A parcel holding `fds` descriptors in its table (items written first, out of the reads' way),
// then data; the reads start after the table's items, so the data's descriptor items may name
// indices 0 to fds-1. An unknown read name is a failed case (STATUS_INVALID_OPERATION).
ParcelOutcome readParcel(const std::vector<uint8_t>& data, const std::vector<std::string>& reads,
                         int fds);

}  // namespace quenvar_corpus
