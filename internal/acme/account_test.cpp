#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/acme/acme.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"

namespace vesk::acme {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed P-256 key, SEC 1 form, as OpenSSL writes it.
constexpr const char* kKeyPem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEILnNW/oiCDY8Hh2IwyqzhJh4f0sUr4CNSHwZZDFA3rMRoAoGCCqGSM49\n"
    "AwEHoUQDQgAECwJ798x1bXD8YGNiYJMujGMePqanYnCim+5ociqX6ptcIi5/5dg/\n"
    "EaxOQoiTIgD33Vqnlh2lkJCaBt6ZpBFr0Q==\n"
    "-----END EC PRIVATE KEY-----\n";
// kKeyPem in standard Base64.
constexpr const char* kKeyBase64 =
    "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVFSUxuTlcvb2lDRFk4SGgySXd5cXpoSmg0ZjBzVX"
    "I0Q05TSHdaWkRGQTNyTVJvQW9HQ0NxR1NNNDkKQXdFSG9VUURRZ0FFQ3dKNzk4eDFiWEQ4WUdOaVlKTXVqR01lUHFh"
    "blluQ2ltKzVvY2lxWDZwdGNJaTUvNWRnLwpFYXhPUW9pVElnRDMzVnFubGgybGtKQ2FCdDZacEJGcjBRPT0KLS0tLS"
    "1FTkQgRUMgUFJJVkFURSBLRVktLS0tLQo=";
// The same key as PKCS #8 ("PRIVATE KEY"), in standard Base64.
constexpr const char* kKeyPkcs8Base64 =
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JR0hBZ0VBTUJNR0J5cUdTTTQ5QWdFR0NDcUdTTTQ5QXdFSEJHMH"
    "dhd0lCQVFRZ3VjMWIraUlJTmp3ZUhZakQKS3JPRW1IaC9TeFN2Z0kxSWZCbGtNVURlc3hHaFJBTkNBQVFMQW52M3pI"
    "VnRjUHhnWTJKZ2t5Nk1ZeDQrcHFkaQpjS0tiN21oeUtwZnFtMXdpTG4vbDJEOFJyRTVDaUpNaUFQZmRXcWVXSGFXUW"
    "tKb0czcG1rRVd2UgotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==";

AcmeAccount fixedAccount() {
    AcmeAccount account;
    account.Email = "ops+<tls>&co@example.org";
    account.Key = *pki::ParsePrivateKeyPem(kKeyPem);
    RegistrationResource reg;
    reg.uri = "https://ca.example/acct/1";
    reg.body.status = "valid";
    reg.body.contact = {"mailto:ops+<tls>&co@example.org", "mailto:line\xe2\x80\xa8sep"};
    reg.body.termsOfServiceAgreed = true;
    reg.body.orders = "https://ca.example/acct/1/orders";
    reg.body.onlyReturnExisting = true;
    reg.body.externalAccountBinding = R"({"protected":"a<b","payload":"","signature":"s"})";
    account.Registration = reg;
    return account;
}

TEST(AccountFile, ExactBytesWithGoEscapesAndMemberOrder) {
    const std::string expected =
        std::string(R"({"email":"ops+\u003ctls\u003e\u0026co@example.org",)") +
        R"("private_key_encoded":")" + kKeyBase64 + R"(",)" +
        R"("reg":{"body":{"status":"valid",)" +
        R"("contact":["mailto:ops+\u003ctls\u003e\u0026co@example.org","mailto:line\u2028sep"],)" +
        R"("termsOfServiceAgreed":true,"orders":"https://ca.example/acct/1/orders",)" +
        R"("onlyReturnExisting":true,)" +
        R"("externalAccountBinding":{"protected":"a\u003cb","payload":"","signature":"s"}},)" +
        R"("uri":"https://ca.example/acct/1"}})";
    EXPECT_EQ(EncodeAccountFile(fixedAccount()), expected);
}

TEST(AccountFile, EmptyMembersAreLeftOut) {
    AcmeAccount account = fixedAccount();
    account.Registration = RegistrationResource{};
    EXPECT_EQ(EncodeAccountFile(account),
              std::string(R"({"email":"ops+\u003ctls\u003e\u0026co@example.org",)") +
                  R"("private_key_encoded":")" + kKeyBase64 + R"(","reg":{"body":{}}})");
    account.Registration.reset();
    EXPECT_THAT(EncodeAccountFile(account), ::testing::EndsWith(R"(,"reg":null})"));
}

class AccountFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-acme-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        log::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        log::SetSinkForTest({});
        std::filesystem::remove_all(dir_);
    }
    static std::string read(const std::filesystem::path& p) {
        return files::ReadFile(p.string()).value_or("");
    }
    static unsigned mode(const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::filesystem::path dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(AccountFileOnDisk, WrittenOwnerOnlyAndLoadsBack) {
    const auto path = dir_ / "acme.json";
    const AcmeAccount account = fixedAccount();
    account.FlushToDisk(path.string());
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(read(path), EncodeAccountFile(account));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

    auto loaded = DecodeAccountFile(read(path));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->GetEmail(), account.Email);
    ASSERT_TRUE(loaded->GetRegistration());
    const RegistrationResource& reg = *loaded->GetRegistration();
    EXPECT_EQ(reg.uri, "https://ca.example/acct/1");
    EXPECT_EQ(reg.body.status, "valid");
    EXPECT_EQ(reg.body.contact, account.Registration->body.contact);
    EXPECT_TRUE(reg.body.termsOfServiceAgreed);
    // Only what the loader reads survives; the rest reads back empty.
    EXPECT_EQ(reg.body.orders, "");
    EXPECT_FALSE(reg.body.onlyReturnExisting);
    EXPECT_EQ(reg.body.externalAccountBinding, "");
    EXPECT_TRUE(loaded->GetPrivateKey().SamePublicKey(account.Key));
}

TEST_F(AccountFileOnDisk, RewriteKeepsTheModeOfAnExistingFile) {
    const auto path = dir_ / "acme.json";
    std::ofstream(path) << "old content that is much longer than nothing at all";
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    fixedAccount().FlushToDisk(path.string());
    EXPECT_EQ(mode(path), 0640u);
    EXPECT_EQ(read(path), EncodeAccountFile(fixedAccount()));
}

TEST_F(AccountFileOnDisk, FailedWriteIsLoggedWithPathAndCauseButNoKey) {
    const auto path = dir_ / "missing-dir" / "acme.json";
    fixedAccount().FlushToDisk(path.string());
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("level=error"));
    EXPECT_THAT(logged[0], HasSubstr(path.string()));
    EXPECT_THAT(logged[0], HasSubstr("no such file or directory"));
    EXPECT_THAT(logged[0], Not(HasSubstr("MHcCAQEE")));
    EXPECT_THAT(logged[0], Not(HasSubstr(std::string(kKeyBase64).substr(40, 20))));
}

std::string file(std::string_view email, std::string_view key, std::string_view reg) {
    return std::string(R"({"email":)") + std::string(email) + R"(,"private_key_encoded":)" +
           std::string(key) + R"(,"reg":)" + std::string(reg) + "}";
}

std::string jsonText(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string rsaKeyBase64() {
    static const std::string text = [] {
        auto key = pki::GenerateRsaKey(1024);
        return pki::EncodeBase64(*pki::EncodePkcs1Pem(*key));
    }();
    return text;
}

TEST(AccountFileLoad, DecodingTable) {
    const std::string key = jsonText(kKeyBase64);
    const std::string goodBody = R"({"status":"valid","contact":["mailto:a@b"]})";
    const std::string goodReg = R"({"body":)" + goodBody + R"(,"uri":"https://ca/acct/1"})";
    struct Case {
        std::string name;
        std::string content;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"complete", file(R"("a@b")", key, goodReg), true},
        {"not JSON", "{\"email\":", false},
        {"not an object", "[]", false},
        {"reg missing", R"({"email":"a@b","private_key_encoded":)" + key + "}", false},
        {"reg not an object", file(R"("a@b")", key, "[]"), false},
        {"reg null", file(R"("a@b")", key, "null"), false},
        {"body missing", file(R"("a@b")", key, R"({"uri":"u"})"), false},
        {"body not an object", file(R"("a@b")", key, R"({"body":"x","uri":"u"})"), false},
        {"uri missing", file(R"("a@b")", key, R"({"body":)" + goodBody + "}"), false},
        {"uri a number", file(R"("a@b")", key, R"({"body":)" + goodBody + R"(,"uri":1})"), false},
        // A file written from an answer without these does not load again.
        {"status missing",
         file(R"("a@b")", key, R"({"body":{"contact":["mailto:a@b"]},"uri":"u"})"), false},
        {"contact missing", file(R"("a@b")", key, R"({"body":{"status":"valid"},"uri":"u"})"),
         false},
        {"body empty", file(R"("a@b")", key, R"({"body":{},"uri":"u"})"), false},
        {"reg empty", file(R"("a@b")", key, "{}"), false},
        {"status null", file(R"("a@b")", key, R"({"body":{"status":null,"contact":[]},"uri":"u"})"),
         false},
        {"status a number",
         file(R"("a@b")", key, R"({"body":{"status":1,"contact":[]},"uri":"u"})"), false},
        {"contact a number",
         file(R"("a@b")", key, R"({"body":{"status":"valid","contact":1},"uri":"u"})"), false},
        {"contact holds a number",
         file(R"("a@b")", key,
              R"({"body":{"status":"valid","contact":["mailto:a@b",2]},"uri":"u"})"),
         false},
        {"status and contact empty but present",
         file(R"("a@b")", key, R"({"body":{"status":"","contact":[]},"uri":"u"})"), true},
        {"terms false still loads",
         file(R"("a@b")", key,
              R"({"body":{"status":"valid","contact":[],"termsOfServiceAgreed":false},"uri":"u"})"),
         true},
        {"other members ignored",
         file(R"("a@b")", key,
              R"({"body":{"status":"valid","contact":[],"orders":5,"x":[]},"uri":"u","y":{}})"),
         true},
        {"email missing", R"({"private_key_encoded":)" + key + R"(,"reg":)" + goodReg + "}", false},
        {"email a number", file("7", key, goodReg), false},
        {"key missing", R"({"email":"a@b","reg":)" + goodReg + "}", false},
        {"key a number", file(R"("a@b")", "1", goodReg), false},
        {"key not Base64 at all", file(R"("a@b")", R"("!!!!")", goodReg), false},
        {"key Base64 broken inside the PEM",
         file(R"("a@b")",
              jsonText(std::string(kKeyBase64).substr(0, 60) + "*" +
                       std::string(kKeyBase64).substr(61)),
              goodReg),
         false},
        {"characters after the complete Base64",
         file(R"("a@b")", jsonText(std::string(kKeyBase64) + "%%not base64%%"), goodReg), true},
        {"PKCS #8 EC key", file(R"("a@b")", jsonText(kKeyPkcs8Base64), goodReg), true},
        {"RSA key", file(R"("a@b")", jsonText(rsaKeyBase64()), goodReg), false},
        {"no PEM", file(R"("a@b")", jsonText(pki::EncodeBase64("just text")), goodReg), false},
        {"first block no key",
         file(R"("a@b")", jsonText(pki::EncodeBase64(pki::EncodePem("CERTIFICATE", "x") + kKeyPem)),
              goodReg),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = DecodeAccountFile(c.content);
        EXPECT_EQ(account.has_value(), c.loads) << (account ? "" : account.error().message);
        if (account) {
            EXPECT_EQ(account->Key.Kind(), pki::KeyKind::Ec);
            EXPECT_TRUE(account->Registration->body.termsOfServiceAgreed);
        }
    }
}

}  // namespace
}  // namespace vesk::acme
