#include "cmd/vesk/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cmd/vesk/handler.hpp"
#include "internal/acme/acme.hpp"
#include "internal/body/body.hpp"
#include "internal/certificates/certificates.hpp"
#include "internal/dns/dns.hpp"
#include "internal/dns/resolver.hpp"
#include "internal/gitea/gitea.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/log/log.hpp"
#include "internal/net/https.hpp"
#include "internal/net/server.hpp"
#include "internal/pages/pages.hpp"
#include "internal/platform/cpus.hpp"
#include "internal/repo/repo.hpp"
#include "internal/server/tls.hpp"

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

// Runs `task` on `io` from this thread until it completes, and gives back its value. Only
// this thread runs the io_context meanwhile; stop() leaves other queued work for later runs.
template <typename T>
T runToCompletion(asio::io_context& io, asio::awaitable<T> task, T onException) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) {
            result.emplace(std::move(onException));
            result->error().message += exceptionText(e);
        } else {
            result.emplace(std::move(value));
        }
        io.stop();
    });
    io.run();
    io.restart();
    return std::move(*result);
}

// Loads or makes the certificate store and the ACME account, installs the challenge responder
// and builds the TLS configuration. Fatal failures end the process here; the listener stays
// open until then.
Result<std::shared_ptr<const net::TlsContext>> setUpTls(
    const cli::Context& context, const std::string& pagesDomain, const std::string& certsFile,
    const std::string& acmeFile, const std::string& acmeEmail, const std::string& acmeServer,
    const limits::Limits& limits, httpclient::Client& http, dns::Resolver& dns) {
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

    // Listens only while a challenge is pending; installing it cannot fail.
    acmeClient->SetChallengeResponder(std::make_shared<acme::ChallengeResponder>(
        context.String("acme-host"), context.String("acme-port"), limits));

    auto tls =
        server::MakeTlsConfig(pagesDomain, certsFile, std::move(store), std::move(acmeClient), dns);
    if (!tls) {
        log::Fatal("Failed to set up TLS: {}", tls.error().message);
    }
    return std::move(*tls);
}

}  // namespace

Error runServer(const cli::Context& context, const limits::Limits& limits) {
    log::SetLevel(log::Level::Debug);

    const std::string giteaUrl = context.String("gitea-url");
    const std::string pagesDomain = context.String("pages-domain");
    const std::string certsFile = context.String("certs-file");
    const std::string acmeEmail = context.String("acme-email");
    const std::string acmeServer = context.String("acme-server");
    const std::string acmeFile = context.String("acme-file");
    const bool acmeDisable = context.Bool("acme-disable");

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

    using ClientResult = Result<std::shared_ptr<const gitea::Client>>;
    ClientResult giteaClient = runToCompletion<ClientResult>(
        io, gitea::Client::Create({giteaUrl, "", "vesk", std::chrono::seconds(10)}, http),
        Fail("creating the Gitea client failed: "));
    if (!giteaClient) {
        return giteaClient.error();
    }

    const std::string address = context.String("listen-host") + ":" + context.String("listen-port");
    auto listener = net::Listen(loops.Accepting(), address);
    if (!listener) {
        return Error("Failed to create listener: " + listener.error().message);
    }

    std::shared_ptr<const net::TlsContext> tls;
    if (!acmeDisable) {
        auto made = setUpTls(context, pagesDomain, certsFile, acmeFile, acmeEmail, acmeServer,
                             limits, http, dns);
        if (!made) {
            // The listening socket stays open until the process ends, as on the fatal paths.
            boost::system::error_code ignored;
            listener->release(ignored);
            return made.error();
        }
        tls = std::move(*made);
    }

    std::optional<Error> failure;
    auto served = [&](std::exception_ptr e, Error error) {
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
    loops.Run();

    std::fputs("Listening failed", stdout);
    std::fflush(stdout);
    return failure ? *failure : Error("http: serving ended");
}

}  // namespace vesk
