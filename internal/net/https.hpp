#pragma once

// The TLS listener: every accepted connection is a TLS server connection whose protocol ALPN
// chooses. Plain HTTP sent to it gets a fixed 400 text; failed handshakes are logged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "internal/error/error.hpp"
#include "internal/net/event_loops.hpp"
#include "internal/net/http.hpp"
#include "internal/net/http1.hpp"
#include "internal/net/tls_stream.hpp"

namespace vesk::net {

// The raw reply to plain HTTP on the TLS port.
inline constexpr std::string_view kPlainHttpOnTlsReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Closes a TLS connection after the server answered a bad request itself: close_notify, then
// as for a plain socket.
asio::awaitable<void> CloseAfterReject(TlsStream& stream);

// Serves one accepted TCP connection over TLS: the handshake (logged as "http: TLS handshake
// error from %s: %v" when it fails), then HTTP/2 for ALPN "h2", nothing for "http/0.9" and
// "h2c", HTTP/1.x otherwise. From a balancer the loop's limits list, a PROXY header comes
// before the handshake, within its limit, and names the client (net/proxy_protocol.hpp).
asio::awaitable<void> ServeTlsConnection(TcpSocket socket, std::string remoteAddress,
                                         std::shared_ptr<const TlsContext> tls,
                                         std::shared_ptr<const Handler> handler,
                                         std::shared_ptr<const Http1Options> options);

// Accepts connections and serves each with ServeTlsConnection until accepting fails for good;
// returns that failure.
asio::awaitable<Error> ServeHttps(asio::ip::tcp::acceptor& acceptor,
                                  std::shared_ptr<const TlsContext> tls, Handler handler,
                                  Http1Options options = {}, EventLoops* loops = nullptr);

}  // namespace vesk::net
