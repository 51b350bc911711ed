// vesk_dns_probe: runs lookups through a Resolver on the system's c-ares backend, all in one
// process so that cache behaviour shows. Reads one JSON array per line on standard input and writes
// one JSON object per line:
//   ["cname", DOMAIN] / ["txt", DOMAIN]  -> {"ok": TEXT} or {"error": TEXT}, plus "on_executor":
//                                           whether the lookup resumed on its own strand
//   ["parallel", "cname"|"txt", DOMAIN, N] -> {"results": [...]}: N lookups at once on a pool
//   ["advance", SECONDS]                  -> {"ok": ""}: moves the caches' clock forward
//   ["config"]                            -> the resolver configuration as read

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "internal/dns/dns.hpp"
#include "internal/dns/resolver.hpp"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Strand = asio::strand<asio::thread_pool::executor_type>;

// The caches' clock: the steady clock plus what "advance" has added.
std::atomic<std::chrono::nanoseconds::rep> clockOffset{0};

vesk::cache::Clock::time_point cacheNow() {
    return vesk::cache::Clock::now() + std::chrono::duration_cast<vesk::cache::Clock::duration>(
                                           std::chrono::nanoseconds(clockOffset.load()));
}

vesk::dns::Backend& backend = vesk::dns::StartSystemBackend();
vesk::dns::Resolver resolver(backend, 16ull << 20, cacheNow);

asio::awaitable<json::object> lookup(Strand strand, std::string op, std::string domain) {
    // (A co_await inside ?: is miscompiled by g++ 12.)
    vesk::Result<std::string> result;
    if (op == "cname") {
        result = co_await resolver.LookupCNAME(domain);
    } else {
        result = co_await resolver.LookupRepoTXT(domain);
    }
    json::object out;
    if (result) {
        out["ok"] = *result;
    } else {
        out["error"] = result.error().message;
    }
    out["on_executor"] = strand.running_in_this_thread();
    co_return out;
}

std::future<json::object> start(asio::thread_pool& pool, std::string op, std::string domain) {
    Strand strand = asio::make_strand(pool.get_executor());
    return asio::co_spawn(strand, lookup(strand, std::move(op), std::move(domain)),
                          asio::use_future);
}

json::object handle(asio::thread_pool& pool, const json::array& command) {
    std::string op(command.at(0).as_string());
    if (op == "advance") {
        clockOffset +=
            std::chrono::nanoseconds(std::chrono::seconds(command.at(1).to_number<int64_t>()))
                .count();
        return {{"ok", ""}};
    }
    if (op == "config") {
        const vesk::dns::ResolverConfig& config = backend.Config();
        json::array search;
        for (const std::string& s : config.search) search.emplace_back(s);
        return {{"search", std::move(search)},
                {"ndots", config.ndots},
                {"single_request", config.singleRequest},
                {"hosts_order", config.hostsOrder}};
    }
    if (op == "parallel") {
        std::string kind(command.at(1).as_string());
        std::string domain(command.at(2).as_string());
        std::vector<std::future<json::object>> lookups;
        for (int64_t i = 0; i < command.at(3).to_number<int64_t>(); i++) {
            lookups.push_back(start(pool, kind, domain));
        }
        json::array results;
        for (auto& f : lookups) results.push_back(f.get());
        return {{"results", std::move(results)}};
    }
    if (op == "cname" || op == "txt") {
        return start(pool, op, std::string(command.at(1).as_string())).get();
    }
    return {{"error", "unknown command " + op}};
}

}  // namespace

int main() {
    asio::thread_pool pool(4);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json::object out;
        try {
            out = handle(pool, json::parse(line).as_array());
        } catch (const std::exception& e) {
            out = {{"error", std::string("bad command: ") + e.what()}};
        }
        std::cout << json::serialize(out) << std::endl;
    }
    pool.join();
    return 0;
}
