/*
 * Holds the option table as plain data, which the command-line parser and the man page writer both
 * read.
 */
#include "cmd/vesk/options.hpp"

namespace vesk {

using cli::Kind;
using cli::Option;

// The ACME file, email and certificate options are not marked required, because they are needed
// only while ACME is enabled; setUpTls refuses to start without them then.
std::vector<Option> Options() {
    // Defaults are text for both kinds, hence "false" in quotes. Usage texts carry no full stop,
    // as the man page adds one.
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

}  // namespace vesk
