// Heap operations of the whole process, counted by replacing malloc, calloc, realloc, free and
// the global allocation functions (bench/heap_counter.cpp): link that file into a benchmark or
// driver and read the counts around the calls measured. Counts are per process, so after a fork
// each side counts its own.
#pragma once

namespace quenvar_bench {

struct HeapCounts {
    long allocations = 0;  // malloc, calloc, operator new
    long reallocations = 0;
    long frees = 0;  // of a non-null pointer
};

HeapCounts heapCounts();

inline HeapCounts operator-(const HeapCounts& a, const HeapCounts& b) {
    return {a.allocations - b.allocations, a.reallocations - b.reallocations, a.frees - b.frees};
}

}  // namespace quenvar_bench
