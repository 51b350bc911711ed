#pragma once

#include "internal/cli/cli.hpp"
#include "internal/error/error.hpp"

namespace vesk {

// The command's action: raises the log level, creates the Gitea client, opens the listener and
// serves until accepting fails for good. Returns only with a failure.
Error runServer(const cli::Context& context);

}  // namespace vesk
