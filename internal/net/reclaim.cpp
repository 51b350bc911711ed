/*
 * Keeps a process-wide list of callbacks that free descriptors on an event loop, and runs them
 * when a loop needs room. Registering returns a handle whose id finds the entry again; destroying
 * or overwriting the handle removes it. The last function falls back to idle client connections
 * when the callbacks freed nothing.
 */
#include "internal/net/reclaim.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/net/connection_watch.hpp"

namespace vesk::net {

namespace {

struct Registered {
    std::uint64_t id;
    DescriptorReclaimer reclaimer;
};

// Held while reclaimers run, so that a registration ends only between calls. Reclaiming is
// rare (the descriptor table is full) and runs one loop after the other anyway.
std::mutex reclaimersLock;
std::vector<Registered> reclaimers;
std::uint64_t lastReclaimerId = 0;

void unregister(std::uint64_t id) {
    // Default and moved-from handles hold zero; real ids start at 1.
    if (id == 0) return;
    std::lock_guard lock(reclaimersLock);
    std::erase_if(reclaimers, [id](const Registered& r) { return r.id == id; });
}

}  // namespace

ReclaimerRegistration::~ReclaimerRegistration() { unregister(id_); }

ReclaimerRegistration::ReclaimerRegistration(ReclaimerRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

ReclaimerRegistration& ReclaimerRegistration::operator=(ReclaimerRegistration&& other) noexcept {
    if (this != &other) {
        unregister(id_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ReclaimerRegistration RegisterDescriptorReclaimer(DescriptorReclaimer reclaimer) {
    std::lock_guard lock(reclaimersLock);
    const std::uint64_t id = ++lastReclaimerId;
    reclaimers.push_back({id, std::move(reclaimer)});
    return ReclaimerRegistration(id);
}

std::size_t ReclaimSpareDescriptors(const IoExecutor& loop) {
    // The mutex is not recursive: a reclaimer must not register or end a registration from inside
    // its call.
    std::lock_guard lock(reclaimersLock);
    std::size_t freed = 0;
    for (const auto& r : reclaimers) freed += r.reclaimer(loop);
    return freed;
}

std::size_t ReclaimForLoop(const IoExecutor& loop) {
    const std::size_t spare = ReclaimSpareDescriptors(loop);
    if (spare > 0) return spare;
    return ReclaimIdleConnections(loop, kReclaimPerLoop);
}

}  // namespace vesk::net
