// The PROXY header parser over any bytes, fed whole and in pieces whose sizes the first byte
// picks: the outcome, where the header ends and the client's address must not depend on how
// the bytes arrived, and the header never takes more than the format's longest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/net/proxy_protocol.hpp"

using vesk::net::ProxyHeaderParser;

namespace {

struct Outcome {
    ProxyHeaderParser::Status status;
    std::size_t used;
    std::optional<boost::asio::ip::tcp::endpoint> source;
};

Outcome feed(std::string_view input, std::size_t piece) {
    ProxyHeaderParser parser;
    std::size_t offset = 0;
    while (true) {
        const std::string_view part = input.substr(offset, piece);
        const auto step = parser.Take(part);
        if (step.used > part.size()) __builtin_trap();
        if (step.status == ProxyHeaderParser::Status::More) {
            if (step.used != part.size()) __builtin_trap();
            offset += step.used;
            if (offset == input.size()) return {step.status, offset, std::nullopt};
            continue;
        }
        offset += step.used;
        if (step.status == ProxyHeaderParser::Status::Invalid) {
            return {step.status, 0, std::nullopt};
        }
        return {step.status, offset, parser.Source()};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 32 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = feed(input, input.size() + 1);
    const Outcome split = feed(input, piece);
    if (whole.status != split.status || whole.used != split.used || whole.source != split.source) {
        __builtin_trap();
    }
    if (whole.status == ProxyHeaderParser::Status::Done &&
        whole.used > std::max(ProxyHeaderParser::kMaxV1, ProxyHeaderParser::kMaxV2)) {
        __builtin_trap();
    }
    return 0;
}
