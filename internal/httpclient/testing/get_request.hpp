#pragma once

// The plain GET request most tests send (tests only).

#include <string>
#include <utility>

#include "internal/httpclient/httpclient.hpp"

namespace vesk::httpclient::testing {

// A GET request for `url` with every other field at its default.
inline Request GetRequest(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

}  // namespace vesk::httpclient::testing
