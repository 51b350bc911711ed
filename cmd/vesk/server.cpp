#include "cmd/vesk/server.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "cmd/vesk/handler.hpp"
#include "cmd/vesk/settings.hpp"
#include "internal/acme/acme.hpp"
#include "internal/body/body.hpp"
#include "internal/certificates/certificates.hpp"
#include "internal/dns/dns.hpp"
#include "internal/dns/resolver.hpp"
#include "internal/gate/backoff.hpp"
#include "internal/gate/gate.hpp"
#include "internal/gitea/gitea.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/log/log.hpp"
#include "internal/metrics/listener.hpp"
#include "internal/net/https.hpp"
#include "internal/net/run.hpp"
#include "internal/net/server.hpp"
#include "internal/pages/pages.hpp"
#include "internal/platform/cpus.hpp"
#include "internal/repo/repo.hpp"
#include "internal/server/tls.hpp"
#include "internal/state/state.hpp"

namespace vesk {

namespace asio = boost::asio;

namespace {

std::string exceptionText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The cluster's database as the store of the challenges that every instance answers.
class ClusterChallenges final : public acme::SharedChallenges {
public:
    explicit ClusterChallenges(state::Cluster& cluster) : cluster_(cluster) {}

    // acme::SharedChallenges
    asio::awaitable<Result<void>> Publish(std::string domain, std::string token,
                                          std::string keyAuth) override {
        return cluster_.PublishChallenge(std::move(domain), std::move(token), std::move(keyAuth));
    }
    asio::awaitable<void> Withdraw(std::string domain, std::string token) override {
        return cluster_.WithdrawChallenge(std::move(domain), std::move(token));
    }
    asio::awaitable<std::vector<acme::PendingChallenges::Match>> Find(std::string token) override {
        // Short: the authority waits for the answer, and a token nobody holds is answered as
        // one today once the database has said so or kept silent this long.
        auto found = co_await cluster_.FindChallenges(std::move(token), std::chrono::seconds(2));
        std::vector<acme::PendingChallenges::Match> matches;
        for (auto& c : found) matches.push_back({std::move(c.domain), std::move(c.keyAuth)});
        co_return matches;
    }

private:
    state::Cluster& cluster_;
};

// Loads or makes the certificate store and the ACME account, installs the challenge responder
// and builds the TLS configuration. Fatal failures end the process here; the listener stays
// open until then.
Result<std::shared_ptr<const net::TlsContext>> setUpTls(
    const cli::Context& context, const std::string& pagesDomain, const std::string& certsFile,
    const std::string& acmeFile, const std::string& acmeEmail, const std::string& acmeServer,
    const limits::Limits& limits, httpclient::Client& http, dns::Resolver& dns,
    std::shared_ptr<gate::Gate> gate, certificates::CertificatesCachePtr& storeOut,
    std::unique_ptr<state::Cluster>& clusterOut, std::shared_ptr<acme::OrderBudget>& budgetOut,
    asio::io_context& io) {
    if (acmeEmail.empty() || acmeFile.empty() || certsFile.empty()) {
        return Fail("The options acme-file, acme-email, and certs-file are required");
    }

    certificates::CertificatesCachePtr store;
    if (auto loaded = certificates::CertificateCacheFromFile(certsFile)) {
        store = std::move(*loaded);
        log::Debug("Certificate store read from disk");
    } else {
        log::Debug("Generating cert");
        auto fallback = certificates::MakeFallbackCertificate(pagesDomain);
        if (!fallback) {
            log::Fatal("Failed to generate fallback certificate: {}", fallback.error().message);
        }
        store = std::make_shared<certificates::CertificatesCache>(std::move(*fallback));
        store->FlushToDisk(certsFile);
        log::Debug("Certificate wrote to disk");
    }

    // Orders placed by handshakes stay within the authority's limits, counted beside the
    // account so that a restart does not reset them.
    auto loadBudget = [&] {
        return acme::OrderBudget::Load({static_cast<unsigned>(limits.acmeOrdersPer3h),
                                        static_cast<unsigned>(limits.acmeNewCertsPerWeek)},
                                       acme::OrderBudget::PathBeside(acmeFile));
    };

    // Cluster mode: the records follow the shared database, the certs-file is their snapshot.
    std::shared_ptr<server::TicketKeys> ticketKeys;
    if (const state::Settings shared = state::ReadSettings(std::getenv); shared.Enabled()) {
        std::optional<state::Sealer> sealer;
        if (!shared.keyFile.empty()) {
            auto read = state::Sealer::FromFile(shared.keyFile);
            if (!read) {
                return Fail(fmt::format("VESK_STATE_KEY_FILE {}: {}", log::Quote(shared.keyFile),
                                        read.error().message));
            }
            sealer = std::move(*read);
        }
        // One account for the cluster: loaded or registered here only when it has none yet.
        auto makeAccount = [&]() -> Result<void> {
            if (acme::ClientFromFileBlocking(acmeFile, acmeServer, http)) {
                return {};
            }
            log::Warning("Failed to load ACME client data from disk. Generating new account");
            auto registered =
                acme::GenerateNewAccountBlocking(acmeEmail, acmeFile, acmeServer, http);
            if (!registered) {
                log::Fatal("Failed to generate new ACME client: {}", registered.error().message);
            }
            log::Info("ACME account registered");
            return {};
        };
        // One set of session ticket keys for the cluster, so a ticket resumes on any instance.
        ticketKeys = std::make_shared<server::TicketKeys>();
        auto installTicketKeys = [keys = ticketKeys](const std::string& current,
                                                     const std::string& previous) {
            server::TicketKeys::Key now{}, before{};
            static_assert(sizeof now == state::Cluster::kTicketKeySize);
            std::memcpy(&now, current.data(), sizeof now);
            if (!previous.empty()) std::memcpy(&before, previous.data(), sizeof before);
            keys->Install(now, previous.empty() ? nullptr : &before);
            OPENSSL_cleanse(&now, sizeof now);
            OPENSSL_cleanse(&before, sizeof before);
        };
        // The account is the cluster's, and so are its order counts.
        budgetOut = loadBudget();
        auto started = state::Cluster::Start({.conninfo = shared.database,
                                              .sealer = std::move(sealer),
                                              .certsFile = certsFile,
                                              .accountFile = acmeFile,
                                              .makeAccount = makeAccount,
                                              .installTicketKeys = installTicketKeys,
                                              .budget = budgetOut},
                                             store);
        if (!started) return std::unexpected(started.error());
        clusterOut = std::move(*started);
    }

    acme::AcmeClientPtr acmeClient;
    if (auto loaded = acme::ClientFromFileBlocking(acmeFile, acmeServer, http)) {
        acmeClient = std::move(*loaded);
        log::Info("ACME client data read from disk");
    } else {
        log::Warning("Failed to load ACME client data from disk. Generating new account");
        auto registered = acme::GenerateNewAccountBlocking(acmeEmail, acmeFile, acmeServer, http);
        if (!registered) {
            log::Fatal("Failed to generate new ACME client: {}", registered.error().message);
        }
        acmeClient = std::move(*registered);
        log::Info("ACME account registered");
    }

    if (!budgetOut) budgetOut = loadBudget();
    acmeClient->SetOrderBudget(budgetOut);

    // Listens only while a challenge is pending; installing it cannot fail. In a cluster it
    // listens all the time and answers every instance's challenges: the balancer may send a
    // validation to any of them.
    if (clusterOut) {
        auto responder = std::make_shared<acme::ChallengeResponder>(
            context.String("acme-host"), context.String("acme-port"), nullptr,
            std::make_shared<ClusterChallenges>(*clusterOut));
        if (auto listening = responder->ListenAlways(io); !listening) {
            return std::unexpected(listening.error());
        }
        acmeClient->SetChallengeResponder(std::move(responder));
    } else {
        acmeClient->SetChallengeResponder(std::make_shared<acme::ChallengeResponder>(
            context.String("acme-host"), context.String("acme-port")));
    }

    auto backoff = std::make_shared<gate::Backoff>(
        gate::Backoff::Options{.first = limits.orderBackoff, .longest = limits.orderBackoffMax});
    storeOut = store;
    server::ClusterMark clusterMark;
    if (clusterOut) {
        clusterMark = [cluster = clusterOut.get()](std::string name) {
            return cluster->TakeMark(std::move(name));
        };
    }
    auto tls = server::MakeTlsConfig(
        pagesDomain, certsFile, std::move(store), std::move(acmeClient), dns, std::move(gate),
        std::move(backoff), std::move(clusterMark), std::move(ticketKeys));
    if (!tls) {
        log::Fatal("Failed to set up TLS: {}", tls.error().message);
    }
    return std::move(*tls);
}

// Ends the process at once, for a second stop signal during the drain.
[[noreturn]] void stopAtOnce() {
    log::Warning("Shutting down: stopped at once by a second signal");
    log::TryFlushLines();  // never waits for a reader of standard error that is not there
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

Result<void> runServer(const cli::Context& context, const limits::Limits& limits) {
    log::SetLevel(log::Level::Debug);

    const std::string giteaUrl = context.String("gitea-url");
    const std::string pagesDomain = context.String("pages-domain");
    const std::string certsFile = context.String("certs-file");
    const std::string acmeEmail = context.String("acme-email");
    const std::string acmeServer = context.String("acme-server");
    const std::string acmeFile = context.String("acme-file");
    const bool acmeDisable = context.Bool("acme-disable");
    if (auto ready = PrepareStart(context); !ready) return std::unexpected(ready.error());

    // One event loop and I/O thread per CPU this process may run on (taskset and cpusets
    // narrow it). Start-up work runs on the first loop, from this thread, before the others run.
    net::EventLoops loops(platform::UsableCpuCount(), limits);
    asio::io_context& io = loops.First();

    // The long-lived collaborators, built once and handed down. They are declared after the
    // loops: they end once the loop threads have stopped, and before the loops' queued work is
    // destroyed, so no thread of theirs posts to a loop that no longer exists. The DNS backend's
    // thread lives until the process ends.
    // As many transfer threads as the process may use CPUs: one libcurl thread cannot keep up
    // with a busy server's upstream requests.
    httpclient::Client http(platform::UsableCpuCount(), httpclient::PlainHttp::OwnConnections,
                            {.open = limits.giteaConnections,
                             .idle = limits.giteaIdleConnections,
                             .idleTimeout = limits.giteaIdle});
    dns::Resolver dns(dns::StartSystemBackend(), limits.dnsCacheBytes);
    repo::Resolver repos(dns, limits.resolutionCacheBytes);
    // Sealed page files take descriptors: a quarter of the limit main raised at most.
    pages::Pages pages(
        http, limits,
        std::make_shared<body::FileAllowance>(body::FileAllowance::QuarterOfDescriptorLimit()));

    // The store the metrics report, once loaded; a scrape before that reports no certificates.
    std::atomic<std::shared_ptr<const certificates::CertificatesCache>> scrapedStore;
    std::atomic<std::shared_ptr<acme::OrderBudget>> scrapedBudget;
    // The operators' listener, when asked for: up before the slow start-up steps, so /ready
    // can say 503 until they are done.
    std::unique_ptr<metrics::Listener> metricsListener;
    if (const char* address = std::getenv("VESK_METRICS_LISTEN"); address && *address) {
        auto usage = [](cache::Fill fill) {
            return metrics::CacheUsage{fill.entries, fill.bytes, fill.budgetBytes};
        };
        std::vector<metrics::CacheSource> caches = {
            {"pages", [&pages, usage] { return usage(pages.CacheFill()); }},
            {"resolution", [&repos, usage] { return usage(repos.CacheFill()); }},
            {"dns", [&dns, usage] { return usage(dns.CacheFill()); }},
        };
        auto certificates = [&scrapedStore,
                             &scrapedBudget]() -> std::optional<metrics::CertificateUsage> {
            auto store = scrapedStore.load(std::memory_order_acquire);
            if (!store) {
                return std::nullopt;
            }
            const auto summary = store->Summarize();
            const std::chrono::duration<double> expiry = summary.soonestExpiry.time_since_epoch();
            metrics::CertificateUsage usage{summary.count, expiry.count()};
            if (auto budget = scrapedBudget.load(std::memory_order_acquire)) {
                const auto used = budget->Used();
                usage.budget = metrics::OrderBudgetUsage{used.orders, used.ordersLimit,
                                                         used.domainCertificates,
                                                         used.domainCertificatesLimit};
            }
            return usage;
        };
        auto started =
            metrics::Listener::Start(address,
                                     std::make_shared<metrics::Exposition>(
                                         VESK_VERSION, std::move(caches), std::move(certificates)),
                                     loops);
        if (!started) {
            return Fail("Failed to create metrics listener: " + started.error().message);
        }
        metricsListener = std::move(*started);
    }

    using ClientResult = Result<std::shared_ptr<const gitea::Client>>;
    ClientResult giteaClient = net::RunToCompletion(
        io, gitea::Client::Create({giteaUrl, "", "vesk", std::chrono::seconds(10)}, http),
        [](std::exception_ptr e) -> ClientResult {
            return Fail("creating the Gitea client failed: " + exceptionText(e));
        });
    if (!giteaClient) {
        return std::unexpected(giteaClient.error());
    }

    const std::string address = context.String("listen-host") + ":" + context.String("listen-port");
    auto listener = net::Listen(loops.Accepting(), address);
    if (!listener) {
        return Fail("Failed to create listener: " + listener.error().message);
    }

    std::shared_ptr<const net::TlsContext> tls;
    certificates::CertificatesCachePtr store;
    std::unique_ptr<state::Cluster> cluster;
    std::shared_ptr<acme::OrderBudget> budget;
    if (!acmeDisable) {
        // Asked only before an order: a handshake never waits longer than a Gitea answer head.
        auto gate = gate::Gate::Make({.pagesDomain = pagesDomain,
                                      .answerWithin = limits.giteaHead,
                                      .cacheBytes = limits.gateCacheBytes},
                                     gate::Peers::Default(**giteaClient, repos));
        auto made = setUpTls(context, pagesDomain, certsFile, acmeFile, acmeEmail, acmeServer,
                             limits, http, dns, std::move(gate), store, cluster, budget, io);
        if (!made) {
            // The listening socket stays open until the process ends, as on the fatal paths.
            boost::system::error_code ignored;
            listener->release(ignored);
            return std::unexpected(made.error());
        }
        tls = std::move(*made);
        scrapedBudget.store(budget, std::memory_order_release);
        scrapedStore.store(store, std::memory_order_release);
    }

    // Touched on the accepting loop only: the stop and the listener's end both run there.
    bool stopping = false;
    std::optional<Error> failure;
    auto served = [&](std::exception_ptr e, Error error) {
        if (stopping) {
            return;  // the listener was closed for the stop, which ends the loops itself
        }
        failure = e ? Error("http: serving failed: " + exceptionText(e)) : std::move(error);
        loops.Stop();
    };
    net::Handler handler = Handler(pagesDomain, giteaUrl, {*giteaClient, dns, repos, pages});
    if (tls) {
        asio::co_spawn(loops.Accepting(),
                       net::ServeHttps(*listener, tls, std::move(handler), {}, &loops), served);
    } else {
        asio::co_spawn(loops.Accepting(), net::ServeHttp(*listener, std::move(handler), {}, &loops),
                       served);
    }

    // SIGTERM or SIGINT: the port closes at once, so a load balancer or the service manager
    // sees it go; what is in flight is finished within the drain limit; then the loops end. A
    // second signal ends the process at once.
    auto drain = [&]() -> asio::awaitable<void> {
        std::size_t cut = co_await net::DrainAll(loops, limits.drain, [](std::size_t open) {
            log::Info("Shutting down: draining {} connections", open);
        });
        if (cut > 0) {
            log::Warning("Shut down: {} connections closed at the drain limit", cut);
        } else {
            log::Info("Shut down: all connections drained");
        }
    };
    asio::signal_set signals(loops.Accepting(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        stopping = true;
        if (metricsListener) {
            metricsListener->SetReady(false);
        }
        boost::system::error_code ignored;
        listener->close(ignored);
        signals.async_wait([](const boost::system::error_code& again, int) {
            if (!again) {
                stopAtOnce();
            }
        });
        asio::co_spawn(loops.Accepting(), drain(), [&](std::exception_ptr e) {
            if (e) {
                log::Error("Shutting down: {}", exceptionText(e));
            }
            loops.Stop();
        });
    });
    if (metricsListener) {
        metricsListener->SetReady(true);
    }
    loops.Run();

    if (!stopping) {
        std::fputs("Listening failed", stdout);
        std::fflush(stdout);
        return std::unexpected(failure ? *failure : Error("http: serving ended"));
    }
    // Certificates obtained during the drain may still wait for the store's writer.
    if (store) {
        store->FlushToDisk(certsFile);
    }
    // And to the shared database, while it answers; the snapshot has them all the same.
    if (cluster) {
        cluster->Flush(std::chrono::seconds(5));
    }
    return {};
}

}  // namespace vesk
