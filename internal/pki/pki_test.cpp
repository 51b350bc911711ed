/*
 * Exercises the key, certificate, request, Base64 and JOSE functions, mostly by round trips: one
 * function's output goes into its counterpart, or into OpenSSL's own parser or verifier, and the
 * result is compared with the input. Helpers at the top make the keys and certificates that the
 * tests feed in. Expectations that random keys cannot give are fixed known answers instead, such
 * as digest and thumbprint texts. ASSERT macros guard values that later lines dereference, since
 * they leave the test on failure, while EXPECT macros let it go on.
 */
#include "internal/pki/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>

namespace vesk::pki {
namespace {

using std::chrono::system_clock;

// The function-local static is generated on the first call and shared afterwards, because making
// an RSA key is slow. Two calls therefore give the same key, so a test that needs two different
// keys cannot take both from here.
Key mustRsa() {
    static const Key key = *GenerateRsaKey(2048);
    return key;
}

// Generates a fresh key on every call, unlike mustRsa. Keep the result in a variable when a later
// step has to compare against the same key.
Key mustEc(Curve curve) {
    auto key = GenerateEcKey(curve);
    EXPECT_TRUE(key.has_value());
    return *key;
}

// The certificate is valid for exactly one hour, 1700000000 to 1700003600, at whole seconds so the
// times compare equal after the ASN.1 round trip. On failure it records the error and returns an
// empty Certificate, which callers can test.
Certificate selfSigned(const Key& key, std::string cn = "example.org") {
    CertificateTemplate t;
    t.subject = {{"O", "Test"}, {"CN", cn}};
    t.notBefore = system_clock::from_time_t(1700000000);
    t.notAfter = system_clock::from_time_t(1700003600);
    t.basicConstraints = "critical,CA:FALSE";
    auto cert = CreateSelfSignedCertificate(t, key);
    EXPECT_TRUE(cert.has_value()) << (cert ? "" : cert.error().message);
    return cert ? *cert : Certificate();
}

TEST(PkiKeys, PemFormsRoundTrip) {
    struct Case {
        const char* name;
        // A function rather than a Key, so the key is made inside the loop under its SCOPED_TRACE
        // and not while the table is built.
        std::function<Key()> make;
        std::function<Result<std::string>(const Key&)> encode;
        const char* blockType;
        KeyKind kind;
    };
    const Case cases[] = {
        {"RSA PKCS #1", mustRsa, EncodePkcs1Pem, "RSA PRIVATE KEY", KeyKind::Rsa},
        {"RSA PKCS #8", mustRsa, EncodePkcs8Pem, "PRIVATE KEY", KeyKind::Rsa},
        {"P-256 SEC 1", [] { return mustEc(Curve::P256); }, EncodeSec1Pem, "EC PRIVATE KEY",
         KeyKind::Ec},
        {"P-256 PKCS #8", [] { return mustEc(Curve::P256); }, EncodePkcs8Pem, "PRIVATE KEY",
         KeyKind::Ec},
        {"P-384 SEC 1", [] { return mustEc(Curve::P384); }, EncodeSec1Pem, "EC PRIVATE KEY",
         KeyKind::Ec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Key key = c.make();
        auto pem = c.encode(key);
        ASSERT_TRUE(pem.has_value()) << pem.error().message;
        auto blocks = ParsePemBlocks(*pem);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].type, c.blockType);
        EXPECT_EQ(pem->back(), '\n');
        auto parsed = ParsePrivateKeyPem(*pem);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->Kind(), c.kind);
        EXPECT_TRUE(parsed->SamePublicKey(key));
        // Two empty optionals compare equal, so this line serves rows whose keys have no curve as
        // well as the EC rows.
        EXPECT_EQ(parsed->EcCurve(), key.EcCurve());
        // The DER of the block parses on its own too.
        EXPECT_TRUE(ParsePrivateKeyDer(blocks[0].der).has_value());
    }
}

TEST(PkiKeys, WrongFormForKindFails) {
    EXPECT_FALSE(EncodePkcs1Pem(mustEc(Curve::P256)).has_value());
    EXPECT_FALSE(EncodeSec1Pem(mustRsa()).has_value());
    EXPECT_FALSE(EncodePkcs8Pem(Key()).has_value());
}

TEST(PkiKeys, Sec1PemHoldsCurveAndPublicKey) {
    // openssl's own reader sees a named-curve key with its public point.
    Key key = mustEc(Curve::P256);
    auto pem = EncodeSec1Pem(key);
    ASSERT_TRUE(pem.has_value());
    // A named copy, because the pointer handed to the parser below points into this string, which
    // must outlive the call.
    std::string der = ParsePemBlocks(*pem)[0].der;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PrivateKey advances the pointer it is given past the bytes it reads, hence the separate
    // variable p. The null second argument makes it allocate a new key, whose reference belongs to
    // the caller.
    EVP_PKEY* raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(raw, nullptr);
    // Adopt takes over that reference, so no EVP_PKEY_free follows; Share would take a second one
    // and leak the first.
    Key back = Key::Adopt(raw);
    EXPECT_EQ(back.EcCurve(), Curve::P256);
    EXPECT_TRUE(back.SamePublicKey(key));
    // Lines of at most 64 characters.
    size_t start = 0;
    // Measures each line without its newline. The last line must end in a newline too, or find
    // returns npos and the assertion stops the test; after the final newline start equals the size
    // and the loop ends.
    while (start < pem->size()) {
        size_t end = pem->find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 64u);
        start = end + 1;
    }
}

TEST(PkiKeys, KeyBlockChoice) {
    Key key = mustEc(Curve::P256);
    std::string keyPem = *EncodeSec1Pem(key);
    std::string certPem = selfSigned(key).Pem();
    struct Case {
        const char* name;
        std::string text;
        KeyBlock which;
        bool ok;
    };
    // The two rows with the certificate in front use the same text and differ only in the mode:
    // one passes over the certificate, the other must reject it. "XPRIVATE KEY" fails because a
    // longer label needs a blank before "PRIVATE KEY".
    const Case cases[] = {
        {"key alone", keyPem, KeyBlock::FirstBlock, true},
        {"key after certificate, first key block", certPem + keyPem, KeyBlock::FirstKeyBlock, true},
        {"key after certificate, first block only", certPem + keyPem, KeyBlock::FirstBlock, false},
        {"text around the key", "junk\n" + keyPem + "more junk", KeyBlock::FirstBlock, true},
        {"label ending in PRIVATE KEY",
         EncodePem("FANCY PRIVATE KEY", ParsePemBlocks(keyPem)[0].der), KeyBlock::FirstBlock, true},
        {"label PRIVATEKEY without blank", EncodePem("XPRIVATE KEY", ParsePemBlocks(keyPem)[0].der),
         KeyBlock::FirstKeyBlock, false},
        {"garbage DER", EncodePem("EC PRIVATE KEY", "not a key"), KeyBlock::FirstKeyBlock, false},
        {"no PEM at all", "hello", KeyBlock::FirstKeyBlock, false},
        {"empty", "", KeyBlock::FirstKeyBlock, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParsePrivateKeyPem(c.text, c.which);
        EXPECT_EQ(parsed.has_value(), c.ok);
        if (parsed) EXPECT_TRUE(parsed->SamePublicKey(key));
    }
}

// The DER must be consumed exactly: one byte too many and one byte too few are both refused.
TEST(PkiKeys, TrailingBytesAfterKeyDerFail) {
    std::string der = ParsePemBlocks(*EncodePkcs8Pem(mustEc(Curve::P256)))[0].der;
    EXPECT_TRUE(ParsePrivateKeyDer(der).has_value());
    EXPECT_FALSE(ParsePrivateKeyDer(der + "x").has_value());
    EXPECT_FALSE(ParsePrivateKeyDer(der.substr(0, der.size() - 1)).has_value());
}

TEST(PkiCertificates, SelfSignedAndChainParsing) {
    Key a = mustEc(Curve::P256);
    Key b = mustRsa();
    Certificate ca = selfSigned(a, "a.example");
    Certificate cb = selfSigned(b, "b.example");
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca.NotBefore(), system_clock::from_time_t(1700000000));
    EXPECT_EQ(ca.NotAfter(), system_clock::from_time_t(1700003600));
    EXPECT_TRUE(KeyMatchesCertificate(a, ca));
    EXPECT_FALSE(KeyMatchesCertificate(b, ca));
    EXPECT_FALSE(KeyMatchesCertificate(Key(), ca));
    EXPECT_TRUE(ca.PublicKey().SamePublicKey(a));

    // Every CERTIFICATE block in order; other blocks passed over.
    std::string text = ca.Pem() + *EncodeSec1Pem(a) + "between\n" + cb.Pem();
    // The text holds three blocks and a stray line, yet two certificates are expected, in the
    // order of the text.
    auto chain = ParseCertificateChainPem(text);
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ((*chain)[0].Der(), ca.Der());
    EXPECT_EQ((*chain)[1].Der(), cb.Der());

    EXPECT_FALSE(ParseCertificateChainPem(*EncodeSec1Pem(a)).has_value());
    EXPECT_FALSE(ParseCertificateChainPem("").has_value());
    EXPECT_FALSE(ParseCertificateChainPem(EncodePem("CERTIFICATE", "garbage")).has_value());
    // A good first certificate does not rescue the chain: one bad block fails the whole call
    // instead of returning a shortened list.
    EXPECT_FALSE(ParseCertificateChainPem(ca.Pem() + EncodePem("CERTIFICATE", "x")).has_value());
}

TEST(PkiCertificates, HandlesShareOneObject) {
    Certificate c = selfSigned(mustEc(Curve::P256));
    Certificate copy = c;
    // Pointer equality shows that a copy takes another reference to the same X509 and does not
    // duplicate it.
    EXPECT_EQ(copy.get(), c.get());
    Certificate moved = std::move(copy);
    EXPECT_EQ(moved.get(), c.get());
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): moved-from handles are empty
}

TEST(PkiCsr, HoldsNamesAndNothingElse) {
    Key key = mustRsa();
    auto der = CreateCsrDer(key, "a.example", {"a.example", "b.example"}, {"192.0.2.1", "::1"});
    ASSERT_TRUE(der.has_value()) << der.error().message;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509_REQ* raw = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(raw, nullptr);
    // Takes ownership only after the null check, so the request is released even when a later
    // assertion leaves the test early.
    UniquePtr<X509_REQ, X509_REQ_free> req(raw);

    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "a.example");

    // Returns a newly allocated stack, not a view into the request, so it is freed separately
    // below together with its elements.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    ASSERT_NE(exts, nullptr);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
        // Built with an explicit length because address bytes may be zero: "::1" is fifteen zero
        // bytes and a one. The value still belongs to names, so it is copied before that is freed.
        std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          ASN1_STRING_length(value));
        got.push_back((type == GEN_DNS ? "dns:" : "ip:") +
                      (type == GEN_DNS ? bytes : std::to_string(bytes.size())));
    }
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    EXPECT_EQ(got, (std::vector<std::string>{"dns:a.example", "dns:b.example", "ip:4", "ip:16"}));

    EXPECT_FALSE(CreateCsrDer(key, "a", {}, {"not-an-ip"}).has_value());
}

TEST(PkiBase64, Standard) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string bytes;  // strict result; for failures, what the lenient decoder keeps
    };
    // The lenient decoder keeps whole quanta only. "YWJjY!==" yields "abc" since the second
    // quantum breaks at "!", while "YWJjYQ==!!" yields "abca" because its padded quantum is
    // complete before the garbage.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"one byte", "YQ==", true, "a"},
        {"two bytes", "YWI=", true, "ab"},
        {"three bytes", "YWJj", true, "abc"},
        {"line breaks skipped", "YW\r\nJj\nYQ==\n", true, "abca"},
        {"missing padding", "YWJjYQ", false, "abc"},
        {"one padding char short", "YWJjYQ=", false, "abc"},
        {"lone char", "YWJjY", false, "abc"},
        {"url alphabet", "-_-_", false, ""},
        {"garbage after padding", "YWJjYQ==!!", false, "abca"},
        {"garbage mid-quantum", "YWJjY!==", false, "abc"},
        {"padding too early", "YQ==YWJj", false, "a"},
        {"padding first", "=YWJj", false, ""},
        {"blank", "YW Jj", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto strict = DecodeBase64(c.text);
        EXPECT_EQ(strict.has_value(), c.ok);
        if (strict) EXPECT_EQ(*strict, c.bytes);
        EXPECT_EQ(DecodeBase64Lenient(c.text), c.bytes);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 256 down to 251 meet each remainder modulo 3 twice, so no padding, one "=" and two
    // "=" are all covered.
    for (size_t n = 0; n < 6; ++n) {
        std::string s = all.substr(0, all.size() - n);
        std::string enc = EncodeBase64(s);
        EXPECT_EQ(enc.find('\n'), std::string::npos);
        EXPECT_EQ(enc.size() % 4, 0u);
        // The fallback "x" turns a failed decode into a plain mismatch, as the inputs here are at
        // least 251 bytes long.
        EXPECT_EQ(DecodeBase64(enc).value_or("x"), s);
    }
    EXPECT_EQ(EncodeBase64("ab"), "YWI=");
}

TEST(PkiBase64, UrlSafeUnpadded) {
    // The bits of FB FF split into 62, 63 and 60, the last filled up with two zero bits, which
    // gives "-", "_" and "8".
    EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
    EXPECT_EQ(EncodeBase64Url(""), "");
    EXPECT_EQ(DecodeBase64Url("-_8").value_or("x"), "\xfb\xff");
    EXPECT_FALSE(DecodeBase64Url("-_8=").has_value());
    EXPECT_FALSE(DecodeBase64Url("+/8").has_value());
    // One character carries six bits, too few for a byte, so no valid text has this length.
    EXPECT_FALSE(DecodeBase64Url("a").has_value());
}

TEST(PkiDigest, Sha256KnownAnswer) {
    EXPECT_EQ(EncodeBase64(Sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// The RSA key of RFC 7638 section 3.1 and its thumbprint.
TEST(PkiJose, Rfc7638ThumbprintVector) {
    const std::string n = *DecodeBase64Url(
        "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
        "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-"
        "65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdk"
        "t-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
        "kEgU8awapJzKnqDKgw");
    auto toBn = [](const std::string& s) {
        return BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()),
                         static_cast<int>(s.size()), nullptr);
    };
    BIGNUM* bn = toBn(n);
    // The length is given because the middle byte is zero and would otherwise end the literal
    // after one byte. Read big-endian, the three bytes are 65537.
    BIGNUM* be = toBn(std::string("\x01\x00\x01", 3));
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    // The builder keeps references to the BIGNUMs until this call, so they may be freed only after
    // it.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    // Only the modulus and exponent are supplied, so the key is public-only; that is enough for a
    // JWK and its thumbprint.
    ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    Key key = Key::Adopt(raw);

    auto jwk = Jwk(key);
    ASSERT_TRUE(jwk.has_value()) << jwk.error().message;
    EXPECT_EQ(jwk->substr(0, 29), R"({"e":"AQAB","kty":"RSA","n":")");
    auto thumb = JwkThumbprint(key);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(EncodeBase64Url(*thumb), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(PkiJose, EcJwkAndSignatures) {
    struct Case {
        Curve curve;
        const char* crv;
        const char* alg;
        size_t coordinate;  // base64url length of one coordinate
        size_t sigSize;
    };
    // A P-256 coordinate is 32 bytes, 43 characters unpadded, and r and s take 64 bytes; for P-384
    // the 48 bytes give 64 characters and 96 bytes.
    const Case cases[] = {{Curve::P256, "P-256", "ES256", 43, 64},
                          {Curve::P384, "P-384", "ES384", 64, 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crv);
        Key key = mustEc(c.curve);
        auto jwk = Jwk(key);
        ASSERT_TRUE(jwk.has_value());
        std::string prefix = std::string(R"({"crv":")") + c.crv + R"(","kty":"EC","x":")";
        ASSERT_EQ(jwk->substr(0, prefix.size()), prefix);
        // Seven counts the characters between the coordinates, from the quote closing x to the one
        // opening y, and two the closing quote and brace. For P-256 that is 31 + 43 + 7 + 43 + 2 =
        // 126. A coordinate with leading zero bytes must keep them, or the size falls short.
        EXPECT_EQ(jwk->size(), prefix.size() + c.coordinate + 7 + c.coordinate + 2);
        EXPECT_EQ(JwsAlgorithm(key).value_or(""), c.alg);

        // r||s converted back to DER verifies with the public key.
        auto sig = SignEcdsa(key, "payload");
        ASSERT_TRUE(sig.has_value()) << sig.error().message;
        ASSERT_EQ(sig->size(), c.sigSize);
        size_t half = c.sigSize / 2;
        auto* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()),
                            static_cast<int>(half), nullptr);
        auto* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + half,
                            static_cast<int>(half), nullptr);
        ECDSA_SIG* es = ECDSA_SIG_new();
        // Hands r and s over to the signature object, so ECDSA_SIG_free releases them and they
        // must not be freed on their own.
        ECDSA_SIG_set0(es, r, s);
        unsigned char* der = nullptr;
        // With der null on entry, OpenSSL allocates the output buffer itself, which is why
        // OPENSSL_free releases it at the end of the loop.
        int len = i2d_ECDSA_SIG(es, &der);
        ECDSA_SIG_free(es);
        EvpMdCtxPtr md(EVP_MD_CTX_new());
        // The digest has to match the one used for signing, which depends on the curve: SHA-256
        // for P-256, SHA-384 for P-384.
        ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr,
                                       c.curve == Curve::P256 ? EVP_sha256() : EVP_sha384(),
                                       nullptr, key.get()),
                  1);
        EXPECT_EQ(EVP_DigestVerify(md.get(), der, static_cast<size_t>(len),
                                   reinterpret_cast<const unsigned char*>("payload"), 7),
                  1);
        OPENSSL_free(der);
    }
    EXPECT_FALSE(SignEcdsa(mustRsa(), "x").has_value());
    EXPECT_FALSE(JwsAlgorithm(mustRsa()).has_value());
}

}  // namespace
}  // namespace vesk::pki
