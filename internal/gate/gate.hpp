#pragma once

// Whether a handshake's server name may start a certificate order: only a name that would serve
// a site does. A name under the pages domain (the domain itself, or a name ending in "." and the
// domain) needs an owner, its first label, that Gitea knows as a user or an organisation. An
// alias needs a repository that would serve it without a path and whose CNAME file holds the
// canonical name. Answers are kept (positive for an hour, negative for ten minutes, one that
// Gitea did not give for a minute) within a byte budget; concurrent questions with one answer
// make one check; a check waits at most `answerWithin`, and a question it leaves unanswered is
// a refusal. Safe for concurrent use from every event loop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/cache/expiring_cache.hpp"
#include "internal/error/error.hpp"
#include "internal/gitea/gitea.hpp"
#include "internal/repo/repo.hpp"

namespace vesk::gate {

namespace asio = boost::asio;

// What the gate asks outside; tests put fakes in their place. Each completes on the awaiting
// coroutine's executor.
struct Peers {
    // Whether a user or an organisation called `owner` exists.
    std::function<asio::awaitable<Result<bool>>(std::string owner)> ownerExists;
    // Whether a request through the alias `cname` (whose first label is `owner`) would be served.
    std::function<asio::awaitable<Result<void>>(std::string owner, std::string cname)> aliasServed;

    // Through `gitea` and `repos`, which must outlive the gate.
    static Peers Default(const gitea::Client& gitea, repo::Resolver& repos);
};

struct Options {
    std::string pagesDomain;
    std::chrono::nanoseconds servesFor = std::chrono::hours(1);
    std::chrono::nanoseconds refusedFor = std::chrono::minutes(10);
    std::chrono::nanoseconds unansweredFor = std::chrono::minutes(1);
    // The longest a question waits for Gitea.
    std::chrono::nanoseconds answerWithin = std::chrono::seconds(10);
    uint64_t cacheBytes = 4 << 20;
    cache::NowFunction now = [] { return cache::Clock::now(); };
};

class Gate : public std::enable_shared_from_this<Gate> {
public:
    static std::shared_ptr<Gate> Make(Options options, Peers peers);

    // Whether an order for `serverName` may start. `canonical` is empty for a name under the
    // pages domain, else the canonical name of the alias. A refusal is logged at debug with its
    // reason when it is decided, not on the answers kept. Completes on the awaiting coroutine's
    // executor.
    asio::awaitable<bool> MayOrder(std::string serverName, std::string canonical);

    Gate(Options options, Peers peers);  // use Make: checks hold the gate while they run

private:
    struct Answer {
        bool serves = false;
        cache::Clock::time_point until;
    };
    struct Question;
    struct Flight {
        bool done = false;
        bool serves = false;
        std::vector<std::function<void(bool)>> waiters;
    };

    asio::awaitable<void> check(std::shared_ptr<const Question> question,
                                std::shared_ptr<Flight> flight);
    void settle(const Question& question, const std::shared_ptr<Flight>& flight, bool serves,
                std::chrono::nanoseconds keep, const std::string& reason);
    asio::awaitable<bool> join(const std::shared_ptr<Flight>& flight);

    const Options options_;
    const Peers peers_;
    cache::ExpiringCache<Answer> answers_;
    std::mutex flightsLock_;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace vesk::gate
