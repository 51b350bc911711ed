/*
 * Runs an HTTP/1.1 server inside the test process, on one background thread that drives an
 * io_context. The constructor binds and listens before it starts that thread; Accept then numbers
 * each connection and spawns a Serve coroutine for it, which reads a request, records it, asks the
 * handler for a reply and writes that, until the connection ends. Test threads read the recorded
 * requests and the counts under the mutex the coroutines also take. Beside the server stand a port
 * that refuses connections and a generator of self-signed certificates for the HTTPS mode.
 */
#include "internal/httpclient/testing/fake_server.hpp"

#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "internal/net/http_text.hpp"

// g++ 12 misreads Asio's coroutine frame allocator in the TLS instantiation below as a
// mismatched new/delete pair (a false positive); the frames are allocated and freed by Asio.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vesk::httpclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal gets no end for `b` and would read past it.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Raw bytes go out untouched, with no length added. Otherwise status 200, reason "Fine" and body
// "hi" give "HTTP/1.1 200 Fine", "Content-Length: 2", a blank line and "hi". A Transfer-Encoding
// header also suppresses the length, so the body must then already be in that coding.
std::string serialize(const Reply& reply) {
    if (reply.raw) return *reply.raw;
    std::string reason = reply.reason;
    if (reason.empty()) reason = std::string(net::ReasonPhrase(reply.status));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding"))
            hasLength = true;
        out += name + ": " + value + "\r\n";
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

// The handler, the port and the TLS context are set before the thread starts and not changed
// afterwards, so they are read without the mutex.
struct FakeServer::Impl {
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    unsigned short port = 0;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;  // guarded by mutex
    int connections = 0;                    // guarded by mutex
    int open = 0;                           // guarded by mutex

    std::unique_ptr<asio::ssl::context> tls;  // set for HTTPS

    template <typename Stream>
    asio::awaitable<void> Serve(Stream socket, int connection) {
        // Undoes the ++open of Accept on every way out of the coroutine, including a failed
        // handshake and a handler that throws.
        struct Ended {
            Impl& impl;
            ~Ended() {
                std::lock_guard lock(impl.mutex);
                --impl.open;
            }
        } ended{*this};
        // Must be decided at compile time, since a plain tcp::socket has no async_handshake. A
        // client that rejects the certificate ends here, already counted as a connection but with
        // no request recorded.
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            auto [ec] = co_await socket.async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        // Lives across requests: a read may take in bytes of the next request, which the next turn
        // needs. The parser is made anew each turn because it handles a single message.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // 64 MiB, well above Beast's default for requests; a larger body fails the read and
            // the connection ends without an answer.
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
            // A client closing a kept-alive connection also arrives here as an error, so this is
            // the usual end of the loop.
            if (ec) co_return;
            auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            }
            request.body = message.body();
            request.connection = connection;
            {
                // Recorded before the reply is written, so a client that has its answer will find
                // the request in Requests(). The lock is released before the handler runs, which
                // may therefore call Requests() itself.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            // Runs on the server's only thread, so a handler that blocks holds up all connections;
            // Reply::delay waits without doing so.
            Reply reply = handler(request);
            asio::steady_timer timer(socket.get_executor());
            if (reply.hang) {
                // This time never comes, so the coroutine stays suspended and keeps the socket
                // open without reading from it.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            if (reply.delay.count() > 0) {
                timer.expires_after(reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // The write only refers to this string, which must stay alive until the write
            // completes.
            std::string bytes = serialize(reply);
            auto [wec, written] = co_await asio::async_write(socket, asio::buffer(bytes),
                                                             asio::as_tuple(asio::use_awaitable));
            // keep_alive() is false when the client asked for closing or speaks HTTP/1.0 without
            // keep-alive. Reply::close adds no Connection header, so the client learns of it only
            // from the shutdown.
            if (wec || reply.close || !message.keep_alive()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(socket).shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    asio::awaitable<void> Accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // An accept error ends accepting for good; connections already open go on.
            if (ec) co_return;
            int connection;
            {
                std::lock_guard lock(mutex);
                connection = ++connections;
                ++open;
            }
            if (tls) {
                // The empty completion handler drops an exception that leaves Serve, so it ends
                // that connection alone and does not escape from io.run().
                asio::co_spawn(
                    io, Serve(asio::ssl::stream<tcp::socket>(std::move(socket), *tls), connection),
                    [](std::exception_ptr) {});
            } else {
                asio::co_spawn(io, Serve(std::move(socket), connection), [](std::exception_ptr) {});
            }
        }
    }
};

FakeServer::FakeServer(Handler handler, const TlsIdentity& identity)
    : FakeServer(std::move(handler), &identity) {}

FakeServer::FakeServer(Handler handler) : FakeServer(std::move(handler), nullptr) {}

FakeServer::FakeServer(Handler handler, const TlsIdentity* identity)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (identity != nullptr) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(identity->certificatePem));
        impl_->tls->use_private_key(asio::buffer(identity->keyPem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->Accept(), [](std::exception_ptr) {});
    // Started last: Accept is already queued, so run() has work and does not return at once. A
    // client may connect as soon as the constructor returns, because the socket is already
    // listening.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeServer::~FakeServer() {
    // stop() does not wait for open connections, so a hanging reply cannot block the join. A
    // handler in progress is waited for. The join must come before impl_ is destroyed, as the
    // thread uses it.
    impl_->io.stop();
    impl_->thread.join();
}

unsigned short FakeServer::Port() const { return impl_->port; }

std::string FakeServer::Url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("cannot create a socket");
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
    // into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The socket is closed by hand on failure, since the destructor does not run for an object
    // whose constructor throws.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

TlsIdentity MakeTestIdentity() {
    auto fail = [](const char* what) { throw std::runtime_error(what); };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) fail("key generation");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions count from zero, so 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Both times are offsets in seconds from now: valid from an hour ago, which tolerates a clock
    // slightly behind, until 24 hours ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    // Points into the certificate, which keeps ownership, so it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match the alternative names, and the IP entry is needed because Url() uses
    // 127.0.0.1. CA:TRUE lets a client load the certificate itself as its trusted root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) fail("certificate extension");
        // Adds a copy, so the extension is still ours to free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers all the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("certificate signature");

    auto toPem = [&](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!write(bio.get())) fail("PEM encoding");
        char* data = nullptr;
        long length = BIO_get_mem_data(bio.get(), &data);
        // The data belongs to the BIO and has no terminating NUL, so it is copied by length before
        // the BIO is freed.
        return std::string(data, static_cast<size_t>(length));
    };
    TlsIdentity identity;
    identity.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    identity.keyPem = toPem([&](BIO* bio) {
        // No cipher is given, so the key is written unencrypted and loads without a password.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return identity;
}

std::vector<RecordedRequest> FakeServer::Requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can go through it while the server thread keeps adding
    // requests.
    return impl_->requests;
}

int FakeServer::Connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

int FakeServer::OpenConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

}  // namespace vesk::httpclient::testing
