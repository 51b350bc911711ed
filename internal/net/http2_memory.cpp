#include "internal/net/detail/http2_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vesk::net::detail {

namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

Http2Memory& self(void* userData) { return *static_cast<Http2Memory*>(userData); }

}  // namespace

Http2Memory::Http2Memory()
    : mem_{this, [](std::size_t size, void* ud) { return self(ud).allocate(size, false); },
           [](void* ptr, void* ud) { self(ud).release(ptr); },
           [](std::size_t n, std::size_t size, void* ud) -> void* {
               if (size != 0 && n > static_cast<std::size_t>(-1) / size) {
                   return nullptr;
               }
               return self(ud).allocate(n * size, true);
           },
           [](void* ptr, std::size_t size, void* ud) { return self(ud).resize(ptr, size); }} {}

Http2Memory::~Http2Memory() {
    for (const Mapping& m : mapped_) {
        ::munmap(m.data, m.length);
    }
}

std::vector<Http2Memory::Mapping>::iterator Http2Memory::mappingOf(void* ptr) {
    return std::find_if(mapped_.begin(), mapped_.end(),
                        [ptr](const Mapping& m) { return m.data == ptr; });
}

void* Http2Memory::allocate(std::size_t size, bool zeroed) {
    if (size >= kMappedFrom) {
        std::size_t length = (size + pageSize() - 1) / pageSize() * pageSize();
        void* data =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data != MAP_FAILED) {
            // A huge page would make the whole block resident at its first write.
            ::madvise(data, length, MADV_NOHUGEPAGE);
            try {
                mapped_.push_back({data, length});
                return data;  // a fresh mapping reads as zeros
            } catch (const std::bad_alloc&) {
                ::munmap(data, length);
                return nullptr;
            }
        }
        // No mapping to be had (the process's limit of them): the heap still serves.
    }
    return zeroed ? std::calloc(1, size) : std::malloc(size);
}

void Http2Memory::release(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto m = mappingOf(ptr);
    if (m == mapped_.end()) {
        std::free(ptr);
        return;
    }
    ::munmap(m->data, m->length);
    *m = mapped_.back();
    mapped_.pop_back();
}

void* Http2Memory::resize(void* ptr, std::size_t size) {
    if (ptr == nullptr) {
        return allocate(size, false);
    }
    auto m = mappingOf(ptr);
    if (m == mapped_.end() && size < kMappedFrom) {
        return std::realloc(ptr, size);
    }
    // Into or out of a mapping, or from one to another: the old block's extent is known
    // either way (the heap's usable size is at least what was asked for).
    std::size_t old = m != mapped_.end() ? m->length : ::malloc_usable_size(ptr);
    void* moved = allocate(size, false);
    if (moved == nullptr) {
        return nullptr;  // the old block stays as it was
    }
    std::memcpy(moved, ptr, std::min(old, size));
    release(ptr);
    return moved;
}

}  // namespace vesk::net::detail
