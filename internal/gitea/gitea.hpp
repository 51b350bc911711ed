#pragma once

// The Gitea REST API v1 as the system uses it: the version probe, repository lookup, file
// download and whether an owner exists, anonymous GET requests only. Safe for concurrent use; never
// changed after creation.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/metrics/metrics.hpp"

namespace vesk::gitea {

namespace asio = boost::asio;

// The repository record Gitea returns; the system uses only its name, as Gitea spells it.
struct Repository {
    std::string name;
};

struct Options {
    std::string baseUrl;  // as configured; one trailing "/" is dropped
    std::string token;    // empty: no credentials
    std::string userAgent = "vesk";
    std::chrono::milliseconds timeout{10000};
};

// A version number as Gitea reports it, compared like hashicorp/go-version: numeric segments
// (at least three, missing ones are zero), then the pre-release ("1.14.0-rc1" comes before
// "1.14.0"); build metadata after "+" ("1.14.0+dev-12-gabc") plays no part.
struct ServerVersion {
    std::vector<int64_t> segments;
    std::string prerelease;
    std::string metadata;

    // nullopt when the text is no version ("Malformed version").
    static std::optional<ServerVersion> Parse(std::string_view text);
    // Negative, zero or positive as this version is older than, equal to or newer than `other`.
    int Compare(const ServerVersion& other) const;
};

// Percent-encoding as the requests need it (RFC 3986). A path segment keeps the characters
// allowed in a segment; "." and ".." are encoded as well, so that they are never taken as dot
// segments. A file path is encoded segment by segment, the "/" between them kept. A query value
// keeps only unreserved characters.
std::string EscapePathSegment(std::string_view segment);
std::string EscapePath(std::string_view path);
std::string EscapeQueryValue(std::string_view value);

class Client {
public:
    // Probes the server's version; fails with the texts of the version rules.
    static asio::awaitable<Result<std::shared_ptr<const Client>>> Create(Options options,
                                                                         httpclient::Client& http);

    asio::awaitable<Result<Repository>> GetRepo(std::string owner, std::string repo) const;
    // The bytes of a file of `ref` (never the large-file form).
    asio::awaitable<Result<std::string>> GetFile(std::string owner, std::string repo,
                                                 std::string ref, std::string path) const;
    // Whether a user or an organisation of that name exists (Gitea answers both with 200 and
    // neither with 404); any other answer is an error.
    asio::awaitable<Result<bool>> OwnerExists(std::string owner) const;

    const std::string& Version() const { return version_; }

    // A client for a server of a known version (the probe's answer, as reported).
    Client(Options options, httpclient::Client& http, std::string version);

private:
    // GET base + "/api/v1" + path, counted as `kind`; the body of a 2xx answer, otherwise the
    // API's error text.
    asio::awaitable<Result<std::string>> get(metrics::GiteaKind kind, std::string path) const;
    // The same request; any answer, whatever its status.
    asio::awaitable<Result<httpclient::Response>> fetch(metrics::GiteaKind kind,
                                                        std::string path) const;

    Options options_;
    httpclient::Client& http_;
    std::string version_;
    bool rawRefAsQuery_ = true;  // 1.14.0 and later
};

}  // namespace vesk::gitea
