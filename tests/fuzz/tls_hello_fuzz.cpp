// The parts of a ClientHello the server reads itself: the server_name extension body and the
// ALPN list. Any bytes must give a name that lies inside the input and meets the rules, or a
// failure; and an ALPN choice from the server's own list or none.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/server/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const unsigned char> input(data, size);
    auto name = vesk::server::ParseServerName(input);
    if (name && !name->empty()) {
        const char* begin = reinterpret_cast<const char*>(data);
        if (name->data() < begin || name->data() + name->size() > begin + size) __builtin_trap();
        if (name->size() > 255 || name->back() == '.') __builtin_trap();
        for (char c : *name) {
            if (c < 0x21 || c > 0x7e) __builtin_trap();
        }
    }
    std::string_view alpn = vesk::server::ChooseAlpn(input);
    if (!alpn.empty() && alpn != "http/0.9" && alpn != "http/1.0" && alpn != "http/1.1" &&
        alpn != "h2" && alpn != "h2c") {
        __builtin_trap();
    }
    return 0;
}
