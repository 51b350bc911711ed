#pragma once

// What the heap holds for an object, for the caches' byte budgets: measured from the allocator
// in use (glibc, jemalloc or mimalloc alike) rather than estimated from sizeof.

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace vesk::cache {

// The bytes a heap block of `requested` bytes takes: its usable size, which the allocator rounds
// up, plus a word of bookkeeping (glibc's chunk header; an overestimate for the others).
inline size_t BlockBytes(size_t requested) {
    void* block = std::malloc(requested);
    if (block == nullptr) return requested + sizeof(void*);
    size_t usable = ::malloc_usable_size(block);
    std::free(block);
    return usable + sizeof(void*);
}

// The heap bytes of a string's buffer; none when the text lives inside the object itself.
inline size_t HeapBytes(const std::string& s) {
    auto object = reinterpret_cast<uintptr_t>(&s);
    auto data = reinterpret_cast<uintptr_t>(s.data());
    if (data >= object && data < object + sizeof(s)) return 0;
    return ::malloc_usable_size(const_cast<char*>(s.data())) + sizeof(void*);
}

// The block of std::make_shared<T>: the object beside its two counts and the control block's
// table pointer. Measured once per type.
template <typename T>
size_t SharedBlockBytes() {
    static const size_t bytes = BlockBytes(sizeof(T) + 2 * sizeof(void*));
    return bytes;
}

// The part of a budget that a cache of many small entries may count: the heap loses some memory
// between small blocks that no block's size shows (about 4% with glibc after a million
// entries came and went), and the budget is meant for what the process really holds.
inline uint64_t SmallEntriesBudget(uint64_t budget) { return budget - budget / 16; }

}  // namespace vesk::cache
