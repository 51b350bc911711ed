// vesk_certificates_probe: drives certificate creation and the store from the command line for
// the tests against a real authority. It loads the store file (or makes a fallback and writes a
// new one, the way the server starts), loads or registers the ACME account, obtains one
// certificate per --issue one after another, adds each to the store, and finally loads the
// store file again.
//
//   vesk_certificates_probe --store F --pages-domain D --account F --server URL --email E
//                           --host H --port P [--issue NAME]...
//
// Results go to standard output as one JSON object per line; log lines go to standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <iostream>
#include <thread>

#include "internal/acme/acme.hpp"
#include "internal/certificates/certificates.hpp"
#include "internal/certificates/obtain.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace vesk;
using certificates::CertificateWrapper;
using certificates::ZonedTime;

namespace {

struct Options {
    std::string store, pagesDomain, account, server, email, host, port;
    std::vector<std::string> issues;
};

void emit(const json::object& obj) { std::cout << json::serialize(obj) << std::endl; }

json::object describe(const CertificateWrapper& w) {
    json::object o{{"domain", w.Domain},
                   {"not_after", w.NotAfter.Format().value_or("")},
                   {"certificate_url", w.CertificateUrl},
                   {"tls_empty", !w.TlsCertificate || w.TlsCertificate->Empty()}};
    o["chain_length"] = w.TlsCertificate ? w.TlsCertificate->chain.size() : 0;
    return o;
}

asio::awaitable<Result<acme::AcmeClientPtr>> loadOrRegister(Options opt, httpclient::Client& http) {
    auto client = co_await acme::ClientFromFile(opt.account, opt.server, http);
    if (!client) {
        client = co_await acme::GenerateNewAccount(opt.email, opt.account, opt.server, http);
    }
    co_return client;
}

int run(asio::io_context& io, const Options& opt, httpclient::Client& http) {
    certificates::CertificatesCachePtr store;
    if (auto loaded = certificates::CertificateCacheFromFile(opt.store)) {
        store = *loaded;
        emit({{"event", "store"}, {"source", "file"}});
    } else {
        auto fallback = certificates::MakeFallbackCertificate(opt.pagesDomain);
        if (!fallback) {
            emit({{"event", "error"}, {"message", fallback.error().message}});
            return 1;
        }
        store = std::make_shared<certificates::CertificatesCache>(*fallback);
        store->FlushToDisk(opt.store);
        emit({{"event", "store"}, {"source", "new"}});
    }

    auto client = asio::co_spawn(io, loadOrRegister(opt, http), asio::use_future).get();
    if (!client) {
        emit({{"event", "error"}, {"message", client.error().message}});
        return 1;
    }
    (*client)->SetChallengeResponder(
        std::make_shared<acme::ChallengeResponder>(opt.host, opt.port));

    int status = 0;
    for (const std::string& name : opt.issues) {
        json::object event{{"event", "obtain"}, {"name", name}};
        event["started"] = ZonedTime::Now().Format().value_or("");
        auto record = asio::co_spawn(io, certificates::ObtainNewCertificate({name}, *client),
                                     asio::use_future)
                          .get();
        event["finished"] = ZonedTime::Now().Format().value_or("");
        if (!record) {
            event["error"] = record.error().message;
            status = 1;
        } else {
            event["record"] = describe(*record);
            store->AddCertAndWait(*record, opt.store);
        }
        emit(event);
    }

    auto reloaded = certificates::CertificateCacheFromFile(opt.store);
    if (!reloaded) {
        emit({{"event", "error"}, {"message", "reload: " + reloaded.error().message}});
        return 1;
    }
    json::array records;
    for (const auto& [domain, record] : *(*reloaded)->Snapshot())
        records.push_back(describe(*record));
    emit({{"event", "reloaded"},
          {"fallback", describe(*(*reloaded)->FallbackCertificate)},
          {"records", std::move(records)}});
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--store") {
            opt.store = value;
        } else if (arg == "--pages-domain") {
            opt.pagesDomain = value;
        } else if (arg == "--account") {
            opt.account = value;
        } else if (arg == "--server") {
            opt.server = value;
        } else if (arg == "--email") {
            opt.email = value;
        } else if (arg == "--host") {
            opt.host = value;
        } else if (arg == "--port") {
            opt.port = value;
        } else if (arg == "--issue") {
            opt.issues.push_back(value);
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (opt.store.empty() || opt.account.empty() || opt.server.empty()) {
        std::cerr << "--store, --account and --server are required\n";
        return 2;
    }

    // The loop runs on threads of its own; this thread only waits for the results.
    httpclient::Client http;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    const int status = run(io, opt, http);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return status;
}
