#pragma once

// The PROXY header (versions 1 and 2) that a load balancer in TCP mode puts before what its
// client sends, so that the server sees the client's address instead of the balancer's. It is
// read only from the balancers the loop's limits list (limits::Limits::proxyProtocolFrom);
// from them every connection must begin with a valid header, and from anyone else the first
// bytes are the client's own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/net/connection_watch.hpp"
#include "internal/net/executor.hpp"

namespace vesk::net {

namespace asio = boost::asio;

// Takes a header as its bytes arrive, in as many pieces as they come, and says where it ends:
// nothing after the header is consumed, since that belongs to the TLS handshake or the first
// request. Pure: it reads no socket.
class ProxyHeaderParser {
public:
    // The longest header taken: a version 1 line with its CRLF, and a version 2 header with
    // its address block and TLVs (the format allows 64 KiB; balancers send a few hundred bytes).
    static constexpr std::size_t kMaxV1 = 107;
    static constexpr std::size_t kMaxV2 = 16 + 4096;

    enum class Status { More, Done, Invalid };
    struct Step {
        Status status;
        // The bytes of `data` that belong to the header: all of them while More, those up to
        // its end when Done.
        std::size_t used;
    };

    // Takes the bytes that follow those taken before. Call again only after More.
    Step Take(std::string_view data);

    // Once Done: the client's address, or none when the header names none (version 1
    // "UNKNOWN", version 2 LOCAL, or a family other than TCP over IPv4 or IPv6), so the
    // connection's own peer stands.
    const std::optional<asio::ip::tcp::endpoint>& Source() const { return source_; }

    // Whether the bytes taken began with a header's signature: after Invalid, a header that is
    // malformed rather than none at all.
    bool Begun() const { return mode_ != Mode::Detect; }

private:
    enum class Mode : std::uint8_t { Detect, V1, V2Fixed, V2Body };

    bool finishV1();
    bool startV2Body();
    void readV2Address();

    Mode mode_ = Mode::Detect;
    // The version 1 line, or the version 2 fixed part and address block.
    char buffer_[kMaxV1 + 1];
    std::size_t size_ = 0;
    // Version 2: the bytes after the fixed part still to come, and how many of them are the
    // address block that is read (the rest, TLVs, are skipped).
    std::size_t remaining_ = 0;
    std::size_t addressBytes_ = 0;
    std::optional<asio::ip::tcp::endpoint> source_;
};

// Whether a connection from the peer of `socket` must begin with a PROXY header: the peer is
// one of the balancers of the limits of `watch`'s loop.
bool ProxyHeaderExpected(TcpSocket& socket, const ConnectionWatch& watch);

// Reads the PROXY header from `socket` and no byte beyond it, and puts the client's address
// ("ip:port" or "[ip]:port") in `remote` when it names one. The time limit is the watch's phase
// the caller set (a request head, a handshake): a limit that passes closes the socket. Returns
// false when the connection is to be closed: an invalid or oversized header, the peer gone, the
// limit passed. A missing or invalid header is logged at debug level with the peer's address
// and counted as a connection closed for it.
asio::awaitable<bool> TakeProxyHeader(TcpSocket& socket, std::string& remote);

}  // namespace vesk::net
