/*
 * Checks how fallback and issued records are made, from the bytes of the certificate to what a TLS
 * client receives. presentedChain runs a real OpenSSL handshake in memory, so a TLS form is judged
 * by its effect and not only by its fields. The issued-certificate tests share issuedResult, which
 * plays the authority's answer; they feed it to RecordFromObtainResult directly, or through
 * FakeClient and runObtain to cover the coroutine as well. The due-time rule has its own table of
 * cases around a fixed receipt time.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/certificates/certificates.hpp"
#include "internal/certificates/obtain.hpp"
#include "internal/certificates/test_support.hpp"
#include "internal/net/testing/run.hpp"

namespace vesk::certificates {
namespace {

using namespace std::chrono;

// Runs a TLS handshake in memory between a server presenting `form` and a client that accepts
// anything, and returns the chain the client received (DER, in order), or an empty list when
// the handshake failed.
std::vector<std::string> presentedChain(const TlsCertificate& form) {
    using SslCtxPtr = pki::UniquePtr<SSL_CTX, SSL_CTX_free>;
    using SslPtr = pki::UniquePtr<SSL, SSL_free>;
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    // With an empty form the server context gets no certificate or key, and the handshake then
    // fails, which callers see as an empty list.
    if (!form.Empty()) {
        SSL_CTX_use_certificate(serverCtx.get(), form.chain.front().get());
        // Starts at 1 because the first certificate was set above as the server's own. The add1
        // call takes its own reference, so the form keeps its certificates.
        for (size_t i = 1; i < form.chain.size(); ++i) {
            SSL_CTX_add1_chain_cert(serverCtx.get(), form.chain[i].get());
        }
        SSL_CTX_use_PrivateKey(serverCtx.get(), form.key.get());
    }
    SslPtr server(SSL_new(serverCtx.get()));
    SslPtr client(SSL_new(clientCtx.get()));
    BIO* serverBio = nullptr;
    BIO* clientBio = nullptr;
    // A size of 0 selects OpenSSL's default buffer size. What one end writes the other end reads,
    // so no socket is needed.
    BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
    // SSL_set_bio takes over the BIO, and passing the same one for reading and writing uses up a
    // single reference. SSL_free therefore releases it, and nothing here frees it separately.
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    bool clientDone = false;
    bool serverDone = false;
    // Each round lets the client, then the server, go as far as its input allows. WANT_READ only
    // means that the other side must act next; another error ends the loop. The limit of 20 keeps
    // a stalled handshake from looping forever.
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
        if (!clientDone) {
            int rc = SSL_do_handshake(client.get());
            if (rc == 1)
                clientDone = true;
            else if (SSL_get_error(client.get(), rc) != SSL_ERROR_WANT_READ)
                break;
        }
        if (!serverDone) {
            int rc = SSL_do_handshake(server.get());
            if (rc == 1)
                serverDone = true;
            else if (SSL_get_error(server.get(), rc) != SSL_ERROR_WANT_READ)
                break;
        }
    }
    // A failed handshake leaves entries in the thread's error queue, which could mislead
    // SSL_get_error in a later call.
    ERR_clear_error();
    std::vector<std::string> chain;
    if (!clientDone || !serverDone) return chain;
    // On the client side this list includes the server's own certificate, in first place. The
    // stack belongs to the SSL object, so the DER bytes are copied out while the client still
    // exists.
    STACK_OF(X509)* peer = SSL_get_peer_cert_chain(client.get());
    for (int i = 0; peer != nullptr && i < sk_X509_num(peer); ++i) {
        chain.push_back(pki::Certificate::Share(sk_X509_value(peer, i)).Der());
    }
    return chain;
}

// Gives the raw bytes inside the extension's octet string. An absent extension yields an empty
// string and leaves *critical as it was.
std::string extensionData(X509* x, int nid, bool* critical) {
    int at = X509_get_ext_by_NID(x, nid, -1);
    if (at < 0) return "";
    X509_EXTENSION* ext = X509_get_ext(x, at);
    *critical = X509_EXTENSION_get_critical(ext) == 1;
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       ASN1_STRING_length(data));
}

// Returns the text of one subject entry and puts its type in *nid. The index must lie within the
// name, so the caller checks the entry count first.
std::string nameEntry(X509_NAME* name, int index, int* nid) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index);
    *nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
}

TEST(FallbackCertificate, HasExactlyTheListedContents) {
    // Clock readings on both sides of the call bound the time used inside it, so NotAfter can be
    // checked without knowing the exact instant.
    ZonedTime before = ZonedTime::Now();
    auto made = MakeFallbackCertificate("pages.example");
    ZonedTime after = ZonedTime::Now();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const CertificateWrapper& rec = **made;

    EXPECT_EQ(rec.Domain, "pages.example");
    EXPECT_EQ(rec.CertificateUrl, "localhost");
    EXPECT_EQ(rec.Certificate, rec.IssuerCertificate);
    EXPECT_EQ(rec.NotAfter.Offset(), ZonedTime::Now().Offset());
    EXPECT_GE(rec.NotAfter, before.Add(hours(24 * 7)));
    EXPECT_LE(rec.NotAfter, after.Add(hours(24 * 7)));

    auto keyPem = pki::DecodeBase64(rec.PrivateKeyEncoded);
    ASSERT_TRUE(keyPem.has_value());
    auto blocks = pki::ParsePemBlocks(*keyPem);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, "RSA PRIVATE KEY");

    auto certBlocks = pki::ParsePemBlocks(rec.Certificate);
    ASSERT_EQ(certBlocks.size(), 1u);
    EXPECT_EQ(certBlocks[0].type, "CERTIFICATE");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certBlocks[0].der.data());
    // d2i_X509 moves the pointer it is given past the bytes it read, hence the separate variable
    // p.
    X509* raw = d2i_X509(nullptr, &p, static_cast<long>(certBlocks[0].der.size()));
    ASSERT_NE(raw, nullptr);
    pki::Certificate cert = pki::Certificate::Adopt(raw);
    X509* x = cert.get();

    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    X509_NAME* subject = X509_get_subject_name(x);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    int nid = 0;
    EXPECT_EQ(nameEntry(subject, 0, &nid), "Zevad Ezizer");
    EXPECT_EQ(nid, NID_organizationName);
    EXPECT_EQ(nameEntry(subject, 1, &nid), "pages.example");
    EXPECT_EQ(nid, NID_commonName);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), subject), 0);

    EXPECT_EQ(cert.NotAfter() - cert.NotBefore(), hours(24 * 7));
    // Certificate times hold whole seconds while the record keeps nanoseconds, so the record's
    // time is rounded down before comparing.
    EXPECT_EQ(cert.NotAfter(), floor<seconds>(rec.NotAfter.ToSys()));

    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    pki::Key pub = cert.PublicKey();
    EXPECT_EQ(pub.Kind(), pki::KeyKind::Rsa);
    EXPECT_EQ(pub.Bits(), 2048);
    // Verifying with the certificate's own public key proves that it is self-signed; equal issuer
    // and subject names alone would not.
    EXPECT_EQ(X509_verify(x, pub.get()), 1);
    BIGNUM* e = nullptr;
    // Because e starts out null, OpenSSL allocates the number and the test must free it.
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    // Exactly three extensions, with these encodings.
    EXPECT_EQ(X509_get_ext_count(x), 3);
    bool critical = false;
    EXPECT_EQ(extensionData(x, NID_key_usage, &critical), std::string("\x03\x02\x05\xa0", 4));
    EXPECT_TRUE(critical);
    EXPECT_EQ(extensionData(x, NID_ext_key_usage, &critical),
              std::string("\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x01", 12));
    EXPECT_FALSE(critical);
    // The explicit lengths in these comparisons matter: this value contains a zero byte, at which
    // a plain C string would end.
    EXPECT_EQ(extensionData(x, NID_basic_constraints, &critical), std::string("\x30\x00", 2));
    EXPECT_TRUE(critical);
    // An index of -1 means not found: the domain appears in the common name only.
    EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);

    ASSERT_NE(rec.TlsCertificate, nullptr);
    ASSERT_FALSE(rec.TlsCertificate->Empty());
    // The client must receive exactly one certificate, the same one that the record holds as PEM.
    EXPECT_EQ(presentedChain(*rec.TlsCertificate), std::vector<std::string>{cert.Der()});
}

// Even for the same domain, two calls must not share a key.
TEST(FallbackCertificate, EachHasItsOwnKey) {
    auto a = MakeFallbackCertificate("pages.example");
    auto b = MakeFallbackCertificate("pages.example");
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->PrivateKeyEncoded, (*b)->PrivateKeyEncoded);
}

class FallbackOnDisk : public testing::ScratchDir {};

// The TLS form is not stored in the file, so the handshake at the end shows that loading rebuilt a
// working one from the stored texts.
TEST_F(FallbackOnDisk, SurvivesTheStoreFile) {
    auto made = MakeFallbackCertificate("pages.example");
    ASSERT_TRUE(made.has_value());
    CertificatesCache cache(*made);
    // Returns only once the write is finished, so the file can be loaded on the next line.
    cache.FlushToDisk(path("certs.json"));
    auto loaded = CertificateCacheFromFile(path("certs.json"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    const CertificateWrapper& fb = *(*loaded)->FallbackCertificate;
    testing::expectSameRecord(fb, **made);
    EXPECT_EQ(presentedChain(*fb.TlsCertificate),
              std::vector<std::string>{(*made)->TlsCertificate->chain[0].Der()});
}

TEST(TlsForm, EmptyFormFailsTheHandshakeAndChainsArePresentedInOrder) {
    EXPECT_TRUE(presentedChain(TlsCertificate()).empty());

    auto leaf = testing::makeMaterial(testing::ecKey(), "leaf.example");
    auto i1 = testing::makeMaterial(testing::rsaKey(), "issuer-1");
    auto i2 = testing::makeMaterial(testing::otherRsaKey(), "issuer-2");
    // The key belongs to the first block alone; the two that follow have other keys and must not
    // disturb the match.
    auto form = BuildTlsCertificate(leaf.certPem + i1.certPem + i2.certPem,
                                    *pki::EncodePkcs8Pem(testing::ecKey()));
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(presentedChain(**form),
              (std::vector<std::string>{leaf.cert.Der(), i1.cert.Der(), i2.cert.Der()}));
}

// ---- issued certificates ----

TEST(IssuedNotAfter, EarlierOfSixtyDaysAndTwoThirdsOfTheLifetime) {
    // A fixed receipt makes the expected values exact, and an offset other than zero would reveal
    // a result that lost the zone.
    const ZonedTime receipt = ZonedTime::FromSys(system_clock::from_time_t(1800000000), hours(2));
    const auto r = receipt.ToSys();
    const auto day = hours(24);
    struct Case {
        const char* name;
        system_clock::time_point notBefore, notAfter;
        nanoseconds expected;  // after receipt
    };
    // In "mostly used up" the lifetime is 15 days and a third is 5, so a certificate expiring 5
    // days after receipt is due at once. In "already expired" a third of two hours is 40 minutes,
    // taken off an expiry one hour before receipt, which gives minus 100 minutes. At exactly
    // ninety days both candidates fall on day 60.
    const Case cases[] = {
        {"one year", r, r + 365 * day, 60 * day},
        {"just over ninety days", r, r + 90 * day + seconds(1), 60 * day},
        {"ninety days", r, r + 90 * day, 60 * day},
        {"ninety days backdated an hour", r - hours(1), r + 90 * day - hours(1),
         60 * day - hours(1)},
        {"forty-five days", r - hours(1), r + 45 * day - hours(1), 30 * day - hours(1)},
        {"one hour", r, r + hours(1), minutes(40)},
        {"six days", r, r + 6 * day, 4 * day},
        {"mostly used up", r - 10 * day, r + 5 * day, nanoseconds(0)},
        {"no lifetime", r + hours(1), r + hours(1), hours(1)},
        {"inverted validity", r + hours(2), r + hours(1), hours(1)},
        {"already expired", r - hours(3), r - hours(1), -minutes(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZonedTime got = IssuedNotAfter(receipt, c.notBefore, c.notAfter);
        EXPECT_EQ(got.Sub(receipt), c.expected);
        // Checked separately because Sub looks at the instants only.
        EXPECT_EQ(got.Offset(), hours(2));
    }
}

// Plays a successful answer: a leaf for `key`, valid for `validHours`, bundled with an issuer
// certificate made from the other RSA key. The encoded key is dereferenced unchecked, so `key`
// must be one that PKCS #1 can hold.
acme::ObtainResult issuedResult(const pki::Key& key, int validHours) {
    auto leaf = testing::makeMaterial(key, "a.pages.example", validHours);
    auto issuer = testing::makeMaterial(testing::otherRsaKey(), "issuer");
    acme::ObtainResult r;
    r.domain = "a.pages.example";
    r.certUrl = "https://ca.example/cert/17";
    r.privateKey = *pki::EncodePkcs1Pem(key);
    r.certificate = leaf.certPem + issuer.certPem;
    r.issuerCertificate = issuer.certPem;
    return r;
}

TEST(RecordFromObtainResult, FillsTheRecord) {
    // A year is more than ninety days, so the record must fall due exactly sixty days after
    // receipt.
    acme::ObtainResult result = issuedResult(testing::rsaKey(), 24 * 365);
    ZonedTime receipt = ZonedTime::Now();
    auto rec = RecordFromObtainResult(result, receipt);
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    EXPECT_EQ(rec->Domain, "a.pages.example");
    EXPECT_EQ(rec->CertificateUrl, "https://ca.example/cert/17");
    EXPECT_EQ(rec->Certificate, result.certificate);
    EXPECT_EQ(rec->IssuerCertificate, result.issuerCertificate);
    // A failed decode becomes an empty text here, which shows as a mismatch.
    EXPECT_EQ(pki::DecodeBase64(rec->PrivateKeyEncoded).value_or(""), result.privateKey);
    // Identical also compares the offset, which == would pass over.
    EXPECT_TRUE(rec->NotAfter.Identical(receipt.Add(hours(24 * 60))));
    ASSERT_EQ(rec->TlsCertificate->chain.size(), 2u);

    // One-hour certificates fall due twenty minutes before they expire.
    auto shortLived = RecordFromObtainResult(issuedResult(testing::rsaKey(), 1), receipt);
    ASSERT_TRUE(shortLived.has_value());
    auto leafNotAfter = shortLived->TlsCertificate->chain[0].NotAfter();
    // The leaf's expiry is taken in UTC while the record has the receipt's zone; == compares
    // instants, so the two can still be equal.
    EXPECT_EQ(shortLived->NotAfter, ZonedTime::FromSys(leafNotAfter).Add(-minutes(20)));
}

TEST(RecordFromObtainResult, KeyOfAnotherCertificateFails) {
    acme::ObtainResult result = issuedResult(testing::rsaKey(), 24);
    // This is the key of the issuer, the second certificate in the bundle. Matching some
    // certificate of the chain is not enough; it has to be the first.
    result.privateKey = *pki::EncodePkcs1Pem(testing::otherRsaKey());
    auto rec = RecordFromObtainResult(result, ZonedTime::Now());
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().message, "tls: private key does not match public key");
}

// An authority of our own in place of the ACME client.
class FakeClient : public acme::AcmeClient {
public:
    // Set by the test before the call. Obtain returns a copy, so the same answer serves repeated
    // calls until it is replaced.
    Result<acme::ObtainResult> answer;
    std::vector<acme::ObtainRequest> requests;

    asio::awaitable<Result<acme::ObtainResult>> Obtain(acme::ObtainRequest request) override {
        // Recorded before answering, so the request can be inspected even when the answer is an
        // error.
        requests.push_back(std::move(request));
        co_return answer;
    }
    void SetChallengeResponder(std::shared_ptr<acme::ChallengeResponder>) override {}
    void SetOrderBudget(std::shared_ptr<acme::OrderBudget>) override {}
    const acme::AcmeAccount& Account() const override { return account_; }

private:
    // Exists so that Account() can return a reference that lives as long as the client.
    acme::AcmeAccount account_;
};

// Runs the coroutine to its end and returns its result. The caller keeps its own pointer to the
// client and can read the recorded requests afterwards.
Result<CertificateWrapper> runObtain(std::shared_ptr<FakeClient> client,
                                     std::vector<std::string> domains) {
    return net::testing::RunAwaitable(ObtainNewCertificate(std::move(domains), client));
}

TEST(ObtainNewCertificate, AsksForOneBundledCertificateWithANewKey) {
    auto client = std::make_shared<FakeClient>();
    client->answer = issuedResult(testing::rsaKey(), 1);
    ZonedTime before = ZonedTime::Now();
    auto rec = runObtain(client, {"a.pages.example"});
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    ASSERT_EQ(client->requests.size(), 1u);
    const acme::ObtainRequest& req = client->requests[0];
    EXPECT_EQ(req.domains, std::vector<std::string>{"a.pages.example"});
    // ObtainNewCertificate does not set the key, the validity dates or the preferred chain, so
    // these must still have the request's defaults.
    EXPECT_TRUE(req.privateKeyPem.empty());
    EXPECT_TRUE(req.bundle);
    EXPECT_FALSE(req.mustStaple);
    EXPECT_FALSE(req.notBefore.has_value());
    EXPECT_FALSE(req.notAfter.has_value());
    EXPECT_TRUE(req.preferredChain.empty());
    EXPECT_FALSE(req.alwaysDeactivateAuthorizations);

    EXPECT_EQ(rec->Domain, "a.pages.example");
    EXPECT_EQ(rec->TlsCertificate->chain.size(), 2u);
    // The leaf is valid for one hour and falls due twenty minutes before it expires, so the due
    // time lies ahead of the start but less than an hour away.
    EXPECT_GT(rec->NotAfter, before);
    EXPECT_LT(rec->NotAfter, before.Add(hours(1)));
}

TEST(ObtainNewCertificate, ErrorsComeBackUnchanged) {
    auto client = std::make_shared<FakeClient>();
    // The line breaks, including the last one, must come through as they are.
    client->answer = Fail("error: one or more domains had a problem:\n[a.example] boom\n");
    auto rec = runObtain(client, {"a.example"});
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().message, "error: one or more domains had a problem:\n[a.example] boom\n");

    // Now the client succeeds and building the record fails, so this error comes from the step
    // after the await.
    acme::ObtainResult mismatched = issuedResult(testing::rsaKey(), 24);
    mismatched.privateKey = *pki::EncodePkcs1Pem(testing::otherRsaKey());
    client->answer = mismatched;
    rec = runObtain(client, {"a.example"});
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().message, "tls: private key does not match public key");
}

}  // namespace
}  // namespace vesk::certificates
