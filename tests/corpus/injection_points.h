// Failure injection at the platform functions the library calls. This test program defines those
// functions itself; the dynamic linker binds the library's calls to them (the program exports its
// symbols), and each forwards to the platform unless it is the point chosen to fail.
//
// Only calls whose status the library examines are points. Repositioning within a frame and
// writing its size item over the placeholder are not: their results are ignored by design, and
// neither can fail on a device (a valid position; bytes already there).
#pragma once

#include <android/binder_status.h>

#include <cstdint>
#include <string>
#include <vector>

namespace injection {

struct Point {
    std::string function;
    bool serviceSide;  // inside the transaction's dispatch rather than in the caller
};

// Starts a run: forgets the points seen, and arms point failAt (from 1; 0 fails none) to fail
// with status.
void arm(int64_t failAt, binder_status_t status);
// The points passed since arm(), in order.
const std::vector<Point>& pointsPassed();
// Whether the armed point was reached.
bool fired();

// Copying a parcel's bytes out is no point: the library reads another way when it is refused, as
// on a device too old for it or for a parcel that holds binders. refuseCopies makes every such
// copy refused, so that the other way's points are reached.
void refuseCopies(bool refuse);

// Allocations through operator new are points of their own, counted apart: armAllocation starts
// counting them on this thread and makes the failAt-th (from 1; 0 fails none) throw
// std::bad_alloc; allocationsPassed gives, for each one since, whether it was the service's.
void armAllocation(int64_t failAt);
// The same, counting on the caller's side also the allocations the library makes outside any
// platform call (a proxy made, a cached text copied), as long as no transaction is in progress.
void armAllocationAlsoInLibrary(int64_t failAt);
std::vector<bool> allocationsPassed();
bool allocationFired();
void stopCountingAllocations();

}  // namespace injection
