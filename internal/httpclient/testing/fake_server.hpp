#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound HTTP. It records every request
// (with the TCP connection it came on) and answers from a handler, either with a well-formed
// reply or with raw bytes, optionally late, never, or closing the connection afterwards.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::httpclient::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // exactly as it came on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // The first value of a field (any letter case), or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // Content-Length is added unless the headers set it
    // When set, these bytes are written instead of a reply built from the fields above.
    std::optional<std::string> raw;
    bool close = false;                  // close the connection after writing
    std::chrono::milliseconds delay{0};  // wait before answering
    bool hang = false;                   // never answer; the connection stays open
};

// A certificate and its key, PEM text.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed ECDSA P-256 certificate for "localhost" and 127.0.0.1, valid for a day.
TlsIdentity MakeTestIdentity();

class FakeServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit FakeServer(Handler handler);
    // Serves HTTPS with the identity; Url() then begins with "https://".
    FakeServer(Handler handler, const TlsIdentity& identity);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    unsigned short Port() const;
    std::string Url() const;  // "http://127.0.0.1:<port>"
    std::vector<RecordedRequest> Requests() const;
    int Connections() const;      // TCP connections accepted so far
    int OpenConnections() const;  // of those, the ones neither side has ended yet

private:
    FakeServer(Handler handler, const TlsIdentity* identity);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that is bound but never listened on: a connection to it is refused, and no
// other socket can take the port while this object lives (unlike the port of a server that has
// gone, which the next test may be given).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    unsigned short Port() const { return port_; }
    std::string Url() const;  // "http://127.0.0.1:<port>"

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace vesk::httpclient::testing
