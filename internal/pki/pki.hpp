#pragma once

// RAII over OpenSSL 3 for what vesk needs of public-key machinery: keys, certificates, CSRs,
// PEM, Base64, SHA-256, JWK and the raw ECDSA signatures of JWS.
//
// Keys and certificates are reference-counted handles (EVP_PKEY / X509 with up_ref): copying
// one is cheap and shares the same immutable object, so a TLS form built once can be handed to
// any number of handshakes without a lock. Byte strings (DER, digests, signatures) travel as
// std::string.
//
// Every operation is safe to call from several threads at once.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::pki {

// unique_ptr deleter calling an OpenSSL free function: UniquePtr<BIO, BIO_free_all>.
template <auto FreeFn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        FreeFn(p);
    }
};
template <typename T, auto FreeFn>
using UniquePtr = std::unique_ptr<T, Deleter<FreeFn>>;

using BioPtr = UniquePtr<BIO, BIO_free_all>;
using EvpPkeyCtxPtr = UniquePtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = UniquePtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// A shared handle to a reference-counted OpenSSL object. Copies take a reference, destruction
// drops one; the object itself is never changed through the handle.
template <typename T, int (*UpRef)(T*), void (*Free)(T*)>
class RefHandle {
public:
    RefHandle() = default;
    // Takes over the caller's reference.
    static RefHandle Adopt(T* p) {
        RefHandle h;
        h.p_ = p;
        return h;
    }
    // Takes a new reference of its own.
    static RefHandle Share(T* p) {
        if (p != nullptr) UpRef(p);
        return Adopt(p);
    }
    RefHandle(const RefHandle& o) : p_(o.p_) {
        if (p_ != nullptr) UpRef(p_);
    }
    RefHandle(RefHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    RefHandle& operator=(RefHandle o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~RefHandle() {
        if (p_ != nullptr) Free(p_);
    }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// ---- keys ----

enum class KeyKind { None, Rsa, Ec, Ed25519, Other };
enum class Curve { P256, P384 };

// A private (or public-only) key.
class Key {
public:
    Key() = default;
    static Key Adopt(EVP_PKEY* p) { return Key(Handle::Adopt(p)); }
    static Key Share(EVP_PKEY* p) { return Key(Handle::Share(p)); }

    EVP_PKEY* get() const { return h_.get(); }
    explicit operator bool() const { return static_cast<bool>(h_); }
    KeyKind Kind() const;
    // For EC keys: the curve, when it is P-256 or P-384.
    std::optional<Curve> EcCurve() const;
    int Bits() const;
    // True when both keys hold the same public key.
    bool SamePublicKey(const Key& other) const;
    // The key's public part alone, as SubjectPublicKeyInfo DER.
    Result<std::string> PublicKeyDer() const;

private:
    using Handle = RefHandle<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free>;
    explicit Key(Handle h) : h_(std::move(h)) {}
    Handle h_;
};

// RSA with public exponent 65537, from the system's cryptographic random source.
Result<Key> GenerateRsaKey(int bits = 2048);
Result<Key> GenerateEcKey(Curve curve = Curve::P256);

// Private key PEM texts. PKCS #1 ("RSA PRIVATE KEY") is for RSA keys only, SEC 1 ("EC PRIVATE
// KEY", named curve and public key included) for EC keys only; PKCS #8 ("PRIVATE KEY") for any.
// Lines of 64 characters, a newline at the end.
Result<std::string> EncodePkcs1Pem(const Key& key);
Result<std::string> EncodeSec1Pem(const Key& key);
Result<std::string> EncodePkcs8Pem(const Key& key);

// Parses key DER trying PKCS #1 RSA, then PKCS #8 (RSA, EC, Ed25519), then SEC 1 EC.
Result<Key> ParsePrivateKeyDer(std::string_view der);

// Which PEM block of a text holds the key.
enum class KeyBlock {
    // The first block whose type is "PRIVATE KEY" or ends in " PRIVATE KEY"; others are passed.
    FirstKeyBlock,
    // The first block of the text, which must have such a type.
    FirstBlock,
};
// Parses the private key of a PEM text, its block's content as ParsePrivateKeyDer does.
Result<Key> ParsePrivateKeyPem(std::string_view pem, KeyBlock which = KeyBlock::FirstKeyBlock);

// ---- PEM ----

struct PemBlock {
    std::string type;
    std::string der;
};
// Every PEM block of a text, in order; text between blocks is passed over. Stops at the first
// block that does not decode.
std::vector<PemBlock> ParsePemBlocks(std::string_view text);
// One PEM block (RFC 7468): 64-character lines, newline at the end.
std::string EncodePem(std::string_view type, std::string_view der);

// ---- certificates ----

class Certificate {
public:
    Certificate() = default;
    static Certificate Adopt(X509* p) { return Certificate(Handle::Adopt(p)); }
    static Certificate Share(X509* p) { return Certificate(Handle::Share(p)); }

    X509* get() const { return h_.get(); }
    explicit operator bool() const { return static_cast<bool>(h_); }

    std::chrono::system_clock::time_point NotBefore() const;
    std::chrono::system_clock::time_point NotAfter() const;
    Key PublicKey() const;
    std::string Der() const;
    std::string Pem() const;

private:
    using Handle = RefHandle<X509, X509_up_ref, X509_free>;
    explicit Certificate(Handle h) : h_(std::move(h)) {}
    Handle h_;
};

Result<Certificate> ParseCertificateDer(std::string_view der);
// Every "CERTIFICATE" block of a PEM text, in order, other block types passed over. Fails when
// there is no such block or one of them does not parse.
Result<std::vector<Certificate>> ParseCertificateChainPem(std::string_view pem);

// True when `key` is the private key of `cert` (same public key).
bool KeyMatchesCertificate(const Key& key, const Certificate& cert);

// What a self-signed certificate holds. Extension values use OpenSSL's configuration syntax
// ("critical,digitalSignature,keyEncipherment"); an empty value leaves the extension out.
struct CertificateTemplate {
    long serial = 1;
    // Name entries in order, e.g. {{"O", "Zevad Ezizer"}, {"CN", "example.org"}}.
    std::vector<std::pair<std::string, std::string>> subject;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
    std::string keyUsage;
    std::string extendedKeyUsage;
    std::string basicConstraints;
};
// A version 3 certificate with issuer = subject, signed by `key` with SHA-256.
Result<Certificate> CreateSelfSignedCertificate(const CertificateTemplate& tmpl, const Key& key);

// A certificate signing request as DER: subject CN = `commonName`, a subject alternative name
// extension with `dnsNames` then `ipAddresses` (when either is non-empty), nothing else;
// signed with SHA-256.
Result<std::string> CreateCsrDer(const Key& key, std::string_view commonName,
                                 const std::vector<std::string>& dnsNames,
                                 const std::vector<std::string>& ipAddresses = {});

// ---- encodings and digests ----

// Standard Base64 (RFC 4648 section 4): "=" padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);
// Strict standard Base64 with padding; line breaks (CR, LF) are skipped.
Result<std::string> DecodeBase64(std::string_view text);
// Decodes up to the first fault and returns the bytes of every quantum before it (a padded
// final quantum counts, whatever follows it).
std::string DecodeBase64Lenient(std::string_view text);
// URL-safe Base64 without padding (RFC 4648 section 5, as JOSE uses it).
std::string EncodeBase64Url(std::string_view bytes);
Result<std::string> DecodeBase64Url(std::string_view text);

// The raw 32-byte digest.
std::string Sha256(std::string_view data);

// ---- JOSE ----

// The public JWK (RFC 7517) of an EC (P-256, P-384) or RSA key as compact JSON with only the
// required members, in the lexicographic order of RFC 7638:
// {"crv":"P-256","kty":"EC","x":"…","y":"…"} or {"e":"AQAB","kty":"RSA","n":"…"}.
Result<std::string> Jwk(const Key& key);
// The RFC 7638 thumbprint: SHA-256 of the JWK above, raw 32 bytes.
Result<std::string> JwkThumbprint(const Key& key);
// "ES256" for a P-256 key, "ES384" for a P-384 key.
Result<std::string> JwsAlgorithm(const Key& key);
// Signs with ECDSA over SHA-256 (P-256) or SHA-384 (P-384) and returns the fixed-size r||s form
// of RFC 7518 section 3.4.
Result<std::string> SignEcdsa(const Key& key, std::string_view data);

}  // namespace vesk::pki
