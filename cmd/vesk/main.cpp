// The entry point: the option table, the parser, and the one action runServer.

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vesk/server.hpp"
#include "internal/cli/cli.hpp"
#include "internal/limits/limits.hpp"
#include "internal/log/log.hpp"

namespace {

using vesk::cli::Kind;
using vesk::cli::Option;

std::vector<Option> optionTable() {
    return {
        {"gitea-url", Kind::Text, "GITEA_URL", "", true,
         "The (HTTPS) URL to the serving Gitea instance"},
        {"listen-host", Kind::Text, "HOST", "127.0.0.1", false, "The host to listen on"},
        {"listen-port", Kind::Text, "PORT", "8888", false, "The port to listen on"},
        {"acme-host", Kind::Text, "ACME_HOST", "", false,
         "The host to bind to for ACME challenges"},
        {"acme-port", Kind::Text, "ACME_PORT", "8889", false,
         "The port to listen on for ACME challenges"},
        {"pages-domain", Kind::Text, "PAGES_DOMAIN", "", true,
         "The domain on which the server is reachable"},
        {"certs-file", Kind::Text, "CERTS_FILE", "", false, "File to store certificates in"},
        {"acme-file", Kind::Text, "ACME_FILE", "", false, "File to store ACME configuration in"},
        {"acme-email", Kind::Text, "ACME_EMAIL", "", false, "Email to use for an ACME account"},
        {"acme-server", Kind::Text, "ACME_SERVER",
         "https://acme-staging-v02.api.letsencrypt.org/directory", false, "CA Directory to use"},
        {"acme-disable", Kind::Bool, "ACME_DISABLE", "false", false,
         "Whether to disable automatic ACME certificates"},
    };
}

// Every client holds a descriptor: the soft limit (often 1024) goes up to the hard one. An
// unlimited hard limit is not a value the kernel takes; the soft one stays then.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max &&
        limit.rlim_max != RLIM_INFINITY) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::tzset();  // log times are local times of the zone TZ names
    raiseDescriptorLimit();

    vesk::cli::App app;
    app.options = optionTable();
    app.action = [](const vesk::cli::Context& context) -> vesk::Result<void> {
        auto limits = vesk::limits::Load();
        if (!limits) return std::unexpected(std::move(limits.error()));
        return std::unexpected(vesk::runServer(context, *limits));
    };

    std::vector<std::string> args(argv, argv + argc);
    auto outcome = vesk::cli::Run(app, args, vesk::cli::EnvironmentFrom(environ), std::cout);
    if (!outcome) vesk::log::Fatal("Failed to run app: {}", outcome.error().message);
    return 0;
}
