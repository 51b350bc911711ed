#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstring>
#include <exception>

#include "internal/net/detail/http2_session.hpp"
#include "internal/net/http2.hpp"

namespace vesk::net::detail {

namespace {

// A batch of output stops growing past this, so a peer that does not read holds the rest in
// nghttp2's queue, where its limits apply.
constexpr std::size_t kMaxBatchBytes = 128 * 1024;
// The frame-byte buffer a connection keeps between batches: bodies are not in it, so replies
// of a batch take a few hundred bytes each.
constexpr std::size_t kKeptOwnCapacity = 4 * 1024;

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

ssize_t Http2Callbacks::send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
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
int Http2Callbacks::sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header,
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

ssize_t Http2Callbacks::readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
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
ssize_t Http2Callbacks::readSource(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                   std::size_t length, std::uint32_t* flags,
                                   nghttp2_data_source* source, void* user) {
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
                       asio::bind_cancellation_slot(stream.pullCancel.slot(), logEscapedFault));
    }
    if (pulls_.empty()) {
        pulls.clear();
        pulls_.swap(pulls);  // keeps the capacity
    }
    UpdateWatch();
}

void Http2Session::PullEnded() { --pullsRunning_; }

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
    if (dead_ || sendFailed_ || session_ == nullptr) {
        return {};
    }
    if (nghttp2_session_send(session_) != 0) {
        // Out of memory or a failed callback: nghttp2 takes no further call to send, and what
        // it still holds never leaves; what is batched still goes, then the end.
        condemned_ = true;
        sendFailed_ = true;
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
    releaseIfIdle();  // the last reply is out
}

void Http2Session::releaseIfIdle() {
    if (!streams_.empty() || !ready_.empty() || !pulls_.empty() || !buffers_.empty()) {
        return;
    }
    std::string().swap(own_);
    std::vector<Piece>().swap(pieces_);
    std::vector<asio::const_buffer>().swap(buffers_);
    std::vector<SharedBody>().swap(batchBodies_);
    std::string().swap(fieldText_);
    std::vector<std::size_t>().swap(fieldLengths_);
    // The streams kept for reuse stay: a finished body source's coroutine may still be about
    // to let go of the cancellation slot of one of them.
}

bool Http2Session::Finished() const {
    if (dead_ || session_ == nullptr) {
        return true;
    }
    if (firstBuffer_ < buffers_.size()) {
        return false;
    }
    if (condemned_) {
        return sendFailed_ || nghttp2_session_want_write(session_) == 0;
    }
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

}  // namespace vesk::net::detail
