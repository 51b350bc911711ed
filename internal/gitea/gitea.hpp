#pragma once

// The Gitea REST API v1 as the system uses it: the version probe, repository lookup and file
// download, anonymous GET requests only. Safe for concurrent use; never changed after creation.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "internal/error/error.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace vesk::gitea {

namespace asio = boost::asio;

// The repository record Gitea returns; the system uses only its name, as Gitea spells it.
struct Repository {
    std::string name;
};

struct Options {
    std::string baseUrl;    // as configured; one trailing "/" is dropped
    std::string token;      // empty: no credentials
    std::string userAgent;  // "vesk"
    std::chrono::milliseconds timeout{10000};
};

class Client {
public:
    // Probes the server's version; fails with the texts of the version rules.
    static asio::awaitable<Result<std::shared_ptr<const Client>>> Create(
        Options options, httpclient::Client& http);

    asio::awaitable<Result<Repository>> GetRepo(std::string owner, std::string repo) const;
    // The bytes of a file of `ref` (never the large-file form).
    asio::awaitable<Result<std::string>> GetFile(std::string owner, std::string repo,
                                                  std::string ref, std::string path) const;

    const std::string& Version() const { return version_; }

    Client(Options options, httpclient::Client& http, std::string version);

private:
    Options options_;
    httpclient::Client& http_;
    std::string version_;
    bool rawRefAsQuery_ = true;  // 1.14.0 and later
};

}  // namespace vesk::gitea
