// Feeds arbitrary bytes, after the client preface, to the HTTP/2 server session without a
// socket: nghttp2's framing, HPACK and flow control with the server's callbacks, the request
// checks, the responses with their shared bodies, and the output batches. The first byte picks
// the size of the input pieces and of the short writes that take the output; the second byte
// says whether handlers answer at once or after a trip through the loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/log/log.hpp"
#include "internal/net/http2.hpp"

namespace asio = boost::asio;
using namespace vesk::net;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> answer(const Request& request, Response& response, bool later) {
    if (later) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (request.path == "/throw") {
        throw std::runtime_error("fault");
    }
    if (request.path == "/304") {
        response.status = 304;
    } else if (request.path == "/early") {
        response.status = 103;
    }
    response.SetHeader("X-Host", request.host);
    response.SetHeader("Bad Name", "x");
    response.body = Body::Of(request.target + request.path);
}

// Takes the session's output in writes of at most `step` bytes, as a slow socket would.
void drain(detail::Http2Session& session, std::size_t step) {
    for (int rounds = 0; rounds < 100000; ++rounds) {
        auto output = session.Output();
        if (output.empty()) {
            return;
        }
        std::size_t total = asio::buffer_size(output);
        session.Consumed(std::min(total, step));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk::log::SetSinkForTest([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t piece = 1 + data[0] % 97;
    std::size_t writeStep = data[0] & 0x80 ? 7 : 1 << 20;
    bool later = data[1] & 1;
    std::string input(kPreface);
    input.append(reinterpret_cast<const char*>(data) + 2, size - 2);

    asio::io_context io;
    auto handler = std::make_shared<const Handler>(
        [later](const Request& request, Response& response) -> asio::awaitable<void> {
            return answer(request, response, later);
        });
    Http2Options options;
    options.maxConcurrentStreams = 8;
    options.maxHeaderListBytes = 4096;
    auto session = detail::Http2Session::Create(io.get_executor(), handler, "192.0.2.1:1", options);
    if (!session) {
        return 0;
    }
    for (std::size_t at = 0; at < input.size(); at += piece) {
        std::string_view chunk = std::string_view(input).substr(at, piece);
        bool more = false;
        // Inside the loop, as on a connection: handlers that need no wait answer at once.
        asio::post(io, [&] {
            more =
                session->Receive(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        });
        io.restart();
        io.run();
        drain(*session, writeStep);
        if (!more || session->Finished()) {
            break;
        }
    }
    io.restart();
    io.run();
    drain(*session, writeStep);
    session.reset();
    // Handlers still running end without their connection.
    io.restart();
    io.run();
    return 0;
}
