#pragma once

// Test helpers for the TLS listener: a server on 127.0.0.1 that serves HTTPS with a given TLS
// configuration on its own event loops, and a blocking OpenSSL client that reports what a
// handshake negotiated.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/https.hpp"
#include "internal/net/server.hpp"

namespace vesk::server::testing {

class HttpsServer {
public:
    HttpsServer(std::shared_ptr<const net::TlsContext> tls, net::Handler handler,
                unsigned threads = 1, const limits::Limits& limits = {})
        : loops_(threads, limits) {
        auto listener = net::Listen(loops_.Accepting(), "127.0.0.1:0");
        if (!listener) throw std::runtime_error(listener.error().message);
        acceptor_.emplace(std::move(*listener));
        port_ = acceptor_->local_endpoint().port();
        boost::asio::co_spawn(
            loops_.Accepting(),
            net::ServeHttps(*acceptor_, std::move(tls), std::move(handler), {}, &loops_),
            [](std::exception_ptr, Error) {});
        runner_ = std::thread([this] { loops_.Run(); });
    }
    ~HttpsServer() {
        loops_.Stop();
        runner_.join();
    }
    unsigned short Port() const { return port_; }

private:
    net::EventLoops loops_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
    std::thread runner_;
};

// A connected TCP socket to 127.0.0.1:port, blocking.
inline int ConnectTcp(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// Waits until `done()` holds, checking every millisecond; false after `bound` (a harness bound
// for giving up, not a time limit on the server).
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct ClientOptions {
    std::string serverName;         // empty: no SNI
    std::vector<std::string> alpn;  // empty: no ALPN extension
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string cipherList;          // TLS 1.2 suites, OpenSSL names; empty: the default
    SSL_SESSION* session = nullptr;  // offered for resumption
};

// The default offer with the server name `name`.
inline ClientOptions WithName(std::string name) {
    ClientOptions o;
    o.serverName = std::move(name);
    return o;
}

struct Handshake {
    bool ok = false;
    std::string alpn;
    std::string cipher;
    int version = 0;
    bool resumed = false;
    std::string subjectCn;
    std::string fingerprint;  // SHA-256 of the presented certificate
    int alert = -1;           // the alert the server sent, when it failed
    // The connection when ok, for requests.
    std::shared_ptr<SSL> ssl;
    int fd = -1;

    // The session to resume later. TLS 1.3 tickets arrive after the handshake: take it after an
    // exchange.
    std::shared_ptr<SSL_SESSION> Session() const {
        return {SSL_get1_session(ssl.get()), SSL_SESSION_free};
    }

    // Sends `request` and reads until the server closes or `until` appears.
    std::string Exchange(const std::string& request, const std::string& until = "") const {
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        std::string got;
        char buf[16384];
        for (;;) {
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            if (!until.empty() && got.find(until) != std::string::npos) break;
        }
        return got;
    }
};

inline void recordAlert(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_READ_ALERT) != 0) {
        *static_cast<int*>(SSL_get_app_data(ssl)) = ret & 0xff;
    }
}

inline Handshake Connect(unsigned short port, const ClientOptions& options) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), options.minVersion);
    SSL_CTX_set_max_proto_version(ctx.get(), options.maxVersion);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Sessions stay out of the client's cache: freeing the cache would make them unresumable.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    if (options.minVersion < TLS1_2_VERSION) {
        SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    }
    if (!options.cipherList.empty()) {
        SSL_CTX_set_cipher_list(ctx.get(), options.cipherList.c_str());
    }
    Handshake out;
    int fd = ConnectTcp(port);
    std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), [fd](SSL* s) {
        // A session of a connection freed without a shutdown could not be resumed any more.
        SSL_set_quiet_shutdown(s, 1);
        SSL_shutdown(s);
        SSL_free(s);
        ::close(fd);
    });
    SSL_set_fd(ssl.get(), fd);
    SSL_set_app_data(ssl.get(), &out.alert);
    SSL_set_info_callback(ssl.get(), recordAlert);
    if (!options.serverName.empty()) {
        SSL_set_tlsext_host_name(ssl.get(), options.serverName.c_str());
    }
    if (!options.alpn.empty()) {
        std::string wire;
        for (const auto& p : options.alpn) {
            wire += static_cast<char>(p.size());
            wire += p;
        }
        SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (options.session != nullptr) {
        SSL_set_session(ssl.get(), options.session);
    }
    int ret = SSL_connect(ssl.get());
    ERR_clear_error();
    if (ret != 1) {
        SSL_set_app_data(ssl.get(), nullptr);
        SSL_set_info_callback(ssl.get(), nullptr);
        return out;
    }
    out.ok = true;
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLength);
    out.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    out.cipher = SSL_get_cipher_name(ssl.get());
    out.version = SSL_version(ssl.get());
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        out.subjectCn = cn;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        X509_digest(peer, EVP_sha256(), digest, &length);
        out.fingerprint.assign(reinterpret_cast<const char*>(digest), length);
        X509_free(peer);
    }
    SSL_set_app_data(ssl.get(), nullptr);
    SSL_set_info_callback(ssl.get(), nullptr);
    out.ssl = ssl;
    out.fd = fd;
    return out;
}

}  // namespace vesk::server::testing
