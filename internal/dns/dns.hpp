#pragma once

// Cached DNS lookups: canonical names (CNAME) and the repository a domain publishes in a TXT
// record under "_vesk-pages.". Both follow the system's resolver configuration (resolv.conf,
// LOCALDOMAIN, RES_OPTIONS, and the hosts order of nsswitch.conf for LookupCNAME), read once when
// the first lookup starts the resolver. They may be awaited from any thread, complete on the
// awaiting coroutine's executor and never block an I/O thread. Neither logs anything.
//
// Errors read like "lookup <name> on <server>: <reason>" (" on <server>" only when a server
// answered); reasons: "no such host", "server misbehaving", "i/o timeout", "connection refused",
// "cannot unmarshal DNS message", "DNS response contained records which contain invalid names".

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/error/error.hpp"

namespace vesk::dns {

namespace asio = boost::asio;

// The canonical name of `domain` without its final ".". Failures are remembered for an hour and
// answered "Previous request failure".
asio::awaitable<Result<std::string>> LookupCNAME(std::string domain);

// The repository named by the first "repo=" TXT record of "_vesk-pages." + `domain`, or the
// empty text when none matches. Failures are not cached.
asio::awaitable<Result<std::string>> LookupRepoTXT(std::string domain);

// Empties both caches.
void ClearCachesForTest();

}  // namespace vesk::dns
