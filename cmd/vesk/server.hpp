#pragma once

#include "internal/cli/cli.hpp"
#include "internal/error/error.hpp"
#include "internal/limits/limits.hpp"

namespace vesk {

// The command's action, the one place that builds the server's long-lived parts: raises the
// log level, creates the Gitea client, opens the listener and serves under `limits` until
// accepting fails for good (a failure) or SIGTERM or SIGINT stops it. A stop closes the
// listener, lets the connections finish what they have in progress for at most the drain
// limit, writes the certificate store and returns success; a second signal meanwhile ends the
// process at once with status 1.
Result<void> runServer(const cli::Context& context, const limits::Limits& limits);

}  // namespace vesk
