#pragma once

// vesk's command line: the one table of its options, in the order of the help screen. The
// program parses with it, and the man page is written from it at build time, so the two never
// tell different stories.

#include <vector>

#include "internal/cli/cli.hpp"

namespace vesk {

// Every option of the server: name, environment variable, default, required, usage text.
std::vector<cli::Option> Options();

}  // namespace vesk
