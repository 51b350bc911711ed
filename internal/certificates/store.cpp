/*
 * Keeps certificate records in memory for lookups and mirrors them to a JSON file through one
 * background thread. Adding a record copies the current map, swaps the copy in as the new version
 * and then queues a write, so readers work on a map that no longer changes. The writer thread
 * takes all queued requests together, encodes the newest version and runs the callbacks. Loading
 * goes the other way: text is decoded into plain records, each gets its TLS form built from PEM,
 * and the result becomes a cache. A separate repair step can handle a damaged file or an unusable
 * fallback.
 */
#include <fcntl.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/certificates/certificates.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"

namespace vesk::certificates {

namespace json = boost::json;

namespace {

// ---- decoding ----

Error typeError(std::string_view key, std::string_view want) {
    return Error(fmt::format("json: cannot unmarshal into field \"{}\" of type {}", key, want));
}

// A string member; missing or null leaves `out` empty.
Result<void> readString(const json::object& obj, std::string_view key, std::string& out) {
    const json::value* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return std::unexpected(typeError(key, "string"));
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
}

// Goes through readString first, so a member that is not a string is reported as a type error and
// only real text reaches the Base64 decoder. `out` is assigned only after decoding succeeds.
Result<void> readBytes(const json::object& obj, std::string_view key, std::string& out) {
    std::string encoded;
    if (auto r = readString(obj, key, encoded); !r) return r;
    auto bytes = pki::DecodeBase64(encoded);
    if (!bytes) {
        return Fail(fmt::format("illegal base64 data in field \"{}\"", key));
    }
    out = std::move(*bytes);
    return {};
}

// Missing or null leaves `out` as the caller initialised it. A string that does not parse as a
// time is an error, which in turn fails the whole record.
Result<void> readTime(const json::object& obj, std::string_view key, ZonedTime& out) {
    std::string text;
    const json::value* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
    auto t = ZonedTime::Parse(std::string_view(v->get_string().data(), v->get_string().size()));
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
}

// A record; null is the empty record.
Result<CertificateWrapper> readRecord(const json::value& v) {
    CertificateWrapper w;
    if (v.is_null()) return w;
    if (!v.is_object()) return std::unexpected(typeError("certificate record", "object"));
    const json::object& obj = v.get_object();
    // Braced initialisers are evaluated in order, so all six readers run even if an early one
    // fails. The loop below then reports the first failure in this order: a bad "domain" hides a
    // bad "certificate".
    Result<void> steps[] = {
        readString(obj, "domain", w.Domain),
        readTime(obj, "not_after", w.NotAfter),
        readString(obj, "private_key", w.PrivateKeyEncoded),
        readBytes(obj, "certificate", w.Certificate),
        readBytes(obj, "issuer_certificate", w.IssuerCertificate),
        readString(obj, "certificate_url", w.CertificateUrl),
    };
    for (auto& step : steps) {
        if (!step) return std::unexpected(step.error());
    }
    return w;
}

// ---- encoding ----

Result<json::object> writeRecord(const CertificateWrapper& w) {
    // A time that cannot be formatted fails the record, and through EncodeStore the whole store,
    // so no file is produced with a record missing or half written.
    auto notAfter = w.NotAfter.Format();
    if (!notAfter) return std::unexpected(notAfter.error());
    auto bytes = [](const std::string& b) -> json::value {
        // Empty bytes are written as null rather than "", which readString accepts as an absent
        // value when the file is read back.
        if (b.empty()) return nullptr;
        return json::string(pki::EncodeBase64(b));
    };
    // Insertion order is the key order of the file.
    json::object obj;
    obj["domain"] = w.Domain;
    obj["not_after"] = *notAfter;
    obj["private_key"] = w.PrivateKeyEncoded;
    obj["certificate"] = bytes(w.Certificate);
    obj["issuer_certificate"] = bytes(w.IssuerCertificate);
    obj["certificate_url"] = w.CertificateUrl;
    return obj;
}

}  // namespace

// ---- TLS form ----

Result<TlsCertificatePtr> BuildTlsCertificate(std::string_view certPem, std::string_view keyPem) {
    // The chain must start with the server's own certificate, because the key is checked against
    // the first entry only. A mismatched pair is refused here, so a non-empty TLS form has a key
    // that belongs to its certificate.
    auto chain = pki::ParseCertificateChainPem(certPem);
    if (!chain) return Fail("tls: " + chain.error().message);
    auto key = pki::ParsePrivateKeyPem(keyPem, pki::KeyBlock::FirstKeyBlock);
    if (!key) return Fail("tls: " + key.error().message);
    if (!pki::KeyMatchesCertificate(*key, chain->front())) {
        return Fail("tls: private key does not match public key");
    }
    auto form = std::make_shared<TlsCertificate>();
    form->chain = std::move(*chain);
    form->key = std::move(*key);
    return TlsCertificatePtr(std::move(form));
}

// Sets the shared empty form first and replaces it only if key decoding and building both succeed.
// Afterwards TlsCertificate is never null, and a record with unusable material shows it by Empty()
// instead of an error. It has to run again if the PEM or key text changes, since the form is not
// derived on access.
void CertificateWrapper::initTlsCertificate() {
    static const TlsCertificatePtr kEmpty = std::make_shared<const certificates::TlsCertificate>();
    TlsCertificate = kEmpty;
    auto keyPem = pki::DecodeBase64(PrivateKeyEncoded);
    if (!keyPem) return;
    if (auto form = BuildTlsCertificate(Certificate, *keyPem)) TlsCertificate = std::move(*form);
}

// ---- store file codec ----

Result<std::string> EncodeStore(const certificatesStore& store) {
    auto fallback = writeRecord(store.FallbackCertificate);
    if (!fallback) return std::unexpected(fallback.error());
    json::array list;
    // With no records the array is still written, as [], not left out.
    list.reserve(store.Certificates.size());
    for (const CertificateWrapper& w : store.Certificates) {
        auto obj = writeRecord(w);
        if (!obj) return std::unexpected(obj.error());
        list.emplace_back(std::move(*obj));
    }
    json::object root;
    root["fallback"] = std::move(*fallback);
    root["certificates"] = std::move(list);
    return json::serialize(root);
}

// Decoding is all or nothing: one bad record rejects the entire text. A missing "fallback" leaves
// a default record, and a missing or null "certificates" gives an empty list. Records keep their
// file order, duplicates included; CertificateCacheFromData settles those.
Result<certificatesStore> DecodeStore(std::string_view text) {
    json::error_code ec;
    json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) return Fail(fmt::format("decoding store file: {}", ec.message()));
    if (!root.is_object()) return Fail("decoding store file: not a JSON object");
    const json::object& obj = root.get_object();
    certificatesStore store;
    if (const json::value* fb = obj.if_contains("fallback")) {
        auto w = readRecord(*fb);
        if (!w) return std::unexpected(w.error());
        store.FallbackCertificate = std::move(*w);
    }
    if (const json::value* list = obj.if_contains("certificates"); list && !list->is_null()) {
        if (!list->is_array()) return std::unexpected(typeError("certificates", "array"));
        for (const json::value& item : list->get_array()) {
            auto w = readRecord(item);
            if (!w) return std::unexpected(w.error());
            store.Certificates.push_back(std::move(*w));
        }
    }
    return store;
}

// ---- the store ----

namespace {

// Turns one map version into file text. A null fallback is written as a default record. The
// version is passed in rather than read here, so the caller decides which one is encoded.
Result<std::string> encodeVersion(const CertificateWrapper* fallback,
                                  const CertificateMap& records) {
    certificatesStore store;
    if (fallback != nullptr) store.FallbackCertificate = *fallback;
    store.Certificates.reserve(records.size());
    for (const auto& [domain, record] : records) store.Certificates.push_back(*record);
    return EncodeStore(store);
}

// Lets a blocking caller wait for its write on the writer thread.
class Completion {
public:
    // The callback holds a bare pointer to this object, so the object must live until the callback
    // has run. Callers ensure that by calling Wait() before it leaves scope.
    std::function<void()> Callback() {
        return [this] {
            // Notified under the lock: the waiter may destroy this as soon as it sees `done_`.
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        };
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers a write that finishes before the caller gets here: `done_` is
        // already true and the wait returns at once.
        changed_.wait(lock, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

}  // namespace

// An empty `writer` selects the atomic file writer; passing one lets a caller observe or replace
// the disk writes. No thread starts here, only at the first write request.
CertificatesCache::CertificatesCache(CertificateRecord fallback, CertificateMap certificates,
                                     StoreWriter writer)
    : FallbackCertificate(std::move(fallback)),
      writer_(writer ? std::move(writer) : StoreWriter(files::WriteFileAtomic)),
      current_(std::make_shared<const CertificateMap>(std::move(certificates))) {
    summarize(*current_);
}

// Precomputes the figures for Summarize() so that it need not walk the map. The count covers all
// records, while the soonest expiry comes only from those with a TLS form, read from the first
// certificate of the chain and not from the record's NotAfter field. With three records, one
// without a form and two expiring at seconds 1000 and 900, it stores 3 and 900; with no usable
// record the expiry is 0.
void CertificatesCache::summarize(const CertificateMap& version) {
    std::optional<std::chrono::system_clock::time_point> soonest;
    for (const auto& [domain, record] : version) {
        if (!record || !record->TlsCertificate || record->TlsCertificate->Empty()) {
            continue;  // no certificate a handshake could present
        }
        const auto expiry = record->TlsCertificate->chain.front().NotAfter();
        if (!soonest || expiry < *soonest) {
            soonest = expiry;
        }
    }
    summaryCount_.store(version.size(), std::memory_order_relaxed);
    summarySoonestSeconds_.store(
        soonest
            ? std::chrono::duration_cast<std::chrono::seconds>(soonest->time_since_epoch()).count()
            : 0,
        std::memory_order_relaxed);
}

// Takes no lock, so it never waits for an add in progress. An expiry equal to the clock's epoch
// means that no record has a usable certificate.
CertificatesCache::Summary CertificatesCache::Summarize() const {
    return {summaryCount_.load(std::memory_order_relaxed),
            std::chrono::system_clock::time_point(
                std::chrono::seconds(summarySoonestSeconds_.load(std::memory_order_relaxed)))};
}

// Pending writes are not dropped: the loop sees `stopping_` but still drains the queue, so the
// join can last as long as those writes and their callbacks.
CertificatesCache::~CertificatesCache() {
    {
        std::lock_guard lock(queueLock_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (writerThread_.joinable()) writerThread_.join();
}

CertificateRecord CertificatesCache::Lookup(std::string_view domain) const {
    // Holding the version keeps the map alive during the search even if an add replaces it
    // meanwhile. The returned record is shared too, so it outlives its replacement. An unknown
    // domain gives null, not the fallback.
    CertificateMapPtr version = Snapshot();
    auto it = version->find(domain);
    if (it == version->end()) return nullptr;
    return it->second;
}

CertificateMapPtr CertificatesCache::Snapshot() const {
    std::lock_guard lock(versionLock_);
    return current_;
}

void CertificatesCache::AddCert(CertificateWrapper cert, const std::string& path,
                                std::function<void()> written) {
    auto record = std::make_shared<const CertificateWrapper>(std::move(cert));
    // Publishing must come before the write request: the writer reads the newest version when it
    // starts a batch, and would otherwise be able to write, and report as written, a version
    // without this record.
    publish(record, false);
    requestWrite(path, std::move(written));
    if (added_) added_(record);
}

// Returns false, with nothing published or queued, if the stored record for the domain expires at
// the same time or later. True means the write is queued, not finished. The added observer is not
// called on this path.
bool CertificatesCache::AddCertIfNewer(CertificateWrapper cert, const std::string& path) {
    if (!publish(std::make_shared<const CertificateWrapper>(std::move(cert)), true)) return false;
    requestWrite(path, {});
    return true;
}

void CertificatesCache::SetAddedObserver(std::function<void(const CertificateRecord&)> observer) {
    added_ = std::move(observer);
}

bool CertificatesCache::publish(CertificateRecord record, bool onlyNewer) {
    // Held for the whole read, copy and swap. Without it two adders could copy the same base, and
    // the later swap would lose the other's record.
    std::lock_guard adding(addLock_);
    CertificateMapPtr base = Snapshot();
    if (onlyNewer) {
        auto it = base->find(record->Domain);
        // Written with `<` alone, so equal times count as not newer: stored 100 against new 100 is
        // refused, new 101 is taken.
        if (it != base->end() && !(it->second->NotAfter < record->NotAfter)) return false;
    }
    // The copy is made outside versionLock_, so lookups meanwhile go on with the old version.
    auto next = std::make_shared<CertificateMap>(*base);
    // Drops this function's own reference so that it does not prolong the old version's life.
    base.reset();
    next->insert_or_assign(record->Domain, std::move(record));
    summarize(*next);
    CertificateMapPtr published = std::move(next);
    std::lock_guard lock(versionLock_);
    current_.swap(published);
    // `published` now holds the old version, freed (if this was its last reference) once
    // versionLock_ is released.
    return true;
}

// Returns after the write has been attempted, whether or not it succeeded; a failure appears only
// in the log. It must not be called from a `written` callback, because that runs on the writer
// thread, which would then wait for itself.
void CertificatesCache::AddCertAndWait(CertificateWrapper cert, const std::string& path) {
    Completion done;
    AddCert(std::move(cert), path, done.Callback());
    done.Wait();
}

void CertificatesCache::FlushToDisk(const std::string& path) {
    // Through the writer thread as well, so that this write is ordered with those of AddCert.
    Completion done;
    requestWrite(path, done.Callback());
    done.Wait();
}

Result<std::string> CertificatesCache::toStoreData() const {
    return encodeVersion(FallbackCertificate.get(), *Snapshot());
}

void CertificatesCache::requestWrite(const std::string& path, std::function<void()> written) {
    {
        std::lock_guard lock(queueLock_);
        pending_.push_back({path, std::move(written)});
        // Checked under the queue lock, so concurrent first requests start just one thread. Single
        // ownership of writing is what keeps the file versions in order.
        if (!writerThread_.joinable()) writerThread_ = std::thread([this] { writeLoop(); });
    }
    queueChanged_.notify_one();
}

void CertificatesCache::writeLoop() {
    std::unique_lock lock(queueLock_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // Stopping ends the loop only once nothing is left to write.
        if (pending_.empty()) return;
        // Takes the whole queue at once, so requests that arrive during a slow write gather into
        // the next batch and share its work. The lock is released before the disk is touched,
        // which keeps requestWrite from blocking on it.
        std::vector<PendingWrite> batch = std::exchange(pending_, {});
        lock.unlock();
        writeBatch(batch);
        batch.clear();  // callbacks are destroyed outside the lock too
        lock.lock();
    }
}

// Writes once per distinct path. For requests on paths A, B, A, the first pass writes A and
// completes requests 0 and 2, the second writes B, and the third is skipped as done.
void CertificatesCache::writeBatch(std::vector<PendingWrite>& batch) {
    // Each request was queued after its record was published, so the version read now holds
    // the records of the whole batch. And since this one thread reads the newest version before
    // every write, a file never gets an older version after a newer one.
    const CertificateMapPtr version = Snapshot();
    std::optional<Result<std::string>> data;  // encoded once for every path in the batch
    std::vector<bool> done(batch.size(), false);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (done[i]) continue;
        const std::string& path = batch[i].path;
        if (!data) data = encodeVersion(FallbackCertificate.get(), *version);
        if (!*data) {
            log::Error("Failed to Marshal cache: {}", data->error().message);
        } else if (auto written = writer_(path, **data); !written) {
            log::Error("Failed to write certificate store {}: {}", log::Quote(path),
                       written.error().message);
        }
        // Reached after a failed encode or write as well, so callbacks run either way and blocked
        // waiters are released. A callback therefore signals that the attempt is over, not that it
        // succeeded.
        for (size_t j = i; j < batch.size(); ++j) {
            if (done[j] || batch[j].path != path) continue;
            done[j] = true;
            if (batch[j].written) batch[j].written();
        }
    }
}

Result<CertificatesCachePtr> CertificateCacheFromFile(const std::string& path) {
    auto text = files::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    return CertificateCacheFromData(*text);
}

namespace {

// Why `fallback` cannot be presented; empty when it can.
std::string unusableFallback(const CertificateWrapper& fallback) {
    if (fallback.Certificate.empty() && fallback.PrivateKeyEncoded.empty()) return "none stored";
    auto keyPem = pki::DecodeBase64(fallback.PrivateKeyEncoded);
    if (!keyPem) return "its private key is not Base64";
    if (auto form = BuildTlsCertificate(fallback.Certificate, *keyPem); !form) {
        // Messages from BuildTlsCertificate start with "tls: ", so a failure cannot be mistaken
        // for the empty string that means usable.
        return form.error().message;
    }
    return "";
}

// The time is in UTC with a resolution of one second, so two calls for the same path within a
// second give the same name.
std::string corruptCopyName(const std::string& path, std::chrono::system_clock::time_point now) {
    return fmt::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", path,
                       fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
}

}  // namespace

// Meant to run before the store is loaded, as it works on the file alone and knows nothing of a
// live cache's writer thread. Three outcomes count as success: nothing to mend, a damaged file
// copied aside, or a new fallback written.
Result<void> MendStoreFile(const std::string& path, const std::string& pagesDomain,
                           std::chrono::system_clock::time_point now) {
    auto text = files::ReadFile(path);
    if (!text) {
        // Only a file that does not exist is fine here. One that exists but cannot be read is
        // returned as an error, so it is not taken for an empty store.
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
        return std::unexpected(text.error());
    }
    auto store = DecodeStore(*text);
    if (!store) {
        const std::string copy = corruptCopyName(path, now);
        // The copy has to succeed before this returns success; otherwise a caller that goes on to
        // write a new store would destroy the only copy of the old text. The damaged file itself
        // stays in place.
        if (auto kept = files::WriteFileAtomic(copy, *text); !kept) {
            return Fail("keeping the undecodable store file: " + kept.error().message);
        }
        log::Warning(
            "Certificate store {} does not decode ({}): kept as {}, a new store replaces it",
            log::Quote(path), store.error().message, log::Quote(copy));
        return {};
    }
    const std::string why = unusableFallback(store->FallbackCertificate);
    if (why.empty()) return {};
    auto fallback = MakeFallbackCertificate(pagesDomain);
    if (!fallback) {
        return Fail("Failed to generate fallback certificate: " + fallback.error().message);
    }
    // Only the fallback is exchanged; the other decoded records are encoded again along with it
    // and stay in the file.
    store->FallbackCertificate = std::move(**fallback);
    auto data = EncodeStore(*store);
    if (!data) return Fail("Failed to Marshal cache: " + data.error().message);
    if (auto written = files::WriteFileAtomic(path, *data); !written) {
        return std::unexpected(written.error());
    }
    log::Warning(
        "Certificate store {} has no usable fallback certificate ({}): a new one is written",
        log::Quote(path), why);
    return {};
}

Result<CertificatesCachePtr> CertificateCacheFromData(std::string_view text) {
    auto store = DecodeStore(text);
    if (!store) return std::unexpected(store.error());

    // The TLS forms are built before the records become const and shared, since they are not
    // stored in the file and cannot be filled in later. A record whose form cannot be built is
    // still kept, with an empty one, and does not fail the load.
    auto fallback = std::make_shared<CertificateWrapper>(std::move(store->FallbackCertificate));
    fallback->initTlsCertificate();
    CertificateMap certificates;
    for (CertificateWrapper& w : store->Certificates) {
        w.initTlsCertificate();
        auto record = std::make_shared<const CertificateWrapper>(std::move(w));
        // A later record for the same domain replaces an earlier one.
        certificates.insert_or_assign(record->Domain, std::move(record));
    }
    return std::make_shared<CertificatesCache>(std::move(fallback), std::move(certificates));
}

}  // namespace vesk::certificates
