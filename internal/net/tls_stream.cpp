/*
 * Runs the server side of TLS over a non-blocking socket by giving OpenSSL a custom BIO and
 * turning its want-read and want-write answers into steps a coroutine can wait on. The handshake
 * comes first: it reads five bytes to spot plain HTTP, replays them to OpenSSL through the BIO,
 * and holds outgoing records back until OpenSSL flushes. After that, single non-blocking read and
 * write attempts return a Step, and records go straight to the socket. The BIO callbacks and the
 * SSL calls share lastErrno_, through which a socket error reaches the caller.
 */
#include "internal/net/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "internal/error/error.hpp"

namespace vesk::net {

namespace {

class TlsErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    // The value is an OpenSSL packed error code stored as an int by classify(), so it is cast back
    // for the lookup. OpenSSL returns null for a code it has no text for.
    std::string message(int value) const override {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(value));
        return reason != nullptr ? reason : "TLS failure";
    }
};

// Compares exactly five bytes, so longer methods are cut: "OPTIONS *" arrives as "OPTIO", and "GET
// /index" as "GET /". A method not listed here, such as DELETE, goes on to the TLS handshake and
// fails there.
bool looksLikeHttp(std::string_view first) {
    for (std::string_view start : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
        if (first == start) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Error categories are compared by address, so every error code must refer to this one instance.
const boost::system::error_category& TlsCategory() {
    static const TlsErrorCategory category;
    return category;
}

// The BIO between OpenSSL and the socket: reads come from the read-ahead prefix first, then
// from the socket; writes go to the socket, or are collected while handshaking.
struct TlsStream::Bio {
    // Built on first use and kept for the life of the process, since every connection's BIO shares
    // it. The static's initialisation is thread-safe, so event loops on several threads may race
    // to the first call.
    static BIO_METHOD* Method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk-socket");
            BIO_meth_set_write(m, &Bio::write);
            BIO_meth_set_read(m, &Bio::read);
            BIO_meth_set_ctrl(m, &Bio::ctrl);
            BIO_meth_set_create(m, [](BIO* b) {
                // OpenSSL refuses to read or write through a BIO that is not marked as
                // initialised.
                BIO_set_init(b, 1);
                return 1;
            });
            return m;
        }();
        return method;
    }

    static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

    static int read(BIO* b, char* out, int length) {
        TlsStream& s = stream(b);
        // A retry flag left from an earlier call would make SSL_get_error report a wait where
        // there was a real failure or end of stream.
        BIO_clear_retry_flags(b);
        if (length <= 0) {
            return 0;
        }
        // A short count is fine here: with 5 bytes held and 100 asked for, this returns 5 and the
        // next call goes on to recv. Mixing both sources in one call would gain nothing and
        // complicate the error cases.
        if (s.prefixUsed_ < s.prefixLength_) {
            int n = std::min(length, int(s.prefixLength_ - s.prefixUsed_));
            std::memcpy(out, s.prefix_.data() + s.prefixUsed_, static_cast<std::size_t>(n));
            s.prefixUsed_ = static_cast<unsigned char>(s.prefixUsed_ + n);
            return n;
        }
        return retrying(b, BIO_FLAGS_READ, [&](int fd) {
            return ::recv(fd, out, static_cast<std::size_t>(length), 0);
        });
    }

    // One system call on the socket, again after EINTR: its count, or -1 with the retry flag
    // `want` set when the socket would block (any other failure is kept in lastErrno_).
    template <class Call>
    static int retrying(BIO* b, int want, Call call) {
        TlsStream& s = stream(b);
        for (;;) {
            ssize_t n = call(s.socket_.native_handle());
            if (n >= 0) {
                return static_cast<int>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                BIO_set_flags(b, want | BIO_FLAGS_SHOULD_RETRY);
            } else {
                // Saved at once because later library calls may overwrite errno. With no retry
                // flag set, OpenSSL treats the -1 as fatal, and the caller finds the cause here.
                s.lastErrno_ = errno;
            }
            return -1;
        }
    }

    // Sends what the socket takes; -1 with the retry flag when it takes nothing now.
    static int send(BIO* b, const char* data, std::size_t length) {
        return retrying(b, BIO_FLAGS_WRITE,
                        [&](int fd) { return ::send(fd, data, length, MSG_NOSIGNAL); });
    }

    static int write(BIO* b, const char* data, int length) {
        TlsStream& s = stream(b);
        BIO_clear_retry_flags(b);
        if (length <= 0) {
            return 0;
        }
        // While handshaking, the whole length is reported as written although nothing has been
        // sent. Several small records then leave in one send when OpenSSL flushes.
        if (s.collectWrites_) {
            s.pendingOut_.append(data, static_cast<std::size_t>(length));
            return length;
        }
        return send(b, data, static_cast<std::size_t>(length));
    }

    // Returns 1 once nothing is left, or -1 when the socket takes no more. What was sent is erased
    // from the front, so a later flush resumes in the right place: of 3000 bytes with 1000 taken,
    // 2000 stay queued. The retry flag set by send() makes the handshake see SSL_ERROR_WANT_WRITE.
    static long flush(BIO* b) {
        TlsStream& s = stream(b);
        BIO_clear_retry_flags(b);
        while (!s.pendingOut_.empty()) {
            int n = send(b, s.pendingOut_.data(), s.pendingOut_.size());
            if (n < 0) {
                return -1;
            }
            s.pendingOut_.erase(0, static_cast<std::size_t>(n));
        }
        if (s.pendingOut_.capacity() > 0) {
            std::string().swap(s.pendingOut_);  // an idle connection holds no buffer
        }
        return 1;
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                return flush(b);
            case BIO_CTRL_WPENDING:
                return static_cast<long>(stream(b).pendingOut_.size());
            // Zero tells OpenSSL that the control is not supported.
            default:
                return 0;
        }
    }
};

TlsStream::TlsStream(TcpSocket socket, std::shared_ptr<const TlsContext> context)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      ssl_(SSL_new(context_->ctx.get()), SSL_free) {
    if (!ssl_) {
        return;  // Handshake() reports it
    }
    BIO* bio = BIO_new(Bio::Method());
    // The BIO keeps a raw pointer to this object, so the stream must stay at the same address for
    // as long as ssl_ exists.
    BIO_set_data(bio, this);
    // One BIO serves both directions, and ssl_ takes over its single reference, so SSL_free
    // releases it too.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_accept_state(ssl_.get());
    // The moving-buffer mode lets a write that had to wait be repeated from another address,
    // provided the bytes are the same. Releasing buffers saves memory on idle connections.
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One receive takes whatever the socket holds (a flight of handshake records, a request
    // and the records behind it) instead of a header and a body per record. The read buffer
    // is the same size either way and is still released once empty.
    SSL_set_read_ahead(ssl_.get(), 1);
}

// Sends no close_notify; a caller that wants one calls ShutdownNow() first.
TlsStream::~TlsStream() = default;

// Empty when no protocol was agreed. The view points into memory owned by ssl_, so it must not
// outlive the stream.
std::string_view TlsStream::Alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &length);
    return {reinterpret_cast<const char*>(data), length};
}

// Failures come back as a Result with a reason and a cause, the cause being Peer unless stated
// otherwise. `watch` may be null.
asio::awaitable<TlsHandshakeResult> TlsStream::Handshake(ConnectionWatch* watch) {
    using Result = TlsHandshakeResult;
    auto failed = [](std::string reason, Result::Cause cause = Result::Peer) {
        return Result{Result::Failed, std::move(reason), cause};
    };
    if (!ssl_) {
        co_return failed("tls: cannot make a connection state", Result::Protocol);
    }
    auto wait = [this](TcpSocket::wait_type type) -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };

    // A TLS record header never starts like an HTTP request line, so five bytes tell them apart.
    while (prefixLength_ < prefix_.size()) {
        // Tries the socket before waiting, and adds up partial arrivals: 2 bytes and then 3 fill
        // the prefix. These bytes have left the socket, so Bio::read must hand them to OpenSSL
        // later.
        ssize_t n = ::recv(socket_.native_handle(), prefix_.data() + prefixLength_,
                           prefix_.size() - prefixLength_, 0);
        if (n > 0) {
            prefixLength_ = static_cast<unsigned char>(prefixLength_ + n);
            continue;
        }
        if (n == 0) {
            co_return failed("EOF");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return failed("read: " + ErrnoText(errno));
        }
        if (auto ec = co_await wait(TcpSocket::wait_read)) {
            co_return failed(ec.message());
        }
    }
    if (looksLikeHttp(std::string_view(prefix_.data(), prefix_.size()))) {
        co_return Result{Result::PlainHttp, {}};
    }

    for (;;) {
        // SSL_get_error also looks at this thread's error queue, which other connections share, so
        // stale entries must go before the call.
        ERR_clear_error();
        lastErrno_ = 0;
        int ret = SSL_do_handshake(ssl_.get());
        if (ret == 1) {
            // From here on records bypass pendingOut_, so a full socket shows up in writeOnce() as
            // WantWrite.
            collectWrites_ = false;
            co_return Result{Result::Done, {}};
        }
        int err = SSL_get_error(ssl_.get(), ret);
        boost::system::error_code ec;
        switch (err) {
            case SSL_ERROR_WANT_READ:
                ec = co_await wait(TcpSocket::wait_read);
                break;
            case SSL_ERROR_WANT_WRITE:
                ec = co_await wait(TcpSocket::wait_write);
                break;
            case SSL_ERROR_WANT_CLIENT_HELLO_CB:
            case SSL_ERROR_WANT_X509_LOOKUP:
                // OpenSSL has paused for a certificate. The phase is None while the lookup is
                // awaited and Handshake again before SSL_do_handshake resumes where it stopped.
                if (watch != nullptr) {
                    watch->Set(ConnectionWatch::Phase::None);
                }
                co_await context_->resolveCertificate(ssl_.get(),
                                                      watch != nullptr && watch->Draining());
                if (watch != nullptr) {
                    watch->Set(ConnectionWatch::Phase::Handshake);
                }
                continue;
            case SSL_ERROR_SYSCALL:
                // An alert OpenSSL queued goes out if the socket takes it.
                BIO_flush(SSL_get_wbio(ssl_.get()));
                co_return failed(lastErrno_ != 0 ? "read: " + ErrnoText(lastErrno_) : "EOF");
            default: {
                // The first error is the cause; OpenSSL adds its own summaries after it.
                unsigned long code = ERR_peek_error();
                // Sends any queued alert, so the peer can learn why the handshake failed. The
                // error code is read beforehand, as the flush could add to the queue.
                BIO_flush(SSL_get_wbio(ssl_.get()));
                const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
                co_return failed(
                    std::string("tls: ") + (reason != nullptr ? reason : "handshake failed"),
                    ERR_GET_LIB(code) == ERR_LIB_SSL &&
                            ERR_GET_REASON(code) == SSL_R_NO_CERTIFICATE_ASSIGNED
                        ? Result::Certificate
                        : Result::Protocol);
            }
        }
        if (ec) {
            co_return failed(ec.message());
        }
    }
}

// Sets `ec` for Step::Failed and leaves it alone for the two waits. A close_notify becomes eof,
// and so does a syscall error with no errno saved.
TlsStream::Step TlsStream::classify(int ret, boost::system::error_code& ec) {
    switch (SSL_get_error(ssl_.get(), ret)) {
        case SSL_ERROR_WANT_READ:
            return Step::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return Step::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            return Step::Failed;
        case SSL_ERROR_SYSCALL:
            ec = lastErrno_ != 0
                     ? boost::system::error_code(lastErrno_, boost::system::system_category())
                     : boost::system::error_code(asio::error::eof);
            return Step::Failed;
        default:
            ec = boost::system::error_code(static_cast<int>(ERR_peek_last_error()), TlsCategory());
            // An error code with value 0 counts as success even in the TLS category, so an empty
            // queue needs a substitute; otherwise a Failed step would carry no error.
            if (!ec) {
                ec = asio::error::connection_aborted;
            }
            return Step::Failed;
    }
}

TlsStream::Step TlsStream::readOnce(asio::mutable_buffer buffer, std::size_t& n,
                                    boost::system::error_code& ec) {
    n = 0;
    // An empty buffer is Done with n == 0, which callers must not take for end of stream.
    if (buffer.size() == 0) {
        return Step::Done;
    }
    ERR_clear_error();
    lastErrno_ = 0;
    int ret = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    if (ret == 1) {
        return Step::Done;
    }
    return classify(ret, ec);
}

TlsStream::Step TlsStream::writeOnce(asio::const_buffer buffer, std::size_t& n,
                                     boost::system::error_code& ec) {
    n = 0;
    if (buffer.size() == 0) {
        return Step::Done;
    }
    ERR_clear_error();
    lastErrno_ = 0;
    int ret = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    if (ret == 1) {
        // After a wait, OpenSSL expects the same bytes again, so gatherPending_ is cleared on
        // success or failure but left alone on WantRead and WantWrite. That keeps readableNow()
        // from freeing gathered_ before the retry.
        gatherPending_ = false;
        return Step::Done;
    }
    Step step = classify(ret, ec);
    if (step == Step::Failed) {
        gatherPending_ = false;
    }
    return step;
}

// Read-ahead may have pulled further records off the socket, so waiting for socket readiness could
// hang with data already here. SSL_pending counts decrypted bytes; SSL_has_pending also covers
// records not yet processed.
bool TlsStream::readableNow() {
    if (SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get())) {
        return true;
    }
    if (!gatherPending_ && gathered_.capacity() > 0) {
        std::string().swap(gathered_);  // an idle connection keeps no copy of its last reply
    }
    return false;
}

// Makes one attempt to send close_notify and does not wait for the peer's. Before the handshake is
// finished there is no session to close, so it does nothing. The second clear keeps a failure here
// out of the next connection's error queue.
void TlsStream::ShutdownNow() {
    if (!ssl_ || !SSL_is_init_finished(ssl_.get())) {
        return;
    }
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

}  // namespace vesk::net
