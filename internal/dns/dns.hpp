#pragma once

// Cached DNS lookups: canonical names (CNAME) and the repository a domain publishes in a TXT
// record under "_vesk-pages.". Both follow the system's resolver configuration (resolv.conf,
// LOCALDOMAIN, RES_OPTIONS, and the hosts order of nsswitch.conf for LookupCNAME), read once when
// the system backend starts. They may be awaited from any thread, complete on the
// awaiting coroutine's executor and never block an I/O thread. Neither logs anything.
//
// Errors read like "lookup <name> on <server>: <reason>" (" on <server>" only when a server
// answered); reasons: "no such host", "server misbehaving", "i/o timeout", "connection refused",
// "cannot unmarshal DNS message", "DNS response contained records which contain invalid names".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "internal/cache/expiring_cache.hpp"
#include "internal/error/error.hpp"

namespace vesk::dns {

namespace asio = boost::asio;

class Backend;

// The two answer caches in front of a stub resolver `Backend`, which must outlive this. One per
// server, shared by every event loop; thread-safe.
class Resolver {
public:
    // Each cache holds up to `cacheBytes`; entries expire by `now`.
    Resolver(Backend& backend, uint64_t cacheBytes, cache::NowFunction now = cache::Clock::now);
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The canonical name of `domain` without its final ".". Failures are remembered for an
    // hour and answered "Previous request failure".
    asio::awaitable<Result<std::string>> LookupCNAME(std::string domain);

    // The repository named by the first "repo=" TXT record of "_vesk-pages." + `domain`, or the
    // empty text when none matches. Failures are not cached.
    asio::awaitable<Result<std::string>> LookupRepoTXT(std::string domain);

    // How full the two answer caches are together; takes no lock.
    cache::Fill CacheFill() const {
        cache::Fill fill = cnameCache_.Published();
        fill += txtRepoCache_.Published();
        return fill;
    }

private:
    Backend& backend_;
    // Values: the canonical name, or the empty text for a failed lookup.
    cache::ExpiringCache<std::string> cnameCache_;
    // Values: the repository name, possibly empty. Failures are never stored.
    cache::ExpiringCache<std::string> txtRepoCache_;
};

}  // namespace vesk::dns
