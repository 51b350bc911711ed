#include "internal/net/detail/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>

#include "internal/metrics/metrics.hpp"
#include "internal/net/detail/http1_codec.hpp"
#include "internal/net/http2.hpp"

namespace vesk::net::detail {

namespace {

// Reads go to a buffer of the small size, which holds a burst of requests, or of the large
// one, a full frame, while reads fill the small one (uploads).
constexpr std::size_t kSmallRead = 4 * 1024;
constexpr std::size_t kLargeRead = 16 * 1024;
constexpr std::size_t kSpareStreams = 16;
// The longest wait between a stop's two GOAWAYs, for a peer that does not answer the PING.
constexpr auto kStopRoundTrip = std::chrono::seconds(1);
// The payload of that PING.
constexpr std::uint8_t kStopPing[8] = {'s', 't', 'o', 'p', 'p', 'i', 'n', 'g'};

// The GOAWAY code for input nghttp2 refused as a whole.
std::uint32_t terminationCode(ssize_t error) {
    switch (error) {
        case NGHTTP2_ERR_FLOODED:
        case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
            return NGHTTP2_ENHANCE_YOUR_CALM;
        case NGHTTP2_ERR_NOMEM:
        case NGHTTP2_ERR_CALLBACK_FAILURE:
            return NGHTTP2_INTERNAL_ERROR;
        default:
            return NGHTTP2_PROTOCOL_ERROR;
    }
}

std::string_view asView(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

asio::awaitable<void> serveStream(std::weak_ptr<Http2Session> session,
                                  std::shared_ptr<Http2Stream> stream,
                                  std::shared_ptr<const Handler> handler) {
    std::string fault;
    bool failed = false;
    try {
        co_await (*handler)(stream->request, stream->response);
    } catch (const std::exception& e) {
        failed = true;
        fault = e.what();
    } catch (...) {
        failed = true;
        fault = "unknown exception";
    }
    if (failed) {
        log::Plain("http2: panic serving {}: {}", stream->request.remoteAddress, fault);
    }
    if (auto alive = session.lock()) {
        alive->FinishStream(*stream, failed);
    }
}

}  // namespace

void logEscapedFault(std::exception_ptr e) {
    detail::LogUnexpectedFault(e, "http2: stream ended by an unexpected fault");
}

int Http2Callbacks::beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    try {
        auto st = self(user).newStream(frame->hd.stream_id);
        if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st.get()) != 0) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;  // a stream nghttp2 does not know of
        }
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    self(user).streamOpened();
    return 0;
}

int Http2Callbacks::header(nghttp2_session* session, const nghttp2_frame* frame,
                           const std::uint8_t* name, std::size_t nameLength,
                           const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                           void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;  // trailers: nothing the server uses
    }
    Http2Stream* st = stream(session, frame->hd.stream_id);
    if (st == nullptr) {
        return 0;
    }
    // An HPACK bomb expands into many fields: past the limit they cost a count, no copy; past
    // twice the limit nghttp2 stops checking and handing them over (each check reads the whole
    // value) and the stream is reset, with our code in place of the INTERNAL_ERROR nghttp2
    // would send.
    st->headerBytes += nameLength + valueLength + 32;
    std::size_t limit = self(user).options_.maxHeaderListBytes;
    if (st->headerBytes > limit) {
        st->tooLarge = true;
        if (st->headerBytes > 2 * limit) {
            if (nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                          NGHTTP2_ENHANCE_YOUR_CALM) != 0) {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }
    if (st->tooLarge) {
        return 0;
    }
    std::string_view n = asView(name, nameLength);
    std::string_view v = asView(value, valueLength);
    try {
        if (n == ":method") {
            st->request.method.assign(v);
        } else if (n == ":path") {
            st->request.target.assign(v);
        } else if (n == ":authority") {
            st->request.host.assign(v);
            st->authority = true;
        } else if (n == "host") {
            st->hostField.assign(v);  // nghttp2 refuses a second one
        }
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int Http2Callbacks::frameReceived(nghttp2_session* session, const nghttp2_frame* frame,
                                  void* user) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        Http2Session& s = self(user);
        if (!s.condemned_ && s.abuse_.ClientReset(Http2AbuseMeter::Clock::now())) {
            s.endConnection(NGHTTP2_ENHANCE_YOUR_CALM);  // rapid reset
        }
        return 0;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 &&
        std::equal(std::begin(kStopPing), std::end(kStopPing), frame->ping.opaque_data)) {
        self(user).finalGoaway();
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
        return 0;
    }
    // Bodies are dropped, so a request is whole once the peer has ended its stream.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    Http2Stream* st = stream(session, frame->hd.stream_id);
    if (st == nullptr || st->complete || st->closed) {
        return 0;
    }
    st->complete = true;
    Http2Session& s = self(user);
    try {
        s.ready_.push_back(s.streams_[st->slot]);
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int Http2Callbacks::streamClosed(nghttp2_session* session, std::int32_t id, std::uint32_t,
                                 void* user) {
    if (Http2Stream* st = stream(session, id)) {
        self(user).closeStream(*st);
    }
    return 0;
}

int Http2Callbacks::frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // Counted as sent, nghttp2's own frames among them.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        metrics::CountGoaway(frame->goaway.error_code);
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
        metrics::CountStreamReset(frame->rst_stream.error_code);
    }
    // INTERNAL_ERROR is the server's own fault (a handler that failed), not the client's.
    if (frame->hd.type != NGHTTP2_RST_STREAM ||
        frame->rst_stream.error_code == NGHTTP2_INTERNAL_ERROR) {
        return 0;
    }
    Http2Session& s = self(user);
    if (stream(session, frame->hd.stream_id) == nullptr) {
        s.streamOpened();  // refused by nghttp2 before it began
    }
    s.refused();
    return 0;
}

namespace {

const nghttp2_session_callbacks* callbacks() {
    struct Deleter {
        void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
    };
    static const std::unique_ptr<nghttp2_session_callbacks, Deleter> made = [] {
        nghttp2_session_callbacks* c = nullptr;
        if (nghttp2_session_callbacks_new(&c) != 0) {
            return std::unique_ptr<nghttp2_session_callbacks, Deleter>();
        }
        nghttp2_session_callbacks_set_send_callback(c, &Http2Callbacks::send);
        nghttp2_session_callbacks_set_send_data_callback(c, &Http2Callbacks::sendData);
        nghttp2_session_callbacks_set_on_begin_headers_callback(c, &Http2Callbacks::beginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(c, &Http2Callbacks::header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Http2Callbacks::frameReceived);
        nghttp2_session_callbacks_set_on_stream_close_callback(c, &Http2Callbacks::streamClosed);
        nghttp2_session_callbacks_set_on_frame_send_callback(c, &Http2Callbacks::frameSent);
        return std::unique_ptr<nghttp2_session_callbacks, Deleter>(c);
    }();
    return made.get();
}

}  // namespace

std::shared_ptr<Http2Session> Http2Session::Create(IoExecutor executor,
                                                   std::shared_ptr<const Handler> handler,
                                                   std::string_view remoteAddress,
                                                   const Http2Options& options,
                                                   ConnectionWatch* watch) {
    try {
        auto session = std::make_shared<Http2Session>(Key{}, executor, std::move(handler),
                                                      remoteAddress, options, watch);
        if (session->session_ == nullptr) {
            return nullptr;
        }
        if (watch != nullptr) {
            watch->SetHttp2();
            watch->SetDrainable(session.get());  // a stop that has begun applies at once
        }
        return session;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Http2Session::Http2Session(Key, IoExecutor executor, std::shared_ptr<const Handler> handler,
                           std::string_view remoteAddress, const Http2Options& options,
                           ConnectionWatch* watch)
    : executor_(executor),
      handler_(std::move(handler)),
      remoteAddress_(remoteAddress),
      options_(options),
      watch_(watch),
      abuse_({options.maxRefusals, options.refusalWindow, options.refusalSample, options.resetBurst,
              options.resetsPerSecond},
             Http2AbuseMeter::Clock::now()),
      wake_(executor),
      stopTimer_(executor) {
    const nghttp2_session_callbacks* cbs = callbacks();
    nghttp2_option* option = nullptr;
    if (cbs == nullptr || nghttp2_option_new(&option) != 0) {
        return;
    }
    nghttp2_option_set_max_settings(option, options_.maxSettingsEntries);
    nghttp2_option_set_max_outbound_ack(option, options_.maxOutboundAcks);
    nghttp2_option_set_max_continuations(option, options_.maxContinuations);
    // nghttp2's own bucket for client resets would end the connection with INTERNAL_ERROR;
    // the abuse meter keeps that count instead and says why.
    constexpr auto kUnbounded = std::numeric_limits<std::uint64_t>::max();
    nghttp2_option_set_stream_reset_rate_limit(option, kUnbounded, kUnbounded);
    // nghttp2 takes the allocator by a pointer to non-const, but only copies it.
    nghttp2_mem* memory = options_.memory != nullptr ? const_cast<nghttp2_mem*>(options_.memory)
                                                     : memory_.Allocator();
    int rv = nghttp2_session_server_new3(&session_, cbs, this, option, memory);
    nghttp2_option_del(option);
    if (rv != 0) {
        session_ = nullptr;
        return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListBytes},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initialWindowBytes},
        // No RFC 7540 priority tree to keep: nghttp2 then keeps no closed streams either.
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
        nghttp2_session_del(session_);
        session_ = nullptr;
    }
}

Http2Session::~Http2Session() {
    if (session_ != nullptr) {
        // Deleting a session calls no callbacks; the streams are let go below.
        nghttp2_session_del(session_);
    }
    for (auto& st : streams_) {
        st->closed = true;
        releaseSource(*st);
    }
    for (auto& st : ready_) {
        st->closed = true;
    }
}

void Http2Session::releaseSource(Http2Stream& st) {
    if (st.pulling) {
        st.pullCancel.emit(asio::cancellation_type::terminal);  // released once Next() returns
    } else {
        st.response.bodySource.reset();
    }
}

void Http2Session::SetWriting(bool writing) {
    writing_ = writing;
    if (!writing) {
        UpdateWatch();
    }
}

void Http2Session::UpdateWatch() {
    if (watch_ == nullptr || writing_) {
        return;  // a write in progress has the send limit
    }
    using Phase = ConnectionWatch::Phase;
    Phase phase = handlersRunning_ > 0 || pullsRunning_ > 0 ? Phase::None
                  : responding_ > 0                         ? Phase::Send
                                                            : Phase::Http2Idle;
    if (watch_->Current() != phase) {
        watch_->Set(phase);
    }
}

std::shared_ptr<Http2Stream> Http2Session::newStream(std::int32_t id) {
    std::shared_ptr<Http2Stream> st;
    if (!spare_.empty()) {
        st = std::move(spare_.back());
        spare_.pop_back();
    } else {
        st = std::make_shared<Http2Stream>();
    }
    st->id = id;
    st->slot = streams_.size();
    st->request.remoteAddress.assign(remoteAddress_);
    streams_.push_back(st);
    return st;
}

void Http2Session::closeStream(Http2Stream& st) {
    st.closed = true;
    releaseSource(st);
    if (st.responding) {
        st.responding = false;
        --responding_;
        UpdateWatch();
    }
    std::size_t slot = st.slot;
    std::shared_ptr<Http2Stream> gone = std::move(streams_[slot]);
    if (slot + 1 != streams_.size()) {
        streams_[slot] = std::move(streams_.back());
        streams_[slot]->slot = slot;
    }
    streams_.pop_back();
    // Reused only when no handler coroutine or pending start still holds it.
    if (gone.use_count() == 1 && spare_.size() < kSpareStreams) {
        gone->Reset();
        spare_.push_back(std::move(gone));
    }
}

std::span<std::uint8_t> Http2Session::ReadBuffer() {
    std::size_t want = readSize_;
    if (readSize_ == 0 || (lastRead_ < kSmallRead / 4 && readSize_ > kSmallRead)) {
        want = kSmallRead;
    } else if (lastRead_ == readSize_) {
        want = kLargeRead;
    }
    if (want != readSize_) {
        readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
        readSize_ = want;
    }
    return {readBuffer_.get(), readSize_};
}

void Http2Session::DropReadBuffer() {
    if (readSize_ > 0 && lastRead_ < readSize_) {
        readBuffer_.reset();
        readSize_ = 0;
    }
    // A stream the peer reset while nothing was being sent.
    releaseIfIdle();
}

bool Http2Session::Receive(const std::uint8_t* data, std::size_t size) {
    lastRead_ = size;
    if (dead_ || condemned_) {
        return false;
    }
    receiving_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    bool started = true;
    try {
        startReadyStreams();
    } catch (...) {
        ready_.clear();  // out of memory: no state to go on from
        started = false;
    }
    receiving_ = false;
    if (rv < 0 || !started) {
        // Fatal for the connection: a bad preface, a flood, a failed callback. nghttp2 queues
        // no GOAWAY for these itself; one saying why goes out.
        endConnection(rv < 0 ? terminationCode(rv) : std::uint32_t{NGHTTP2_INTERNAL_ERROR});
        return false;
    }
    return !condemned_ && nghttp2_session_want_read(session_) != 0;
}

void Http2Session::startReadyStreams() {
    for (std::size_t i = 0; i < ready_.size() && !condemned_; ++i) {
        Http2Stream& st = *ready_[i];
        if (st.closed) {
            continue;
        }
        if (st.tooLarge) {
            reject(st, Rejection::HeaderTooLarge);
            refused();
            continue;
        }
        if (handlersRunning_ >= options_.maxConcurrentStreams) {
            // Handlers of reset streams still run: the peer waits for them to end.
            resetStream(st, NGHTTP2_REFUSED_STREAM);
            continue;
        }
        if (!st.authority) {
            st.request.host = st.hostField;
        }
        bool connect = st.request.method == "CONNECT";
        if (connect && st.request.target.empty()) {
            st.request.target = st.request.host;
        }
        std::string targetHost;
        if (!ParseTarget(st.request.target, connect, targetHost, st.request.path)) {
            reject(st, Rejection::BadRequest);
            refused();
            continue;
        }
        ++handlersRunning_;
        st.started = std::chrono::steady_clock::now();
        asio::co_spawn(executor_, serveStream(weak_from_this(), ready_[i], handler_),
                       logEscapedFault);
    }
    ready_.clear();
    UpdateWatch();
}

void Http2Session::FinishStream(Http2Stream& st, bool failed) {
    --handlersRunning_;
    if (st.closed || session_ == nullptr) {
        return;  // reset meanwhile: the result is dropped
    }
    unsigned status = st.response.status;
    // HTTP/2 has no final response with an informational status.
    bool badStatus = status < 200 || status > 999;
    if (!failed && badStatus) {
        log::Plain("http2: panic serving {}: invalid WriteHeader code {}", st.request.remoteAddress,
                   status);
    }
    // HTTP/2 is served over TLS only; a reset stream counts as a server error.
    metrics::CountRequest(metrics::Protocol::Http2, true, failed || badStatus ? 500 : status,
                          std::chrono::steady_clock::now() - st.started);
    if (failed || badStatus) {
        resetStream(st, NGHTTP2_INTERNAL_ERROR);
    } else {
        const Response& r = st.response;
        metrics::CountBytesSent(metrics::Protocol::Http2, r.body ? r.body->size()
                                                          : r.bodySource
                                                              ? r.bodySource->Length().value_or(0)
                                                              : 0);
        respond(st);
    }
    outputReady();
    UpdateWatch();
}

void Http2Session::resetStream(Http2Stream& st, std::uint32_t code) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code) != 0) {
        endConnection(NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Session::refused() {
    if (!condemned_ && abuse_.Refused(Http2AbuseMeter::Clock::now())) {
        endConnection(NGHTTP2_ENHANCE_YOUR_CALM);
    }
}

void Http2Session::streamOpened() {
    if (!condemned_ && abuse_.StreamOpened()) {
        endConnection(NGHTTP2_ENHANCE_YOUR_CALM);
    }
}

void Http2Session::endConnection(std::uint32_t code) {
    condemned_ = true;
    if (nghttp2_session_terminate_session(session_, code) != 0) {
        dead_ = true;  // not even a GOAWAY can be queued: the connection just ends
    }
    outputReady();
}

void Http2Session::Drain() {
    if (stop_ != Stop::None || dead_ || condemned_ || session_ == nullptr) {
        return;
    }
    stop_ = Stop::Announced;
    if (nghttp2_submit_shutdown_notice(session_) != 0 ||
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kStopPing) != 0) {
        finalGoaway();
        return;
    }
    stopTimer_.expires_after(kStopRoundTrip);
    stopTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto alive = weak.lock(); alive && !ec) {
            alive->finalGoaway();
        }
    });
    outputReady();
}

void Http2Session::finalGoaway() {
    if (stop_ != Stop::Announced) {
        return;
    }
    stop_ = Stop::Done;
    stopTimer_.cancel();
    if (dead_ || condemned_) {
        return;
    }
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0) != 0) {
        endConnection(NGHTTP2_INTERNAL_ERROR);
        return;
    }
    outputReady();
}

}  // namespace vesk::net::detail
