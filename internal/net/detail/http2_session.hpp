#pragma once

// What the parts of the HTTP/2 session share: a stream's state and the callbacks through which
// nghttp2 reaches the session. Input and stream lifecycle are in http2_session.cpp, output
// batching and streamed bodies in http2_output.cpp, response fields in http2_fields.cpp.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "internal/net/http2.hpp"

namespace vesk::net::detail {

struct Http2Stream {
    Request request;
    Response response;
    // When its handler was started, for the request duration.
    std::chrono::steady_clock::time_point started;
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

// nghttp2 calls back into the session through these; no exception may unwind through it.
struct Http2Callbacks {
    static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }
    static Http2Stream* stream(nghttp2_session* session, std::int32_t id) {
        return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    // Output: frames into the batch, bodies into DATA frames.
    static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                        void* user);
    static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header,
                        std::size_t length, nghttp2_data_source* source, void* user);
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*);
    static ssize_t readSource(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user);

    // Input: requests and their streams.
    static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int header(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                      std::size_t valueLength, std::uint8_t, void* user);
    static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int streamClosed(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user);
    // Resets the server sends, nghttp2's own included: the client's faults are counted.
    static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user);
};

// Logs a fault that escaped a stream's coroutine.
void logEscapedFault(std::exception_ptr e);

}  // namespace vesk::net::detail
