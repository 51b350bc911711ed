#pragma once

// nghttp2's memory for one session. Blocks of a frame's size and more get a mapping of their
// own, so the pages nghttp2 never writes are never resident: its frame buffer (16 KiB, for the
// session's life) holds only the frames nghttp2 serialises itself, since no body passes
// through it, and an idle connection writes a few hundred bytes of it. Taken from the C
// library's heap, the block would mostly sit on pages that earlier buffers (a handshake's)
// have touched. Everything smaller comes from the C library.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace vesk::net::detail {

class Http2Memory {
public:
    // Blocks of at least this size are mapped: nghttp2's frame buffer is a frame's payload and
    // its header.
    static constexpr std::size_t kMappedFrom = 16 * 1024;

    Http2Memory();
    // Unmaps what is still mapped: the session that used it must be gone.
    ~Http2Memory();
    Http2Memory(const Http2Memory&) = delete;
    Http2Memory& operator=(const Http2Memory&) = delete;

    // For nghttp2_session_server_new3 (which copies it); its user data is this object.
    nghttp2_mem* Allocator() { return &mem_; }

private:
    struct Mapping {
        void* data;
        std::size_t length;
    };

    void* allocate(std::size_t size, bool zeroed);
    void release(void* ptr);
    void* resize(void* ptr, std::size_t size);
    // The mapping of `ptr`, or none when the C library's heap holds it.
    std::vector<Mapping>::iterator mappingOf(void* ptr);

    std::vector<Mapping> mapped_;
    nghttp2_mem mem_;
};

}  // namespace vesk::net::detail
