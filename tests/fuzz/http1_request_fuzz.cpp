// Feeds arbitrary bytes to the HTTP/1.x server's request reading: Beast's parser with the
// server's callbacks, the checks before the handler, and the target parsing, in pieces of
// the sizes the first byte picks, for as many pipelined requests as the input holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/net/detail/http1_codec.hpp"

namespace http = boost::beast::http;
using namespace vesk::net;

// Runs the request-reading steps on fuzz input without a socket. The first byte sets the piece
// size, and the rest serves both as a target for ParseTarget and as the byte stream for the
// parser. Pieces collect in a buffer that outlives each message, so bytes left after one request
// begin the next. A run ends on a parse error, a head that InterpretHead turns down, exhausted
// input or sixteen messages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Gives 1 to 64, never zero, so the offset always advances: a first byte of 130 gives 3.
    std::size_t piece = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string host;
    std::string path;
    detail::ParseTarget(input.substr(0, input.find(' ')), input.starts_with("CONNECT"), host, path);

    detail::RequestHead head;
    Request request;
    Response response;
    std::string buffered;
    std::size_t offset = 0;
    for (int message = 0; message < 16; ++message) {
        head.Clear();
        detail::RequestParser parser(head);
        parser.header_limit(64 * 1024);
        parser.body_limit(boost::none);
        // Makes the parser stop once the header is complete, so the head is checked before any
        // body is read.
        parser.eager(false);
        bool checked = false;
        for (;;) {
            if (parser.is_done()) {
                break;
            }
            boost::beast::error_code ec;
            std::size_t used = 0;
            if (!buffered.empty()) {
                used = parser.put(boost::asio::buffer(buffered), ec);
                buffered.erase(0, used);
            }
            // need_more just means the buffered bytes end mid-element, so it leads to another
            // piece.
            if (ec && ec != http::error::need_more) {
                detail::RejectionForParseError(ec, buffered);
                return 0;
            }
            if (parser.is_header_done() && !checked) {
                checked = true;
                if (detail::InterpretHead(head, request)) {
                    return 0;
                }
                parser.eager(true);
                // Goes back to the top because a request without a body may already be done.
                continue;
            }
            // Progress was made, so the remaining bytes are tried before more are added.
            if (!ec && used > 0) {
                continue;
            }
            if (offset >= input.size()) {
                return 0;
            }
            buffered.append(input.substr(offset, piece));
            offset += piece;
        }
        response.body = Body::Of(request.path);
        std::string out;
        detail::WriteResponseHead(out, response, head.version, parser.keep_alive(),
                                  head.method == "HEAD");
    }
    return 0;
}
