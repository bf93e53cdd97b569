// The process's heap operations, counted (see heap_counter.h).
#include "heap_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Both doors to the heap are counted: operator new (the platform's and the library's C++ objects)
// and malloc itself (interface objects get their storage from it). operator new takes its memory
// from glibc's own entry point, so that one allocation is never counted twice.

extern "C" {
// The replacements below reach the heap through these entry points; calling malloc or free by name
// from inside them would recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Constant-initialised, so the counts are already valid when something allocates before any
// dynamic initialiser has run.
std::atomic<long> allocations{0};
std::atomic<long> reallocations{0};
std::atomic<long> frees{0};

// free(nullptr) and delete of a null pointer release nothing, so they leave the count alone.
void countFree(void* pointer) {
    if (pointer != nullptr) frees.fetch_add(1, std::memory_order_relaxed);
}

void* counted(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // operator new must return a non-null pointer even for size 0, so a request for 0 bytes asks
    // for 1.
    void* p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* countedAligned(size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    // posix_memalign is not replaced here, so the increment above is what counts this allocation.
    // It reports failure by its return value, which becomes the exception operator new owes its
    // caller.
    if (posix_memalign(&p, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
    // Counted as one reallocation whatever the arguments: realloc(nullptr, 64) adds 1 here and
    // nothing to allocations.
    reallocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
void free(void* pointer) noexcept {
    countFree(pointer);
    __libc_free(pointer);
}
}

void* operator new(size_t size) {
    return counted(size);
}
void* operator new[](size_t size) {
    return counted(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    // counted throws when memory runs out; an exception leaving this noexcept function would end
    // the process, so it becomes a null result.
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t alignment) {
    return countedAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return countedAligned(size, alignment);
}
void operator delete(void* p) noexcept {
    // Counted here and released through __libc_free, because going through free above would count
    // one delete twice.
    countFree(p);
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    countFree(p);
    __libc_free(p);
}
void operator delete(void* p, size_t) noexcept {
    countFree(p);
    __libc_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    countFree(p);
    __libc_free(p);
}
// Blocks from posix_memalign go back through the same __libc_free as the others, so the alignment
// is not needed.
void operator delete(void* p, std::align_val_t) noexcept {
    countFree(p);
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    countFree(p);
    __libc_free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    countFree(p);
    __libc_free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    countFree(p);
    __libc_free(p);
}

quenvar_bench::HeapCounts quenvar_bench::heapCounts() {
    // Three separate loads, not one snapshot: while other threads allocate, the figures may belong
    // to slightly different moments.
    return {allocations.load(std::memory_order_relaxed),
            reallocations.load(std::memory_order_relaxed), frees.load(std::memory_order_relaxed)};
}
