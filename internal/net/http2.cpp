#include "internal/net/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <exception>

#include "internal/net/detail/http1_codec.hpp"

namespace vesk::net::detail {

struct Http2Stream {
    Request request;
    Response response;
    // How much of the body nghttp2 has been promised.
    std::size_t bodyOffset = 0;
    // A streamed body: the piece being sent, how much of it nghttp2 has taken, the body's bytes
    // so far. One piece is asked for at a time, once the previous one is written.
    std::string_view piece;
    std::size_t pieceOffset = 0;
    std::uint64_t sourceSent = 0;
    bool pullQueued = false;  // waits for the batch holding the last piece to be written
    bool pulling = false;     // the source's Next() is running
    bool sourceEnded = false;
    bool responding = false;  // a body is being sent
    asio::cancellation_signal pullCancel;
    std::int32_t id = 0;
    std::size_t slot = 0;
    std::size_t headerBytes = 0;
    std::string hostField;
    bool authority = false;
    bool tooLarge = false;
    bool complete = false;
    bool closed = false;

    void Reset() {
        request.method.clear();
        request.host.clear();
        request.path.clear();
        request.target.clear();
        response.status = 200;
        response.headers.clear();
        response.body.reset();
        response.bodySource.reset();
        bodyOffset = 0;
        piece = {};
        pieceOffset = 0;
        sourceSent = 0;
        pullQueued = false;
        pulling = false;
        sourceEnded = false;
        responding = false;
        headerBytes = 0;
        hostField.clear();
        authority = false;
        tooLarge = false;
        complete = false;
        closed = false;
    }
};

namespace {

// Reads go to a buffer of the small size, which holds a burst of requests, or of the large
// one, a full frame, while reads fill the small one (uploads).
constexpr std::size_t kSmallRead = 4 * 1024;
constexpr std::size_t kLargeRead = 16 * 1024;
// A batch of output stops growing past this, so a peer that does not read holds the rest in
// nghttp2's queue, where its limits apply.
constexpr std::size_t kMaxBatchBytes = 128 * 1024;
// The frame-byte buffer a connection keeps between batches: bodies are not in it, so replies
// of a batch take a few hundred bytes each.
constexpr std::size_t kKeptOwnCapacity = 4 * 1024;
constexpr std::size_t kSpareStreams = 16;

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

// The status and text of a request the server answers itself, as HTTP/1.x words them.
std::pair<unsigned, SharedBody> rejectionReply(Rejection rejection) {
    static const auto badRequest = Body::Of("400 Bad Request");
    static const auto tooLarge = Body::Of("431 Request Header Fields Too Large");
    if (rejection == Rejection::HeaderTooLarge) {
        return {431, tooLarge};
    }
    return {400, badRequest};
}

// Fields that describe the HTTP/1.x connection, not the message; RFC 9113 8.2.2 makes a
// message carrying them malformed. Content-Length is the server's to set.
bool droppedField(std::string_view name) {
    for (std::string_view dropped : {"connection", "keep-alive", "proxy-connection",
                                     "transfer-encoding", "upgrade", "te", "content-length"}) {
        if (beast::iequals(name, dropped)) {
            return true;
        }
    }
    return !name.empty() && name[0] == ':';
}

void appendLower(std::string& out, std::string_view text) {
    for (char c : text) {
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
}

// RFC 9113 8.2.1: a value carries no CR, LF or NUL and no surrounding blanks; as for
// HTTP/1.x, line breaks become blanks instead of failing the response.
void appendValue(std::string& out, std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') {
            out[i] = ' ';
        }
    }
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

void logEscaped(std::exception_ptr e) {
    detail::LogUnexpectedFault(e, "http2: stream ended by an unexpected fault");
}

// Asks a stream's body source for its next piece. A stream closed meanwhile, or a session
// gone, lets the source go as soon as it has answered.
asio::awaitable<void> pullPiece(std::weak_ptr<Http2Session> session,
                                std::shared_ptr<Http2Stream> stream) {
    Result<std::string_view> piece = Fail("body source failed");
    try {
        piece = co_await stream->response.bodySource->Next();
    } catch (const std::exception& e) {
        piece = Fail(e.what());
    }
    stream->pulling = false;
    auto alive = session.lock();
    if (alive) {
        alive->PullEnded();
    }
    if (!alive || stream->closed) {
        stream->response.bodySource.reset();
        co_return;
    }
    alive->PieceArrived(*stream, piece);
}

}  // namespace

// nghttp2 calls back into the session through these; no exception may unwind through it.
struct Http2Callbacks {
    static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }
    static Http2Stream* stream(nghttp2_session* session, std::int32_t id) {
        return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                        void* user) {
        Http2Session& s = self(user);
        if (s.batchFull()) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        try {
            s.appendOwn(data, length);
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return static_cast<ssize_t>(length);
    }

    // A DATA frame of a shared body: its header here, the payload referenced in place.
    static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header,
                        std::size_t length, nghttp2_data_source* source, void* user) {
        Http2Session& s = self(user);
        if (s.batchFull()) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        auto* st = static_cast<Http2Stream*>(source->ptr);
        static constexpr std::array<std::uint8_t, 256> zeros{};
        try {
            s.appendOwn(header, 9);
            std::size_t padding = frame->data.padlen;
            if (padding > 0) {
                std::uint8_t padLength = static_cast<std::uint8_t>(padding - 1);
                s.appendOwn(&padLength, 1);
            }
            s.appendShared(st->response.body, st->bodyOffset - length, length);
            if (padding > 1) {
                s.appendOwn(zeros.data(), padding - 1);
            }
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* st = static_cast<Http2Stream*>(source->ptr);
        std::size_t size = st->response.body->size();
        std::size_t n = std::min(length, size - st->bodyOffset);
        st->bodyOffset += n;
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (st->bodyOffset == size) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    // A DATA frame of a streamed body, copied: the stream, and its source with the piece, may
    // go before the batch that holds the frame is written.
    static ssize_t readSource(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* st = static_cast<Http2Stream*>(source->ptr);
        if (st->pieceOffset < st->piece.size()) {
            std::size_t n = std::min(length, st->piece.size() - st->pieceOffset);
            std::memcpy(buf, st->piece.data() + st->pieceOffset, n);
            st->pieceOffset += n;
            return static_cast<ssize_t>(n);
        }
        if (st->sourceEnded) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        if (!st->pullQueued && !st->pulling) {
            Http2Session& s = self(user);
            try {
                s.pulls_.push_back(s.streams_[st->slot]);
            } catch (...) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            st->pullQueued = true;
        }
        return NGHTTP2_ERR_DEFERRED;
    }

    static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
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
        return 0;
    }

    static int header(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                      std::size_t valueLength, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;  // trailers: nothing the server uses
        }
        Http2Stream* st = stream(session, frame->hd.stream_id);
        if (st == nullptr) {
            return 0;
        }
        // An HPACK bomb expands into many fields: past the limit they cost a count, no copy.
        st->headerBytes += nameLength + valueLength + 32;
        if (st->headerBytes > self(user).options_.maxHeaderListBytes) {
            st->tooLarge = true;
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

    static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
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

    static int streamClosed(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
        if (Http2Stream* st = stream(session, id)) {
            self(user).closeStream(*st);
        }
        return 0;
    }
};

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
      wake_(executor) {
    const nghttp2_session_callbacks* cbs = callbacks();
    nghttp2_option* option = nullptr;
    if (cbs == nullptr || nghttp2_option_new(&option) != 0) {
        return;
    }
    nghttp2_option_set_max_settings(option, options_.maxSettingsEntries);
    nghttp2_option_set_max_outbound_ack(option, options_.maxOutboundAcks);
    nghttp2_option_set_max_continuations(option, options_.maxContinuations);
    nghttp2_option_set_stream_reset_rate_limit(option, options_.resetBurst,
                                               options_.resetsPerSecond);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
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

void Http2Session::startPulls() {
    // Swapped out first: a source that answers at once comes back here through PieceArrived.
    std::vector<std::shared_ptr<Http2Stream>> pulls;
    pulls.swap(pulls_);
    for (auto& st : pulls) {
        st->pullQueued = false;
        if (st->closed || !st->response.bodySource) {
            continue;
        }
        st->pulling = true;
        ++pullsRunning_;
        Http2Stream& stream = *st;
        asio::co_spawn(executor_, pullPiece(weak_from_this(), std::move(st)),
                       asio::bind_cancellation_slot(stream.pullCancel.slot(), logEscaped));
    }
    if (pulls_.empty()) {
        pulls.clear();
        pulls_.swap(pulls);  // keeps the capacity
    }
    UpdateWatch();
}

void Http2Session::PullEnded() { --pullsRunning_; }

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

void Http2Session::PieceArrived(Http2Stream& st, const Result<std::string_view>& piece) {
    const std::optional<std::uint64_t> length = st.response.bodySource->Length();
    bool failed = !piece.has_value();
    if (!failed) {
        std::size_t size = piece->size();
        failed =
            length && (size > *length - st.sourceSent || (size == 0 && st.sourceSent != *length));
    }
    if (failed) {
        // The client must not take a truncated body for a whole one.
        st.response.bodySource.reset();
        resetStream(st, NGHTTP2_INTERNAL_ERROR);
    } else {
        st.piece = *piece;
        st.pieceOffset = 0;
        st.sourceSent += piece->size();
        if (piece->empty()) {
            st.sourceEnded = true;
            st.response.bodySource.reset();
        }
        if (nghttp2_session_resume_data(session_, st.id) != 0) {
            st.response.bodySource.reset();  // out of memory: the body cannot go on
            resetStream(st, NGHTTP2_INTERNAL_ERROR);
        }
    }
    WakeWriter();
    UpdateWatch();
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
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        Http2Stream& st = *ready_[i];
        if (st.closed) {
            continue;
        }
        if (st.tooLarge) {
            reject(st, Rejection::HeaderTooLarge);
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
            continue;
        }
        ++handlersRunning_;
        asio::co_spawn(executor_, serveStream(weak_from_this(), ready_[i], handler_), logEscaped);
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
    if (failed || badStatus) {
        resetStream(st, NGHTTP2_INTERNAL_ERROR);
    } else {
        respond(st);
    }
    outputReady();
    UpdateWatch();
}

void Http2Session::reject(Http2Stream& st, Rejection rejection) {
    auto [status, text] = rejectionReply(rejection);
    st.response.status = status;
    st.response.headers.clear();
    st.response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    st.response.body = std::move(text);
    respond(st);
}

void Http2Session::respond(Http2Stream& st) {
    const Response& response = st.response;
    unsigned status = response.status;
    // RFC 9110 6.4.1: no content with 204 and 304; HEAD gets the length but no body.
    bool bodyAllowed = status != 204 && status != 304;
    bool streamed = response.bodySource != nullptr;
    std::optional<std::uint64_t> bodySize = streamed        ? response.bodySource->Length()
                                            : response.body ? response.body->size()
                                                            : 0;
    bool bodyFollows = bodyAllowed && (streamed || *bodySize > 0) && st.request.method != "HEAD";
    if (streamed && !bodyFollows) {
        st.response.bodySource.reset();  // HEAD, 204, 304: the head says it all
    }

    // Every name and value goes into one text first; nghttp2 copies the fields on submit.
    fieldText_.clear();
    fieldLengths_.clear();
    auto field = [this](std::size_t start) { fieldLengths_.push_back(fieldText_.size() - start); };
    std::size_t start = fieldText_.size();
    fieldText_.append(":status");
    field(start);
    start = fieldText_.size();
    char digits[24];
    fieldText_.append(digits, std::to_chars(digits, digits + sizeof(digits), status).ptr);
    field(start);
    bool dateSet = false;
    for (const auto& [name, value] : response.headers) {
        if (droppedField(name)) {
            continue;
        }
        start = fieldText_.size();
        appendLower(fieldText_, name);
        if (nghttp2_check_header_name(
                reinterpret_cast<const std::uint8_t*>(fieldText_.data() + start),
                fieldText_.size() - start) == 0) {
            fieldText_.resize(start);  // a name HTTP/2 cannot carry would fail the response
            continue;
        }
        field(start);
        dateSet = dateSet || beast::iequals(name, "date");
        start = fieldText_.size();
        appendValue(fieldText_, value);
        field(start);
    }
    if (!dateSet) {
        start = fieldText_.size();
        fieldText_.append("date");
        field(start);
        start = fieldText_.size();
        fieldText_.append(CurrentHttpDate());
        field(start);
    }
    if (bodyAllowed && bodySize) {
        start = fieldText_.size();
        fieldText_.append("content-length");
        field(start);
        start = fieldText_.size();
        fieldText_.append(digits, std::to_chars(digits, digits + sizeof(digits), *bodySize).ptr);
        field(start);
    }

    thread_local std::vector<nghttp2_nv> fields;
    fields.clear();
    auto* text = reinterpret_cast<std::uint8_t*>(fieldText_.data());
    for (std::size_t i = 0; i + 1 < fieldLengths_.size(); i += 2) {
        std::size_t nameLength = fieldLengths_[i];
        std::size_t valueLength = fieldLengths_[i + 1];
        fields.push_back({text, text + nameLength, nameLength, valueLength, NGHTTP2_NV_FLAG_NONE});
        text += nameLength + valueLength;
    }

    nghttp2_data_provider provider{};
    if (bodyFollows) {
        st.responding = true;
        ++responding_;
        st.bodyOffset = 0;
        provider.source.ptr = &st;
        provider.read_callback = streamed ? &Http2Callbacks::readSource : &Http2Callbacks::readBody;
    }
    if (nghttp2_submit_response(session_, st.id, fields.data(), fields.size(),
                                bodyFollows ? &provider : nullptr) != 0) {
        // Out of memory: the stream must not wait for an answer that never comes, nor the
        // connection's watch for a body that is not on its way.
        if (bodyFollows) {
            st.responding = false;
            --responding_;
        }
        st.response.bodySource.reset();
        resetStream(st, NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Session::resetStream(Http2Stream& st, std::uint32_t code) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code) != 0) {
        endConnection(NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Session::endConnection(std::uint32_t code) {
    condemned_ = true;
    if (nghttp2_session_terminate_session(session_, code) != 0) {
        dead_ = true;  // not even a GOAWAY can be queued: the connection just ends
    }
    outputReady();
}

void Http2Session::outputReady() {
    // Output made while input is handled goes out with the reply to that input.
    if (!receiving_) {
        WakeWriter();
    }
}

void Http2Session::WakeWriter() {
    if (parked_) {
        wake_.cancel();
    }
}

asio::awaitable<void> Http2Session::WaitForOutput() {
    parked_ = true;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    parked_ = false;
}

bool Http2Session::batchFull() const { return batchBytes_ >= kMaxBatchBytes; }

void Http2Session::appendOwn(const void* data, std::size_t size) {
    if (!pieces_.empty() && pieces_.back().data == nullptr) {
        pieces_.back().size += size;
    } else {
        pieces_.push_back({nullptr, own_.size(), size});
    }
    own_.append(static_cast<const char*>(data), size);
    batchBytes_ += size;
}

void Http2Session::appendShared(const SharedBody& body, std::size_t offset, std::size_t size) {
    if (batchBodies_.empty() || batchBodies_.back() != body) {
        batchBodies_.push_back(body);
    }
    pieces_.push_back({body->data() + offset, 0, size});
    batchBytes_ += size;
}

std::span<const asio::const_buffer> Http2Session::Output() {
    if (firstBuffer_ < buffers_.size()) {
        return {buffers_.data() + firstBuffer_, buffers_.size() - firstBuffer_};
    }
    if (dead_ || session_ == nullptr) {
        return {};
    }
    if (nghttp2_session_send(session_) != 0) {
        // Out of memory or a failed callback: what is batched still goes, then the end.
        condemned_ = true;
    }
    buffers_.reserve(pieces_.size());
    for (const Piece& piece : pieces_) {
        const char* data = piece.data != nullptr ? piece.data : own_.data() + piece.offset;
        buffers_.emplace_back(data, piece.size);
    }
    if (buffers_.empty() && !pulls_.empty()) {
        startPulls();  // nothing of theirs left to write
    }
    return {buffers_.data(), buffers_.size()};
}

void Http2Session::Consumed(std::size_t bytes) {
    while (bytes > 0 && firstBuffer_ < buffers_.size()) {
        asio::const_buffer& buffer = buffers_[firstBuffer_];
        if (bytes < buffer.size()) {
            buffer += bytes;
            return;
        }
        bytes -= buffer.size();
        ++firstBuffer_;
    }
    if (firstBuffer_ < buffers_.size()) {
        return;
    }
    buffers_.clear();
    pieces_.clear();
    firstBuffer_ = 0;
    if (!pulls_.empty()) {
        startPulls();  // their last pieces are written
    }
    batchBytes_ = 0;
    batchBodies_.clear();
    own_.clear();
    if (own_.capacity() > kKeptOwnCapacity) {
        std::string().swap(own_);
    }
}

bool Http2Session::Finished() const {
    if (dead_ || session_ == nullptr) {
        return true;
    }
    if (firstBuffer_ < buffers_.size()) {
        return false;
    }
    if (condemned_) {
        return nghttp2_session_want_write(session_) == 0;
    }
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

}  // namespace vesk::net::detail
