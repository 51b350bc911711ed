// vesk_acme_probe: drives the ACME client from the command line for the tests against a real
// authority. It loads the account file (registering a new account when that fails, the way the
// server starts) and optionally obtains one certificate per issuance given.
//
//   vesk_acme_probe --file F --server URL [--email E] [--host H --port P]
//                   [--out DIR] [--issue NAME[,NAME...]]...
//
// Each --issue is one issuance; several run at the same time. Results go to standard output as
// one JSON object per line; the client's own log lines go to standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "internal/acme/acme.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace vesk;

namespace {

struct Options {
    std::string file;
    std::string server;
    std::string email;
    std::string host;
    std::string port;
    std::string out;
    std::vector<std::vector<std::string>> issues;
};

std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

void emit(const json::object& obj) { std::cout << json::serialize(obj) << std::endl; }

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Loads the account or registers a new one, as the server does at start.
asio::awaitable<vesk::Result<acme::AcmeClientPtr>> loadOrRegister(Options opt,
                                                                  httpclient::Client& http) {
    json::object accountEvent{{"event", "account"}};
    auto client = co_await acme::ClientFromFile(opt.file, opt.server, http);
    if (client) {
        accountEvent["source"] = "file";
    } else {
        accountEvent["load_error"] = client.error().message;
        client = co_await acme::GenerateNewAccount(opt.email, opt.file, opt.server, http);
        if (!client) co_return client;
        accountEvent["source"] = "registered";
    }
    const acme::AcmeAccount& account = (*client)->Account();
    accountEvent["email"] = account.GetEmail();
    if (const auto& reg = account.GetRegistration()) {
        accountEvent["uri"] = reg->uri;
        accountEvent["status"] = reg->body.status;
        json::array contact;
        for (const auto& c : reg->body.contact) contact.emplace_back(c);
        accountEvent["contact"] = std::move(contact);
        accountEvent["terms_agreed"] = reg->body.termsOfServiceAgreed;
    }
    emit(accountEvent);
    co_return client;
}

int run(asio::io_context& io, const Options& opt) {
    // Declared first: the ACME client keeps it to the end.
    httpclient::Client http;
    auto client = asio::co_spawn(io, loadOrRegister(opt, http), asio::use_future).get();
    if (!client) {
        emit({{"event", "error"}, {"message", client.error().message}});
        return 1;
    }
    if (opt.issues.empty()) return 0;

    (*client)->SetChallengeResponder(
        std::make_shared<acme::ChallengeResponder>(opt.host, opt.port));
    std::vector<std::future<vesk::Result<acme::ObtainResult>>> pending;
    for (const auto& names : opt.issues) {
        acme::ObtainRequest request;
        request.domains = names;
        pending.push_back(
            asio::co_spawn(io, (*client)->Obtain(std::move(request)), asio::use_future));
    }
    int status = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        auto result = pending[i].get();
        json::object event{{"event", "obtain"}, {"index", i}};
        json::array names;
        for (const auto& n : opt.issues[i]) names.emplace_back(n);
        event["names"] = std::move(names);
        if (!result) {
            event["error"] = result.error().message;
            status = 1;
        } else {
            event["domain"] = result->domain;
            event["cert_url"] = result->certUrl;
            event["key_pem"] = result->privateKey;
            event["certificate"] = result->certificate;
            event["issuer"] = result->issuerCertificate;
            if (!opt.out.empty()) {
                const std::string base = opt.out + "/" + std::to_string(i);
                writeFile(base + "-cert.pem", result->certificate);
                writeFile(base + "-issuer.pem", result->issuerCertificate);
                writeFile(base + "-key.pem", result->privateKey);
            }
        }
        emit(event);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--file") {
            opt.file = value();
        } else if (arg == "--server") {
            opt.server = value();
        } else if (arg == "--email") {
            opt.email = value();
        } else if (arg == "--host") {
            opt.host = value();
        } else if (arg == "--port") {
            opt.port = value();
        } else if (arg == "--out") {
            opt.out = value();
        } else if (arg == "--issue") {
            opt.issues.push_back(splitNames(value()));
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (opt.file.empty() || opt.server.empty()) {
        std::cerr << "--file and --server are required\n";
        return 2;
    }

    // The loop runs on threads of its own; this thread only waits for the results.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    const int status = run(io, opt);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return status;
}
