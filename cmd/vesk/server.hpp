#pragma once

#include "internal/cli/cli.hpp"
#include "internal/error/error.hpp"
#include "internal/limits/limits.hpp"

namespace vesk {

// The command's action, the one place that builds the server's long-lived parts: raises the
// log level, creates the Gitea client, opens the listener and serves under `limits` until
// accepting fails for good. Returns only with a failure.
Error runServer(const cli::Context& context, const limits::Limits& limits);

}  // namespace vesk
