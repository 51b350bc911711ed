/*
 * Wraps OpenSSL to create, parse and encode private keys, certificates and signing requests, and
 * to produce the base64, JWK and JWS pieces a JOSE client needs. PEM text is first split into
 * typed DER blocks, which the key and certificate parsers then decode; the encoders go the other
 * way. Raw OpenSSL pointers move into owning wrappers soon after they appear, so early returns
 * release them. The one state shared between calls is OpenSSL's per-thread error queue: a reported
 * failure drains it through sslError, while failures that are expected or turned into an empty
 * value clear it directly.
 */
#include "internal/pki/pki.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <ctime>

namespace vesk::pki {

namespace {

using X509Ptr = UniquePtr<X509, X509_free>;
using X509ReqPtr = UniquePtr<X509_REQ, X509_REQ_free>;
using X509ExtPtr = UniquePtr<X509_EXTENSION, X509_EXTENSION_free>;
using BignumPtr = UniquePtr<BIGNUM, BN_free>;
using EcdsaSigPtr = UniquePtr<ECDSA_SIG, ECDSA_SIG_free>;
using Pkcs8Ptr = UniquePtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using DecoderCtxPtr = UniquePtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using GeneralNamesPtr = UniquePtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = UniquePtr<GENERAL_NAME, GENERAL_NAME_free>;
using Asn1StringPtr = UniquePtr<ASN1_STRING, ASN1_STRING_free>;

// Memory that OpenSSL allocated for the caller (i2d output, PEM fields).
struct OpenSslFree {
    // OPENSSL_free accepts null, so a guard may wrap an output pointer that was never filled.
    void operator()(void* p) const { OPENSSL_free(p); }
};
template <typename T>
using OpenSslBuffer = std::unique_ptr<T, OpenSslFree>;

// The DER that an i2d function writes, as bytes.
template <typename T, typename Fn>
std::string toDer(Fn i2d, T* object) {
    // The null start value makes the i2d function allocate the buffer and leave `raw` at its
    // beginning. Given a non-null pointer, it would write there and advance it past the output.
    unsigned char* raw = nullptr;
    int len = i2d(object, &raw);
    OpenSslBuffer<unsigned char> guard(raw);
    // An empty string is the failure signal. The OpenSSL error stays queued, so the caller must
    // either report it with sslError or clear it.
    if (len <= 0) return {};
    return std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(len));
}

// The message of an OpenSSL failure: `what`, then the reason of the most recent queued error.
// Clears the thread's error queue so that later calls start clean.
Error sslError(std::string_view what) {
    // Peeking at the last error picks the newest entry without removing it; older entries go with
    // the clear below. With an empty queue the message is just `what`.
    unsigned long code = ERR_peek_last_error();
    std::string message(what);
    if (code != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        message += ": ";
        message += buf.data();
    }
    ERR_clear_error();
    return Error(std::move(message));
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

BioPtr memoryBio() { return BioPtr(BIO_new(BIO_s_mem())); }

// Copies the text out, because BIO_get_mem_data only points into memory that the BIO owns and
// frees with itself.
std::string bioContent(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

// A null or unconvertible time becomes the default time point, the same value the Certificate
// getters give for an empty certificate. The broken-down time is in UTC, so timegm is needed;
// mktime would shift it by the local zone.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Decodes one key structure with the OpenSSL decoders; the whole input must be the structure,
// as with any DER, trailing bytes included.
Key decodeKey(std::string_view der, const char* structure, const char* keyType) {
    EVP_PKEY* pkey = nullptr;
    // The context keeps the address of `pkey` and writes the decoded key there, so `pkey` has to
    // be declared before it and outlive it.
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType,
                                                    EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!ctx) return {};
    const unsigned char* data = bytes(der);
    size_t len = der.size();
    // The decoder moves `data` forward and reduces `len` by what it consumed, so a non-zero `len`
    // afterwards means trailing bytes.
    if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || pkey == nullptr) {
        ERR_clear_error();
        return {};
    }
    // Ownership is taken before the trailing-bytes check so that a refused key is still released.
    Key key = Key::Adopt(pkey);
    if (len != 0) return {};
    return key;
}

// Parses the PKCS #8 wrapper first and then builds the key from it. d2i moves `p` just past the
// structure, so any position other than the end of the input means trailing bytes. Each failure
// clears the queue, because the caller goes on to try another format.
Key decodePkcs8(std::string_view der) {
    const unsigned char* p = bytes(der);
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != bytes(der) + der.size()) {
        ERR_clear_error();
        return {};
    }
    EVP_PKEY* pkey = EVP_PKCS82PKEY(info.get());
    if (pkey == nullptr) {
        ERR_clear_error();
        return {};
    }
    return Key::Adopt(pkey);
}

// Accepts the bare label or one with an algorithm in front: "EC PRIVATE KEY" has 14 characters,
// more than the 12 of the suffix, and ends with it. The strict size test refuses the suffix
// standing alone with its leading space.
bool isKeyBlockType(std::string_view type) {
    constexpr std::string_view suffix = " PRIVATE KEY";
    return type == "PRIVATE KEY" ||
           (type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix);
}

// ---- Base64 ----

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup from a character to its 6-bit value, with -1 for characters outside the alphabet.
// In the standard map '+' gives 62; in the URL map '-' does, and '+' gives -1. Indexing goes
// through unsigned char because a plain char may be negative.
struct DecodeMap {
    std::array<int8_t, 256> value{};
    explicit constexpr DecodeMap(std::string_view alphabet) {
        value.fill(-1);
        for (size_t i = 0; i < alphabet.size(); ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
};
constexpr DecodeMap kStdMap(kStdAlphabet);
constexpr DecodeMap kUrlMap(kUrlAlphabet);

// Packs four 6-bit digits into 24 bits and appends the first `count` bytes. "TWFu" has the digits
// 19, 22, 5 and 46, which give 0x4D616E, or "Man". For a short quantum the missing digits must be
// zero, and bits below the kept bytes are dropped without a check.
void emitQuantum(const std::array<uint32_t, 4>& d, int count, std::string& out) {
    uint32_t v = d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3];
    const char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, static_cast<size_t>(count));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum, appending the bytes of every complete quantum to `out`; returns
// whether the whole text was valid. Line breaks are skipped anywhere. With `padded`, the text
// must consist of whole quanta with "=" padding; without, a final partial quantum of two or
// three characters is accepted and "=" is a fault.
bool decodeBase64(std::string_view src, const DecodeMap& map, bool padded, std::string& out) {
    size_t si = 0;
    for (;;) {
        // Zeroed for each quantum, since emitQuantum reads all four digits even when fewer were
        // present.
        std::array<uint32_t, 4> d{};
        int j = 0;
        while (j < 4) {
            if (si == src.size()) {
                // The text ended on a quantum boundary, which is valid in both modes; empty input
                // also ends here.
                if (j == 0) return true;
                // A single leftover character carries 6 bits, too few for a byte, so it is refused
                // even without padding.
                if (j == 1 || padded) return false;
                // Two characters yield one byte and three yield two, hence `j - 1`.
                emitQuantum(d, j - 1, out);
                return true;
            }
            char in = src[si++];
            int8_t v = map.value[static_cast<unsigned char>(in)];
            if (v >= 0) {
                d[j++] = static_cast<uint32_t>(v);
                continue;
            }
            // A line break leaves `j` alone, so a quantum may continue on the next line. Other
            // whitespace falls through to the check below and is refused.
            if (isLineBreak(in)) continue;
            if (in != '=' || !padded || j < 2) return false;
            // After two digits the padding must be "==". The first "=" is already consumed; the
            // second may follow line breaks. "TQ==" arrives here with `j` at 2 and yields the
            // single byte "M".
            if (j == 2) {
                while (si < src.size() && isLineBreak(src[si])) ++si;
                if (si == src.size() || src[si] != '=') return false;
                ++si;
            }
            while (si < src.size() && isLineBreak(src[si])) ++si;
            // The bytes go out before the test for leftover text, so DecodeBase64Lenient keeps
            // them when something follows the padding: "TQ==x" reports failure but leaves "M" in
            // `out`.
            emitQuantum(d, j - 1, out);
            return si == src.size();
        }
        emitQuantum(d, 3, out);
    }
}

// A positive `size` gives a fixed width, with zeros added on the left: a 31-byte value at size 32
// gains one leading zero byte. Size 0 gives the shortest form, so 65537 becomes the three bytes 01
// 00 01.
std::string bignumBytes(const BIGNUM* bn, int size) {
    std::string out(static_cast<size_t>(size > 0 ? size : BN_num_bytes(bn)), '\0');
    if (size > 0) {
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
    } else {
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    }
    return out;
}

Result<BignumPtr> bignumParam(const Key& key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which the returned pointer then owns.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) {
        return std::unexpected(sslError("reading key parameter"));
    }
    return BignumPtr(bn);
}

int curveBytes(Curve c) { return c == Curve::P256 ? 32 : 48; }

}  // namespace

// ---- keys ----

KeyKind Key::Kind() const {
    // The empty key is answered first, so the OpenSSL query below always has a key to look at.
    if (!h_) return KeyKind::None;
    switch (EVP_PKEY_get_base_id(h_.get())) {
        case EVP_PKEY_RSA:
            return KeyKind::Rsa;
        case EVP_PKEY_EC:
            return KeyKind::Ec;
        case EVP_PKEY_ED25519:
            return KeyKind::Ed25519;
        default:
            return KeyKind::Other;
    }
}

// Returns a value only for P-256 and P-384 keys. An empty key, another key type and another curve
// all give nullopt, so the signing and JWS functions use this as their only check of the key.
std::optional<Curve> Key::EcCurve() const {
    if (Kind() != KeyKind::Ec) return std::nullopt;
    std::array<char, 64> name{};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(h_.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.data(),
                                       name.size(), &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The group may be named by its OpenSSL short name, such as "prime256v1", or by its NIST name,
    // such as "P-256". The first lookup does not know the NIST form, so the second one handles it.
    int nid = OBJ_sn2nid(name.data());
    if (nid == NID_undef) nid = EC_curve_nist2nid(name.data());
    if (nid == NID_X9_62_prime256v1) return Curve::P256;
    if (nid == NID_secp384r1) return Curve::P384;
    return std::nullopt;
}

int Key::Bits() const { return h_ ? EVP_PKEY_get_bits(h_.get()) : 0; }

// Two empty keys do not count as equal. EVP_PKEY_eq returns negative values for keys it cannot
// compare, so only 1 means a match, and the queue is cleared because a plain "no" may leave an
// error behind.
bool Key::SamePublicKey(const Key& other) const {
    if (!h_ || !other.h_) return false;
    bool same = EVP_PKEY_eq(h_.get(), other.h_.get()) == 1;
    ERR_clear_error();
    return same;
}

// The result is the SubjectPublicKeyInfo form, which names the algorithm along with the key, not
// the bare key numbers.
Result<std::string> Key::PublicKeyDer() const {
    if (!h_) return Fail("no key");
    std::string der = toDer(i2d_PUBKEY, h_.get());
    if (der.empty()) return std::unexpected(sslError("encoding public key"));
    return der;
}

Result<Key> GenerateRsaKey(int bits) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    // The chain stops at the first failure, and its order matters: the size and prime count can be
    // set only after keygen_init and have to be in place before the key is generated.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
        EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
        return std::unexpected(sslError("generating RSA key"));
    }
    return Key::Adopt(pkey);
}

Result<Key> GenerateEcKey(Curve curve) {
    EVP_PKEY* pkey = EVP_EC_gen(curve == Curve::P256 ? "P-256" : "P-384");
    if (pkey == nullptr) return std::unexpected(sslError("generating EC key"));
    return Key::Adopt(pkey);
}

// The traditional writer picks its format from the key type, so the kind check is what guarantees
// PKCS #1 output. The null cipher means the PEM is written unencrypted.
Result<std::string> EncodePkcs1Pem(const Key& key) {
    if (key.Kind() != KeyKind::Rsa) return Fail("PKCS #1 holds only RSA keys");
    BioPtr bio = memoryBio();
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) != 1) {
        return std::unexpected(sslError("encoding RSA private key"));
    }
    return bioContent(bio.get());
}

Result<std::string> EncodeSec1Pem(const Key& key) {
    // The same writer would produce PKCS #1 for an RSA key, so the kind has to be checked before
    // the call.
    if (key.Kind() != KeyKind::Ec) return Fail("SEC 1 holds only EC keys");
    BioPtr bio = memoryBio();
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) != 1) {
        return std::unexpected(sslError("encoding EC private key"));
    }
    return bioContent(bio.get());
}

// PKCS #8 records the algorithm inside the structure, so no check of the key kind is needed here.
// With a null cipher the block is unencrypted and labelled "PRIVATE KEY", which ParsePrivateKeyPem
// accepts.
Result<std::string> EncodePkcs8Pem(const Key& key) {
    if (!key) return Fail("no key");
    BioPtr bio = memoryBio();
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1) {
        return std::unexpected(sslError("encoding PKCS #8 private key"));
    }
    return bioContent(bio.get());
}

// Tries PKCS #1, then PKCS #8, then SEC 1, and returns the first that decodes the entire input.
// The format is found from the bytes alone; a PEM label has no say in it. Each failed attempt
// clears its own errors, so none remain queued for later calls.
Result<Key> ParsePrivateKeyDer(std::string_view der) {
    if (Key k = decodeKey(der, "type-specific", "RSA")) return k;
    if (Key k = decodePkcs8(der)) return k;
    if (Key k = decodeKey(der, "type-specific", "EC")) return k;
    return Fail("failed to parse private key");
}

// The first private key block decides the result: if it does not decode, that failure is returned
// and later blocks are not tried. Blocks before it, such as "EC PARAMETERS", are skipped unless
// `which` is FirstBlock, where any other leading block is an error.
Result<Key> ParsePrivateKeyPem(std::string_view pem, KeyBlock which) {
    for (PemBlock& block : ParsePemBlocks(pem)) {
        if (isKeyBlockType(block.type)) return ParsePrivateKeyDer(block.der);
        if (which == KeyBlock::FirstBlock) return Fail("unknown PEM header value: " + block.type);
    }
    return Fail("failed to find a private key PEM block");
}

// ---- PEM ----

std::vector<PemBlock> ParsePemBlocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    // The BIO reads straight from `text` without copying it, which works because it does not
    // outlive this call.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return blocks;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
        // The guards are set before `ok` is tested, so whatever PEM_read_bio allocated is freed on
        // the way out of the loop too.
        OpenSslBuffer<char> nameGuard(name), headerGuard(header);
        OpenSslBuffer<unsigned char> dataGuard(data);
        // Reaching the end of the text also counts as a failed read, so this is the normal exit. A
        // malformed block ends the scan the same way, and the blocks before it are kept.
        if (ok != 1) break;
        // The name and data are copied before the guards free them. The PEM header lines are
        // dropped, so a block encrypted through such headers yields its bytes still encrypted.
        blocks.push_back({name, std::string(reinterpret_cast<char*>(data),
                                            static_cast<size_t>(len > 0 ? len : 0))});
    }
    // The read that ends the loop leaves an error queued, which a later sslError could otherwise
    // report as its own.
    ERR_clear_error();
    return blocks;
}

std::string EncodePem(std::string_view type, std::string_view der) {
    std::string body = EncodeBase64(der);
    std::string out = "-----BEGIN " + std::string(type) + "-----\n";
    // Breaks the text into lines of 64 characters: 100 bytes encode to 136 characters, giving
    // lines of 64, 64 and 8. Empty input leaves only the BEGIN and END lines.
    for (size_t i = 0; i < body.size(); i += 64) {
        out += body.substr(i, 64);
        out += '\n';
    }
    out += "-----END " + std::string(type) + "-----\n";
    return out;
}

// ---- certificates ----

std::chrono::system_clock::time_point Certificate::NotBefore() const {
    return h_ ? asn1Time(X509_get0_notBefore(h_.get())) : std::chrono::system_clock::time_point{};
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
    return h_ ? asn1Time(X509_get0_notAfter(h_.get())) : std::chrono::system_clock::time_point{};
}

// X509_get0_pubkey returns a pointer that still belongs to the certificate, hence Share here and
// not Adopt, which is used for keys this code owns.
Key Certificate::PublicKey() const { return h_ ? Key::Share(X509_get0_pubkey(h_.get())) : Key(); }

// An empty string stands for both an empty certificate and a failed encoding. No error reaches the
// caller, so the queue is cleared here.
std::string Certificate::Der() const {
    if (!h_) return {};
    std::string der = toDer(i2d_X509, h_.get());
    if (der.empty()) ERR_clear_error();
    return der;
}

std::string Certificate::Pem() const { return EncodePem("CERTIFICATE", Der()); }

Result<Certificate> ParseCertificateDer(std::string_view der) {
    const unsigned char* p = bytes(der);
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return std::unexpected(sslError("failed to parse certificate"));
    // Adopted before the trailing-data check so that the early return releases the certificate.
    Certificate cert = Certificate::Adopt(x);
    if (p != bytes(der) + der.size()) return Fail("failed to parse certificate: trailing data");
    return cert;
}

// Keeps the certificates in the order of the text and skips other blocks, so a key may sit in the
// same input. One certificate that does not parse fails the whole chain, and so does finding none.
Result<std::vector<Certificate>> ParseCertificateChainPem(std::string_view pem) {
    std::vector<Certificate> chain;
    for (const PemBlock& block : ParsePemBlocks(pem)) {
        if (block.type != "CERTIFICATE") continue;
        auto cert = ParseCertificateDer(block.der);
        if (!cert) return std::unexpected(cert.error());
        chain.push_back(std::move(*cert));
    }
    if (chain.empty()) return Fail("failed to find \"CERTIFICATE\" PEM block in certificate input");
    return chain;
}

// EVP_PKEY_eq compares public parts only, so a private key can be held against the certificate's
// public key. A certificate whose key OpenSSL cannot decode gives null and counts as no match.
bool KeyMatchesCertificate(const Key& key, const Certificate& cert) {
    if (!key || !cert) return false;
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    bool same = pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1;
    ERR_clear_error();
    return same;
}

Result<Certificate> CreateSelfSignedCertificate(const CertificateTemplate& tmpl, const Key& key) {
    if (!key) return Fail("no key");
    X509Ptr x(X509_new());
    if (!x) return std::unexpected(sslError("creating certificate"));
    // Extensions are allowed only in version 3 certificates, so the version has to be set
    // explicitly.
    if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), tmpl.serial) != 1) {
        return std::unexpected(sslError("creating certificate"));
    }
    // This points at the name inside the certificate: the entries added below change it in place,
    // and it must not be freed here.
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const auto& [field, value] : tmpl.subject) {
        // The -1 and 0 append each entry as a separate component, so the order in the template
        // becomes the order in the name. The field must be a name OpenSSL knows, such as "CN" or
        // "O".
        if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, bytes(value),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            return std::unexpected(sslError("setting certificate name " + field));
        }
    }
    // The issuer is a copy of the subject, which is what makes the certificate self-issued, so
    // this must come after the last subject entry is added.
    if (X509_set_issuer_name(x.get(), name) != 1) {
        return std::unexpected(sslError("setting certificate issuer"));
    }
    // X.509 holds whole seconds; the sub-second part is dropped, not rounded.
    auto seconds = [](std::chrono::system_clock::time_point t) {
        // floor goes towards the earlier second for times before 1970 as well: -0.5 s becomes -1,
        // where a plain cast would give 0.
        return static_cast<time_t>(
            std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    if (ASN1_TIME_set(X509_getm_notBefore(x.get()), seconds(tmpl.notBefore)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), seconds(tmpl.notAfter)) == nullptr) {
        return std::unexpected(sslError("setting certificate validity"));
    }
    if (X509_set_pubkey(x.get(), key.get()) != 1) {
        return std::unexpected(sslError("setting certificate public key"));
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, matching its self-signed nature. No
    // configuration database is attached, so extension values must be complete in themselves and
    // cannot refer to a config section.
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    const std::pair<int, const std::string*> extensions[] = {
        {NID_key_usage, &tmpl.keyUsage},
        {NID_ext_key_usage, &tmpl.extendedKeyUsage},
        {NID_basic_constraints, &tmpl.basicConstraints},
    };
    for (const auto& [nid, value] : extensions) {
        // An empty template string leaves that extension out. Other values use OpenSSL's
        // configuration syntax, for example "critical,CA:TRUE" for the basic constraints.
        if (value->empty()) continue;
        X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value->c_str()));
        // X509_add_ext stores a copy, so `ext` is still freed here on each turn.
        if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) {
            return std::unexpected(sslError("adding certificate extension " + *value));
        }
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it. The call returns the signature length, so success is any positive value
    // and not just 1.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) {
        return std::unexpected(sslError("signing certificate"));
    }
    return Certificate::Adopt(x.release());
}

Result<std::string> CreateCsrDer(const Key& key, std::string_view commonName,
                                 const std::vector<std::string>& dnsNames,
                                 const std::vector<std::string>& ipAddresses) {
    if (!key) return Fail("no key");
    X509ReqPtr req(X509_REQ_new());
    // Version 0 is the encoded value for a version 1 request.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
        return std::unexpected(sslError("creating certificate request"));
    }
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // With an empty common name the subject stays empty. The common name is not added to the
    // alternative names below, so a caller who wants it there must list it in `dnsNames` as well.
    if (!commonName.empty() &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes(commonName),
                                   static_cast<int>(commonName.size()), -1, 0) != 1) {
        return std::unexpected(sslError("setting request common name"));
    }
    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
        return std::unexpected(sslError("setting request public key"));
    }
    if (!dnsNames.empty() || !ipAddresses.empty()) {
        GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
        for (const std::string& dns : dnsNames) {
            GeneralNamePtr gn(GENERAL_NAME_new());
            Asn1StringPtr ia5(ASN1_IA5STRING_new());
            if (!gn || !ia5 ||
                ASN1_STRING_set(ia5.get(), dns.data(), static_cast<int>(dns.size())) != 1) {
                return std::unexpected(sslError("adding request DNS name"));
            }
            // The set0 call hands the string to `gn`, so the smart pointer has to let go of it or
            // it would be freed twice.
            GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5.release());
            // Pushing stores the pointer itself. `gn` keeps ownership until the push has
            // succeeded, so a failure still frees it.
            if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) {
                return std::unexpected(sslError("adding request DNS name"));
            }
            gn.release();  // owned by `names` now
        }
        for (const std::string& ip : ipAddresses) {
            Asn1StringPtr octets(a2i_IPADDRESS(ip.c_str()));
            GeneralNamePtr gn(GENERAL_NAME_new());
            if (!octets || !gn) {
                ERR_clear_error();
                return Fail("invalid IP address in request: " + ip);
            }
            GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, octets.release());
            if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) {
                return std::unexpected(sslError("adding request IP address"));
            }
            gn.release();
        }
        // Encodes the names into a new, non-critical extension, which no longer depends on
        // `names`.
        X509ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
        // The stack only lends the extension to X509_REQ_add_extensions, which copies it.
        struct StackFree {
            // Frees the stack but not its elements. `ext` still owns the extension, so freeing the
            // elements here would release it twice.
            void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_free(p); }
        };
        std::unique_ptr<STACK_OF(X509_EXTENSION), StackFree> exts(sk_X509_EXTENSION_new_null());
        bool ok = ext && exts && sk_X509_EXTENSION_push(exts.get(), ext.get()) > 0 &&
                  X509_REQ_add_extensions(req.get(), exts.get()) == 1;
        if (!ok) return std::unexpected(sslError("adding request names"));
    }
    // Signed only after the subject, key and names are in place, since the signature covers them
    // all.
    if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
        return std::unexpected(sslError("signing certificate request"));
    }
    std::string der = toDer(i2d_X509_REQ, req.get());
    if (der.empty()) return std::unexpected(sslError("encoding certificate request"));
    return der;
}

// ---- encodings and digests ----

std::string EncodeBase64(std::string_view in) {
    // Each started group of 3 bytes takes 4 characters: 4 bytes need 4 * ((4 + 2) / 3) = 8. The
    // NUL that EVP_EncodeBlock adds falls on the string's own terminator or is overwritten by the
    // next chunk.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    size_t done = 0;
    // EVP_EncodeBlock takes an int length; feed large inputs in whole quanta.
    constexpr size_t kChunk = 3 * (1 << 20);
    // The chunk size is a multiple of 3, so only the last chunk can produce "=" padding; otherwise
    // padding would appear in the middle of the text.
    for (size_t i = 0; i < in.size(); i += kChunk) {
        size_t n = std::min(kChunk, in.size() - i);
        done +=
            static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + done),
                                                bytes(in) + i, static_cast<int>(n)));
    }
    out.resize(done);
    return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
    std::string out;
    if (!decodeBase64(text, kStdMap, true, out)) return Fail("illegal base64 data");
    return out;
}

// Ignores the verdict and returns what was decoded before the fault, so "TWFu*" gives "Man". The
// caller cannot tell a full result from a cut-off one.
std::string DecodeBase64Lenient(std::string_view text) {
    std::string out;
    decodeBase64(text, kStdMap, true, out);
    return out;
}

// Derived from the standard encoding by dropping the padding and swapping two characters: the
// bytes FB FF encode to "+/8=" and come out as "-_8".
std::string EncodeBase64Url(std::string_view in) {
    std::string out = EncodeBase64(in);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// Padding is refused here, while line breaks are still skipped.
Result<std::string> DecodeBase64Url(std::string_view text) {
    std::string out;
    if (!decodeBase64(text, kUrlMap, false, out)) return Fail("illegal base64url data");
    return out;
}

// Returns the 32 raw digest bytes, not hex text.
std::string Sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
               EVP_sha256(), nullptr);
    return out;
}

// ---- JOSE ----

Result<std::string> Jwk(const Key& key) {
    // The members are written in alphabetical order without whitespace, the canonical form a JWK
    // thumbprint is computed over. JwkThumbprint hashes this string as it is, so reordering
    // members, adding one or adding a space would change every thumbprint.
    switch (key.Kind()) {
        case KeyKind::Ec: {
            auto curve = key.EcCurve();
            if (!curve) return Fail("unsupported elliptic curve for JWK");
            auto x = bignumParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
            if (!x) return std::unexpected(x.error());
            auto y = bignumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
            if (!y) return std::unexpected(y.error());
            // JWK coordinates have the full width of the curve, so leading zero bytes must be
            // kept; the shortest form would now and then come out too short.
            int size = curveBytes(*curve);
            return std::string(R"({"crv":")") + (*curve == Curve::P256 ? "P-256" : "P-384") +
                   R"(","kty":"EC","x":")" + EncodeBase64Url(bignumBytes(x->get(), size)) +
                   R"(","y":")" + EncodeBase64Url(bignumBytes(y->get(), size)) + R"("})";
        }
        case KeyKind::Rsa: {
            auto n = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
            if (!n) return std::unexpected(n.error());
            auto e = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
            if (!e) return std::unexpected(e.error());
            // RSA numbers use the shortest form, without leading zeros: the exponent 65537 becomes
            // "AQAB".
            return R"({"e":")" + EncodeBase64Url(bignumBytes(e->get(), 0)) +
                   R"(","kty":"RSA","n":")" + EncodeBase64Url(bignumBytes(n->get(), 0)) + R"("})";
        }
        default:
            return Fail("unsupported key type for JWK");
    }
}

// The result is the raw digest; a caller that needs it as text has to encode it, for example with
// EncodeBase64Url.
Result<std::string> JwkThumbprint(const Key& key) {
    auto jwk = Jwk(key);
    if (!jwk) return std::unexpected(jwk.error());
    return Sha256(*jwk);
}

// The name must agree with the digest SignEcdsa picks for the same curve: SHA-256 for P-256 and
// SHA-384 for P-384.
Result<std::string> JwsAlgorithm(const Key& key) {
    auto curve = key.EcCurve();
    if (!curve) return Fail("unsupported key type for JWS: need ECDSA P-256 or P-384");
    return std::string(*curve == Curve::P256 ? "ES256" : "ES384");
}

// Signs with OpenSSL, which gives a DER structure, and converts it to the form JWS uses: r and s
// side by side at fixed width, 64 bytes in total for P-256 and 96 for P-384.
Result<std::string> SignEcdsa(const Key& key, std::string_view data) {
    auto curve = key.EcCurve();
    if (!curve) return Fail("unsupported key type for ECDSA signing");
    const EVP_MD* md = *curve == Curve::P256 ? EVP_sha256() : EVP_sha384();
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // The null output buffer makes EVP_DigestSign report only the largest possible signature
    // length, which sizes the buffer below.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1) {
        return std::unexpected(sslError("signing"));
    }
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(data),
                       data.size()) != 1) {
        return std::unexpected(sslError("signing"));
    }
    // The real signature can be shorter than that maximum, because DER drops leading zeros from r
    // and s; the unused tail has to go before parsing.
    der.resize(len);
    const unsigned char* p = bytes(der);
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return std::unexpected(sslError("decoding signature"));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // `r` and `s` point into `sig`, so they must not be freed and are valid only while it lives.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    int size = curveBytes(*curve);
    return bignumBytes(r, size) + bignumBytes(s, size);
}

}  // namespace vesk::pki
