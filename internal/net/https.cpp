/*
 * Accepts TCP connections and runs one coroutine for each, which takes it from an optional PROXY
 * header through the TLS handshake to HTTP/2 or HTTP/1.x, and then picks a way to close that tells
 * the client how the exchange ended. One ConnectionWatch accompanies the connection through these
 * phases. It may close the socket during a wait, so its Closed() is asked before the handshake or
 * HTTP/1.x result is acted on.
 */
#include "internal/net/https.hpp"

#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/net/http2.hpp"
#include "internal/net/proxy_protocol.hpp"
#include "internal/net/server.hpp"

namespace vesk::net {

using asio::ip::tcp;

namespace {

// Session reuse is looked up only for a finished handshake. A failure whose cause is neither the
// peer nor a certificate counts as a protocol failure.
void countHandshake(const TlsHandshakeResult& handshake, SSL* ssl) {
    using metrics::Handshake;
    switch (handshake.kind) {
        case TlsHandshakeResult::Done:
            metrics::CountHandshake(SSL_session_reused(ssl) == 1 ? Handshake::Resumed
                                                                 : Handshake::Full);
            return;
        case TlsHandshakeResult::PlainHttp:
            metrics::CountHandshake(Handshake::PlainHttp);
            return;
        case TlsHandshakeResult::Failed:
            metrics::CountHandshake(
                handshake.cause == TlsHandshakeResult::Peer          ? Handshake::FailedPeer
                : handshake.cause == TlsHandshakeResult::Certificate ? Handshake::FailedCertificate
                                                                     : Handshake::FailedProtocol);
            return;
    }
}

}  // namespace

asio::awaitable<void> CloseAfterReject(TlsStream& stream) {
    // The close_notify has to go out first, while the sending side of the socket is still open.
    stream.ShutdownNow();
    co_await CloseAfterReject(stream.Socket());
}

// The coroutine takes its arguments by value, so its frame keeps the handler, options and remote
// text alive for the references passed on below.
asio::awaitable<void> ServeTlsConnection(TcpSocket socket, std::string remote,
                                         std::shared_ptr<const TlsContext> tls,
                                         std::shared_ptr<const Handler> handler,
                                         std::shared_ptr<const Http1Options> options) {
    TlsStream stream(std::move(socket), tls);
    boost::system::error_code ignored;
    ConnectionWatch watch(stream.Socket());
    watch.Set(ConnectionWatch::Phase::Handshake);
    // The balancer's header comes first, within the handshake's limit.
    if (ProxyHeaderExpected(stream.Socket(), watch)) {
        // These bytes precede TLS and must be taken off the raw socket, or the handshake would
        // read them as a broken record. The call gets `remote` itself, so later logging and
        // serving use the client it names.
        const bool taken = co_await TakeProxyHeader(stream.Socket(), remote);
        if (!taken) {
            if (!watch.Closed()) stream.Socket().close(ignored);
            co_return;
        }
    }
    TlsHandshakeResult handshake = co_await stream.Handshake(&watch);
    // Tested before the result is looked at: once the watch has closed the socket, the outcome
    // counts as a peer failure whatever its kind, and skips the count below so that it is not
    // counted twice.
    if (watch.Closed()) {
        metrics::CountHandshake(metrics::Handshake::FailedPeer);
        co_return;  // a peer that stalled its handshake ends quietly
    }
    countHandshake(handshake, stream.Native());
    switch (handshake.kind) {
        case TlsHandshakeResult::PlainHttp:
            // No TLS session exists here, so the reply goes unencrypted to the bare socket.
            co_await detail::writeAll(stream.Socket(), asio::buffer(kPlainHttpOnTlsReply));
            co_await CloseAfterReject(stream.Socket());
            co_return;
        case TlsHandshakeResult::Failed:
            log::Plain("http: TLS handshake error from {}: {}", remote, handshake.reason);
            stream.Socket().close(ignored);
            co_return;
        case TlsHandshakeResult::Done:
            break;
    }
    std::string_view alpn = stream.Alpn();
    if (alpn == "http/0.9" || alpn == "h2c") {
        // Protocols this server does not speak: the connection ends without a reply.
        stream.ShutdownNow();
        stream.Socket().close(ignored);
        co_return;
    }
    if (alpn == "h2") {
        // Static, so one set of default options serves all connections and outlives each suspended
        // coroutine.
        static const Http2Options http2Options;
        co_await ServeHttp2(stream, handler, remote, http2Options, &watch);
        stream.ShutdownNow();
        stream.Socket().close(ignored);
        co_return;
    }
    // HTTP/1.x is the default: any ALPN result not matched above ends up here.
    watch.Set(ConnectionWatch::Phase::Head);
    Http1End end = co_await ServeHttp1Connection(stream, *handler, remote, *options, &watch);
    if (watch.Closed()) {
        co_return;
    }
    if (end == Http1End::Rejected) {
        co_await CloseAfterReject(stream);
        co_return;
    }
    if (end == Http1End::Cut) {
        CloseWithReset(stream.Socket());  // no close_notify: the body is not whole
        co_return;
    }
    // The order matters: close_notify, then the end of the sending side, then the close. After
    // shutdown_send nothing more could be written.
    if (end == Http1End::Close) {
        stream.ShutdownNow();
        stream.Socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    stream.Socket().close(ignored);
}

asio::awaitable<Error> ServeHttps(tcp::acceptor& acceptor, std::shared_ptr<const TlsContext> tls,
                                  Handler handler, Http1Options options, EventLoops* loops) {
    // Connections share one handler and one set of options through these pointers, so a connection
    // still running after the accept loop returns keeps both alive.
    auto sharedHandler = std::make_shared<const Handler>(std::move(handler));
    auto sharedOptions = std::make_shared<const Http1Options>(options);
    ConnectionServer serve = [tls, sharedHandler, sharedOptions](TcpSocket socket,
                                                                 std::string remote) {
        return ServeTlsConnection(std::move(socket), std::move(remote), tls, sharedHandler,
                                  sharedOptions);
    };
    // Named locals, not temporaries in the co_await: g++ 12 destroys such temporaries twice when
    // a suspended frame is destroyed.
    ConnectionStarter start = SpawnEach(std::move(serve));
    Error failure = co_await AcceptLoop(acceptor, std::move(start), loops);
    co_return failure;
}

}  // namespace vesk::net
