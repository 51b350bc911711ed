#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/net/http1.hpp"
#include "internal/net/http2.hpp"
#include "internal/net/testing/run.hpp"
#include "internal/net/tls_stream.hpp"
#include "internal/pki/pki.hpp"

namespace vesk::net {
namespace {

using testing::RunUntil;

constexpr std::string_view kBody = "GET /x on a.example";
constexpr std::string_view kRequest =
    "GET /x HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n";
constexpr std::string_view kKeepAliveRequest = "GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n";
// An HTTP/2 client's first bytes: the preface, empty SETTINGS, and HEADERS of a GET for /x
// with the static table's entries and the authority as a literal.
constexpr std::string_view kHttp2Request{
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    "\x00\x00\x11\x01\x05\x00\x00\x00\x01"
    "\x82\x87\x04\x02/x\x41\x09"
    "a.example",
    24 + 9 + 9 + 17};

std::shared_ptr<const TlsContext> serverContext() {
    static const std::shared_ptr<const TlsContext> context = [] {
        pki::Key key = *pki::GenerateEcKey();
        pki::CertificateTemplate t;
        t.subject = {{"CN", "a.example"}};
        t.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
        t.notAfter = t.notBefore + std::chrono::hours(48);
        pki::Certificate cert = *pki::CreateSelfSignedCertificate(t, key);
        std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX_use_certificate(ctx.get(), cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), key.get());
        auto out = std::make_shared<TlsContext>();
        out->ctx = std::move(ctx);
        out->resolveCertificate = [](SSL*, bool) -> asio::awaitable<void> { co_return; };
        return out;
    }();
    return context;
}

// What one connection did, on both sides.
struct Exchange {
    TlsHandshakeResult handshake;
    std::optional<Http1End> end;
    bool serverEnded = false;
    bool peerEnded = false;
    std::string received;  // the client's plaintext
    std::size_t helloBytes = 0;
    std::size_t handshakeBytes = 0;  // the client's bytes up to its handshake's end
    bool ticket = false;             // the client holds a session it could resume
    bool http2 = false;              // the server speaks HTTP/2 after the handshake
};

// The server: a handshake, then HTTP/1.x on the stream, as the TLS listener does.
asio::awaitable<void> serverSide(TcpSocket socket, std::shared_ptr<const TlsContext> context,
                                 Exchange* out) {
    Handler handler = [](const Request& request, Response& response) -> asio::awaitable<void> {
        response.SetHeader("Date", "Tue, 01 Jul 2025 10:00:00 GMT");
        response.body = Body::Of(request.method + " " + request.target + " on " + request.host);
        co_return;
    };
    TlsStream stream(std::move(socket), context);
    out->handshake = co_await stream.Handshake();
    if (out->handshake.kind == TlsHandshakeResult::Done && out->http2) {
        co_await ServeHttp2(stream, std::make_shared<const Handler>(handler), "192.0.2.1:1234");
    } else if (out->handshake.kind == TlsHandshakeResult::Done) {
        out->end = co_await ServeHttp1Connection(stream, handler, "192.0.2.1:1234", {});
        stream.ShutdownNow();
    }
    boost::system::error_code ignored;
    stream.Socket().close(ignored);
}

struct Script {
    int version = TLS1_3_VERSION;
    std::vector<std::size_t> cuts;  // positions in the client's bytes
    std::optional<std::size_t> cutPeerAt;
    // Requests sent behind each other after the handshake, each in a record of its own; the
    // last one closes. None: the client waits for a session ticket, then closes.
    int requests = 1;
    // HTTP/2 requests instead, each sent once the reply before it is in (so the connection
    // waits with no stream open in between); the client closes once the last reply's body is
    // in.
    bool http2 = false;
    int http2Requests = 1;
};

// The HEADERS of a GET for /x on stream `id`, as in kHttp2Request.
std::string http2Get(std::uint8_t id) {
    std::string frame(kHttp2Request.substr(24 + 9));
    frame[8] = static_cast<char>(id);
    return frame;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// The client: OpenSSL in memory, its bytes written to the server's socket one fragment at a
// time, each only once the server has taken the one before, so every read sees one fragment.
asio::awaitable<void> clientSide(asio::posix::stream_descriptor* peer, int serverFd, Script script,
                                 Exchange* out) {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()),
                                                     SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), script.version);
    SSL_CTX_set_max_proto_version(ctx.get(), script.version);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), "a.example");
    const int fd = peer->native_handle();

    std::size_t sent = 0;
    int http2Asked = 0;
    bool handshook = false, cut = false, closed = false;
    std::string pending;
    for (;;) {
        if (!handshook && SSL_do_handshake(ssl.get()) == 1) {
            handshook = true;
            out->handshakeBytes = sent + pending.size() + BIO_ctrl_pending(wbio);
            for (int i = 1; i < script.requests; ++i) {
                SSL_write(ssl.get(), kKeepAliveRequest.data(),
                          static_cast<int>(kKeepAliveRequest.size()));
            }
            if (script.http2) {
                SSL_write(ssl.get(), kHttp2Request.data(), static_cast<int>(kHttp2Request.size()));
                http2Asked = 1;
            } else if (script.requests > 0) {
                SSL_write(ssl.get(), kRequest.data(), static_cast<int>(kRequest.size()));
            }
        }
        if (handshook) {
            char buf[4096];
            int n;
            while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
                out->received.append(buf, static_cast<std::size_t>(n));
            }
            const auto answered = static_cast<int>(occurrences(out->received, kBody));
            if (script.http2 && !cut && answered == script.http2Requests) {
                cut = true;
                ::shutdown(fd, SHUT_WR);
            } else if (script.http2 && !cut && answered == http2Asked) {
                std::string next = http2Get(static_cast<std::uint8_t>(2 * http2Asked + 1));
                SSL_write(ssl.get(), next.data(), static_cast<int>(next.size()));
                ++http2Asked;
            }
            if (script.requests == 0 && !out->ticket && SSL_get0_session(ssl.get()) != nullptr &&
                SSL_SESSION_is_resumable(SSL_get0_session(ssl.get()))) {
                out->ticket = true;
                ::shutdown(fd, SHUT_WR);
            }
        }
        ERR_clear_error();
        if (out->helloBytes == 0) {
            out->helloBytes = BIO_ctrl_pending(wbio);
        }
        char* data = nullptr;
        long length = BIO_get_mem_data(wbio, &data);
        pending.append(data, static_cast<std::size_t>(length));
        (void)BIO_reset(wbio);
        while (!pending.empty() && !cut) {
            std::size_t piece = pending.size();
            for (std::size_t at : script.cuts) {
                if (at > sent) {
                    piece = std::min(piece, at - sent);
                    break;
                }
            }
            if (script.cutPeerAt) {
                piece = std::min(piece, *script.cutPeerAt - sent);
            }
            if (piece == 0) {
                break;
            }
            EXPECT_EQ(::send(fd, pending.data(), piece, MSG_NOSIGNAL), ssize_t(piece));
            sent += piece;
            pending.erase(0, piece);
            // The server takes this fragment before the next one comes.
            int unread = 0;
            while (!out->serverEnded && ::ioctl(serverFd, FIONREAD, &unread) == 0 && unread > 0) {
                co_await asio::post(peer->get_executor(), asio::use_awaitable);
            }
        }
        if (script.cutPeerAt && sent == *script.cutPeerAt && !cut) {
            cut = true;
            ::shutdown(fd, SHUT_WR);
        }
        if (closed) {
            co_return;
        }
        co_await peer->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::as_tuple(asio::use_awaitable));
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                BIO_write(rbio, buf, static_cast<int>(n));
                continue;
            }
            closed = n == 0 || (errno != EAGAIN && errno != EINTR);
            break;
        }
    }
}

Exchange run(const Script& script) {
    asio::io_context io;
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    TcpSocket socket(io.get_executor());
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    asio::posix::stream_descriptor peer(io, fds[1]);
    Exchange out;
    out.http2 = script.http2;
    asio::co_spawn(io, serverSide(std::move(socket), serverContext(), &out),
                   [&](std::exception_ptr) { out.serverEnded = true; });
    asio::co_spawn(io, clientSide(&peer, fds[0], script, &out),
                   [&](std::exception_ptr) { out.peerEnded = true; });
    EXPECT_TRUE(RunUntil(io, [&] { return out.serverEnded && out.peerEnded; }))
        << "the connection did not end";
    io.restart();
    io.run();
    return out;
}

struct Version {
    const char* name;
    int version;
};
const Version kVersions[] = {{"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};

TEST(TlsStreamFragments, EveryCutOfTheClientsRecordsCompletesTheHandshakeAndTheExchange) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        const Exchange whole = run({v.version, {}, {}});
        ASSERT_EQ(whole.handshake.kind, TlsHandshakeResult::Done) << whole.handshake.reason;
        ASSERT_EQ(whole.end, Http1End::Close);
        ASSERT_NE(whole.received.find("\r\n\r\nGET /x on a.example"), std::string::npos);
        const std::size_t hello = whole.helloBytes;
        const std::size_t handshake = whole.handshakeBytes;
        ASSERT_GT(handshake, hello);

        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < handshake + 200; ++i) {
            everyByte.push_back(i);
        }
        struct Fragmentation {
            const char* name;
            std::vector<std::size_t> cuts;
        };
        const std::vector<Fragmentation> fragmentations = {
            {"every byte", everyByte},
            {"inside the first record header", {2}},
            {"the record header alone", {5}},
            {"inside the handshake message header", {7}},
            {"inside the hello", {50, hello / 2, hello - 1}},
            {"inside the client's second flight", {hello + 1, hello + 6, hello + 20}},
            {"inside the request's record", {handshake + 3, handshake + 20}},
        };
        for (const auto& f : fragmentations) {
            SCOPED_TRACE(f.name);
            Exchange cut = run({v.version, f.cuts, {}});
            EXPECT_EQ(cut.handshake.kind, TlsHandshakeResult::Done) << cut.handshake.reason;
            EXPECT_EQ(cut.end, Http1End::Close);
            EXPECT_EQ(cut.received, whole.received);
        }
    }
}

// Records that arrive together are read together; those not yet taken wait in the connection,
// not in the socket, so the wait for the next request must not look at the socket alone.
TEST(TlsStreamFragments, RequestsInRecordsBehindEachOtherAreEachAnswered) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        const std::size_t handshake = run({v.version, {}, {}}).handshakeBytes;
        struct Case {
            const char* name;
            int requests;
            std::vector<std::size_t> cuts;
        };
        const Case cases[] = {
            {"two records in one send", 2, {}},
            {"three records in one send", 3, {}},
            {"the second record cut in two", 3, {handshake + 90}},
            {"the first and second records cut", 3, {handshake + 30, handshake + 100}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Exchange got = run({v.version, c.cuts, {}, c.requests});
            ASSERT_EQ(got.handshake.kind, TlsHandshakeResult::Done) << got.handshake.reason;
            EXPECT_EQ(got.end, Http1End::Close);
            EXPECT_EQ(occurrences(got.received, "\r\n\r\nGET /x on a.example"),
                      static_cast<std::size_t>(c.requests))
                << got.received;
        }
    }
}

// Session tickets wait to go out with the first reply; a client that asks for nothing still
// gets them, as soon as the server waits for its request.
TEST(TlsStreamFragments, AClientThatSendsNothingStillGetsASessionTicket) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        Exchange got = run({v.version, {}, {}, 0});
        ASSERT_EQ(got.handshake.kind, TlsHandshakeResult::Done) << got.handshake.reason;
        EXPECT_TRUE(got.ticket);
        EXPECT_EQ(got.end, Http1End::PeerGone);
        EXPECT_EQ(got.received, "");
    }
}

// HTTP/2 waits for input without a read buffer; a record that arrives in pieces makes the
// connection readable before it can be read, and the rest is waited for.
TEST(TlsStreamFragments, AnHttp2RequestInPiecesIsAnswered) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        Script whole{v.version, {}, {}};
        whole.http2 = true;
        const Exchange all = run(whole);
        ASSERT_EQ(all.handshake.kind, TlsHandshakeResult::Done) << all.handshake.reason;
        ASSERT_NE(all.received.find(kBody), std::string::npos);
        const std::size_t handshake = all.handshakeBytes;
        struct Case {
            const char* name;
            std::vector<std::size_t> cuts;
        };
        const Case cases[] = {
            {"inside the record header", {handshake + 2}},
            {"inside the record", {handshake + 30, handshake + 60}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Script cutScript{v.version, c.cuts, {}};
            cutScript.http2 = true;
            Exchange got = run(cutScript);
            ASSERT_EQ(got.handshake.kind, TlsHandshakeResult::Done) << got.handshake.reason;
            EXPECT_NE(got.received.find(kBody), std::string::npos);
        }
    }
}

TEST(TlsStreamFragments, Http2RequestsAfterTheConnectionWentIdleAreEachAnswered) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        Script script{v.version, {}, {}};
        script.http2 = true;
        script.http2Requests = 3;
        const Exchange got = run(script);
        ASSERT_EQ(got.handshake.kind, TlsHandshakeResult::Done) << got.handshake.reason;
        EXPECT_EQ(occurrences(got.received, kBody), 3u);
    }
}

TEST(TlsStreamFragments, APeerGoneAtAnyByteOfTheHandshakeFailsIt) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        const std::size_t handshake = run({v.version, {}, {}}).handshakeBytes;
        for (std::size_t n = 0; n < handshake; ++n) {
            SCOPED_TRACE("peer gone after byte " + std::to_string(n));
            Exchange cut = run({v.version, {}, n});
            ASSERT_EQ(cut.handshake.kind, TlsHandshakeResult::Failed);
            ASSERT_FALSE(cut.handshake.reason.empty());
            ASSERT_FALSE(cut.end.has_value());
        }
    }
}

}  // namespace
}  // namespace vesk::net
