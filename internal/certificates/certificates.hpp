#pragma once

// The certificate store: every certificate that a TLS handshake can present, one self-signed
// fallback and at most one record per host name, each with its key and a ready TLS form; kept
// in memory for the whole run and mirrored in one JSON file. Also the making of the two kinds
// of record: the fallback and a certificate issued by the ACME authority (ObtainNewCertificate,
// in obtain.hpp).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"
#include "internal/pki/pki.hpp"

namespace vesk::certificates {

// A wall-clock instant with the zone offset it was read or made in, to nanoseconds, for the
// years 0 to 9999 and beyond. The default value is the empty time, the first instant of year 1
// in UTC, which lies before every time the system makes. Comparisons look at the instant only.
class ZonedTime {
public:
    ZonedTime() = default;
    // `instant` seen in a zone `offset` east of UTC.
    static ZonedTime FromSys(std::chrono::system_clock::time_point instant,
                             std::chrono::seconds offset = std::chrono::seconds(0));
    // The current instant in the local zone.
    static ZonedTime Now();
    // RFC 3339 date-time: "2006-01-02T15:04:05", an optional fraction, then "Z" or "±hh:mm".
    static Result<ZonedTime> Parse(std::string_view text);

    // RFC 3339 in the time's own zone, with up to nine fraction digits, trailing zeros dropped;
    // fails for a year outside 0 to 9999.
    Result<std::string> Format() const;

    bool IsZero() const { return *this == ZonedTime(); }
    std::chrono::seconds Offset() const { return std::chrono::seconds(offset_); }
    // The instant, clamped to what system_clock can hold.
    std::chrono::system_clock::time_point ToSys() const;
    ZonedTime Add(std::chrono::nanoseconds d) const;
    // This minus `other`, saturated to the range of nanoseconds.
    std::chrono::nanoseconds Sub(const ZonedTime& other) const;

    friend bool operator==(const ZonedTime& a, const ZonedTime& b) {
        return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
    }
    friend auto operator<=>(const ZonedTime& a, const ZonedTime& b) {
        if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
        return a.nanos_ <=> b.nanos_;
    }
    // Same instant and same offset.
    bool Identical(const ZonedTime& o) const { return *this == o && offset_ == o.offset_; }

private:
    static constexpr int64_t kYearOneUnix = -62135596800;  // 0001-01-01T00:00:00Z
    int64_t seconds_ = kYearOneUnix;                       // since the Unix epoch, UTC
    int32_t nanos_ = 0;                                    // 0 to 999999999
    int32_t offset_ = 0;                                   // seconds east of UTC
};

// The parsed chain (server certificate first, in the order of the PEM blocks) and private key,
// ready for a handshake. Built once and never changed, so it is shared without locks. An empty
// form holds neither; presenting it makes the handshake fail.
struct TlsCertificate {
    std::vector<pki::Certificate> chain;
    pki::Key key;

    bool Empty() const { return chain.empty() || !key; }
};
using TlsCertificatePtr = std::shared_ptr<const TlsCertificate>;

// Builds a TLS form from a PEM chain (every "CERTIFICATE" block, others passed over) and a key
// PEM text (first block typed "PRIVATE KEY" or "... PRIVATE KEY", as PKCS #1, PKCS #8 or SEC 1);
// the key must belong to the first certificate.
Result<TlsCertificatePtr> BuildTlsCertificate(std::string_view certPem, std::string_view keyPem);

// One certificate with its key.
struct CertificateWrapper {
    // Never null after initTlsCertificate; not stored in the file.
    TlsCertificatePtr TlsCertificate;
    std::string Domain;
    // From this instant on the record is due for replacement.
    ZonedTime NotAfter;
    // Standard Base64 of the key's PEM text.
    std::string PrivateKeyEncoded;
    // PEM of the certificate, then its issuer chain.
    std::string Certificate;
    // PEM of the issuer chain alone; may be empty.
    std::string IssuerCertificate;
    std::string CertificateUrl;

    // True exactly when now is strictly before NotAfter.
    bool IsValid() const;
    bool IsValidAt(const ZonedTime& now) const { return now < NotAfter; }
    // Builds TlsCertificate from Certificate and PrivateKeyEncoded; an empty form when either
    // does not parse or the key does not match. Replaces any earlier form.
    void initTlsCertificate();
};

// The store in memory. Lookups run concurrently with each other; AddCert excludes them while
// it updates the map and rewrites the file.
class CertificatesCache {
public:
    CertificatesCache(std::shared_ptr<const CertificateWrapper> fallback,
                      std::map<std::string, CertificateWrapper> certificates = {});
    CertificatesCache(const CertificatesCache&) = delete;
    CertificatesCache& operator=(const CertificatesCache&) = delete;

    // Set at start, never replaced; read without a lock.
    const std::shared_ptr<const CertificateWrapper> FallbackCertificate;

    // A copy of the record stored under exactly `domain`.
    std::optional<CertificateWrapper> Lookup(std::string_view domain) const;
    // Copies of all records.
    std::map<std::string, CertificateWrapper> Snapshot() const;

    // Puts `cert` under its Domain (replacing any record there) and rewrites the file at
    // `path`, all under the exclusive lock.
    void AddCert(CertificateWrapper cert, const std::string& path);
    // Rewrites the whole file at `path` atomically. A failure is logged; the store is unchanged.
    void FlushToDisk(const std::string& path);
    // The JSON text of the store file. The caller holds the lock (either kind).
    Result<std::string> toStoreData() const;

private:
    void flushLocked(const std::string& path);

    mutable std::shared_mutex lock_;
    std::map<std::string, CertificateWrapper> Certificates;  // guarded by lock_
};
using CertificatesCachePtr = std::shared_ptr<CertificatesCache>;

// The file form of the store.
struct certificatesStore {
    CertificateWrapper FallbackCertificate;
    std::vector<CertificateWrapper> Certificates;
};

// Store-file codec. Decoding accepts keys in any order, ignores unknown keys and leaves fields
// empty for missing keys or null; it fails on malformed JSON, a non-object, a wrong JSON type,
// a "not_after" that is not RFC 3339 or a byte field that is not padded standard Base64.
Result<std::string> EncodeStore(const certificatesStore& store);
Result<certificatesStore> DecodeStore(std::string_view text);

// Loads the store from the file; an error means no store was loaded.
Result<CertificatesCachePtr> CertificateCacheFromFile(const std::string& path);
// The same from the file's content.
Result<CertificatesCachePtr> CertificateCacheFromData(std::string_view text);

// The self-signed fallback for the pages domain: RSA 2048, seven days, O "Zevad Ezizer" and
// CN = pagesDomain. Blocks for the key generation (well under a second).
Result<std::shared_ptr<CertificateWrapper>> MakeFallbackCertificate(const std::string& pagesDomain);

// The instant from which an issued certificate counts as due: sixty days after `receipt`, or,
// when earlier, the certificate's own expiry less a third of its lifetime. A certificate valid
// for more than ninety days keeps exactly the sixty days. Carries `receipt`'s zone.
ZonedTime IssuedNotAfter(const ZonedTime& receipt,
                         std::chrono::system_clock::time_point certNotBefore,
                         std::chrono::system_clock::time_point certNotAfter);

}  // namespace vesk::certificates
