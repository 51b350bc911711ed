#include "internal/body/body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace vesk::body {

namespace {

std::atomic<std::size_t> filesHeld{0};

// A quarter of the descriptor limit, read when asked: the limit is raised at start.
std::size_t fileAllowance() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<std::size_t>(limit.rlim_cur / 4);
}

// Takes a place among the held files, if one is free.
bool reserveFile() {
    const std::size_t allowance = fileAllowance();
    std::size_t held = filesHeld.load(std::memory_order_relaxed);
    while (held < allowance) {
        if (filesHeld.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// sendfile(2) has no MSG_NOSIGNAL: a client that reset its connection would otherwise kill the
// process with SIGPIPE instead of failing the call with EPIPE.
void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A sealed memory file with `bytes` and its read-only mapping; fd -1 when one cannot be made.
std::pair<int, const char*> sealedFile(std::string_view bytes) {
    int fd = ::memfd_create("vesk-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return {-1, nullptr};
    void* mapped = MAP_FAILED;
    if (writeWhole(fd, bytes) &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    }
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return {-1, nullptr};
    }
    return {fd, static_cast<const char*>(mapped)};
}

}  // namespace

Body::Body(Private, std::string bytes)
    : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}

Body::Body(Private, int fd, const char* mapped, std::size_t size)
    : data_(mapped), size_(size), fd_(fd) {}

Body::~Body() {
    if (fd_ < 0) return;
    ::munmap(const_cast<char*>(data_), size_);
    ::close(fd_);
    filesHeld.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<const Body> Body::Of(std::string bytes) {
    return std::make_shared<const Body>(Private{}, std::move(bytes));
}

std::shared_ptr<const Body> Body::Sealed(std::string bytes) {
    if (bytes.size() < kFileMinBytes || !reserveFile()) return Of(std::move(bytes));
    auto [fd, mapped] = sealedFile(bytes);
    if (fd < 0) {
        filesHeld.fetch_sub(1, std::memory_order_relaxed);
        return Of(std::move(bytes));
    }
    ignoreBrokenPipes();
    return std::make_shared<const Body>(Private{}, fd, mapped, bytes.size());
}

}  // namespace vesk::body
