/*
 * Checks the parts of the ACME client that turn data into text or text into data: Go-style JSON
 * strings, signed JWS requests, problem documents, responder addresses, Link headers and the trust
 * settings read from the environment. Most tests walk a table of cases and use SCOPED_TRACE to
 * name the failing one. The HTTP answers are built by hand, and the JWS signatures are checked
 * through OpenSSL directly instead of through the code that made them. The trust settings tests
 * change process-wide environment variables and write real certificate files, so they share a
 * fixture that resets both around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/acme/acme.hpp"
#include "internal/acme/internal.hpp"

namespace vesk::acme::detail {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

TEST(GoJsonString, EscapesLikeGo) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x94\x92", "\"caf\xc3\xa9 \xf0\x9f\x94\x92\""},
        {"bad\xff", R"("bad\ufffd")"},
        {"cut\xe2\x80", R"("cut\ufffd\ufffd")"},
        {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(GoJsonString(c.in), c.out);
    }
}

// Verifies a JWS signature (raw r||s) over `data` with the key's public part.
bool verifies(const pki::Key& key, const std::string& data, const std::string& raw,
              const EVP_MD* md) {
    // A JWS carries r and s as two equally long big-endian numbers, so the middle of the string
    // separates them: 64 bytes split into 32 and 32 for P-256, 96 into 48 and 48 for P-384.
    const size_t half = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig later frees them too.
    ECDSA_SIG_set0(
        sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), half, nullptr),
        BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, half, nullptr));
    // EVP_DigestVerify expects an ECDSA signature in DER form, not the raw pair. With a null
    // pointer passed in, i2d_ECDSA_SIG allocates the buffer itself, which is why it is released
    // with OPENSSL_free below.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx, der, derLen, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// Decodes a base64url JSON string; serves both the protected header, which is JSON text, and the
// signature, which is binary.
std::string b64url(const json::value& v) {
    return *pki::DecodeBase64Url(std::string(v.as_string()));
}

TEST(Jws, FlattenedSerialisationSignedWithTheAccountKey) {
    struct Case {
        std::string name;
        pki::Curve curve;
        std::string alg;
        const EVP_MD* md;
        // Empty means the account has no URL yet, so the header must carry the public key instead.
        std::string kid;
        // nullopt stands for POST-as-GET and must give an empty payload member, unlike "{}", which
        // is a real body and gets encoded.
        std::optional<std::string> payload;
        size_t signatureSize;
    };
    const std::vector<Case> cases = {
        {"registration carries the public key", pki::Curve::P256, "ES256", EVP_sha256(), "",
         R"({"termsOfServiceAgreed":true})", 64},
        {"later requests carry the account URL", pki::Curve::P256, "ES256", EVP_sha256(),
         "https://ca/acct/7", R"({"identifiers":[]})", 64},
        {"POST-as-GET has an empty payload", pki::Curve::P256, "ES256", EVP_sha256(),
         "https://ca/acct/7", std::nullopt, 64},
        {"P-384 key", pki::Curve::P384, "ES384", EVP_sha384(), "https://ca/acct/8", "{}", 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = pki::GenerateEcKey(c.curve);
        ASSERT_TRUE(key);
        auto jws = SignJws(*key, "https://ca/new-order", "nonce-1", c.kid, c.payload);
        ASSERT_TRUE(jws) << jws.error().message;
        const json::object doc = json::parse(*jws).as_object();
        // Exactly protected, payload and signature; an additional member would fail here.
        ASSERT_EQ(doc.size(), 3u);
        const json::object header = json::parse(b64url(doc.at("protected"))).as_object();
        EXPECT_EQ(header.at("alg").as_string(), c.alg);
        EXPECT_EQ(header.at("nonce").as_string(), "nonce-1");
        EXPECT_EQ(header.at("url").as_string(), "https://ca/new-order");
        if (c.kid.empty()) {
            EXPECT_FALSE(header.contains("kid"));
            // This is a comparison of text, so the order of the members within the key counts as
            // well as their values.
            EXPECT_EQ(json::serialize(header.at("jwk")), *pki::Jwk(*key));
        } else {
            EXPECT_FALSE(header.contains("jwk"));
            EXPECT_EQ(header.at("kid").as_string(), c.kid);
        }
        EXPECT_EQ(doc.at("payload").as_string(), c.payload ? pki::EncodeBase64Url(*c.payload) : "");
        const std::string signature = b64url(doc.at("signature"));
        EXPECT_EQ(signature.size(), c.signatureSize);
        // The signature covers the encoded members as sent, joined by a dot, not their decoded
        // content. With an empty payload the input still ends in that dot.
        const std::string input = std::string(doc.at("protected").as_string()) + "." +
                                  std::string(doc.at("payload").as_string());
        EXPECT_TRUE(verifies(*key, input, signature, c.md));
        // One changed byte sequence must break the signature; without this check a helper that
        // accepted everything would go unnoticed.
        EXPECT_FALSE(verifies(*key, input + "x", signature, c.md));
    }
}

// SignJws must report an error for an RSA key instead of producing a token; the other arguments
// are only placeholders.
TEST(Jws, RsaAccountKeyIsRefused) {
    auto key = pki::GenerateRsaKey(1024);
    ASSERT_TRUE(key);
    EXPECT_FALSE(SignJws(*key, "u", "n", "", std::nullopt));
}

TEST(ProblemDocument, ErrorTexts) {
    struct Case {
        std::string name;
        long status;
        std::string body;
        std::string text;
        std::string type;
        long problemStatus;
    };
    const std::string url = "https://ca/acme/new-order";
    // The status in the document takes precedence over that of the HTTP answer: an answer of 400
    // whose document says 409 gives 409 both in the text and in the error's status. Without one in
    // the document, the answer's 403 is used. Sub-problems follow the detail in their listed
    // order, and the instance URL comes last.
    const std::vector<Case> cases = {
        {"plain problem", 400,
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad request","status":400})",
         "acme: error: 400 :: POST :: " + url +
             " :: urn:ietf:params:acme:error:malformed :: bad request",
         "urn:ietf:params:acme:error:malformed", 400},
        {"status taken from the answer when the document has none", 403,
         R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"})",
         "acme: error: 403 :: POST :: " + url + " :: urn:ietf:params:acme:error:unauthorized :: no",
         "urn:ietf:params:acme:error:unauthorized", 403},
        {"document status wins", 400,
         R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce","status":409})",
         "acme: error: 409 :: POST :: " + url +
             " :: urn:ietf:params:acme:error:badNonce :: JWS has an invalid anti-replay nonce",
         "urn:ietf:params:acme:error:badNonce", 409},
        {"sub-problems and instance", 400,
         R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"some names",)"
         R"("subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"a.example",)"
         R"("identifier":{"type":"dns","value":"a.example"}},)"
         R"({"type":"urn:ietf:params:acme:error:dns","detail":"b.example"}],)"
         R"("instance":"https://ca/docs/1"})",
         "acme: error: 400 :: POST :: " + url +
             " :: urn:ietf:params:acme:error:rejectedIdentifier :: some names, problem: "
             "\"urn:ietf:params:acme:error:caa\" :: a.example, problem: "
             "\"urn:ietf:params:acme:error:dns\" :: b.example, url: https://ca/docs/1",
         "urn:ietf:params:acme:error:rejectedIdentifier", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httpclient::Response answer;
        answer.status = c.status;
        answer.body = c.body;
        Error p = ProblemFromAnswer(answer, "POST", url);
        EXPECT_EQ(p.message, c.text);
        EXPECT_EQ(p.status, c.problemStatus);
        // Only badNonce has a kind of its own, so that callers can tell it from other failures
        // without parsing the message.
        EXPECT_EQ(p.kind, c.type == "urn:ietf:params:acme:error:badNonce" ? Error::Kind::BadNonce
                                                                          : Error::Kind::Other);
    }
}

// The text between the URL and the body is left open here: only the beginning and the end of the
// message are fixed.
TEST(ProblemDocument, AnswerThatIsNoJsonKeepsStatusRequestAndBody) {
    httpclient::Response answer;
    answer.status = 502;
    answer.body = "<html>Bad Gateway</html>";
    Error p = ProblemFromAnswer(answer, "POST", "https://ca/x");
    EXPECT_THAT(p.message, ::testing::StartsWith("502 ::POST :: https://ca/x :: "));
    EXPECT_THAT(p.message, ::testing::EndsWith(" :: <html>Bad Gateway</html>"));
    EXPECT_EQ(p.status, 502);
    EXPECT_EQ(p.kind, Error::Kind::Other);
}

// A problem filled in directly has no method or URL, so its text goes from the status straight to
// the type.
TEST(ProblemDocument, EmbeddedProblemHasNoRequestPart) {
    Problem p;
    p.status = 400;
    p.type = "urn:ietf:params:acme:error:connection";
    p.detail = "127.0.0.1: Fetching http://a.example/: Connection refused";
    EXPECT_EQ(p.Text(),
              "acme: error: 400 :: urn:ietf:params:acme:error:connection :: 127.0.0.1: Fetching "
              "http://a.example/: Connection refused");
}

TEST(ResponderAddress, PortAndBrackets) {
    struct Case {
        std::string host, port, address;
    };
    // An empty port becomes 80, and a host containing colons is bracketed, with its zone kept
    // inside: fe80::1%lo gives [fe80::1%lo]:80.
    for (const Case& c : std::vector<Case>{{"", "", ":80"},
                                           {"", "8889", ":8889"},
                                           {"127.0.0.1", "", "127.0.0.1:80"},
                                           {"::1", "5002", "[::1]:5002"},
                                           {"fe80::1%lo", "80", "[fe80::1%lo]:80"},
                                           {"acme.example", "5002", "acme.example:5002"}}) {
        SCOPED_TRACE(c.host + " " + c.port);
        EXPECT_EQ(ResponderAddress(c.host, c.port), c.address);
        // Constructing a responder only works out its address and opens no listener, so port 80
        // needs no privileges here.
        EXPECT_EQ(ChallengeResponder(c.host, c.port).Address(), c.address);
    }
}

TEST(LinkHeader, RelationsAcrossFieldsAndLists) {
    httpclient::Response r;
    // Covers field names in either case, two links in one field, an unquoted rel and a parameter
    // ahead of rel. Results keep the order of the fields.
    r.headers = {
        {"Link", R"(<https://ca/dir>;rel="index")"},
        {"link", R"(<https://ca/cert/1/alt/1>; rel="alternate", <https://ca/authz/9>;rel=up)"},
        {"Link", R"(<https://ca/cert/1/alt/2>;title="x";rel="alternate")"}};
    EXPECT_EQ(LinksWithRelation(r, "alternate"),
              (std::vector<std::string>{"https://ca/cert/1/alt/1", "https://ca/cert/1/alt/2"}));
    EXPECT_EQ(LinksWithRelation(r, "up"), std::vector<std::string>{"https://ca/authz/9"});
    EXPECT_TRUE(LinksWithRelation(r, "next").empty());
}

class TrustSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-acme-trust-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Values inherited from the calling shell would otherwise change what the tests read.
        unsetenv("VESK_CA_CERTIFICATES");
        unsetenv("VESK_CA_SYSTEM_CERT_POOL");
        unsetenv("VESK_CA_SERVER_NAME");
    }
    void TearDown() override {
        unsetenv("VESK_CA_CERTIFICATES");
        unsetenv("VESK_CA_SYSTEM_CERT_POOL");
        unsetenv("VESK_CA_SERVER_NAME");
        std::filesystem::remove_all(dir_);
    }
    // Writes a fresh self-signed CA certificate, valid for an hour, and returns its path for use
    // in VESK_CA_CERTIFICATES.
    std::string certificateFile(const std::string& name, const std::string& cn) {
        auto key = pki::GenerateEcKey();
        pki::CertificateTemplate t;
        t.subject = {{"CN", cn}};
        t.notBefore = std::chrono::system_clock::now();
        t.notAfter = t.notBefore + std::chrono::hours(1);
        t.basicConstraints = "critical,CA:TRUE";
        auto cert = pki::CreateSelfSignedCertificate(t, *key);
        const auto path = dir_ / name;
        // The leading text shows that anything ahead of the PEM block is tolerated. The temporary
        // stream closes at the end of this statement, so the file is complete before its path is
        // returned.
        std::ofstream(path) << "comment before\n" << cert->Pem();
        return path.string();
    }
    std::filesystem::path dir_;
};

// An empty caPem stands for the system store; the server name is read independently of it.
TEST_F(TrustSettingsTest, UnsetMeansTheSystemStore) {
    setenv("VESK_CA_SERVER_NAME", "acme.internal", 1);
    TrustSettings t = TrustSettingsFromEnvironment();
    EXPECT_EQ(t.caPem, "");
    EXPECT_EQ(t.serverName, "acme.internal");
}

TEST_F(TrustSettingsTest, ListedFilesReplaceOrExtendTheSystemStore) {
    const std::string a = certificateFile("a.pem", "root a");
    const std::string b = certificateFile("b.pem", "root b");
    // The variable is a colon-separated list, and the certificates of both files must end up in
    // caPem.
    setenv("VESK_CA_CERTIFICATES", (a + ":" + b).c_str(), 1);
    TrustSettings only = TrustSettingsFromEnvironment();
    auto chain = pki::ParseCertificateChainPem(only.caPem);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->size(), 2u);

    setenv("VESK_CA_SYSTEM_CERT_POOL", "true", 1);
    TrustSettings extended = TrustSettingsFromEnvironment();
    // The listed certificates come after the system's, so the extended text ends with exactly what
    // the list alone gave.
    EXPECT_THAT(extended.caPem, ::testing::EndsWith(only.caPem));
    // Growth can be checked only where this bundle exists; on other systems the suffix check above
    // has to do.
    if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
        EXPECT_GT(extended.caPem.size(), only.caPem.size());
    }
}

TEST_F(TrustSettingsTest, UnreadableOrEmptyFileEndsTheProcessNamingVariableAndPath) {
    const std::string good = certificateFile("good.pem", "root");
    const std::string missing = (dir_ / "missing.pem").string();
    const std::string empty = (dir_ / "empty.pem").string();
    // This file can be read but holds no PEM block, which leads to a different message than a
    // missing file.
    std::ofstream(empty) << "no certificate in here\n";

    // The readable file comes first, so this also shows that one good entry does not make up for a
    // bad one.
    setenv("VESK_CA_CERTIFICATES", (good + ":" + missing).c_str(), 1);
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run, and
    // matches the pattern against stderr. The escapes reduce to a backslash followed by a quote,
    // as the log line prints the quotes around the path escaped.
    EXPECT_EXIT(TrustSettingsFromEnvironment(), ::testing::ExitedWithCode(1),
                "VESK_CA_CERTIFICATES=\\\\\"" + missing + "\\\\\".*no such file or directory");
    setenv("VESK_CA_CERTIFICATES", empty.c_str(), 1);
    EXPECT_EXIT(TrustSettingsFromEnvironment(), ::testing::ExitedWithCode(1),
                "VESK_CA_CERTIFICATES=\\\\\"" + empty + "\\\\\".*no certificate");
}

}  // namespace
}  // namespace vesk::acme::detail
