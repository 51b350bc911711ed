#include "cmd/vesk/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "cmd/vesk/handler.hpp"
#include "internal/gitea/gitea.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/log/log.hpp"
#include "internal/net/server.hpp"
#include "internal/platform/cpus.hpp"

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

}  // namespace

Error runServer(const cli::Context& context) {
    log::SetLevel(log::Level::Debug);

    const std::string giteaUrl = context.String("gitea-url");
    const std::string pagesDomain = context.String("pages-domain");
    const std::string certsFile = context.String("certs-file");
    const std::string acmeEmail = context.String("acme-email");
    const std::string acmeServer = context.String("acme-server");
    const std::string acmeFile = context.String("acme-file");
    const std::string acmeHost = context.String("acme-host");
    const std::string acmePort = context.String("acme-port");
    const bool acmeDisable = context.Bool("acme-disable");

    // One event loop and I/O thread per CPU this process may run on (taskset and cpusets
    // narrow it). Start-up work runs on the first loop, from this thread, before the others run.
    net::EventLoops loops(platform::UsableCpuCount());
    asio::io_context& io = loops.First();

    using ClientResult = Result<std::shared_ptr<const gitea::Client>>;
    ClientResult giteaClient = runToCompletion<ClientResult>(
        io,
        gitea::Client::Create({giteaUrl, "", "vesk", std::chrono::seconds(10)},
                              httpclient::Client::Shared()),
        Fail("creating the Gitea client failed: "));
    if (!giteaClient) {
        return giteaClient.error();
    }

    const std::string address = context.String("listen-host") + ":" + context.String("listen-port");
    auto listener = net::Listen(io, address);
    if (!listener) {
        return Error("Failed to create listener: " + listener.error().message);
    }

    if (!acmeDisable) {
        if (acmeEmail.empty() || acmeFile.empty() || certsFile.empty()) {
            return Error("The options acme-file, acme-email, and certs-file are required");
        }
        // Serving these requests over plain HTTP instead would silently drop the protection
        // the operator asked for.
        log::Fatal(
            "TLS termination is not available in this build; start with --acme-disable to serve "
            "plain HTTP");
    }

    std::optional<Error> failure;
    asio::co_spawn(
        io, net::ServeHttp(*listener, Handler(pagesDomain, giteaUrl, *giteaClient), {}, &loops),
        [&](std::exception_ptr e, Error error) {
            failure = e ? Error("http: serving failed: " + exceptionText(e)) : std::move(error);
            loops.Stop();
        });
    loops.Run();

    std::fputs("Listening failed", stdout);
    std::fflush(stdout);
    return failure ? *failure : Error("http: serving ended");
}

}  // namespace vesk
