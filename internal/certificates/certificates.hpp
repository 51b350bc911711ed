#pragma once

// The certificate store: every certificate that a TLS handshake can present, one self-signed
// fallback and at most one record per host name, each with its key and a ready TLS form; kept
// in memory for the whole run and mirrored in one JSON file, which follows the newest version.
// Also the making of the two kinds of record: the fallback and a certificate issued by the ACME
// authority (ObtainNewCertificate, in obtain.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

    // True exactly when `now` is strictly before NotAfter.
    bool IsValidAt(const ZonedTime& now) const { return now < NotAfter; }
    // Builds TlsCertificate from Certificate and PrivateKeyEncoded; an empty form when either
    // does not parse or the key does not match. Replaces any earlier form.
    void initTlsCertificate();
};

// A stored record. Never changed once stored: a newer record for the same domain replaces the
// pointer, so holders of the old one keep a whole record.
using CertificateRecord = std::shared_ptr<const CertificateWrapper>;
// One version of the store's records by domain. The comparator is transparent, so a lookup by
// string_view builds no string.
using CertificateMap = std::map<std::string, CertificateRecord, std::less<>>;
using CertificateMapPtr = std::shared_ptr<const CertificateMap>;

// Writes the whole text of the store file to `path`. files::WriteFileAtomic in the server;
// tests pass one that can hold or record writes.
using StoreWriter = std::function<Result<void>(const std::string& path, std::string_view data)>;

// The store in memory. It publishes immutable versions of its map: a lookup copies a pointer
// under a lock held only for that copy, and never waits for a file write. AddCert makes the next
// version at once and leaves the file to the store's one writer thread, which always writes the
// newest version: writes to a file are in version order, each one complete, and a burst of
// AddCerts may share one write. No lock of the store is held across a file or log write.
class CertificatesCache {
public:
    // An empty `writer` writes through files::WriteFileAtomic.
    CertificatesCache(CertificateRecord fallback, CertificateMap certificates = {},
                      StoreWriter writer = {});
    // Finishes every write asked for so far, then stops the writer thread. Must not run on that
    // thread, so a `written` callback must not hold the last reference to the store.
    ~CertificatesCache();
    CertificatesCache(const CertificatesCache&) = delete;
    CertificatesCache& operator=(const CertificatesCache&) = delete;

    // Set at start, never replaced; read without a lock.
    const CertificateRecord FallbackCertificate;

    // The record stored under exactly `domain`, or null. Shares the stored record; copies no
    // text. Safe from any thread, e.g. on every handshake.
    CertificateRecord Lookup(std::string_view domain) const;
    // The current version of all records.
    CertificateMapPtr Snapshot() const;

    // Puts `cert` under its Domain, replacing any record there; the next Lookup from any thread
    // finds it. Then has the file at `path` rewritten by the writer thread and returns without
    // waiting for the disk. `written` runs on the writer thread, with no lock of the store held,
    // once a version holding this record (or a newer one) is in the file, or once that write
    // failed and was logged. It must not throw.
    void AddCert(CertificateWrapper cert, const std::string& path,
                 std::function<void()> written = {});
    // Stores `cert` like AddCert, but only when no record is stored under its Domain or the
    // stored one falls due earlier, and tells no observer: for records that came from another
    // instance, which must never replace a newer one. True when it was stored.
    bool AddCertIfNewer(CertificateWrapper cert, const std::string& path);
    // Called with every record that AddCert stores, on AddCert's thread, once it is published
    // and with no lock of the store held. Set before the store is shared; never replaced.
    void SetAddedObserver(std::function<void(const CertificateRecord&)> observer);
    // AddCert, then waits until the file is written. For start-up, tools and tests: blocks.
    void AddCertAndWait(CertificateWrapper cert, const std::string& path);
    // Rewrites the whole file at `path` atomically with the current version and returns once it
    // is written. A failure is logged; the store is unchanged. Blocks, so start-up only; never
    // from a `written` callback.
    void FlushToDisk(const std::string& path);
    // The JSON text of the store file for the current version.
    Result<std::string> toStoreData() const;

    // The records of the current version (the fallback not among them) and the soonest instant
    // at which one of their certificates expires (the epoch when there is none). Kept beside
    // each version as it is made, so reading it takes no lock: for metrics, from any thread.
    struct Summary {
        std::uint64_t count = 0;
        std::chrono::system_clock::time_point soonestExpiry{};
    };
    Summary Summarize() const;

private:
    struct PendingWrite {
        std::string path;
        std::function<void()> written;
    };

    // Makes the next version with `record`; false when `onlyNewer` and it falls due no later
    // than the stored one.
    bool publish(CertificateRecord record, bool onlyNewer);
    void requestWrite(const std::string& path, std::function<void()> written);
    void writeLoop();
    void writeBatch(std::vector<PendingWrite>& batch);

    const StoreWriter writer_;
    std::function<void(const CertificateRecord&)> added_;  // set before the store is shared

    // Lock order: addLock_, then versionLock_. queueLock_ is never held with either.
    // Serialises AddCerts, so that each new version is made from the one before it.
    std::mutex addLock_;
    // Held only to copy or swap `current_`.
    mutable std::mutex versionLock_;
    CertificateMapPtr current_;  // guarded by versionLock_; never null
    // Summarize()'s copy of the current version's summary, stored under addLock_.
    std::atomic<std::uint64_t> summaryCount_{0};
    std::atomic<std::int64_t> summarySoonestSeconds_{0};
    void summarize(const CertificateMap& version);

    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::vector<PendingWrite> pending_;  // guarded by queueLock_
    bool stopping_ = false;              // guarded by queueLock_
    // Started by the first write request; joined by the destructor.
    std::thread writerThread_;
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

// Mends, before the start loads it, a store file that would fail later, so that nothing an
// operator had is lost silently. A file that does not decode is copied to
// "<path>.corrupt-<UTC time of `now`>" (e.g. 20261221T180000Z) and left in place, where loading
// fails and replaces it as an absent file; a file without a usable fallback certificate gets a
// new one for `pagesDomain`, written with every record kept as it was. Each is logged at warning.
// An absent or sound file is left alone. Fails when the file cannot be read or mended. Blocks.
Result<void> MendStoreFile(const std::string& path, const std::string& pagesDomain,
                           std::chrono::system_clock::time_point now);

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
