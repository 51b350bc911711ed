#pragma once

// Turning an ACME issuance into a store record. Kept apart from certificates.hpp so that users
// of the store alone do not pull in Asio and the ACME client.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "internal/acme/acme.hpp"
#include "internal/certificates/certificates.hpp"

namespace vesk::certificates {

namespace asio = boost::asio;

// Runs one issuance for `domains` (the first is the main name) with a new key of the client's
// key type and the issuer chain appended, and returns the record for it; the caller adds it to
// the store. Suspends, holding no thread, for the whole ACME exchange, and completes on the
// awaiting coroutine's executor. Returns the client's error unchanged, or the error of building
// the TLS form (a certificate that does not match its key). Logs nothing.
asio::awaitable<Result<CertificateWrapper>> ObtainNewCertificate(std::vector<std::string> domains,
                                                                 acme::AcmeClientPtr acmeClient);

// The record for an issuance received at `receipt`: TLS form, NotAfter by IssuedNotAfter from
// the server certificate's validity, and the result's texts.
Result<CertificateWrapper> RecordFromObtainResult(const acme::ObtainResult& result,
                                                  const ZonedTime& receipt);

}  // namespace vesk::certificates
