#pragma once

// Page serving: one file of the branch "pages", fetched from Gitea's raw endpoint, typed by its
// extension, cached for six hours and revalidated with If-Modified-Since.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "internal/net/http.hpp"

namespace vesk::pages {

namespace asio = boost::asio;

// Writes the whole reply into `w` (whose "Server" header is already set).
asio::awaitable<void> ServeFile(std::string username, std::string reponame, std::string path,
                                std::string giteaUrl, net::Response& w);

// The MIME type of a path by its extension; empty when no table knows it.
std::string MimeTypeOf(std::string_view path);

void ClearCacheForTest();

}  // namespace vesk::pages
