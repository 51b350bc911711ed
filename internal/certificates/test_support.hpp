/*
 * Builds certificate material for tests and gives them a directory to write in. The key functions
 * each generate one key and hand out the same one afterwards. makeMaterial turns a key into a
 * self-signed certificate, and makeRecord wraps that result in a full record, filling the fields
 * before it asks for the TLS form.
 */
#pragma once

// Shared helpers of the certificates tests: certificate material and a scratch directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/certificates/certificates.hpp"
#include "internal/files/files.hpp"
#include "internal/files/testing/scratch_dir.hpp"

namespace vesk::certificates::testing {

// A self-signed certificate with its key, signed by `signer` when one is given.
struct Material {
    pki::Key key;
    pki::Certificate cert;
    std::string certPem;
};

inline Material makeMaterial(const pki::Key& key, const std::string& cn, int hours = 24) {
    pki::CertificateTemplate t;
    t.subject = {{"CN", cn}};
    auto now = std::chrono::system_clock::now();
    t.notBefore = now;
    t.notAfter = now + std::chrono::hours(hours);
    auto cert = pki::CreateSelfSignedCertificate(t, key);
    EXPECT_TRUE(cert.has_value());
    return {key, *cert, cert->Pem()};
}

// A function-local static: the key is generated on the first call and shared by later ones, so the
// cost of RSA generation is paid once per process.
inline const pki::Key& rsaKey() {
    static const pki::Key key = *pki::GenerateRsaKey(2048);
    return key;
}
// Has its own static, so its key differs from the one rsaKey returns.
inline const pki::Key& otherRsaKey() {
    static const pki::Key key = *pki::GenerateRsaKey(2048);
    return key;
}
inline const pki::Key& ecKey() {
    static const pki::Key key = *pki::GenerateEcKey(pki::Curve::P256);
    return key;
}

// A record for `domain` with a working TLS form.
inline CertificateWrapper makeRecord(const std::string& domain, const pki::Key& key = ecKey()) {
    Material m = makeMaterial(key, domain);
    CertificateWrapper w;
    w.Domain = domain;
    // Taken from a second clock reading, not from the certificate, so it may differ slightly from
    // the certificate's own end.
    w.NotAfter = ZonedTime::FromSys(std::chrono::system_clock::now() + std::chrono::hours(24));
    // PKCS#1 describes RSA keys only; every other kind is written as SEC 1, the form for EC keys.
    std::string keyPem =
        key.Kind() == pki::KeyKind::Rsa ? *pki::EncodePkcs1Pem(key) : *pki::EncodeSec1Pem(key);
    w.PrivateKeyEncoded = pki::EncodeBase64(keyPem);
    w.Certificate = m.certPem;
    // A self-signed certificate is its own issuer, so both fields hold the same PEM.
    w.IssuerCertificate = m.certPem;
    w.CertificateUrl = "https://ca.example/cert/" + domain;
    w.initTlsCertificate();
    return w;
}

// Field by field, the TLS form aside.
inline void expectSameRecord(const CertificateWrapper& a, const CertificateWrapper& b) {
    EXPECT_EQ(a.Domain, b.Domain);
    // Stricter than ==, which accepts one instant written at two offsets.
    EXPECT_TRUE(a.NotAfter.Identical(b.NotAfter));
    EXPECT_EQ(a.PrivateKeyEncoded, b.PrivateKeyEncoded);
    EXPECT_EQ(a.Certificate, b.Certificate);
    EXPECT_EQ(a.IssuerCertificate, b.IssuerCertificate);
    EXPECT_EQ(a.CertificateUrl, b.CertificateUrl);
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& p) { return files::ReadFile(p).value_or(""); }

class ScratchDir : public files::testing::ScratchDir {
protected:
    static void writeFile(const std::string& p, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content is written out
        // before the caller goes on.
        std::ofstream(p, std::ios::binary) << content;
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
        // 0600.
        return st.st_mode & 07777;
    }
    // Counts direct entries only; what lies inside subdirectories is not added.
    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
        return n;
    }
};

}  // namespace vesk::certificates::testing
