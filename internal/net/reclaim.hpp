#pragma once

// Descriptors that other components hold on an event loop and can give back at once (idle
// connections of their own, say), offered to the accept loop for when the process runs out of
// descriptors: it closes these before any client connection. Process-wide, since what runs on a
// loop is not the accept loop's to know.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "internal/net/executor.hpp"

namespace vesk::net {

// Closes what it holds on the loop of `loop` that can go without harm; returns how many
// descriptors that freed. Called on that loop's thread.
using DescriptorReclaimer = std::function<std::size_t(const IoExecutor& loop)>;

// Keeps a reclaimer registered while it lives.
class ReclaimerRegistration {
public:
    ReclaimerRegistration() = default;
    ~ReclaimerRegistration();
    ReclaimerRegistration(ReclaimerRegistration&& other) noexcept;
    ReclaimerRegistration& operator=(ReclaimerRegistration&& other) noexcept;

private:
    friend ReclaimerRegistration RegisterDescriptorReclaimer(DescriptorReclaimer reclaimer);
    explicit ReclaimerRegistration(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;  // zero: none
};

// Registers `reclaimer`; it may be called on any loop until the registration ends, and once it
// has ended no call of it is still running.
ReclaimerRegistration RegisterDescriptorReclaimer(DescriptorReclaimer reclaimer);

// Runs every registered reclaimer for `loop`, on its thread; returns the descriptors freed.
std::size_t ReclaimSpareDescriptors(const IoExecutor& loop);

// Client connections each loop gives up when the process runs out of descriptors: room for
// what needs one (a new client, a connection of our own) and what serving it opens next.
inline constexpr std::size_t kReclaimPerLoop = 8;

// Makes room for a descriptor that work on `loop` needs at once (a connection of its own, say)
// when the process has none left: what the reclaimers hold spare on that loop first, client
// connections of that loop that wait for their peer only when that freed none. Returns the
// descriptors freed. Called on that loop's thread.
std::size_t ReclaimForLoop(const IoExecutor& loop);

}  // namespace vesk::net
