/*
 * Pins down the behaviour of the certificate store from its JSON text up to its writer thread. The
 * first tests encode and decode records without touching a disk, and the next ones build a
 * record's TLS form from its PEM text and Base64 key. The on-disk tests then push records through
 * a cache into a scratch directory, load the file again and compare. The writer tests put a gate
 * in place of the disk, so that they can decide when a write finishes and see which records share
 * it. The last group damages a store file, mends it and checks what the load makes of the result.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/certificates/certificates.hpp"
#include "internal/certificates/test_support.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"
#include "internal/log/testing/log_capture.hpp"

namespace vesk::certificates {
namespace {

using namespace std::chrono;
using testing::expectSameRecord;
using testing::makeMaterial;
using testing::makeRecord;
using testing::readFile;

using log::testing::LogCapture;

// Builds a record from constants, so that its encoding is known to the byte. The time carries a
// fraction and an offset that is not a whole hour, the URL carries characters some JSON encoders
// escape, and the issuer is left empty. PrivateKeyEncoded is already Base64 and is written as it
// stands, while Certificate holds raw bytes that the encoder turns into Base64: "CERT" becomes
// "Q0VSVA==".
CertificateWrapper fixedRecord() {
    CertificateWrapper w;
    w.Domain = "a.example";
    w.NotAfter = *ZonedTime::Parse("2024-03-01T14:04:56.5+01:30");
    w.PrivateKeyEncoded = "S0VZ";
    w.Certificate = "CERT";
    w.CertificateUrl = "https://ca.example/cert/1?x=<&>";
    return w;
}

// Fixes the key order, the absence of blanks and the form of empty values. An unset time is
// written as year 1 in UTC, an empty string as "" and an empty byte field as null. The characters
// <, & and > must stay unescaped, and the time keeps its own offset and fraction.
TEST(StoreFile, ExactBytes) {
    CertificateWrapper fallback;
    fallback.Domain = "pages.example";
    certificatesStore store{fallback, {fixedRecord()}};
    // A failed encoding yields "?", so it shows up as a mismatch here instead of as access to a
    // value that is not there.
    EXPECT_EQ(EncodeStore(store).value_or("?"),
              R"({"fallback":{"domain":"pages.example","not_after":"0001-01-01T00:00:00Z",)"
              R"("private_key":"","certificate":null,"issuer_certificate":null,)"
              R"("certificate_url":""},"certificates":[{"domain":"a.example",)"
              R"("not_after":"2024-03-01T14:04:56.5+01:30","private_key":"S0VZ",)"
              R"("certificate":"Q0VSVA==","issuer_certificate":null,)"
              R"("certificate_url":"https://ca.example/cert/1?x=<&>"}]})");

    // An empty map is an empty array, never null.
    certificatesStore empty{fallback, {}};
    std::string text = EncodeStore(empty).value_or("?");
    EXPECT_NE(text.find(R"("certificates":[])"), std::string::npos) << text;
}

// The text form of a time has four digits for the year, so a later year has to fail the whole
// encoding instead of producing text that cannot be read back.
TEST(StoreFile, TimeOutsideWritableYearsFailsTheWrite) {
    CertificateWrapper w = fixedRecord();
    // One hour past the last second of 9999 is 10000-01-01T00:59:59Z. That year does not fit the
    // text form, so the value is reached by adding to a time that still parses.
    w.NotAfter = ZonedTime::Parse("9999-12-31T23:59:59Z")->Add(hours(1));
    EXPECT_FALSE(EncodeStore({w, {}}).has_value());
}

// Each case pairs a text with its own check, since what must come out differs: unknown keys are
// skipped, and missing or null values turn into empty ones.
TEST(StoreFile, DecodesLeniently) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const certificatesStore&)> check;
    };
    // The texts are built by hand instead of with EncodeStore, because the encoder would never
    // produce these shapes.
    const Case cases[] = {
        {"keys in another order, unknown keys",
         R"({"extra":[1,{"a":null}],"certificates":[{"certificate_url":"u","zzz":1,)"
         R"("issuer_certificate":"SQ==","certificate":"Qw==","private_key":"K",)"
         R"("not_after":"2030-01-02T03:04:05-07:00","domain":"d"}],"fallback":{"domain":"f"}})",
         [](const certificatesStore& s) {
             EXPECT_EQ(s.FallbackCertificate.Domain, "f");
             ASSERT_EQ(s.Certificates.size(), 1u);
             const CertificateWrapper& w = s.Certificates[0];
             EXPECT_EQ(w.Domain, "d");
             // Formatting gives back the offset -07:00, so decoding must not convert the time to
             // UTC.
             EXPECT_EQ(w.NotAfter.Format().value_or("?"), "2030-01-02T03:04:05-07:00");
             EXPECT_EQ(w.PrivateKeyEncoded, "K");
             // Byte fields arrive decoded: "Qw==" is the single byte C, and "SQ==" in the issuer
             // is I. The private key next to them stays the text it was.
             EXPECT_EQ(w.Certificate, "C");
             EXPECT_EQ(w.IssuerCertificate, "I");
             EXPECT_EQ(w.CertificateUrl, "u");
         }},
        {"certificates missing", R"({"fallback":{"domain":"f"}})",
         [](const certificatesStore& s) { EXPECT_TRUE(s.Certificates.empty()); }},
        {"certificates null", R"({"fallback":{"domain":"f"},"certificates":null})",
         [](const certificatesStore& s) { EXPECT_TRUE(s.Certificates.empty()); }},
        {"null and missing fields are empty",
         R"({"fallback":null,"certificates":[{"domain":"d","not_after":null,)"
         R"("private_key":null,"certificate":null,"issuer_certificate":null}]})",
         [](const certificatesStore& s) {
             EXPECT_TRUE(s.FallbackCertificate.Domain.empty());
             ASSERT_EQ(s.Certificates.size(), 1u);
             const CertificateWrapper& w = s.Certificates[0];
             // A null time ends up the same as a time that was never set, so IsZero covers both.
             EXPECT_TRUE(w.NotAfter.IsZero());
             EXPECT_TRUE(w.Certificate.empty() && w.IssuerCertificate.empty());
             EXPECT_TRUE(w.PrivateKeyEncoded.empty() && w.CertificateUrl.empty());
         }},
        {"empty byte strings", R"({"certificates":[{"certificate":"","issuer_certificate":""}]})",
         [](const certificatesStore& s) {
             // An empty string is valid Base64 for no bytes, so it decodes to the same empty field
             // as null does, and the record itself is still kept.
             ASSERT_EQ(s.Certificates.size(), 1u);
             EXPECT_TRUE(s.Certificates[0].Certificate.empty());
         }},
        {"line breaks inside Base64", R"({"certificates":[{"certificate":"Q0\nVS\r\nVA=="}]})",
         [](const certificatesStore& s) {
             // The raw literal holds JSON escapes, which the JSON parser turns into real line
             // breaks. The Base64 decoder must then skip them, so that "Q0", "VS" and "VA==" join
             // up to "Q0VSVA==".
             ASSERT_EQ(s.Certificates.size(), 1u);
             EXPECT_EQ(s.Certificates[0].Certificate, "CERT");
         }},
        {"a repeated key: the later value counts",
         R"({"certificates":[{"domain":"x"}],"certificates":[{"domain":"y"},{"domain":"z"}]})",
         [](const certificatesStore& s) {
             // The second array replaces the first instead of being appended to it: two records
             // come out, not three, and the first of them is y.
             ASSERT_EQ(s.Certificates.size(), 2u);
             EXPECT_EQ(s.Certificates[0].Domain, "y");
         }},
        {"blanks between tokens", " {\n \"certificates\" : [ ] }\n",
         [](const certificatesStore& s) { EXPECT_TRUE(s.Certificates.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = DecodeStore(c.text);
        // The check dereferences the store, so a text that fails to decode has to end the test
        // here.
        ASSERT_TRUE(store.has_value()) << store.error().message;
        c.check(*store);
    }
}

// Leniency stops at values of the wrong type, text that is not one complete JSON object, and
// strings that do not parse as what their field holds. One such value fails the whole file, not
// just its record.
TEST(StoreFile, DecodingFailures) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Several cases are close to valid input, so that one rule at a time is tested. February 2024
    // has 29 days, so the 30th has the right shape but is no date. "%%%%" has a correct Base64
    // length but the wrong alphabet, "Q0VSVA" lacks just its two padding signs, and "-_-_" is
    // valid only in the URL-safe alphabet. The bare null shows that null is accepted for members
    // but not for the document itself.
    const Case cases[] = {
        {"empty file", ""},
        {"blank", " \n"},
        {"truncated", R"({"fallback":{"domain":"f"},"certificates":[{"domain")"},
        {"not JSON", "certificates"},
        {"trailing garbage", R"({"certificates":[]}x)"},
        {"array", R"([{"fallback":{}}])"},
        {"null", "null"},
        {"string", R"("x")"},
        {"fallback a number", R"({"fallback":5})"},
        {"fallback an array", R"({"fallback":[]})"},
        {"certificates an object", R"({"certificates":{}})"},
        {"certificates a string", R"({"certificates":"[]"})"},
        {"record a number", R"({"certificates":[5]})"},
        {"domain a number", R"({"certificates":[{"domain":5}]})"},
        {"private_key a bool", R"({"certificates":[{"private_key":true}]})"},
        {"certificate_url an object", R"({"fallback":{"certificate_url":{}}})"},
        {"not_after a number", R"({"certificates":[{"not_after":1700000000}]})"},
        {"not_after not RFC 3339", R"({"certificates":[{"not_after":"2024-03-01 12:00:00"}]})"},
        {"not_after out of range", R"({"certificates":[{"not_after":"2024-02-30T00:00:00Z"}]})"},
        {"certificate not Base64", R"({"certificates":[{"certificate":"%%%%"}]})"},
        {"certificate without padding", R"({"certificates":[{"certificate":"Q0VSVA"}]})"},
        {"issuer URL-safe Base64", R"({"fallback":{"issuer_certificate":"-_-_"}})"},
        {"certificate a number", R"({"certificates":[{"certificate":12}]})"},
        {"invalid UTF-8", "{\"certificates\":[{\"domain\":\"\xff\"}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = DecodeStore(c.text);
        EXPECT_FALSE(store.has_value());
        // There is an error to read only when decoding failed, so a case that wrongly succeeds is
        // reported above and then skipped.
        if (store) continue;
        EXPECT_FALSE(store.error().message.empty());
    }
}

// ---- the TLS form ----

TEST(InitTlsCertificate, KeyFormsChainsAndFailures) {
    using testing::ecKey;
    using testing::otherRsaKey;
    using testing::rsaKey;
    // Three keys serve four certificates: ec and issuer2 share one, and issuer1 has the key that
    // the mismatch case offers. Certificates are therefore told apart below by their DER bytes,
    // not by their keys.
    auto rsa = makeMaterial(rsaKey(), "rsa.example");
    auto ec = makeMaterial(ecKey(), "ec.example");
    auto issuer1 = makeMaterial(otherRsaKey(), "issuer-1");
    auto issuer2 = makeMaterial(ecKey(), "issuer-2");
    std::string ecSec1 = *pki::EncodeSec1Pem(ecKey());
    // PrivateKeyEncoded holds Base64 around the PEM text of the key, whereas Certificate holds the
    // PEM text directly. The key texts in the cases are wrapped with this helper, except those
    // meant to break that layer.
    auto enc = [](const std::string& s) { return pki::EncodeBase64(s); };

    // Describes the two inputs of initTlsCertificate and the length of the chain it must produce.
    struct Case {
        const char* name;
        std::string certificate;
        std::string privateKeyEncoded;
        size_t chainLength;  // 0: an empty TLS form
    };
    // The first certificate block is the one the key must match, so putting the right certificate
    // second still gives an empty form. Blocks of other types and loose text are passed over on
    // both sides. In the unpadded case, find returns npos when the encoding has no '=', and substr
    // then keeps the whole text. That happens when the key text's length is a multiple of 3, where
    // the encoding stays valid and one certificate is expected instead of none.
    const Case cases[] = {
        {"RSA key in PKCS #1", rsa.certPem, enc(*pki::EncodePkcs1Pem(rsaKey())), 1},
        {"RSA key in PKCS #8", rsa.certPem, enc(*pki::EncodePkcs8Pem(rsaKey())), 1},
        {"EC key in SEC 1", ec.certPem, enc(ecSec1), 1},
        {"EC key in PKCS #8", ec.certPem, enc(*pki::EncodePkcs8Pem(ecKey())), 1},
        {"chain of three, other blocks passed over",
         ec.certPem + ecSec1 + issuer1.certPem + "text\n" + issuer2.certPem, enc(ecSec1), 3},
        {"key text with a certificate first", ec.certPem, enc(ec.certPem + ecSec1), 1},
        {"key of another certificate", rsa.certPem, enc(*pki::EncodePkcs1Pem(otherRsaKey())), 0},
        {"key matches a later certificate only", issuer1.certPem + rsa.certPem,
         enc(*pki::EncodePkcs1Pem(rsaKey())), 0},
        {"key not Base64", ec.certPem, "not base64!", 0},
        {"key Base64 without padding", ec.certPem, enc(ecSec1).substr(0, enc(ecSec1).find('=')),
         ecSec1.size() % 3 == 0 ? 1u : 0u},
        {"key PEM garbage", ec.certPem, enc("garbage"), 0},
        {"key block of garbage", ec.certPem, enc(pki::EncodePem("EC PRIVATE KEY", "junk")), 0},
        {"no certificate block", ecSec1, enc(ecSec1), 0},
        {"certificate block of garbage", pki::EncodePem("CERTIFICATE", "junk"), enc(ecSec1), 0},
        {"garbage intermediate", ec.certPem + pki::EncodePem("CERTIFICATE", "junk"), enc(ecSec1),
         0},
        {"all empty", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateWrapper w;
        w.Certificate = c.certificate;
        w.PrivateKeyEncoded = c.privateKeyEncoded;
        // The call reports nothing to its caller. Success or failure shows only in the form it
        // leaves behind, so that is what gets checked.
        w.initTlsCertificate();
        // Even a failed build leaves an object behind, so code that reads the form can ask Empty()
        // without checking for null first.
        ASSERT_NE(w.TlsCertificate, nullptr);
        // Failure is all or nothing: a chain that parsed next to a key that did not must not
        // survive on its own.
        if (c.chainLength == 0) {
            EXPECT_TRUE(w.TlsCertificate->Empty());
            EXPECT_TRUE(w.TlsCertificate->chain.empty());
            EXPECT_FALSE(w.TlsCertificate->key);
            continue;
        }
        // From here on front() is called on the chain, which is undefined for an empty one, so
        // both conditions end the test.
        ASSERT_FALSE(w.TlsCertificate->Empty());
        ASSERT_EQ(w.TlsCertificate->chain.size(), c.chainLength);
        EXPECT_TRUE(
            pki::KeyMatchesCertificate(w.TlsCertificate->key, w.TlsCertificate->chain.front()));
        // The three-block case also fixes the order: leaf first, then the issuers as they stood in
        // the text, with the key block and the loose line between them gone.
        if (c.chainLength == 3) {
            EXPECT_EQ(w.TlsCertificate->chain[0].Der(), ec.cert.Der());
            EXPECT_EQ(w.TlsCertificate->chain[1].Der(), issuer1.cert.Der());
            EXPECT_EQ(w.TlsCertificate->chain[2].Der(), issuer2.cert.Der());
        }
    }
}

// A server may still hold the old form when a record is built anew, so initTlsCertificate has to
// point to a new object and must not modify the shared one.
TEST(InitTlsCertificate, ReplacesTheFormInsteadOfChangingIt) {
    CertificateWrapper w = makeRecord("a.example");
    TlsCertificatePtr before = w.TlsCertificate;
    ASSERT_FALSE(before->Empty());
    // Six characters without padding are not valid Base64, so the next build fails at the key.
    w.PrivateKeyEncoded = "broken";
    w.initTlsCertificate();
    EXPECT_TRUE(w.TlsCertificate->Empty());
    EXPECT_FALSE(before->Empty());  // holders of the old form are unaffected
}

// NotAfter is an exclusive limit, tested one nanosecond to either side of it. A default record has
// NotAfter in year 1, so even 1970 lies past it and the record counts as expired.
TEST(IsValid, StrictlyBeforeNotAfter) {
    CertificateWrapper w;
    // The limit is given an offset of three hours so that the UTC comparison further down sets two
    // different notations of one instant against each other.
    w.NotAfter = ZonedTime::FromSys(system_clock::from_time_t(1700000000), hours(3));
    EXPECT_TRUE(w.IsValidAt(w.NotAfter.Add(-nanoseconds(1))));
    EXPECT_FALSE(w.IsValidAt(w.NotAfter));
    EXPECT_FALSE(w.IsValidAt(w.NotAfter.Add(nanoseconds(1))));
    // The offset plays no part: the same instant in UTC.
    EXPECT_FALSE(w.IsValidAt(ZonedTime::FromSys(system_clock::from_time_t(1700000000))));
    // A record without NotAfter is never valid.
    EXPECT_FALSE(CertificateWrapper().IsValidAt(ZonedTime::FromSys(system_clock::from_time_t(0))));
}

// ---- the store and its file ----

class StoreOnDisk : public testing::ScratchDir {};

// Both records go through the file, so whatever the JSON does not carry must be rebuilt on load.
// That includes the TLS form, for which the file has no field.
TEST_F(StoreOnDisk, WriteAndLoadRoundTrip) {
    auto fallback = std::make_shared<CertificateWrapper>(makeRecord("pages.example"));
    CertificatesCache cache(fallback);
    CertificateWrapper a = makeRecord("a.pages.example", testing::rsaKey());
    // This time is set by hand and not taken from the certificate. Getting it back to the
    // millisecond, with its offset, shows that loading keeps the stored value and does not work it
    // out again from the certificate.
    a.NotAfter = *ZonedTime::Parse("2031-05-06T07:08:09.123-04:00");
    // An empty issuer is written as null and must come back empty.
    a.IssuerCertificate.clear();
    CertificateWrapper b = makeRecord("b.pages.example");
    // Waiting matters here: when the call returns the write is done, so the load below cannot see
    // a file that lacks the second record.
    cache.AddCertAndWait(a, path("certs.json"));
    cache.AddCertAndWait(b, path("certs.json"));

    auto loaded = CertificateCacheFromFile(path("certs.json"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    expectSameRecord(*(*loaded)->FallbackCertificate, *fallback);
    EXPECT_FALSE((*loaded)->FallbackCertificate->TlsCertificate->Empty());
    auto records = (*loaded)->Snapshot();
    ASSERT_EQ(records->size(), 2u);
    expectSameRecord(*records->at("a.pages.example"), a);
    expectSameRecord(*records->at("b.pages.example"), b);
    EXPECT_EQ(records->at("a.pages.example")->NotAfter.Format().value_or("?"),
              "2031-05-06T07:08:09.123-04:00");
    // The key pair and chain have to be usable straight after loading, for the RSA record as well
    // as for the other.
    for (auto& [domain, record] : *records) {
        SCOPED_TRACE(domain);
        ASSERT_NE(record->TlsCertificate, nullptr);
        EXPECT_FALSE(record->TlsCertificate->Empty());
    }
    // Written again, the file is the same.
    std::string first = readFile(path("certs.json"));
    (*loaded)->FlushToDisk(path("again.json"));
    // Equal bytes mean that loading loses nothing and that the order of records does not change
    // from one write to the next.
    EXPECT_EQ(readFile(path("again.json")), first);
    // The file ends with the closing brace, without a final line break.
    EXPECT_EQ(first.back(), '}');
}

// Lookups share the stored record, TLS form included, and a replaced record stays whole for
// those who still hold it.
TEST_F(StoreOnDisk, LookupIsExactSharedAndAddCertReplaces) {
    CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
    EXPECT_EQ(cache.Lookup("a.example"), nullptr);
    CertificateWrapper older = makeRecord("a.example");
    // The address serves as the form's identity. The local record keeps the object alive, so no
    // other form can turn up at the same address during the test.
    const TlsCertificate* olderForm = older.TlsCertificate.get();
    cache.AddCertAndWait(older, path("certs.json"));
    CertificateRecord found = cache.Lookup("a.example");
    ASSERT_NE(found, nullptr);
    // Storing a record must share the form it already has. Building another one would give equal
    // contents at a different address.
    EXPECT_EQ(found->TlsCertificate.get(), olderForm);
    // Repeated lookups return the same pointer, and so does the snapshot, so reading costs no copy
    // of the record.
    EXPECT_EQ(cache.Lookup("a.example"), found);
    EXPECT_EQ(cache.Snapshot()->at("a.example"), found);
    // Lookup does no normalising: case, a trailing dot and a shortened name each miss. Callers
    // have to pass the name in the form in which it was stored.
    EXPECT_EQ(cache.Lookup("A.example"), nullptr);
    EXPECT_EQ(cache.Lookup("a.example."), nullptr);
    EXPECT_EQ(cache.Lookup("a.exampl"), nullptr);

    CertificateWrapper newer = makeRecord("a.example");
    newer.CertificateUrl = "https://ca.example/newer";
    cache.AddCertAndWait(newer, path("certs.json"));
    EXPECT_EQ(cache.Lookup("a.example")->CertificateUrl, "https://ca.example/newer");
    // The pointer obtained earlier still shows the old URL, because replacing a record swaps the
    // map entry and leaves the record itself untouched.
    EXPECT_EQ(found->CertificateUrl, "https://ca.example/cert/a.example");
    EXPECT_EQ(found->TlsCertificate.get(), olderForm);
    auto loaded = CertificateCacheFromFile(path("certs.json"));
    ASSERT_TRUE(loaded.has_value());
    auto records = (*loaded)->Snapshot();
    // The file follows the memory: the replaced record is not kept beside the new one.
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->at("a.example")->CertificateUrl, "https://ca.example/newer");
}

TEST_F(StoreOnDisk, RecordsFromElsewhereReplaceOnlyOlderOnesAndAreNotPassedOn) {
    struct Case {
        const char* title;
        bool stored;  // a record is there before
        hours later;  // how much later the offered record falls due
        bool replaced;
    };
    // Only a strictly later expiry wins. With equal times the stored record stays, so two stores
    // that offer each other the same certificate do not keep replacing it.
    const Case cases[] = {
        {"none stored", false, hours(0), true},
        {"falls due later", true, hours(1), true},
        {"falls due at the same instant", true, hours(0), false},
        {"falls due earlier", true, hours(-1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
        // Collects the URLs handed to the observer, which are enough to tell the stored record
        // from the offered one.
        std::vector<std::string> passedOn;
        cache.SetAddedObserver(
            [&](const CertificateRecord& r) { passedOn.push_back(r->CertificateUrl); });
        // The offered record is a copy of this one, so their expiry times differ by exactly the
        // case's amount and not by the time between two calls of makeRecord.
        CertificateWrapper base = makeRecord("a.example");
        if (c.stored) cache.AddCertAndWait(base, path("certs.json"));
        CertificateWrapper offered = base;
        offered.NotAfter = base.NotAfter.Add(c.later);
        offered.CertificateUrl = "https://ca.example/offered";
        // The return value tells whether the offered record was taken.
        EXPECT_EQ(cache.AddCertIfNewer(offered, path("certs.json")), c.replaced);
        // Flushing brings the file to the current version in all cases, also where nothing was
        // replaced, and overwrites what the previous case left under the same name.
        cache.FlushToDisk(path("certs.json"));
        const std::string want = c.replaced ? offered.CertificateUrl : base.CertificateUrl;
        EXPECT_EQ(cache.Lookup("a.example")->CertificateUrl, want);
        auto loaded = CertificateCacheFromFile(path("certs.json"));
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ((*loaded)->Lookup("a.example")->CertificateUrl, want);
        // Only what AddCert stored goes to the observer.
        EXPECT_EQ(passedOn, c.stored ? std::vector<std::string>{base.CertificateUrl}
                                     : std::vector<std::string>{});
    }
}

// What metrics read of the store follows each new version: the records held (the fallback not
// among them) and the soonest expiry of a certificate a handshake could present.
TEST_F(StoreOnDisk, SummaryFollowsEachVersion) {
    using std::chrono::hours;
    using std::chrono::system_clock;
    // Swaps in a certificate with a chosen lifetime and leaves the record's NotAfter field alone,
    // so the summary can only be right if it reads the certificate. The new certificate uses
    // ecKey(), which must be the key makeRecord stored, or the rebuilt form would come out empty.
    auto recordFor = [](const std::string& domain, int validHours) {
        CertificateWrapper w = makeRecord(domain);
        w.Certificate = testing::makeMaterial(testing::ecKey(), domain, validHours).certPem;
        w.initTlsCertificate();
        return w;
    };
    // Reads the expiry of the leaf, the certificate a server presents as its own. The chain must
    // not be empty.
    auto expiryOf = [](const CertificateWrapper& w) {
        return std::chrono::floor<std::chrono::seconds>(w.TlsCertificate->chain.front().NotAfter());
    };
    CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
    EXPECT_EQ(cache.Summarize().count, 0u);
    // With nothing to present, the soonest expiry is the default time point, so readers must take
    // that value as "none" and not as an expiry in 1970.
    EXPECT_EQ(cache.Summarize().soonestExpiry, system_clock::time_point{});

    const CertificateWrapper day = recordFor("a.example", 24);
    const CertificateWrapper hoursFive = recordFor("b.example", 5);
    // This record counts among those held, but without a usable form it has no expiry to
    // contribute.
    CertificateWrapper broken = makeRecord("c.example");
    broken.Certificate = "not a certificate";
    broken.initTlsCertificate();
    ASSERT_TRUE(broken.TlsCertificate->Empty());

    struct Step {
        std::string name;
        CertificateWrapper add;
        std::uint64_t count;
        system_clock::time_point soonest;
    };
    // The lifetimes are 24 hours, then 5, then none, then 48 for the name that had 5. The last
    // step moves the soonest expiry back up from 5 to 24 hours, which a summary that only ever
    // lowered its minimum would miss. The count stays at 3 there, since the name was already held.
    const std::vector<Step> steps = {
        {"one record", day, 1, expiryOf(day)},
        {"a sooner one", hoursFive, 2, expiryOf(hoursFive)},
        {"one without a certificate to present", broken, 3, expiryOf(hoursFive)},
        {"the sooner one renewed", recordFor("b.example", 48), 3, expiryOf(day)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        cache.AddCert(step.add, path("certs.json"));
        // The summary is there with the version, before the file is written.
        EXPECT_EQ(cache.Summarize().count, step.count);
        EXPECT_EQ(cache.Summarize().soonestExpiry, step.soonest);
    }
    // A cache that starts with records, as after a load, must have its summary ready without an
    // AddCert.
    CertificateMap loaded;
    loaded.emplace("b.example", std::make_shared<const CertificateWrapper>(hoursFive));
    CertificatesCache fromStart(cache.FallbackCertificate, std::move(loaded));
    EXPECT_EQ(fromStart.Summarize().count, 1u);
    EXPECT_EQ(fromStart.Summarize().soonestExpiry, expiryOf(hoursFive));
}

// The file lists records while the memory maps them by domain, so duplicates have to be settled on
// load. A record whose key does not work is kept as well, because dropping it would erase it from
// the file at the next write.
TEST_F(StoreOnDisk, LoadKeepsTheLaterOfTwoRecordsAndBrokenRecords) {
    CertificateWrapper good = makeRecord("good.example");
    CertificateWrapper first = makeRecord("twice.example");
    first.CertificateUrl = "first";
    CertificateWrapper second = makeRecord("twice.example");
    second.CertificateUrl = "second";
    CertificateWrapper broken = makeRecord("broken.example");
    // A freshly generated key is valid in itself but does not belong to the record's certificate,
    // so the TLS form comes out empty.
    broken.PrivateKeyEncoded = pki::EncodeBase64(*pki::EncodeSec1Pem(*pki::GenerateEcKey()));
    writeFile(path("certs.json"),
              *EncodeStore({makeRecord("pages.example"), {first, good, broken, second}}));

    auto loaded = CertificateCacheFromFile(path("certs.json"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    auto records = (*loaded)->Snapshot();
    // Four records were written and three remain, since twice.example is counted once.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ(records->at("twice.example")->CertificateUrl, "second");
    EXPECT_FALSE(records->at("good.example")->TlsCertificate->Empty());
    EXPECT_TRUE(records->at("broken.example")->TlsCertificate->Empty());

    (*loaded)->FlushToDisk(path("certs.json"));
    std::string text = readFile(path("certs.json"));
    // The quotes are part of the search, so just a complete JSON string of that name matches. The
    // duplicate dropped on load is gone from the file after the flush.
    EXPECT_EQ(text.find("\"first\""), std::string::npos);
    EXPECT_NE(text.find("\"second\""), std::string::npos);
}

// A missing file is an error for the load too. It is not treated as an empty store, so the caller
// decides when to start a new one.
TEST_F(StoreOnDisk, LoadFailures) {
    EXPECT_FALSE(CertificateCacheFromFile(path("missing.json")).has_value());
    EXPECT_FALSE(CertificateCacheFromFile(dir_.string()).has_value());  // a directory
    writeFile(path("empty.json"), "");
    EXPECT_FALSE(CertificateCacheFromFile(path("empty.json")).has_value());
    std::string good = *EncodeStore({makeRecord("pages.example"), {makeRecord("a.example")}});
    writeFile(path("truncated.json"), good.substr(0, good.size() / 2));
    EXPECT_FALSE(CertificateCacheFromFile(path("truncated.json")).has_value());
    // Well-formed JSON, but the document has to be an object.
    writeFile(path("array.json"), "[]");
    EXPECT_FALSE(CertificateCacheFromFile(path("array.json")).has_value());
}

// Private keys are in this file, so a new one is readable by its owner alone, while a mode that
// someone set on an existing file is respected.
TEST_F(StoreOnDisk, ModesOfNewAndExistingFiles) {
    CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
    cache.FlushToDisk(path("new.json"));
    EXPECT_EQ(modeOf(path("new.json")), 0600u);

    writeFile(path("kept.json"), "old");
    // Set explicitly, because the mode of a file that was just created depends on the umask of the
    // test run.
    ASSERT_EQ(::chmod(path("kept.json").c_str(), 0640), 0);
    cache.FlushToDisk(path("kept.json"));
    EXPECT_EQ(modeOf(path("kept.json")), 0640u);
    EXPECT_NE(readFile(path("kept.json")), "old");

    // A new file is subject to the umask like any creation.
    mode_t old = ::umask(0277);
    cache.FlushToDisk(path("masked.json"));
    ::umask(old);
    // The umask 0277 removes the owner's write bit from 0600, which leaves 0400. The file still
    // gets its contents, so the mode must not stand in the way of the write itself.
    EXPECT_EQ(modeOf(path("masked.json")), 0400u);
    EXPECT_EQ(entries(), 3u);  // no temporary files left behind
}

TEST_F(StoreOnDisk, WritesThroughASymbolicLink) {
    CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
    writeFile(path("target.json"), "old");
    // The link's target is relative, so it has to be resolved from the link's directory and not
    // from the working directory.
    ASSERT_EQ(::symlink("target.json", path("link.json").c_str()), 0);
    cache.FlushToDisk(path("link.json"));
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and always report the target. A
    // rename onto the link's name would have replaced the link with a plain file.
    ASSERT_EQ(::lstat(path("link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The target started as "old", which does not decode, so a successful load shows that the
    // write went there.
    EXPECT_TRUE(CertificateCacheFromFile(path("target.json")).has_value());
}

// A write that fails leaves the old file whole, is logged with the path and keeps the record in
// memory.
TEST_F(StoreOnDisk, FailedWriteKeepsOldFileAndMemory) {
    CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
    cache.FlushToDisk(path("certs.json"));
    const std::string before = readFile(path("certs.json"));
    ASSERT_FALSE(before.empty());

    LogCapture capture;
    {
        // The file size limit stands in for a full disk (it holds for root as well).
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write returns an error that the store can handle.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Any store is longer than 64 bytes, so the write must fail partway. Only the soft limit
        // is lowered, which lets the test raise it again without privileges.
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit applies to the whole process, the writer thread included. Waiting keeps the
        // write inside this block; otherwise it could run after the limit is restored and succeed.
        cache.AddCertAndWait(makeRecord("a.example"), path("certs.json"));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_EQ(readFile(path("certs.json")), before);
    EXPECT_NE(cache.Lookup("a.example"), nullptr);
    // Just the old file is there, so the half-written temporary one was removed.
    EXPECT_EQ(entries(), 1u);

    // A missing directory fails as well, and nothing is created.
    cache.FlushToDisk(path("no-such-dir/certs.json"));

    auto lines = capture.Lines();
    // One line for each failed write: the file size limit first, the missing directory second.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("level=error"), std::string::npos) << line;
        EXPECT_NE(line.find(dir_.string()), std::string::npos) << line;
        // The error concerns text that contains keys, so the line must name the path without
        // quoting the data.
        EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
    }
    EXPECT_NE(lines[0].find("file too large"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("no such file or directory"), std::string::npos) << lines[1];

    // The next write that succeeds brings the file up to date.
    cache.FlushToDisk(path("certs.json"));
    auto loaded = CertificateCacheFromFile(path("certs.json"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_NE((*loaded)->Lookup("a.example"), nullptr);
}

// A store path that cannot be written (here under a regular file, which stops root too) fails
// the write, leaves what is there alone and keeps the record in memory.
TEST_F(StoreOnDisk, FailedWriteToUnwritablePath) {
    CertificatesCache cache(std::make_shared<CertificateWrapper>(makeRecord("pages.example")));
    writeFile(path("blocker"), "not a directory");
    LogCapture capture;
    // The call returns although the write fails; a failure that left the caller waiting would hang
    // the test here.
    cache.AddCertAndWait(makeRecord("a.example"), path("blocker/certs.json"));
    EXPECT_EQ(readFile(path("blocker")), "not a directory");
    EXPECT_NE(cache.Lookup("a.example"), nullptr);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
    // These words are the system's text for the error. They match the blocker's contents only by
    // the test's choice, and the contents were checked separately above.
    EXPECT_NE(lines[0].find("not a directory"), std::string::npos) << lines[0];
}

// ---- the writer thread ----

// Stands in for the disk under a store: writes through to the real file and keeps the text of
// each write in order, and while closed holds the writer thread inside its next write.
class HeldDisk {
public:
    // The returned function refers to this object, so the disk must outlive the store that uses
    // it. The tests declare it before the cache, and locals are destroyed in reverse order.
    StoreWriter Writer() {
        return [this](const std::string& path, std::string_view data) -> Result<void> {
            {
                // The lock covers just the gate. Waiting on the condition releases it, so Open and
                // WaitForWrites can get in while the writer thread is held.
                std::unique_lock lock(mutex_);
                // Counted before the wait, so WaitForWrites returns while the write is still held
                // and nothing has reached the file.
                ++entered_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return open_; });
            }
            // The real write runs without the lock, so the other methods are not blocked by file
            // work.
            auto result = files::WriteFileAtomic(path, data);
            std::lock_guard lock(mutex_);
            // Added after the write has finished, whether it succeeded or not. A write still held
            // at the gate is therefore not in the list.
            writes_.emplace_back(data);
            return result;
        };
    }
    void Open() {
        std::lock_guard lock(mutex_);
        // Nothing closes the gate again, so this lets through the held write and all later ones.
        open_ = true;
        changed_.notify_all();
    }
    // Until the writer thread has entered `n` writes.
    void WaitForWrites(int n) {
        std::unique_lock lock(mutex_);
        // The count only grows, so >= also holds when the writer got further than asked. There is
        // no time limit: a write that never comes blocks the test.
        changed_.wait(lock, [&] { return entered_ >= n; });
    }
    std::vector<std::string> Writes() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can read it while the writer thread
        // goes on.
        return writes_;
    }

private:
    // Guards the three values below, which the test thread and the writer thread both use.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
    std::vector<std::string> writes_;
};

// The `written` callbacks that ran, in order, each with the store file as it was then.
class Callbacks {
public:
    struct Seen {
        std::string domain;
        std::string file;
    };
    // Makes the callback for one AddCert. It refers to this object, so the Callbacks must outlive
    // the store that will run it.
    std::function<void()> For(std::string domain, std::string file) {
        return [this, domain = std::move(domain), file = std::move(file)] {
            // The file is read when the callback runs, not when it is made, which is what shows
            // whether the record was on disk by then.
            std::string text = readFile(file);
            std::lock_guard lock(mutex_);
            seen_.push_back({domain, std::move(text)});
            changed_.notify_all();
        };
    }
    // Waits for at least n callbacks and returns a copy of what has been seen. With n = 0 the
    // condition holds at once, so it just reports the present state.
    std::vector<Seen> WaitFor(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return seen_.size() >= n; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// The domains of the records in a store file's text, in order.
std::vector<std::string> domainsIn(const std::string& text) {
    auto store = DecodeStore(text);
    // A text that does not decode is recorded as a failure and gives an empty list, so the
    // caller's comparison fails as well instead of crashing.
    EXPECT_TRUE(store.has_value()) << text;
    std::vector<std::string> domains;
    if (store) {
        for (const CertificateWrapper& w : store->Certificates) domains.push_back(w.Domain);
    }
    return domains;
}

// Gives these tests a scratch directory and a ready fallback, since each of them builds its own
// cache around a writer of its choice.
class StoreWriting : public testing::ScratchDir {
protected:
    CertificateRecord fallback_ = std::make_shared<CertificateWrapper>(makeRecord("pages.example"));
};

// While the first write is held, the record is already there for lookups and three more
// AddCerts pile up; they then share one write of the newest version, and every callback runs
// once the file holds its record.
TEST_F(StoreWriting, LookupsDoNotWaitForTheFileAndABurstSharesOneWrite) {
    // The disk and the callbacks come before the cache, so they still exist while the cache's
    // destructor lets the writer thread finish.
    HeldDisk disk;
    Callbacks callbacks;
    CertificatesCache cache(fallback_, {}, disk.Writer());
    const std::string file = path("certs.json");

    CertificateWrapper a = makeRecord("a.example");
    // Taken before the record is moved away. The address stays valid, because the move passes on
    // the pointer to the form and not the form itself.
    const TlsCertificate* form = a.TlsCertificate.get();
    cache.AddCert(std::move(a), file, callbacks.For("a.example", file));
    // Without this wait the writer might not have taken up the first record yet, and b.example
    // could end up in the same write, which would change the counts below.
    disk.WaitForWrites(1);
    CertificateRecord found = cache.Lookup("a.example");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->TlsCertificate.get(), form);
    // The gate stands before the file write, so a lookup that already finds the record cannot
    // depend on the file.
    EXPECT_EQ(entries(), 0u);

    for (const char* domain : {"b.example", "c.example", "d.example"}) {
        cache.AddCert(makeRecord(domain), file, callbacks.For(domain, file));
        EXPECT_NE(cache.Lookup(domain), nullptr) << domain;
    }
    disk.Open();
    // Each write is listed before its callbacks run, so after four callbacks the list of writes is
    // complete.
    auto seen = callbacks.WaitFor(4);

    auto writes = disk.Writes();
    // Four AddCerts lead to two writes: the held one with a.example alone, and one for the three
    // that came in meanwhile.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(domainsIn(writes[0]), std::vector<std::string>{"a.example"});
    const std::vector<std::string> all = {"a.example", "b.example", "c.example", "d.example"};
    EXPECT_EQ(domainsIn(writes[1]), all);
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].domain);
        EXPECT_EQ(seen[i].domain, all[i]);
        // The first callback saw the first text, so it ran before the second write replaced the
        // file. The other three saw the second text.
        EXPECT_EQ(seen[i].file, writes[i == 0 ? 0 : 1]);
    }
    EXPECT_EQ(readFile(file), writes[1]);
}

// Writes asked for before the store goes away still reach the file, and their callbacks run.
TEST_F(StoreWriting, DestructorFinishesPendingWrites) {
    HeldDisk disk;
    Callbacks callbacks;
    const std::string file = path("certs.json");
    // Held by a pointer so that the test can destroy the cache at a chosen moment and look at the
    // file afterwards.
    auto cache = std::make_unique<CertificatesCache>(fallback_, CertificateMap{}, disk.Writer());
    cache->AddCert(makeRecord("a.example"), file, callbacks.For("a.example", file));
    // Makes sure that the first write is under way, so the next two records are truly pending when
    // the cache goes away.
    disk.WaitForWrites(1);
    cache->AddCert(makeRecord("b.example"), file, callbacks.For("b.example", file));
    cache->AddCert(makeRecord("c.example"), file, callbacks.For("c.example", file));
    // Must come before the reset: the destructor waits for the writer thread, which would
    // otherwise stay at the closed gate for good.
    disk.Open();
    cache.reset();

    // Asking for 0 does not wait, so the three callbacks must already have run by the time the
    // destructor returned.
    EXPECT_EQ(callbacks.WaitFor(0).size(), 3u);
    EXPECT_EQ(domainsIn(readFile(file)),
              (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

// A failed write still completes its AddCert: the failure is logged and the callback runs, so a
// caller waiting for it is never left hanging; the record stays in memory.
TEST_F(StoreWriting, WrittenRunsWhenTheWriteFails) {
    const std::string file = path("certs.json");
    CertificateWrapper unencodable = makeRecord("a.example");
    // Pushed into the year 10000, which the encoder refuses, so this failure comes before there is
    // any text to write.
    unencodable.NotAfter = ZonedTime::Parse("9999-12-31T23:59:59Z")->Add(hours(1));
    struct Case {
        const char* name;
        CertificateWrapper record;
        StoreWriter writer;
        std::string logged;
    };
    // The two cases fail at different stages. The first encodes well and is turned down by its
    // writer, so the message names the quoted path. The second passes an empty writer and fails in
    // the encoding, so its message gives that reason instead.
    const Case cases[] = {
        {"the disk refuses", makeRecord("a.example"),
         [](const std::string&, std::string_view) -> Result<void> { return Fail("disk full"); },
         "Failed to write certificate store " + log::Quote(file) + ": disk full"},
        {"the record cannot be encoded",
         unencodable,
         {},
         "Failed to Marshal cache: Time.MarshalJSON: year outside of range [0,9999]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        Callbacks callbacks;
        CertificatesCache cache(fallback_, {}, c.writer);
        // AddCert is used without waiting, because the callback itself is what is being tested.
        cache.AddCert(c.record, file, callbacks.For("a.example", file));
        // If a failed write skipped its callback, this would block instead of returning a smaller
        // number.
        EXPECT_EQ(callbacks.WaitFor(1).size(), 1u);
        EXPECT_TRUE(capture.Logged("error", c.logged)) << capture.Text();
        // One failure gives one error, not a second one from a retry or another layer.
        EXPECT_EQ(capture.CountAt("error"), 1u);
        EXPECT_NE(cache.Lookup("a.example"), nullptr);
        EXPECT_EQ(entries(), 0u);
    }
}

// A store file that would fail later is mended before loading, and what it held survives.
class MendedStore : public StoreOnDisk {
protected:
    // A fixed time, passed in by the tests, makes the name of the kept copy predictable.
    const system_clock::time_point now_ = sys_days(2026y / 12 / 21) + 18h + 0min + 7s;
    // The suffix is now_ in UTC: 21 December 2026 at 18:00:07 becomes 20261221T180007Z.
    const std::string copyName_ = "certs.json.corrupt-20261221T180007Z";
};

TEST_F(MendedStore, MissingOrBrokenFallbackIsMadeAndRecordsKept) {
    CertificateWrapper record = makeRecord("a.pages.example");
    CertificateWrapper brokenFallback = makeRecord("pages.example");
    // The key decodes and parses without trouble, so only comparing it with the certificate shows
    // that the pair is unusable.
    brokenFallback.PrivateKeyEncoded = pki::EncodeBase64(
        pki::EncodePkcs8Pem(testing::otherRsaKey()).value_or(""));  // not the certificate's
    CertificateWrapper badBase64 = makeRecord("pages.example");
    badBase64.PrivateKeyEncoded = "%%%";
    // Each case gives the damaged text and a part of the warning that must explain it. The "null
    // fallback" text comes from encoding a default record, so its fallback is an object with empty
    // fields, and that has to count as none stored, just like the missing key in "{}".
    const struct Case {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty object", "{}", "none stored"},
        {"null fallback", EncodeStore({CertificateWrapper(), {record}}).value(), "none stored"},
        {"key of another certificate", EncodeStore({brokenFallback, {record}}).value(),
         "private key does not match"},
        {"key not Base64", EncodeStore({badBase64, {record}}).value(), "not Base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("certs.json"), c.text);
        ::chmod(path("certs.json").c_str(), 0640);
        LogCapture log;
        // Mending rewrites the file and returns no cache, so the result is judged by loading it
        // the ordinary way.
        ASSERT_TRUE(MendStoreFile(path("certs.json"), "pages.example", now_).has_value());

        auto loaded = CertificateCacheFromFile(path("certs.json"));
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        const CertificateWrapper& fallback = *(*loaded)->FallbackCertificate;
        EXPECT_FALSE(fallback.TlsCertificate->Empty());
        EXPECT_EQ(fallback.Domain, "pages.example");
        // The first case is the one that stored no records. In the others the record must come
        // through unchanged, although the fallback beside it was replaced.
        const bool hadRecords = c.text != "{}";
        ASSERT_EQ((*loaded)->Snapshot()->size(), hadRecords ? 1u : 0u);
        if (hadRecords) expectSameRecord(*(*loaded)->Lookup("a.pages.example"), record);
        EXPECT_EQ(modeOf(path("certs.json")), 0640u);  // the operator's mode stays
        EXPECT_NE(log.Text().find("level=warning"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find(c.why), std::string::npos) << log.Text();

        // Mended once, the file is sound: a second start leaves it as it is, without a word.
        const std::string mended = readFile(path("certs.json"));
        // Drops the warning of the first run, so that the text checked below can only come from
        // the second.
        log.Clear();
        ASSERT_TRUE(MendStoreFile(path("certs.json"), "pages.example", now_).has_value());
        // A newly made fallback would bring a different certificate, so equal bytes show that the
        // existing one was accepted.
        EXPECT_EQ(readFile(path("certs.json")), mended);
        EXPECT_EQ(log.Text(), "");
    }
}

TEST_F(MendedStore, UndecodableFileIsKeptBesideUnderItsTime) {
    // Covers broken syntax, text that is no JSON, JSON of the wrong kind and an empty file. All of
    // them are treated as undecodable.
    for (const std::string text : {"{\"fallback\": [", "not json at all", "[]", ""}) {
        SCOPED_TRACE(text);
        // Every round uses the same time and therefore the same copy name, so the copy of the
        // previous round has to go first.
        std::filesystem::remove(path(copyName_));
        writeFile(path("certs.json"), text);
        LogCapture log;
        // An undecodable file is not an error for the mending: once the copy is kept, the start
        // can go on.
        ASSERT_TRUE(MendStoreFile(path("certs.json"), "pages.example", now_).has_value());
        EXPECT_EQ(readFile(path(copyName_)), text);
        // The mask 077 picks out the bits of group and others, none of which may be set.
        EXPECT_EQ(modeOf(path(copyName_)) & 077, 0u);  // it may hold private keys
        // Left in place for the load to fail on, which makes a new store as for no file.
        EXPECT_EQ(readFile(path("certs.json")), text);
        EXPECT_FALSE(CertificateCacheFromFile(path("certs.json")).has_value());
        EXPECT_NE(log.Text().find("level=warning"), std::string::npos) << log.Text();
        // The warning has to name the copy, so that an operator can find the old contents.
        EXPECT_NE(log.Text().find(copyName_), std::string::npos) << log.Text();
    }
}

// Mending makes no file where there was none and says nothing, since that is the ordinary first
// start.
TEST_F(MendedStore, AbsentFileStaysAbsentAndUnreadableFails) {
    LogCapture log;
    ASSERT_TRUE(MendStoreFile(path("certs.json"), "pages.example", now_).has_value());
    EXPECT_FALSE(std::filesystem::exists(path("certs.json")));
    EXPECT_EQ(log.Text(), "");

    // A directory exists under the name but cannot be read as a file. Unlike undecodable text
    // there is nothing to copy, so the call fails and its message names the path.
    std::filesystem::create_directory(path("folder.json"));
    auto folder = MendStoreFile(path("folder.json"), "pages.example", now_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().message.find("folder.json"), std::string::npos);
}

}  // namespace
}  // namespace vesk::certificates
