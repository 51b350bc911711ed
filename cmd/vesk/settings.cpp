/*
 * Checks the options and files an ACME start depends on, and turns the first problem found into an
 * error that names the option, the quoted value and the cause. Control passes from the reading of
 * the options to the responder's address, then to a test of both files, and only then to the
 * clean-up, the mode warning and the mending of the certificate store. No state is kept between
 * calls, and the current time is passed in as an argument.
 */
#include "cmd/vesk/settings.hpp"

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "internal/certificates/certificates.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"

namespace vesk {

namespace {

Error invalid(std::string_view option, std::string_view value, std::string_view why) {
    return Error(fmt::format("Invalid {} {}: {}", option, log::Quote(value), why));
}

// RFC 1123 labels, as a resolver takes them. A name whose last label is all digits is a
// mistyped address ("999.9.9.9"), which no lookup would find.
bool isHostName(std::string_view name) {
    // One trailing dot marks a fully qualified name and is not part of a label: "localhost." is
    // judged as "localhost", while "a.." still leaves an empty last label and is refused.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool lastAllDigits = false;
    while (true) {
        const size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        // Set again for each label, so after the loop it describes the last one alone:
        // "1a.example" passes, but "1.2.3" ends in "3" and is refused.
        lastAllDigits = true;
        for (char c : label) {
            const auto u = static_cast<unsigned char>(c);
            if (!std::isalnum(u) && c != '-') return false;
            if (!std::isdigit(u)) lastAllDigits = false;
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return !lastAllDigits;
}

bool isPortNumber(std::string_view port) {
    // Five digits at most keep the sum below 100000, so it cannot overflow; this also refuses
    // zero-padded text such as "000080".
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// The store and the account hold private keys: a mode with group or other bits is worth a line.
void warnIfOpen(std::string_view option, const std::string& path) {
    struct stat st {};
    // A file that cannot be examined, such as one not yet created, gives no warning. Mode 0640
    // leaves 040 under the mask and warns; 0600 leaves nothing.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    log::Warning("The {} {} has mode {:04o}, open to others, and holds private keys", option,
                 log::Quote(path), st.st_mode & 07777);
}

}  // namespace

Result<void> CheckResponderAddress(std::string_view host, std::string_view port) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    // A literal such as "::1" is no host name, so the name check runs only when address parsing
    // has failed.
    if (!host.empty() && ec && !isHostName(host)) {
        return std::unexpected(invalid("acme-host", host, "not a host name or IP address"));
    }
    if (!port.empty() && !isPortNumber(port)) {
        return std::unexpected(invalid("acme-port", port, "not a port number from 1 to 65535"));
    }
    return {};
}

Result<void> PrepareAcmeStart(const AcmeSettings& settings,
                              std::chrono::system_clock::time_point now) {
    if (auto checked = CheckResponderAddress(settings.acmeHost, settings.acmePort); !checked) {
        return checked;
    }
    // The pairs refer to the strings inside settings without copying them, so they are valid only
    // as long as settings is.
    const std::pair<std::string_view, const std::string&> kept[] = {
        {"certs-file", settings.certsFile},
        {"acme-file", settings.acmeFile},
    };
    // Every file is checked before any is touched: a refused start changes nothing.
    for (const auto& [option, path] : kept) {
        if (path.empty()) continue;  // the TLS set-up names the missing options
        if (auto usable = files::CheckReplaceable(path); !usable) {
            return std::unexpected(invalid(option, path, usable.error().message));
        }
    }
    for (const auto& [option, path] : kept) {
        if (path.empty()) continue;
        for (const std::string& removed : files::RemoveLeftTemporaries(path)) {
            log::Info("Removed {}, left behind by an interrupted write", log::Quote(removed));
        }
        warnIfOpen(option, path);
    }
    if (!settings.certsFile.empty()) {
        auto mended = certificates::MendStoreFile(settings.certsFile, settings.pagesDomain, now);
        if (!mended)
            return std::unexpected(
                invalid("certs-file", settings.certsFile, mended.error().message));
    }
    return {};
}

Result<void> PrepareStart(const cli::Context& context) {
    if (context.Bool("acme-disable")) return {};
    return PrepareAcmeStart(
        {
            .pagesDomain = context.String("pages-domain"),
            .acmeHost = context.String("acme-host"),
            .acmePort = context.String("acme-port"),
            .certsFile = context.String("certs-file"),
            .acmeFile = context.String("acme-file"),
        },
        std::chrono::system_clock::now());
}

}  // namespace vesk
