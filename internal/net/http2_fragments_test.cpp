/*
 * Runs the HTTP/2 session over a scripted in-memory stream and checks that neither the cutting of
 * its input nor the way its writes are taken changes the answers. H2Peer produces a client's bytes
 * ahead of time, serve() plays them to ServeHttp2 and returns what the server wrote, and a peer
 * that made the same requests decodes it. The first test compares the decoded replies across
 * fragmentations. The second breaks the output at chosen bytes and expects exactly the bytes
 * before the break.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/net/http2.hpp"
#include "internal/net/testing/body_source.hpp"
#include "internal/net/testing/run.hpp"
#include "internal/net/testing/scripted_stream.hpp"

namespace vesk::net {
namespace {

using testing::RunUntil;
using testing::ScriptedStream;
using Input = ScriptedStream::Input;
using Output = ScriptedStream::Output;

// Length of the fixed text that opens a client's connection; the first frame starts right after
// it.
constexpr std::size_t kPrefaceBytes = 24;

// What one stream received. The defaulted comparison covers the fields in their order, the body
// and how the stream closed, so whole maps of replies can be compared.
struct Reply {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;
    bool operator==(const Reply&) const = default;
};

// The client: nghttp2's client session makes the bytes a client sends and reads the answers.
class H2Peer {
public:
    // The session gets this object as user data, and the callbacks file what they receive under
    // its stream number, creating the entry on first use. nghttp2 copies the callbacks, so they
    // can be deleted at once. SETTINGS is queued here because it must be the first frame a client
    // sends.
    H2Peer() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t nameLength, const std::uint8_t* value,
                          std::size_t valueLength, std::uint8_t, void* self) {
                static_cast<H2Peer*>(self)->replies_[frame->hd.stream_id].fields.emplace_back(
                    std::string(reinterpret_cast<const char*>(name), nameLength),
                    std::string(reinterpret_cast<const char*>(value), valueLength));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream,
                          const std::uint8_t* data, std::size_t length, void* self) {
                static_cast<H2Peer*>(self)->replies_[stream].body.append(
                    reinterpret_cast<const char*>(data), length);
                return 0;
            });
        // Called when a stream is finished or reset. An entry whose closed is still false
        // therefore belongs to an answer that was cut off.
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t stream, std::uint32_t error, void* self) {
                Reply& reply = static_cast<H2Peer*>(self)->replies_[stream];
                reply.closed = true;
                reply.error = error;
                return 0;
            });
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Peer() { nghttp2_session_del(session_); }
    // The session keeps pointers to this object and to entries of bodies_, which a copy would not
    // own.
    H2Peer(const H2Peer&) = delete;
    H2Peer& operator=(const H2Peer&) = delete;

    // Queues a request; its bytes appear with Send(). An empty body means none, and the request
    // then ends with its headers.
    void Request(std::string method, std::string path, std::string body = {}) {
        std::vector<std::pair<std::string, std::string>> fields = {{":method", std::move(method)},
                                                                   {":scheme", "https"},
                                                                   {":authority", "a.example"},
                                                                   {":path", std::move(path)}};
        // These entries point into the local fields. That is enough, as nghttp2 copies names and
        // values on submit unless told otherwise.
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                           reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        const bool withBody = !body.empty();
        if (withBody) {
            // The body is read later, during Send(), so it has to outlive this call. A list keeps
            // its address valid when further bodies are added.
            bodies_.push_back({std::move(body), 0});
            provider.source.ptr = &bodies_.back();
            provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                        std::size_t length, std::uint32_t* flags,
                                        nghttp2_data_source* source, void*) -> ssize_t {
                // The pair holds the text and how much of it has been handed out. The end flag
                // goes with the last bytes, so "hello world" needs a single call.
                auto* pending = static_cast<std::pair<std::string, std::size_t>*>(source->ptr);
                std::size_t n = std::min(length, pending->first.size() - pending->second);
                std::copy_n(pending->first.data() + pending->second, n, buf);
                pending->second += n;
                if (pending->second == pending->first.size()) {
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                }
                return static_cast<ssize_t>(n);
            };
        }
        // Submitting returns the new stream number, 1, 3, 5 and so on, or a negative error.
        ASSERT_GT(nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                         withBody ? &provider : nullptr, nullptr),
                  0);
    }
    void Goaway() {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, {}, 0);
    }

    // Everything submitted so far, as bytes on the wire.
    std::string Send() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            // The returned bytes belong to the session and last until the next call, so they are
            // copied at once. Zero means nothing is left and a negative value an error; both end
            // the loop.
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) {
                return out;
            }
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }
    // Reads the server's bytes; false when they break the protocol.
    bool Receive(std::string_view bytes) {
        // On success nghttp2 consumes all the input and returns its size; a negative value is an
        // error.
        ssize_t n = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return n == static_cast<ssize_t>(bytes.size());
    }
    const std::map<std::int32_t, Reply>& Replies() const { return replies_; }

private:
    nghttp2_session* session_ = nullptr;
    std::list<std::pair<std::string, std::size_t>> bodies_;
    std::map<std::int32_t, Reply> replies_;
};

// A client's requests: plain, with a body, streamed replies of known and unknown length, and
// a body of several DATA frames; then a GOAWAY, so the server ends the connection itself once
// it has answered.
std::string clientBytes(H2Peer& peer) {
    // The order fixes the stream numbers the test relies on: 1 for /alpha, 3 for /upload, 5 for
    // /known, 7 for /unknown and 9 for /big.
    peer.Request("GET", "/alpha?q=1");
    peer.Request("POST", "/upload", "hello world");
    peer.Request("GET", "/known");
    peer.Request("GET", "/unknown");
    peer.Request("GET", "/big");
    // Taken before the GOAWAY is submitted, so the requests come first in the bytes.
    std::string bytes = peer.Send();
    peer.Goaway();
    return bytes + peer.Send();
}

// The outcome of one run. ended says that the session's coroutine finished, whether or not it
// threw.
struct Served {
    std::string written;
    bool ended = false;
    std::size_t writesAfterFailure = 0;
};

Served serve(Input input, Output output = {}) {
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), std::move(input), std::move(output));
    // The /big body of 40000 bytes takes several DATA frames of at most 16384, yet stays below the
    // default window of 65535. It has to, since the input is fixed in advance and holds no
    // WINDOW_UPDATE.
    auto handler = std::make_shared<const Handler>(testing::EchoHandler(40000));
    Served run;
    asio::co_spawn(io, ServeHttp2(stream, handler, "192.0.2.1:1234"),
                   [&](std::exception_ptr) { run.ended = true; });
    // One run() to the end, as a server's loop runs: memory Asio recycles through a thread's
    // cache stays there for the run, where separate run_one() calls would each free theirs.
    // The timer bounds the test, not the session.
    asio::steady_timer bound(io, std::chrono::seconds(20));
    bound.async_wait([&](boost::system::error_code ec) {
        // A cancelled timer arrives here with an error code and must not stop the loop; only a
        // real timeout does.
        if (!ec) io.stop();
    });
    // Looks every millisecond whether the session has ended and then cancels the timer. Otherwise
    // run() would stay busy with it for the full 20 seconds.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!run.ended) {
                asio::steady_timer tick(io, std::chrono::milliseconds(1));
                co_await tick.async_wait(asio::use_awaitable);
            }
            bound.cancel();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(run.ended) << "the session did not end";
    run.written = stream.Written();
    run.writesAfterFailure = stream.WritesAfterFailure();
    return run;
}

// Where each frame of `bytes` (from `from` on) starts, and the end.
std::vector<std::size_t> frameStarts(std::string_view bytes, std::size_t from) {
    // The result has one entry more than there are frames, so neighbouring entries always enclose
    // one.
    std::vector<std::size_t> starts;
    for (std::size_t at = from; at + 9 <= bytes.size();) {
        starts.push_back(at);
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        // A frame is a 9-byte header, whose first three bytes give the payload length with the
        // highest first, and then the payload. Length bytes 0, 1, 2 mean 258, so the next frame
        // starts 267 bytes on.
        at += 9 + ((std::size_t(b(0)) << 16) | (b(1) << 8) | b(2));
    }
    starts.push_back(bytes.size());
    return starts;
}

TEST(Http2Fragments, EveryCutOfThePrefaceFramesAndWritesGivesTheSameResponses) {
    H2Peer reference;
    const std::string input = clientBytes(reference);
    const Served whole = serve(Input::Whole(input, ScriptedStream::End::Hold));
    ASSERT_TRUE(whole.ended);
    ASSERT_TRUE(reference.Receive(whole.written));
    const std::map<std::int32_t, Reply> expected = reference.Replies();
    // Stops the test here if a reply is missing, because at() below would throw.
    ASSERT_EQ(expected.size(), 5u);
    for (const auto& [stream, reply] : expected) {
        EXPECT_TRUE(reply.closed && reply.error == 0) << stream;
    }
    EXPECT_EQ(expected.at(1).body, "GET /alpha?q=1 on a.example");
    EXPECT_EQ(expected.at(5).body, "hello world");
    EXPECT_EQ(expected.at(9).body.size(), 40000u);

    const std::vector<std::size_t> starts = frameStarts(input, kPrefaceBytes);
    std::vector<std::size_t> insideHeaders, acrossFrames;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        // Offset 4 cuts after the length and type, offset 8 just before the last header byte.
        insideHeaders.push_back(starts[i] + 4);
        insideHeaders.push_back(starts[i] + 8);
        // Cuts in the middle of each payload, so a piece runs from one frame into the next with a
        // whole header inside. For a payload of 100 bytes that is 59 after the start; an empty one
        // is cut at its end.
        acrossFrames.push_back(starts[i] + 9 + (starts[i + 1] - starts[i] - 9) / 2);
    }
    const auto hold = ScriptedStream::End::Hold;
    struct Fragmentation {
        const char* name;
        Input input;
    };
    const std::vector<Fragmentation> fragmentations = {
        {"every byte", Input::EveryByte(input, hold)},
        {"inside the preface", Input::Cut(input, {3, 12, 23, kPrefaceBytes}, hold)},
        {"each frame alone", Input::Cut(input, starts, hold)},
        {"inside every frame header", Input::Cut(input, insideHeaders, hold)},
        {"across frames", Input::Cut(input, acrossFrames, hold)},
    };
    struct Writes {
        const char* name;
        Output output;
    };
    const std::vector<Writes> writes = {
        {"taken whole", {}},
        {"in pieces of 7 and 1000", Output::InPieces({7, 1000})},
        {"would block, then 4096 at a time", Output::WouldBlock({4096})},
    };
    // Five ways to cut the input times three ways to take the output make 15 sessions, each
    // compared with the uncut run.
    for (const auto& f : fragmentations) {
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(f.name) + ", writes " + w.name);
            Served run = serve(f.input, w.output);
            EXPECT_TRUE(run.ended);
            // A fresh peer for each run, as a session keeps its state. It makes the same requests
            // so that its streams exist when the replies come in; the bytes themselves are not
            // needed.
            H2Peer peer;
            clientBytes(peer);
            EXPECT_TRUE(peer.Receive(run.written));
            EXPECT_EQ(peer.Replies(), expected);
        }
    }
}

TEST(Http2Fragments, AFailedWriteEndsTheSessionAtThatByte) {
    H2Peer reference;
    const std::string input = clientBytes(reference);
    struct Writes {
        const char* name;
        Output output;
    };
    const std::vector<Writes> writes = {
        {"written at once", {}},
        {"written through the loop", Output::WouldBlock()},
    };
    for (const auto& w : writes) {
        // The unbroken run with the same kind of writes gives the bytes a failing run is measured
        // against.
        const std::string full =
            serve(Input::Whole(input, ScriptedStream::End::Hold), w.output).written;
        // Every byte of the first frames, and around each frame boundary after them.
        std::vector<std::size_t> at;
        // Zero is included, where the very first write fails. No bound is needed, as the
        // 40000-byte body makes the full output far longer.
        for (std::size_t n = 0; n < 200; ++n) {
            at.push_back(n);
        }
        for (std::size_t start : frameStarts(full, 0)) {
            // The last byte before a frame, its first two bytes and the first after its header.
            // For start 0 the subtraction wraps to a huge value, which the check below drops along
            // with positions past the end.
            for (std::size_t n : {start - 1, start, start + 1, start + 9}) {
                if (n < full.size()) {
                    at.push_back(n);
                }
            }
        }
        for (std::size_t n : at) {
            SCOPED_TRACE(std::string(w.name) + ", failing at byte " + std::to_string(n));
            Served run =
                serve(Input::Whole(input, ScriptedStream::End::Hold), w.output.FailingAt(n));
            ASSERT_TRUE(run.ended);
            ASSERT_EQ(run.written, full.substr(0, n));
            // After a failed write the session has to end without trying another.
            ASSERT_EQ(run.writesAfterFailure, 0u);
        }
    }
}

}  // namespace
}  // namespace vesk::net
