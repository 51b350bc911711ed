#pragma once

// Reply content shared, read-only, between a cache and the replies that send it. Large content
// lives in a sealed memory file: the kernel sends it to a plain socket from the file's own pages
// (sendfile) rather than copying it from ours for every reply. TLS and HTTP/2 read the same bytes
// through a read-only mapping of the file.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::body {

class Body {
    struct Private {};

public:
    // Content that is sent from memory.
    static std::shared_ptr<const Body> Of(std::string bytes);
    // Content moved into a sealed memory file when it is at least kFileMinBytes long and the
    // process has descriptors to spare for it (at most a quarter of its descriptor limit goes to
    // such files); otherwise, or when the file cannot be made, as Of().
    static std::shared_ptr<const Body> Sealed(std::string bytes);

    // Below this, one copy into the socket costs less than the extra system call of sendfile.
    static constexpr std::size_t kFileMinBytes = 32 * 1024;

    Body(Private, std::string bytes);
    Body(Private, int fd, const char* mapped, std::size_t size);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }
    friend bool operator==(const Body& body, std::string_view bytes) {
        return body.view() == bytes;
    }
    // The sealed memory file that holds the bytes, from offset 0; -1 when they are in memory.
    int fd() const { return fd_; }
    // The string that holds the bytes when they are in memory (empty when they are in a file).
    const std::string& InMemory() const { return bytes_; }

private:
    std::string bytes_;
    const char* data_;
    std::size_t size_;
    int fd_ = -1;
};

using SharedBody = std::shared_ptr<const Body>;

}  // namespace vesk::body
