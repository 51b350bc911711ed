// The exchange against a small in-process authority: what pebble cannot be made to do (an
// order valid right at finalisation, a certificate without chain, alternate chains, no
// http-01 offered, nonces refused on demand, directory faults).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/acme/acme.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/httpclient/testing/fake_server.hpp"
#include "internal/log/log.hpp"

namespace vesk::acme {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using ::testing::HasSubstr;

std::string certificatePem(const std::string& cn) {
    auto key = pki::GenerateEcKey();
    pki::CertificateTemplate t;
    t.subject = {{"CN", cn}};
    t.notBefore = std::chrono::system_clock::now();
    t.notAfter = t.notBefore + std::chrono::hours(1);
    return pki::CreateSelfSignedCertificate(t, *key)->Pem();
}

// What one signed request carried.
struct Signed {
    std::string path;
    std::string kid;
    std::optional<json::object> jwk;
    std::string payload;
};

// An authority with just enough RFC 8555 for one order. Its behaviour is set by the fields
// below before the client starts; it records what it saw.
class FakeAuthority {
public:
    // Per name: the authorisation's status and the challenge types offered.
    struct Name {
        std::string status = "pending";
        std::vector<std::string> challenges = {"dns-01", "http-01", "tls-alpn-01"};
    };
    std::map<std::string, Name> names;
    bool finalizeValid = true;            // the finalisation answer is already "valid"
    std::string chain;                    // the certificate answer
    std::vector<std::string> alternates;  // chains offered with rel="alternate"
    int alternateStatus = 200;
    int refuseNonces = 0;  // the first n signed requests get badNonce
    int registrationStatus = 201;
    // The responder the client under test presents with; its port is read at each fetch.
    std::shared_ptr<ChallengeResponder> responder;

    FakeAuthority() : server_([this](const RecordedRequest& r) { return handle(r); }) {}

    std::string Url() const { return server_.Url(); }
    std::string DirectoryUrl() const { return server_.Url() + "/dir"; }

    std::vector<Signed> Requests() {
        std::lock_guard lock(mutex_);
        return signed_;
    }
    int NonceHeads() const {
        int n = 0;
        for (const auto& r : server_.Requests()) n += r.method == "HEAD";
        return n;
    }
    std::vector<std::string> PathsOf(std::string_view prefix) {
        std::vector<std::string> out;
        for (const Signed& s : Requests()) {
            if (s.path.rfind(prefix, 0) == 0) out.push_back(s.path + " " + s.payload);
        }
        return out;
    }

private:
    Reply json(int status, const json::value& v,
               std::vector<std::pair<std::string, std::string>> h = {}) {
        Reply r;
        r.status = status;
        r.headers = std::move(h);
        r.headers.emplace_back("Content-Type", "application/json");
        r.headers.emplace_back("Replay-Nonce", fresh());
        r.body = json::serialize(v);
        return r;
    }
    Reply problem(int status, const std::string& type, const std::string& detail) {
        Reply r =
            json(status, json::object{{"type", type}, {"detail", detail}, {"status", status}});
        r.headers[0].second = "application/problem+json";
        return r;
    }
    std::string fresh() { return "nonce-" + std::to_string(++nonceCounter_); }

    std::string url(const std::string& path) const { return server_.Url() + path; }

    // Fetches the key authorisation from the client's responder, as a validation would.
    std::string fetchFromResponder(const std::string& name, const std::string& token) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        const unsigned short port = responder ? responder->Port() : 0;
        if (port == 0) return "";
        s.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (ec) return "";
        const std::string req =
            "GET /.well-known/acme-challenge/" + token + " HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
        asio::write(s, asio::buffer(req), ec);
        std::string raw;
        asio::read(s, asio::dynamic_buffer(raw), ec);
        auto end = raw.find("\r\n\r\n");
        return end == std::string::npos ? "" : raw.substr(end + 4);
    }

    std::string thumbprint() const {
        // RFC 7638: the required members in lexicographic order, no blanks.
        const std::string canonical = R"({"crv":)" + json::serialize(accountJwk_.at("crv")) +
                                      R"(,"kty":"EC","x":)" + json::serialize(accountJwk_.at("x")) +
                                      R"(,"y":)" + json::serialize(accountJwk_.at("y")) + "}";
        return pki::EncodeBase64Url(pki::Sha256(canonical));
    }

    json::object authz(const std::string& name) {
        const Name& n = names.at(name);
        json::array challenges;
        for (const std::string& type : n.challenges) {
            challenges.push_back(
                json::object{{"type", type},
                             {"url", url("/chall/" + name + "/" + type)},
                             {"token", "tok-" + name},
                             {"status", validated_.count(name) ? "valid" : "pending"}});
        }
        std::string status = n.status;
        if (validated_.count(name)) status = "valid";
        if (deactivated_.count(name)) status = "deactivated";
        return {{"identifier", json::object{{"type", "dns"}, {"value", name}}},
                {"status", status},
                {"challenges", std::move(challenges)}};
    }

    json::object order(const std::string& status) {
        json::array identifiers, authorizations;
        for (const auto& [name, n] : names) {
            identifiers.push_back(json::object{{"type", "dns"}, {"value", name}});
            authorizations.push_back(json::value(url("/authz/" + name)));
        }
        json::object o{{"status", status},
                       {"identifiers", std::move(identifiers)},
                       {"authorizations", std::move(authorizations)},
                       {"finalize", url("/finalize/1")}};
        if (status == "valid") o["certificate"] = url("/cert/1");
        return o;
    }

    Reply handle(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        if (r.method == "GET" && r.target == "/dir") {
            return json(200, json::object{{"newNonce", url("/nonce")},
                                          {"newAccount", url("/account")},
                                          {"newOrder", url("/order")}});
        }
        if (r.method == "HEAD" && r.target == "/nonce") {
            Reply reply;
            reply.headers.emplace_back("Replay-Nonce", fresh());
            return reply;
        }
        if (r.method != "POST") return Reply{404};

        // The signed request: check the nonce, remember what it carried.
        json::object jws = json::parse(r.body).as_object();
        json::object header =
            json::parse(*pki::DecodeBase64Url(jws.at("protected").as_string())).as_object();
        Signed s;
        s.path = r.target;
        s.payload = *pki::DecodeBase64Url(jws.at("payload").as_string());
        if (auto* kid = header.if_contains("kid")) s.kid = std::string(kid->as_string());
        if (auto* jwk = header.if_contains("jwk")) s.jwk = jwk->as_object();
        const std::string nonce(header.at("nonce").as_string());
        if (header.at("url").as_string() != url(r.target))
            return problem(400, "urn:ietf:params:acme:error:malformed", "url mismatch");
        if (refuseNonces > 0 || usedNonces_.count(nonce) || nonce.rfind("nonce-", 0) != 0) {
            if (refuseNonces > 0) --refuseNonces;
            signed_.push_back(s);
            return problem(400, "urn:ietf:params:acme:error:badNonce",
                           "JWS has an invalid anti-replay nonce: " + nonce);
        }
        usedNonces_.insert(nonce);
        signed_.push_back(s);

        const std::string& t = r.target;
        if (t == "/account") {
            if (s.jwk) accountJwk_ = *s.jwk;
            if (registrationStatus >= 400) {
                Reply reply =
                    problem(registrationStatus, "urn:ietf:params:acme:error:malformed", "exists");
                reply.headers.emplace_back("Location", url("/acct/1"));
                return reply;
            }
            return json(registrationStatus,
                        json::object{{"status", "valid"}, {"orders", url("/acct/1/orders")}},
                        {{"Location", url("/acct/1")}});
        }
        if (t == "/order") return json(201, order("pending"), {{"Location", url("/order/1")}});
        if (t == "/order/1") return json(200, order(finalized_ ? "valid" : "processing"));
        if (t.rfind("/authz/", 0) == 0) {
            const std::string name = t.substr(7);
            if (s.payload == R"({"status":"deactivated"})") deactivated_.insert(name);
            return json(200, authz(name));
        }
        if (t.rfind("/chall/", 0) == 0) {
            const std::string rest = t.substr(7);
            const std::string name = rest.substr(0, rest.find('/'));
            if (fetchFromResponder(name, "tok-" + name) == "tok-" + name + "." + thumbprint()) {
                validated_.insert(name);
            }
            return json(
                200,
                json::object{{"type", "http-01"},
                             {"url", url(t)},
                             {"token", "tok-" + name},
                             {"status", "pending"}},
                {{"Retry-After", "1"}, {"Link", "<" + url("/authz/" + name) + ">;rel=\"up\""}});
        }
        if (t == "/finalize/1") {
            csr_ = *pki::DecodeBase64Url(json::parse(s.payload).at("csr").as_string());
            finalized_ = true;
            return json(200, order(finalizeValid ? "valid" : "processing"));
        }
        if (t == "/cert/1") {
            Reply reply;
            reply.headers.emplace_back("Content-Type", "application/pem-certificate-chain");
            reply.headers.emplace_back("Replay-Nonce", fresh());
            for (size_t i = 0; i < alternates.size(); ++i) {
                reply.headers.emplace_back(
                    "Link", "<" + url("/cert/1/alt/" + std::to_string(i)) + ">;rel=\"alternate\"");
            }
            reply.body = chain;
            return reply;
        }
        if (t.rfind("/cert/1/alt/", 0) == 0) {
            if (alternateStatus != 200) {
                return problem(alternateStatus, "urn:ietf:params:acme:error:serverInternal",
                               "alt gone");
            }
            Reply reply;
            reply.headers.emplace_back("Replay-Nonce", fresh());
            reply.body = alternates.at(std::stoul(t.substr(12)));
            return reply;
        }
        return problem(404, "urn:ietf:params:acme:error:malformed", "no such resource");
    }

public:
    std::string Csr() {
        std::lock_guard lock(mutex_);
        return csr_;
    }

private:
    std::mutex mutex_;
    int nonceCounter_ = 0;
    std::set<std::string> usedNonces_;
    std::vector<Signed> signed_;
    json::object accountJwk_;
    std::set<std::string> validated_;
    std::set<std::string> deactivated_;
    bool finalized_ = false;
    std::string csr_;
    FakeServer server_;  // last: it calls back into the members above
};

class ObtainTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-acme-client-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        log::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            // The plain logger's date and time take 20 characters.
            lines_.push_back(text.size() > 20 && text[4] == '/' ? text.substr(20) : text);
        });
        leaf_ = certificatePem("leaf");
        issuer_ = certificatePem("issuer");
        ca_.chain = leaf_ + issuer_;
        ca_.responder = std::make_shared<ChallengeResponder>("127.0.0.1", "0");
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        // net's connection time limits keep a timer on the loop after the last connection has
        // gone; the loop would run until it fires.
        io_.stop();
        for (auto& t : threads_) t.join();
        log::SetSinkForTest({});
        std::filesystem::remove_all(dir_);
    }

    Result<AcmeClientPtr> newAccount(const std::string& email = "ops@example.org",
                                     std::string server = "") {
        if (server.empty()) server = ca_.DirectoryUrl();
        return asio::co_spawn(
                   io_, GenerateNewAccount(email, (dir_ / "acme.json").string(), server, http_),
                   asio::use_future)
            .get();
    }
    Result<ObtainResult> obtain(AcmeClientPtr client, std::vector<std::string> names,
                                bool responder = true) {
        ObtainRequest request;
        request.domains = std::move(names);
        return obtainWith(std::move(client), std::move(request), responder);
    }
    Result<ObtainResult> obtainWith(AcmeClientPtr client, ObtainRequest request,
                                    bool responder = true) {
        if (responder) {
            client->SetChallengeResponder(ca_.responder);
        }
        return asio::co_spawn(io_, client->Obtain(std::move(request)), asio::use_future).get();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool logged(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The lines in this order, others between them allowed.
    void expectInOrder(const std::vector<std::string>& expected) {
        auto all = lines();
        auto it = all.begin();
        for (const std::string& line : expected) {
            it = std::find(it, all.end(), line);
            ASSERT_NE(it, all.end()) << "missing or out of order: " << line << "\nlog:\n"
                                     << ::testing::PrintToString(all);
        }
    }

    // First: every client built by a test keeps it and lives until the test's end.
    httpclient::Client http_;
    FakeAuthority ca_;
    std::string leaf_, issuer_;
    std::filesystem::path dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ObtainTest, RegistrationCarriesTheKeyThenTheAccountUrlIdentifiesEveryRequest) {
    ca_.names["a.example"] = {};
    auto client = newAccount();
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(obtain(*client, {"a.example"}));

    const auto requests = ca_.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/account");
    EXPECT_TRUE(requests[0].jwk);
    EXPECT_EQ(requests[0].kid, "");
    EXPECT_EQ(requests[0].payload,
              R"({"contact":["mailto:ops@example.org"],"termsOfServiceAgreed":true})");
    for (size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_FALSE(requests[i].jwk);
        EXPECT_EQ(requests[i].kid, ca_.Url() + "/acct/1");
    }
    // One HEAD at the start; afterwards every answer's nonce feeds the next request.
    EXPECT_EQ(ca_.NonceHeads(), 1);
    EXPECT_EQ(lines().front(), "[INFO] acme: Registering account for ops@example.org");
    EXPECT_EQ((*client)->Account().GetRegistration()->uri, ca_.Url() + "/acct/1");
}

// This authority's registration answer carries no contact list, so the file written from it
// lacks "contact": a later start must not take it for a good account.
TEST_F(ObtainTest, AccountFileFromAnAnswerWithoutContactDoesNotLoadAgain) {
    auto client = newAccount();
    ASSERT_TRUE(client) << client.error().message;
    const std::string storage = (dir_ / "acme.json").string();
    ASSERT_TRUE(std::filesystem::exists(storage));
    auto loaded = ClientFromFileBlocking(storage, ca_.DirectoryUrl(), http_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "account file: \"contact\" is no array");
}

TEST_F(ObtainTest, RegistrationWithoutAddressOrAsAnExistingAccount) {
    ca_.registrationStatus = 409;
    auto client = newAccount("");
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(ca_.Requests().at(0).payload, R"({"termsOfServiceAgreed":true})");
    EXPECT_FALSE(logged("[INFO] acme: Registering account for "));
    EXPECT_EQ((*client)->Account().GetRegistration()->uri, ca_.Url() + "/acct/1");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "acme.json"));
}

// Only a conflict names an existing account; any other refusal, even with a "Location", fails
// the registration with the authority's problem and writes no account file.
TEST_F(ObtainTest, RegistrationRefusedOtherwiseFails) {
    ca_.registrationStatus = 403;
    auto client = newAccount();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, "acme: error: 403 :: POST :: " + ca_.Url() +
                                          "/account :: urn:ietf:params:acme:error:malformed :: "
                                          "exists");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "acme.json"));
}

TEST_F(ObtainTest, OrderValidAtFinalisationNeedsNoWaitAndKeepsTheChainSplit) {
    ca_.names["a.example"] = {};
    ca_.names["b.example"] = {.status = "valid"};
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"b.example", "a.example"});
    ASSERT_TRUE(result) << result.error().message;

    EXPECT_EQ(result->domain, "b.example");
    EXPECT_EQ(result->certUrl, ca_.Url() + "/cert/1");
    EXPECT_EQ(result->certificate, leaf_ + issuer_);
    EXPECT_EQ(result->issuerCertificate, issuer_);
    EXPECT_THAT(result->privateKey, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    auto key = pki::ParsePrivateKeyPem(result->privateKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Bits(), 2048);

    expectInOrder({
        "[INFO] [b.example, a.example] acme: Obtaining bundled SAN certificate",
        "[INFO] [a.example] AuthURL: " + ca_.Url() + "/authz/a.example",
        "[INFO] [b.example] AuthURL: " + ca_.Url() + "/authz/b.example",
        "[INFO] [a.example] acme: Could not find solver for: tls-alpn-01",
        "[INFO] [a.example] acme: use http-01 solver",
        "[INFO] [b.example] acme: authorization already valid; skipping challenge",
        "[INFO] [a.example] acme: Trying to solve HTTP-01",
        "[INFO] [a.example] Served key authentication",
        "[INFO] [a.example] The server validated our request",
        "[INFO] [b.example, a.example] acme: Validations succeeded; requesting certificates",
        "[INFO] [b.example] Server responded with a certificate.",
    });
    EXPECT_FALSE(logged("[INFO] [a.example] acme: Could not find solver for: dns-01"));
    for (const auto& line : lines()) EXPECT_THAT(line, Not(HasSubstr("Wait for")));

    // The request: CN the first name, DNS names the first then the order's others, signed by
    // the returned key.
    const std::string der = ca_.Csr();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "b.example");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        ASSERT_EQ(n->type, GEN_DNS);
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    }
    EXPECT_EQ(dns, (std::vector<std::string>{"b.example", "a.example"}));
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
}

TEST_F(ObtainTest, ProcessingOrderIsWaitedFor) {
    ca_.names["a.example"] = {.status = "valid"};
    ca_.finalizeValid = false;
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"a.example"});
    ASSERT_TRUE(result) << result.error().message;
    expectInOrder({"[INFO] Wait for certificate [timeout: 30s, interval: 500ms]",
                   "[INFO] [a.example] Server responded with a certificate."});
    EXPECT_EQ(result->certUrl, ca_.Url() + "/cert/1");
}

TEST_F(ObtainTest, CertificateWithoutChainHasAnEmptyIssuer) {
    ca_.names["a.example"] = {.status = "valid"};
    ca_.chain = leaf_;
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"a.example"});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->certificate, leaf_);
    EXPECT_EQ(result->issuerCertificate, "");
}

TEST_F(ObtainTest, AlternateChainsAreFetchedButNotUsed) {
    ca_.names["a.example"] = {.status = "valid"};
    ca_.alternates = {certificatePem("alt0"), certificatePem("alt1")};
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"a.example"});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->certificate, leaf_ + issuer_);
    EXPECT_EQ(ca_.PathsOf("/cert/1/alt/"),
              (std::vector<std::string>{"/cert/1/alt/0 ", "/cert/1/alt/1 "}));
}

TEST_F(ObtainTest, PreferredChainPicksTheAlternateWithThatTopIssuer) {
    ca_.names["a.example"] = {.status = "valid"};
    const std::string altChain = certificatePem("leaf again") + certificatePem("Other Root");
    ca_.alternates = {certificatePem("x") + certificatePem("Unrelated Root"), altChain};
    auto client = newAccount();
    ASSERT_TRUE(client);
    ObtainRequest request;
    request.domains = {"a.example"};
    request.preferredChain = "Other Root";
    auto result = obtainWith(*client, request);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->certificate, altChain);
    EXPECT_EQ(result->certUrl, ca_.Url() + "/cert/1/alt/1");
    EXPECT_TRUE(
        logged("[INFO] [a.example] Server responded with a certificate for the preferred "
               "certificate chains \"Other Root\"."));

    // No chain from that issuer: the default chain.
    request.preferredChain = "Nobody";
    result = obtainWith(*client, request);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->certificate, leaf_ + issuer_);
}

TEST_F(ObtainTest, RequestedValidityGoesIntoTheOrder) {
    ca_.names["a.example"] = {.status = "valid"};
    auto client = newAccount();
    ASSERT_TRUE(client);
    ObtainRequest request;
    request.domains = {"a.example"};
    request.notBefore = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2);
    request.notAfter = *request.notBefore + std::chrono::hours(36) + std::chrono::milliseconds(250);
    ASSERT_TRUE(obtainWith(*client, request));
    EXPECT_EQ(ca_.PathsOf("/order").front(),
              R"(/order {"identifiers":[{"type":"dns","value":"a.example"}],)"
              R"("notBefore":"2030-01-02T00:00:00Z","notAfter":"2030-01-03T12:00:00.25Z"})");

    request = {};
    request.domains = {"a.example"};
    request.mustStaple = true;
    auto refused = obtainWith(*client, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "OCSP must-staple is not supported");
}

TEST_F(ObtainTest, CertificateAnswerIsReadUpToOneMebibyte) {
    ca_.names["a.example"] = {.status = "valid"};
    auto client = newAccount();
    ASSERT_TRUE(client);
    const std::string chain = leaf_ + issuer_;
    ca_.chain = chain + std::string(1048576 - chain.size(), '\n');
    auto fits = obtain(*client, {"a.example"});
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->certificate.size(), 1048576u);

    ca_.chain += "\n";
    auto tooLarge = obtain(*client, {"a.example"});
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().message,
              "error: one or more domains had a problem:\na.example: http: request body too large");
}

TEST_F(ObtainTest, FailureAfterValidationNamesEveryAuthorization) {
    ca_.names["a.example"] = {.status = "valid"};
    ca_.names["b.example"] = {.status = "valid"};
    ca_.alternates = {certificatePem("alt0")};
    ca_.alternateStatus = 500;
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"a.example", "b.example"});
    ASSERT_FALSE(result);
    const std::string cause =
        "acme: error: 500 :: POST :: " + ca_.Url() +
        "/cert/1/alt/0 :: urn:ietf:params:acme:error:serverInternal :: alt gone";
    EXPECT_EQ(result.error().message, "error: one or more domains had a problem:\na.example: " +
                                          cause + "\nb.example: " + cause);
}

TEST_F(ObtainTest, NameWithoutHttp01FailsAndTheOrderIsGivenBack) {
    ca_.names["a.example"] = {.challenges = {"dns-01", "tls-alpn-01"}};
    ca_.names["b.example"] = {.status = "valid"};
    ca_.names["c.example"] = {};
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"a.example", "b.example", "c.example"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "error: one or more domains had a problem:\n"
              "[a.example] [a.example] acme: could not determine solvers\n");
    const std::string base = ca_.Url() + "/authz/";
    expectInOrder({
        "[INFO] [a.example] acme: Could not find solver for: tls-alpn-01",
        "[INFO] [a.example] acme: Could not find solver for: dns-01",
        // The other names are still solved before the order is given back.
        "[INFO] [c.example] The server validated our request",
        "[INFO] Deactivating auth: " + base + "a.example",
        "[INFO] Skipping deactivating of valid auth: " + base + "b.example",
        "[INFO] Skipping deactivating of valid auth: " + base + "c.example",
    });
    EXPECT_EQ(ca_.PathsOf("/authz/a.example").back(),
              "/authz/a.example {\"status\":\"deactivated\"}");
    EXPECT_FALSE(
        logged("[INFO] [a.example, b.example, c.example] acme: Validations succeeded; requesting "
               "certificates"));
    EXPECT_TRUE(ca_.Csr().empty());
}

TEST_F(ObtainTest, WithoutAResponderNoNameCanBeSolved) {
    ca_.names["a.example"] = {};
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {"a.example"}, /*responder=*/false);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("[a.example] acme: could not determine solvers"));
    EXPECT_TRUE(logged("[INFO] [a.example] acme: Could not find solver for: http-01"));
}

TEST_F(ObtainTest, BadNoncesAreRetriedWithFreshOnes) {
    ca_.names["a.example"] = {.status = "valid"};
    auto client = newAccount();
    ASSERT_TRUE(client);
    ca_.refuseNonces = 3;
    auto result = obtain(*client, {"a.example"});
    ASSERT_TRUE(result) << result.error().message;
    int retries = 0;
    for (const auto& line : lines()) {
        if (line.rfind("[INFO] retry due to: acme: error: 400 :: POST :: " + ca_.Url() +
                           "/order :: urn:ietf:params:acme:error:badNonce :: JWS has an invalid "
                           "anti-replay nonce: nonce-",
                       0) == 0) {
            ++retries;
        }
    }
    EXPECT_EQ(retries, 3);
}

TEST_F(ObtainTest, EmptyRequestFails) {
    auto client = newAccount();
    ASSERT_TRUE(client);
    auto result = obtain(*client, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no domains to obtain a certificate for");
}

TEST(ClientBuild, DirectoryFaults) {
    httpclient::Client http;
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // "%s" stands for the directory URL
    };
    const std::vector<Case> cases = {
        {"no newAccount", R"({"newNonce":"n","newOrder":"o"})",
         "directory missing new registration URL"},
        {"no newOrder", R"({"newNonce":"n","newAccount":"a"})", "directory missing new order URL"},
        {"not JSON", "<html>", "get directory at '%s': "},
        {"wrong type", R"({"newAccount":5,"newOrder":"o"})",
         "get directory at '%s': json: cannot unmarshal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server([&](const RecordedRequest&) {
            Reply r;
            r.body = c.body;
            return r;
        });
        const std::string url = server.Url() + "/dir";
        const auto storage =
            std::filesystem::temp_directory_path() / "vesk-acme-never-written.json";
        auto client = GenerateNewAccountBlocking("a@b", storage.string(), url, http);
        ASSERT_FALSE(client);
        std::string expected = c.error;
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, url);
        EXPECT_THAT(client.error().message, ::testing::StartsWith(expected));
        EXPECT_FALSE(std::filesystem::exists(storage));
    }
    auto unreachable =
        ClientFromFileBlocking("/nonexistent/acme.json", "http://127.0.0.1:1/dir", http);
    EXPECT_FALSE(unreachable);
    auto refused =
        GenerateNewAccountBlocking("a@b", "/nonexistent/acme.json", "http://127.0.0.1:1/dir", http);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message,
                ::testing::StartsWith("get directory at 'http://127.0.0.1:1/dir': "));
}

// The trust settings reach the client's connections: the listed files replace the system
// store, and the expected server name replaces the URL's host in the certificate check.
TEST(ClientBuild, TrustSettingsApplyToTheAuthoritysCertificate) {
    httpclient::Client http;
    const auto identity = httpclient::testing::MakeTestIdentity();
    const auto caFile = std::filesystem::temp_directory_path() /
                        ("vesk-acme-trust-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(caFile) << identity.certificatePem;
    struct Case {
        std::string name;
        std::string certificates, systemPool, serverName;
        bool builds;
    };
    const std::vector<Case> cases = {
        {"system store only", "", "", "", false},
        {"listed file", caFile.string(), "", "", true},
        {"listed file beside the system store", caFile.string(), "true", "", true},
        {"name in the certificate", caFile.string(), "", "localhost", true},
        {"name not in the certificate", caFile.string(), "", "acme.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own per case, so that no connection of an earlier case is reused.
        FakeServer server(
            [](const RecordedRequest&) {
                Reply r;
                r.body = R"({"newNonce":"n","newAccount":"a","newOrder":"o"})";
                return r;
            },
            identity);
        const std::string url = server.Url() + "/dir";
        ASSERT_THAT(url, ::testing::StartsWith("https://127.0.0.1:"));
        auto set = [](const char* name, const std::string& value) {
            if (value.empty()) {
                unsetenv(name);
            } else {
                setenv(name, value.c_str(), 1);
            }
        };
        set("VESK_CA_CERTIFICATES", c.certificates);
        set("VESK_CA_SYSTEM_CERT_POOL", c.systemPool);
        set("VESK_CA_SERVER_NAME", c.serverName);
        auto client = ClientFromFileBlocking("/nonexistent/acme.json", url, http);
        EXPECT_FALSE(client);  // no file; building is what the next call shows
        auto built = GenerateNewAccountBlocking("", "/nonexistent/dir/acme.json", url, http);
        if (c.builds) {
            // Built, then the registration fails at this authority ("a" is no URL).
            ASSERT_FALSE(built);
            EXPECT_THAT(built.error().message, Not(HasSubstr("get directory at")));
        } else {
            ASSERT_FALSE(built);
            EXPECT_THAT(built.error().message,
                        ::testing::StartsWith("get directory at '" + url + "': "));
        }
    }
    unsetenv("VESK_CA_CERTIFICATES");
    unsetenv("VESK_CA_SYSTEM_CERT_POOL");
    unsetenv("VESK_CA_SERVER_NAME");
    std::filesystem::remove(caFile);
}

}  // namespace
}  // namespace vesk::acme
