#pragma once

// What a start checks and mends before it serves, so that a setting or a file that would fail
// at the first certificate issuance (or at the next restart) fails now, or is put right.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/cli/cli.hpp"
#include "internal/error/error.hpp"

namespace vesk {

// The options that only a start with ACME reads.
struct AcmeSettings {
    std::string pagesDomain;
    std::string acmeHost;
    std::string acmePort;
    std::string certsFile;
    std::string acmeFile;
};

// The challenge responder's address: the host empty (every interface), an IP address or a host
// name; the port empty (80) or a number from 1 to 65535. The error names the option and why.
Result<void> CheckResponderAddress(std::string_view host, std::string_view port);

// With the responder's address checked: the store and account files, when named, must be files
// their folders let this process replace. Then, for each, the temporaries of writes a killed
// process left beside it are removed, a mode open to others is warned about, and a store file
// that would fail is mended (certificates::MendStoreFile, at `now`). Blocks; start-up only.
Result<void> PrepareAcmeStart(const AcmeSettings& settings,
                              std::chrono::system_clock::time_point now);

// The start-up hook of runServer: PrepareAcmeStart over the options, unless ACME is disabled,
// when none of them is read.
Result<void> PrepareStart(const cli::Context& context);

}  // namespace vesk
