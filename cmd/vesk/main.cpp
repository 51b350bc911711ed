// The entry point: the parser over the option table (options.hpp), and the one action runServer.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vesk/options.hpp"
#include "cmd/vesk/server.hpp"
#include "internal/cli/cli.hpp"
#include "internal/limits/limits.hpp"
#include "internal/log/log.hpp"

namespace {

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
    // A file body sent (sendfile) to a client that left fails with EPIPE, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    vesk::cli::App app;
    app.options = vesk::Options();
    app.action = [](const vesk::cli::Context& context) -> vesk::Result<void> {
        auto limits = vesk::limits::Load();
        if (!limits) return std::unexpected(std::move(limits.error()));
        if (auto served = vesk::runServer(context, *limits); !served) {
            return std::unexpected(std::move(served.error()));
        }
        // Stopped by a signal, every connection done. Threads of the collaborators may still
        // run (the DNS backend's): the process ends without static destructors under them.
        std::fflush(nullptr);
        std::_Exit(0);
    };

    std::vector<std::string> args(argv, argv + argc);
    auto outcome = vesk::cli::Run(app, args, vesk::cli::EnvironmentFrom(environ), std::cout);
    if (!outcome) vesk::log::Fatal("Failed to run app: {}", outcome.error().message);
    return 0;
}
