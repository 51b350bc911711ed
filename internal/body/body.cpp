/*
 * Keeps immutable bytes either in a heap string or in a sealed memory file mapped read-only, the
 * choice being made once at creation. Sealed takes a slot from the shared FileAllowance before
 * making a file and falls back to the heap when the bytes are too few, no slot is free or the file
 * fails. Each slot taken is returned once, by the failed creation or by the destructor.
 */
#include "internal/body/body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "internal/cache/heap.hpp"

namespace vesk::body {

namespace {

// A write may accept only part of the bytes, so the loop drops what was taken and continues; an
// interrupted call is repeated.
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
    // Seals come after the write, since F_SEAL_WRITE blocks later writes, and before the read-only
    // mapping.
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

// A soft limit of 1024 gives 256 files, leaving the rest for sockets and other descriptors.
std::size_t FileAllowance::QuarterOfDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<std::size_t>(limit.rlim_cur / 4);
}

bool FileAllowance::take() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    while (held < limit_) {
        // A failed exchange reloads held, so the limit is tested again before the next try.
        if (held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// data_ points into bytes_, so bytes_ must be initialized first and stay unchanged.
Body::Body(Private, std::string bytes)
    : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}

Body::Body(Private, int fd, const char* mapped, std::size_t size, FileAllowancePtr files)
    : data_(mapped), size_(size), fd_(fd), files_(std::move(files)) {}

Body::~Body() {
    if (fd_ < 0) return;
    ::munmap(const_cast<char*>(data_), size_);
    ::close(fd_);
    files_->giveBack();
}

std::size_t Body::HeldBytes() const {
    std::size_t bytes = cache::SharedBlockBytes<Body>();
    if (fd_ < 0) return bytes + cache::HeapBytes(bytes_);
    // A file holds whole pages of shared memory.
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up: with 4096-byte pages, 5000 bytes count as 8192.
    return bytes + (size_ + page - 1) / page * page;
}

std::shared_ptr<const Body> Body::Of(std::string bytes) {
    return std::make_shared<const Body>(Private{}, std::move(bytes));
}

std::shared_ptr<const Body> Body::Sealed(std::string bytes, const FileAllowancePtr& files) {
    // take() stands last so that a body rejected earlier uses no slot.
    if (bytes.size() < kFileMinBytes || files == nullptr || !files->take()) {
        return Of(std::move(bytes));
    }
    auto [fd, mapped] = sealedFile(bytes);
    if (fd < 0) {
        files->giveBack();
        return Of(std::move(bytes));
    }
    return std::make_shared<const Body>(Private{}, fd, mapped, bytes.size(), files);
}

}  // namespace vesk::body
