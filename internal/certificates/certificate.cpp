/*
 * Turns key and certificate material into complete records by two routes. The fallback route
 * generates a key, signs a certificate with it and encodes both as PEM. The issued route awaits
 * the ACME client, then RecordFromObtainResult builds the record and takes its due time from
 * IssuedNotAfter. Both routes build the TLS form from the same PEM texts that the record keeps,
 * and a step that fails returns its error instead of a partly filled record.
 */
#include <algorithm>

#include "internal/certificates/certificates.hpp"
#include "internal/certificates/obtain.hpp"

namespace vesk::certificates {

namespace {

using namespace std::chrono;

constexpr nanoseconds kFallbackLifetime(604800000000000);    // seven days
constexpr nanoseconds kRenewAfterReceipt(5184000000000000);  // sixty days
constexpr nanoseconds kLongLived = hours(24 * 90);

}  // namespace

Result<std::shared_ptr<CertificateWrapper>> MakeFallbackCertificate(
    const std::string& pagesDomain) {
    auto key = pki::GenerateRsaKey(2048);
    if (!key) return std::unexpected(key.error());

    ZonedTime notAfter = ZonedTime::Now().Add(kFallbackLifetime);
    ZonedTime notBefore = ZonedTime::Now();

    pki::CertificateTemplate tmpl;
    tmpl.serial = 1;
    tmpl.subject = {{"O", "Zevad Ezizer"}, {"CN", pagesDomain}};
    tmpl.notBefore = notBefore.ToSys();
    tmpl.notAfter = notAfter.ToSys();
    tmpl.keyUsage = "critical,digitalSignature,keyEncipherment";
    tmpl.extendedKeyUsage = "serverAuth";
    tmpl.basicConstraints = "critical,CA:FALSE";
    auto cert = pki::CreateSelfSignedCertificate(tmpl, *key);
    if (!cert) return std::unexpected(cert.error());

    std::string certPem = cert->Pem();
    if (certPem.empty()) return Fail("encoding fallback certificate failed");
    auto keyPem = pki::EncodePkcs1Pem(*key);
    if (!keyPem) return std::unexpected(keyPem.error());

    auto form = BuildTlsCertificate(certPem, *keyPem);
    if (!form) return std::unexpected(form.error());

    auto record = std::make_shared<CertificateWrapper>();
    record->TlsCertificate = std::move(*form);
    record->Domain = pagesDomain;
    // Here the due time is the certificate's own expiry; issued records usually fall due earlier,
    // through IssuedNotAfter.
    record->NotAfter = notAfter;
    record->PrivateKeyEncoded = pki::EncodeBase64(*keyPem);
    record->Certificate = certPem;
    // A self-signed certificate is its own issuer, so both fields hold the same text.
    record->IssuerCertificate = certPem;
    record->CertificateUrl = "localhost";
    return record;
}

ZonedTime IssuedNotAfter(const ZonedTime& receipt, system_clock::time_point certNotBefore,
                         system_clock::time_point certNotAfter) {
    ZonedTime sixtyDays = receipt.Add(kRenewAfterReceipt);
    // With 45 days of validity a third is 15 days, so the record falls due 30 days after
    // certNotBefore.
    nanoseconds lifetime = duration_cast<nanoseconds>(certNotAfter - certNotBefore);
    if (lifetime > kLongLived) return sixtyDays;
    // Renew once two thirds of the lifetime have passed, so that a short-lived certificate is
    // replaced well before it expires. A lifetime that is not positive renews at the expiry.
    nanoseconds third = std::max(lifetime, nanoseconds(0)) / 3;
    // Uses the receipt's offset, so the result carries the same zone whichever candidate std::min
    // picks.
    ZonedTime early = ZonedTime::FromSys(certNotAfter, receipt.Offset()).Add(-third);
    return std::min(sixtyDays, early);
}

asio::awaitable<Result<CertificateWrapper>> ObtainNewCertificate(std::vector<std::string> domains,
                                                                 acme::AcmeClientPtr acmeClient) {
    if (!acmeClient) co_return Fail("no ACME client");
    acme::ObtainRequest request;
    request.domains = std::move(domains);
    request.bundle = true;
    request.mustStaple = false;
    request.alwaysDeactivateAuthorizations = false;
    auto result = co_await acmeClient->Obtain(std::move(request));
    if (!result) co_return std::unexpected(result.error());
    // The clock is read after the await, so the sixty days run from the arrival of the
    // certificate, not from the request.
    co_return RecordFromObtainResult(*result, ZonedTime::Now());
}

Result<CertificateWrapper> RecordFromObtainResult(const acme::ObtainResult& result,
                                                  const ZonedTime& receipt) {
    auto form = BuildTlsCertificate(result.certificate, result.privateKey);
    if (!form) return std::unexpected(form.error());
    // The reference stays good after the move below: only the shared pointer moves, while the
    // chain it points to stays where it is.
    const pki::Certificate& leaf = (*form)->chain.front();

    CertificateWrapper record;
    record.TlsCertificate = std::move(*form);
    record.Domain = result.domain;
    record.NotAfter = IssuedNotAfter(receipt, leaf.NotBefore(), leaf.NotAfter());
    record.PrivateKeyEncoded = pki::EncodeBase64(result.privateKey);
    record.Certificate = result.certificate;
    record.IssuerCertificate = result.issuerCertificate;
    record.CertificateUrl = result.certUrl;
    return record;
}

}  // namespace vesk::certificates
