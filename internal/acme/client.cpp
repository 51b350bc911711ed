// Building the ACME client: the account loaded from its file or newly registered, the
// directory read from the authority, and the blocking forms for start-up code.

#include "internal/acme/detail/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "internal/acme/acme.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"
#include "internal/net/run.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair (a false
// positive); the frames are allocated and freed by Asio.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::acme {

namespace json = boost::json;

namespace detail {

asio::awaitable<Result<RegistrationResource>> Client::Register() {
    json::object payload;
    if (!account_.Email.empty()) {
        log::Plain("[INFO] acme: Registering account for {}", account_.Email);
        payload["contact"] = json::array{json::value("mailto:" + account_.Email)};
    }
    payload["termsOfServiceAgreed"] = true;
    auto answer = co_await transport_->postAnswer(account_.Key, kid_, directory_.newNonce,
                                                  directory_.newAccount, json::serialize(payload));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    RegistrationResource reg;
    if (answer->status >= 400) {
        // A conflict is the key's existing account, named by the refusal's "Location".
        Error problem = ProblemFromAnswer(*answer, "POST", directory_.newAccount);
        if (problem.status != 409) co_return std::unexpected(std::move(problem));
        reg.uri = std::string(answer->Header("Location").value_or(""));
        co_return reg;
    }
    if (auto location = answer->Header("Location")) reg.uri = std::string(*location);
    auto body = parseObject(answer->body);
    if (!body) co_return std::unexpected(body.error());
    reg.body.status = str(*body, "status");
    reg.body.orders = str(*body, "orders");
    if (auto it = body->find("contact"); it != body->end() && it->value().is_array()) {
        for (const json::value& c : it->value().get_array()) {
            if (c.is_string()) reg.body.contact.emplace_back(c.get_string());
        }
    }
    if (auto it = body->find("termsOfServiceAgreed"); it != body->end() && it->value().is_bool()) {
        reg.body.termsOfServiceAgreed = it->value().get_bool();
    }
    if (auto it = body->find("onlyReturnExisting"); it != body->end() && it->value().is_bool()) {
        reg.body.onlyReturnExisting = it->value().get_bool();
    }
    if (auto it = body->find("externalAccountBinding");
        it != body->end() && !it->value().is_null()) {
        reg.body.externalAccountBinding = json::serialize(it->value());
    }
    co_return reg;
}

}  // namespace detail

namespace {

using detail::Client;
using detail::Directory;
using detail::parseObject;
using detail::Transport;

// Building the client (the same for a loaded and a new account): check the URL, read the
// directory.
asio::awaitable<Result<std::shared_ptr<Client>>> buildClient(AcmeAccount account,
                                                             std::string acmeServer,
                                                             httpclient::Client& http) {
    if (auto parsed = boost::urls::parse_uri_reference(acmeServer); !parsed) {
        co_return Fail("parse " + log::Quote(acmeServer) + ": " + parsed.error().message());
    }
    auto transport = std::make_shared<Transport>(detail::TrustSettingsFromEnvironment(), http);
    auto answer = co_await transport->send(transport->request("GET", acmeServer));
    auto fail = [&](const std::string& cause) {
        return Fail("get directory at '" + acmeServer + "': " + cause);
    };
    if (!answer) co_return fail(answer.error().message);
    auto body = parseObject(answer->body);
    if (!body) co_return fail(body.error().message);
    Directory dir;
    for (auto [key, field] :
         {std::pair{"newNonce", &dir.newNonce}, std::pair{"newAccount", &dir.newAccount},
          std::pair{"newOrder", &dir.newOrder}}) {
        auto it = body->find(key);
        if (it == body->end() || it->value().is_null()) continue;
        if (!it->value().is_string()) {
            co_return fail(std::string("json: cannot unmarshal ") +
                           json::to_string(it->value().kind()).data() +
                           " into Go struct field Directory." + key + " of type string");
        }
        *field = std::string(it->value().get_string());
    }
    if (dir.newAccount.empty()) co_return Fail("directory missing new registration URL");
    if (dir.newOrder.empty()) co_return Fail("directory missing new order URL");
    co_return std::make_shared<Client>(std::move(account), std::move(dir), std::move(transport));
}

}  // namespace

asio::awaitable<Result<AcmeClientPtr>> ClientFromFile(std::string storage, std::string acmeServer,
                                                      httpclient::Client& http) {
    auto content = files::ReadFile(storage);
    if (!content) co_return std::unexpected(content.error());
    auto account = DecodeAccountFile(*content);
    if (!account) co_return std::unexpected(account.error());
    auto client = co_await buildClient(std::move(*account), std::move(acmeServer), http);
    if (!client) co_return Fail(client.error().message);
    co_return AcmeClientPtr(*client);
}

asio::awaitable<Result<AcmeClientPtr>> GenerateNewAccount(std::string email, std::string storage,
                                                          std::string acmeServer,
                                                          httpclient::Client& http) {
    auto key = pki::GenerateEcKey(pki::Curve::P256);
    if (!key) co_return std::unexpected(key.error());
    AcmeAccount account;
    account.Email = std::move(email);
    account.Key = std::move(*key);
    auto client = co_await buildClient(std::move(account), std::move(acmeServer), http);
    if (!client) co_return Fail(client.error().message);
    auto reg = co_await (*client)->Register();
    if (!reg) co_return Fail(reg.error().message);
    (*client)->SetRegistration(std::move(*reg));
    (*client)->Account().FlushToDisk(storage);
    co_return AcmeClientPtr(*client);
}

Result<AcmeClientPtr> ClientFromFileBlocking(std::string storage, std::string acmeServer,
                                             httpclient::Client& http) {
    asio::io_context io;
    return net::RunToCompletion(io,
                                ClientFromFile(std::move(storage), std::move(acmeServer), http));
}

Result<AcmeClientPtr> GenerateNewAccountBlocking(std::string email, std::string storage,
                                                 std::string acmeServer, httpclient::Client& http) {
    asio::io_context io;
    return net::RunToCompletion(
        io, GenerateNewAccount(std::move(email), std::move(storage), std::move(acmeServer), http));
}

}  // namespace vesk::acme
