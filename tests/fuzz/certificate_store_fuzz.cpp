// The store-file loader on arbitrary input: it must never crash, and whatever it accepts must
// come back unchanged from a write and a second load.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/certificates/certificates.hpp"

namespace {

using vesk::certificates::CertificateWrapper;

bool same(const CertificateWrapper& a, const CertificateWrapper& b) {
    return a.Domain == b.Domain && a.NotAfter.Identical(b.NotAfter) &&
           a.PrivateKeyEncoded == b.PrivateKeyEncoded && a.Certificate == b.Certificate &&
           a.IssuerCertificate == b.IssuerCertificate && a.CertificateUrl == b.CertificateUrl &&
           a.TlsCertificate->Empty() == b.TlsCertificate->Empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vesk::certificates;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cache = CertificateCacheFromData(text);
    if (!cache) return 0;

    auto written = (*cache)->toStoreData();
    if (!written) std::abort();  // every time that was read can be written again
    auto again = CertificateCacheFromData(*written);
    if (!again) std::abort();
    if (!same(*(*cache)->FallbackCertificate, *(*again)->FallbackCertificate)) std::abort();
    auto first = (*cache)->Snapshot();
    auto second = (*again)->Snapshot();
    if (first->size() != second->size()) std::abort();
    for (const auto& [domain, record] : *first) {
        auto it = second->find(domain);
        if (it == second->end() || !same(*record, *it->second)) std::abort();
        if (!record->TlsCertificate->Empty() &&
            !vesk::pki::KeyMatchesCertificate(record->TlsCertificate->key,
                                              record->TlsCertificate->chain.front())) {
            std::abort();
        }
    }
    return 0;
}
