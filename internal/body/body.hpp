#pragma once

// Reply content shared, read-only, between a cache and the replies that send it. Large content
// lives in a sealed memory file: the kernel sends it to a plain socket from the file's own pages
// (sendfile) rather than copying it from ours for every reply. TLS and HTTP/2 read the same bytes
// through a read-only mapping of the file.
//
// Sending a body's file to a socket whose peer is gone raises SIGPIPE (sendfile(2) has no
// MSG_NOSIGNAL): a process that sends them ignores that signal from its start.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::body {

// How many sealed files the bodies made with it may hold at once, each holding one descriptor
// until its last owner lets go: what the process keeps for clients must not go to cached
// content. The bodies that hold a place share the allowance, so it lives as long as the last of
// them. Safe to use from any thread.
class FileAllowance {
public:
    explicit FileAllowance(std::size_t files) : limit_(files) {}
    FileAllowance(const FileAllowance&) = delete;
    FileAllowance& operator=(const FileAllowance&) = delete;

    // A quarter of the process's descriptor limit as it stands now (1024 when there is none):
    // for start-up, once the limit is raised.
    static std::size_t QuarterOfDescriptorLimit();

    std::size_t Limit() const { return limit_; }
    // Places taken by living bodies.
    std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

private:
    friend class Body;
    bool take();
    void giveBack() { held_.fetch_sub(1, std::memory_order_relaxed); }

    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

using FileAllowancePtr = std::shared_ptr<FileAllowance>;

class Body {
    struct Private {};

public:
    // Content that is sent from memory.
    static std::shared_ptr<const Body> Of(std::string bytes);
    // Content moved into a sealed memory file when it is at least kFileMinBytes long and
    // `files` has a place free; otherwise (no allowance, none free, or the file cannot be
    // made) as Of(). The body holds its place in `files` until it is destroyed.
    static std::shared_ptr<const Body> Sealed(std::string bytes, const FileAllowancePtr& files);

    // Below this, one copy into the socket costs less than the extra system call of sendfile.
    static constexpr std::size_t kFileMinBytes = 32 * 1024;

    Body(Private, std::string bytes);
    Body(Private, int fd, const char* mapped, std::size_t size, FileAllowancePtr files);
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
    // The memory this body keeps while it lives, for the budgets of caches that hold it: its
    // shared block, and the heap block of its bytes or the whole pages of its file.
    std::size_t HeldBytes() const;

private:
    std::string bytes_;
    const char* data_;
    std::size_t size_;
    int fd_ = -1;
    FileAllowancePtr files_;  // the allowance whose place the file takes
};

using SharedBody = std::shared_ptr<const Body>;

}  // namespace vesk::body
