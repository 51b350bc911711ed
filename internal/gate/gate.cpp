/*
 * Turns a handshake's name into a keyed question and answers it from the kept answers, from the
 * text of the name alone, or from one call to Gitea. The first handshake to ask opens a flight,
 * starts the check and a timer, and then waits in join like those that come after it. Check and
 * timer both end in settle, which keeps the answer, closes the flight and resumes the waiters.
 * flightsLock_ guards the flight map and the flights' fields.
 */
#include "internal/gate/gate.hpp"

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/log/log.hpp"

namespace vesk::gate {

namespace {

std::string_view firstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

// The pages domain itself or a name below it; a longer label that merely ends in the domain's
// text ("xpages.example") is neither.
bool underPagesDomain(std::string_view name, std::string_view domain) {
    if (domain.empty() || name == domain) return true;
    // For "alice.pages.example" (19 characters) and a domain of 13, index 19 - 13 - 1 = 5 is the
    // dot. The size test comes first so that the subtraction cannot wrap.
    return name.size() > domain.size() && name.ends_with(domain) &&
           name[name.size() - domain.size() - 1] == '.';
}

}  // namespace

// One question to Gitea, shared by every handshake that has the same answer.
struct Gate::Question {
    // Starts with the kind of question, so an owner and an alias of the same text stay apart.
    // Names with the same first label under the domain share one key.
    std::string key;
    std::string serverName;  // the name that asked first, for the log
    std::string owner;
    std::string canonical;  // empty: a name under the pages domain
};

Peers Peers::Default(const gitea::Client& gitea, repo::Resolver& repos) {
    return {[&gitea](std::string owner) { return gitea.OwnerExists(std::move(owner)); },
            [&gitea, &repos](std::string owner, std::string cname) {
                return repos.AliasServed(std::move(owner), std::move(cname), gitea);
            }};
}

std::shared_ptr<Gate> Gate::Make(Options options, Peers peers) {
    return std::make_shared<Gate>(std::move(options), std::move(peers));
}

// The cache has a single expiry, so it gets the longest of the lifetimes; MayOrder applies the
// shorter ones through `until`.
Gate::Gate(Options options, Peers peers)
    : options_(std::move(options)),
      peers_(std::move(peers)),
      answers_(
          {.expiry = std::max({options_.servesFor, options_.refusedFor, options_.unansweredFor}),
           .sweepInterval = options_.refusedFor,
           .budgetBytes = options_.cacheBytes,
           .now = options_.now}) {}

asio::awaitable<bool> Gate::MayOrder(std::string serverName, std::string canonical) {
    auto question = std::make_shared<Question>();
    std::string refusal;
    if (canonical.empty()) {
        if (!underPagesDomain(serverName, options_.pagesDomain)) {
            // Keyed by the whole name: by its first label, "alice.other.example" would take the
            // answer kept for the owner alice.
            question->key = "name\n" + serverName;
            refusal = fmt::format("it is not under {}", options_.pagesDomain);
        } else {
            question->owner = firstLabel(serverName);
            question->key = "owner\n" + question->owner;
        }
    } else {
        question->owner = firstLabel(canonical);
        question->key = "alias\n" + canonical;
    }
    if (refusal.empty() && question->owner.empty()) refusal = "it names no owner";
    question->serverName = std::move(serverName);
    question->canonical = std::move(canonical);

    if (auto kept = answers_.Get(question->key); kept && options_.now() < kept->until) {
        co_return kept->serves;
    }
    if (!refusal.empty()) {
        // The new flight is in no map and has no waiters, so settle only keeps and logs the
        // refusal; repeats then end at the look above, unlogged.
        settle(*question, std::make_shared<Flight>(), false, options_.refusedFor, refusal);
        co_return false;
    }

    std::shared_ptr<Flight> flight;
    bool first = false;
    {
        std::lock_guard lock(flightsLock_);
        // A check that ended since the look above has left its answer before its flight.
        if (auto kept = answers_.Get(question->key); kept && options_.now() < kept->until) {
            co_return kept->serves;
        }
        auto& slot = flights_[question->key];
        if (!slot) {
            slot = std::make_shared<Flight>();
            first = true;
        }
        flight = slot;
    }
    if (first) {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(
            executor,
            std::chrono::duration_cast<asio::steady_timer::duration>(options_.answerWithin));
        timer->async_wait(
            [self = shared_from_this(), question, flight](const boost::system::error_code& ec) {
                if (ec) return;  // answered in time
                self->settle(*question, flight, false, self->options_.unansweredFor,
                             fmt::format("Gitea did not answer within {}",
                                         log::FormatDuration(self->options_.answerWithin)));
            });
        // The check outlives this handshake when Gitea is slow: its late answer is kept.
        asio::co_spawn(
            executor,
            [](std::shared_ptr<Gate> self, std::shared_ptr<const Question> question,
               std::shared_ptr<Flight> flight,
               std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
                // These come as parameters, not captures: the coroutine frame keeps its
                // parameters, while the closure is gone after the call that spawns it.
                co_await self->check(question, flight);
                timer->cancel();
            }(shared_from_this(), question, flight, timer),
            asio::detached);
    }
    co_return co_await join(flight);
}

asio::awaitable<void> Gate::check(std::shared_ptr<const Question> question,
                                  std::shared_ptr<Flight> flight) {
    const Question& q = *question;
    if (q.canonical.empty()) {
        Result<bool> exists = co_await peers_.ownerExists(q.owner);
        if (!exists) {
            // Kept for unansweredFor, by default 1 min against 10, so that an outage does not
            // refuse an existing owner for as long as an unknown one.
            settle(q, flight, false, options_.unansweredFor,
                   fmt::format("Gitea did not answer: {}", exists.error().message));
        } else if (*exists) {
            settle(q, flight, true, options_.servesFor, "");
        } else {
            settle(q, flight, false, options_.refusedFor,
                   fmt::format("Gitea knows no user or organisation {}", q.owner));
        }
    } else {
        Result<void> served = co_await peers_.aliasServed(q.owner, q.canonical);
        if (served) {
            settle(q, flight, true, options_.servesFor, "");
        } else {
            settle(q, flight, false, options_.refusedFor,
                   fmt::format("no repository of {} serves it as {}: {}", q.owner, q.canonical,
                               served.error().message));
        }
    }
}

// May run twice for a flight, from the timer and from the check. Each call keeps its answer, but
// only the first resumes waiters and logs. Storing before erasing matters: in the other order a
// handshake could find neither answer nor flight and ask Gitea again.
void Gate::settle(const Question& question, const std::shared_ptr<Flight>& flight, bool serves,
                  std::chrono::nanoseconds keep, const std::string& reason) {
    // A late answer still replaces the one a time-out left.
    answers_.Set(
        question.key,
        {serves, options_.now() + std::chrono::duration_cast<cache::Clock::duration>(keep)});
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard lock(flightsLock_);
        if (flight->done) return;
        flight->done = true;
        flight->serves = serves;
        waiters = std::move(flight->waiters);
        auto it = flights_.find(question.key);
        // A refusal made without a check passes a flight that was never in the map, and must not
        // remove another's entry.
        if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    if (!serves) {
        log::Debug("Not ordering a certificate for {}: {}", question.serverName, reason);
    }
    for (auto& resume : waiters) resume(serves);
}

asio::awaitable<bool> Gate::join(const std::shared_ptr<Flight>& flight) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [&](auto handler) {
            // std::function needs a copyable target and the handler can only be moved, so the
            // copies share it.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared, executor](bool serves) {
                // settle may run on another loop's thread; the post brings the waiter back to its
                // own executor.
                asio::post(executor, [shared, serves]() mutable { std::move (*shared)(serves); });
            };
            // Looking at `done` and joining the waiters under one lock matters: if settle ran in
            // between, this waiter would be left behind and its handshake would never resume.
            std::unique_lock lock(flightsLock_);
            if (flight->done) {
                bool serves = flight->serves;
                lock.unlock();
                resume(serves);
                return;
            }
            flight->waiters.push_back(std::move(resume));
        },
        asio::use_awaitable);
}

}  // namespace vesk::gate
