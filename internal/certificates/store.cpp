#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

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
    auto notAfter = w.NotAfter.Format();
    if (!notAfter) return std::unexpected(notAfter.error());
    auto bytes = [](const std::string& b) -> json::value {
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

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

// ---- TLS form ----

Result<TlsCertificatePtr> BuildTlsCertificate(std::string_view certPem, std::string_view keyPem) {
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

bool CertificateWrapper::IsValid() const {
    // The zone plays no part in the comparison, so no local-time lookup on every handshake.
    return IsValidAt(ZonedTime::FromSys(std::chrono::system_clock::now()));
}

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

CertificatesCache::CertificatesCache(std::shared_ptr<const CertificateWrapper> fallback,
                                     std::map<std::string, CertificateWrapper> certificates)
    : FallbackCertificate(std::move(fallback)), Certificates(std::move(certificates)) {}

std::optional<CertificateWrapper> CertificatesCache::Lookup(std::string_view domain) const {
    std::shared_lock lock(lock_);
    auto it = Certificates.find(std::string(domain));
    if (it == Certificates.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, CertificateWrapper> CertificatesCache::Snapshot() const {
    std::shared_lock lock(lock_);
    return Certificates;
}

void CertificatesCache::AddCert(CertificateWrapper cert, const std::string& path) {
    std::unique_lock lock(lock_);
    std::string domain = cert.Domain;
    Certificates.insert_or_assign(std::move(domain), std::move(cert));
    flushLocked(path);
}

void CertificatesCache::FlushToDisk(const std::string& path) {
    std::unique_lock lock(lock_);
    flushLocked(path);
}

Result<std::string> CertificatesCache::toStoreData() const {
    certificatesStore store;
    if (FallbackCertificate) store.FallbackCertificate = *FallbackCertificate;
    store.Certificates.reserve(Certificates.size());
    for (const auto& [domain, record] : Certificates) store.Certificates.push_back(record);
    return EncodeStore(store);
}

void CertificatesCache::flushLocked(const std::string& path) {
    auto data = toStoreData();
    if (!data) {
        log::Error("Failed to Marshal cache: {}", data.error().message);
        return;
    }
    // The lock stays held across the write: two writes never overlap and each one shows a
    // complete state of the store.
    if (auto written = files::WriteFileAtomic(path, *data); !written) {
        log::Error("Failed to write certificate store {}: {}", log::Quote(path),
                   written.error().message);
    }
}

Result<CertificatesCachePtr> CertificateCacheFromFile(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return std::unexpected(text.error());
    return CertificateCacheFromData(*text);
}

Result<CertificatesCachePtr> CertificateCacheFromData(std::string_view text) {
    auto store = DecodeStore(text);
    if (!store) return std::unexpected(store.error());

    auto fallback = std::make_shared<CertificateWrapper>(std::move(store->FallbackCertificate));
    fallback->initTlsCertificate();
    std::map<std::string, CertificateWrapper> certificates;
    for (CertificateWrapper& w : store->Certificates) {
        w.initTlsCertificate();
        std::string domain = w.Domain;
        // A later record for the same domain replaces an earlier one.
        certificates.insert_or_assign(std::move(domain), std::move(w));
    }
    return std::make_shared<CertificatesCache>(std::move(fallback), std::move(certificates));
}

}  // namespace vesk::certificates
