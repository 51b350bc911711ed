#include "internal/net/detail/http2_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

// The session's allocator: what nghttp2 keeps for a session's life must not be resident
// beyond what it writes, and blocks keep their bytes across every kind of resize.

namespace vesk::net::detail {
namespace {

// nghttp2's frame buffer: a frame header, a padding byte, the largest default payload.
constexpr std::size_t kFrameBuffer = 9 + 1 + 16384;

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Resident pages of [data, data + size), or -1 when the range is not mapped (or not aligned).
int residentPages(void* data, std::size_t size) {
    std::size_t pages = (size + page() - 1) / page();
    std::vector<unsigned char> in(pages);
    if (::mincore(data, size, in.data()) != 0) {
        return -1;
    }
    int n = 0;
    for (unsigned char v : in) {
        n += v & 1;
    }
    return n;
}

TEST(Http2Memory, AFrameBufferIsResidentOnlyWhereWritten) {
    Http2Memory memory;
    nghttp2_mem* mem = memory.Allocator();
    // nghttp2 makes its frame buffer as a first growth of nothing.
    void* block = mem->realloc(nullptr, kFrameBuffer, mem->mem_user_data);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, 300);  // a SETTINGS frame and a reply's HEADERS
    EXPECT_EQ(residentPages(block, kFrameBuffer), 1);
    mem->free(block, mem->mem_user_data);
    EXPECT_EQ(residentPages(block, kFrameBuffer), -1) << "a freed block stays mapped";
}

TEST(Http2Memory, BlocksKeepTheirBytesAcrossResizes) {
    struct Case {
        const char* name;
        std::size_t from;
        std::size_t to;
    };
    const std::vector<Case> cases = {
        {"heap to heap", 100, 3000},
        {"heap into a mapping", 3000, kFrameBuffer},
        {"mapping to the heap", kFrameBuffer, 200},
        {"mapping to a larger one", kFrameBuffer, 3 * kFrameBuffer},
        {"mapping to a smaller one", 3 * kFrameBuffer, Http2Memory::kMappedFrom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Http2Memory memory;
        nghttp2_mem* mem = memory.Allocator();
        auto* block = static_cast<std::uint8_t*>(mem->malloc(c.from, mem->mem_user_data));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < c.from; ++i) {
            block[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        auto* moved = static_cast<std::uint8_t*>(mem->realloc(block, c.to, mem->mem_user_data));
        ASSERT_NE(moved, nullptr);
        std::size_t kept = std::min(c.from, c.to);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            wrong += moved[i] != static_cast<std::uint8_t>(i * 7 + 1) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        // The whole new extent is usable.
        std::memset(moved, 0, c.to);
        bool mapped = c.to >= Http2Memory::kMappedFrom;
        EXPECT_EQ(residentPages(moved, c.to) >= 0, mapped);
        mem->free(moved, mem->mem_user_data);
        if (mapped) {
            EXPECT_EQ(residentPages(moved, c.to), -1) << "a freed block stays mapped";
        }
    }
}

TEST(Http2Memory, ZeroedBlocksReadAsZeros) {
    Http2Memory memory;
    nghttp2_mem* mem = memory.Allocator();
    for (std::size_t size : {std::size_t{64}, kFrameBuffer}) {
        // A heap block that held bytes before must not show them.
        void* dirty = mem->malloc(size, mem->mem_user_data);
        std::memset(dirty, 0xff, size);
        mem->free(dirty, mem->mem_user_data);
        auto* block = static_cast<std::uint8_t*>(mem->calloc(1, size, mem->mem_user_data));
        ASSERT_NE(block, nullptr);
        std::size_t set = 0;
        for (std::size_t i = 0; i < size; ++i) {
            set += block[i] != 0 ? 1 : 0;
        }
        EXPECT_EQ(set, 0u) << size;
        mem->free(block, mem->mem_user_data);
    }
    EXPECT_EQ(mem->calloc(static_cast<std::size_t>(-1) / 2, 4, mem->mem_user_data), nullptr)
        << "a count that overflows";
}

}  // namespace
}  // namespace vesk::net::detail
