#pragma once

// A body source for tests: yields given pieces, then the end, a failure or the last piece for
// ever, and tells the test how often it was asked and when it was destroyed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/net/http.hpp"

namespace vesk::net::testing {

class TestSource : public BodySource {
public:
    enum class After { End, Fail, Repeat };

    // What the test watches, over all the sources that share it; shared because a source
    // dies on the server's thread.
    struct Probe {
        std::atomic<int> nexts{0};
        std::atomic<int> destroyed{0};
        // Waits until `count` sources have been destroyed.
        void WaitDestroyed(int count = 1) {
            for (int seen = destroyed.load(); seen < count; seen = destroyed.load()) {
                destroyed.wait(seen);
            }
        }
    };

    TestSource(std::vector<std::string> pieces, std::optional<std::uint64_t> length,
               After after = After::End, std::shared_ptr<Probe> probe = nullptr)
        : pieces_(std::move(pieces)),
          length_(length),
          after_(after),
          probe_(probe ? std::move(probe) : std::make_shared<Probe>()) {}
    ~TestSource() override {
        ++probe_->destroyed;
        probe_->destroyed.notify_all();
    }

    std::optional<std::uint64_t> Length() const override { return length_; }

    boost::asio::awaitable<Result<std::string_view>> Next() override {
        ++probe_->nexts;
        if (next_ < pieces_.size()) {
            co_return std::string_view(pieces_[next_++]);
        }
        switch (after_) {
            case After::End:
                co_return std::string_view();
            case After::Fail:
                co_return Fail("source failed");
            case After::Repeat:
                co_return std::string_view(pieces_.back());
        }
        co_return std::string_view();
    }

private:
    std::vector<std::string> pieces_;
    std::optional<std::uint64_t> length_;
    After after_;
    std::shared_ptr<Probe> probe_;
    std::size_t next_ = 0;
};

// The source the streamed-body tests serve at `path`, null for other paths: "/known" and
// "/unknown" yield "hello world" with and without its length, "/short" and "/long" announce
// more or less than that, "/fail" fails after it, "/endless" never ends.
inline std::unique_ptr<TestSource> SourceForPath(std::string_view path,
                                                 std::shared_ptr<TestSource::Probe> probe) {
    using After = TestSource::After;
    std::vector<std::string> pieces{"hello ", "world"};
    std::optional<std::uint64_t> length;
    After after = After::End;
    if (path == "/known") {
        length = 11;
    } else if (path == "/short") {
        length = 12;
    } else if (path == "/long") {
        length = 10;
    } else if (path == "/fail") {
        after = After::Fail;
    } else if (path == "/endless") {
        pieces = {std::string(40 * 1024, 'e')};
        after = After::Repeat;
    } else if (path != "/unknown") {
        return nullptr;
    }
    return std::make_unique<TestSource>(std::move(pieces), length, after, std::move(probe));
}

// A handler that serves SourceForPath's sources, and "path=<path>" for other paths.
inline Handler SourceHandler(std::shared_ptr<TestSource::Probe> probe) {
    return [probe](const Request& request, Response& response) -> boost::asio::awaitable<void> {
        response.bodySource = SourceForPath(request.path, probe);
        if (!response.bodySource) {
            response.body = Body::Of("path=" + request.path);
        }
        co_return;
    };
}

// A fixed date keeps replies of different runs equal byte for byte.
inline constexpr std::string_view kFixedDate = "Tue, 01 Jul 2025 10:00:00 GMT";

// For replies compared byte for byte: a fixed Date, SourceForPath's sources, "/big" a body of
// `bigBytes` that takes many writes, and for other paths the request's method, target and host.
inline Handler EchoHandler(std::size_t bigBytes) {
    auto probe = std::make_shared<TestSource::Probe>();
    auto big = Body::Of(std::string(bigBytes, 'b'));
    return [probe, big](const Request& request,
                        Response& response) -> boost::asio::awaitable<void> {
        response.SetHeader("Date", kFixedDate);
        if (request.path == "/big") {
            response.body = big;
            co_return;
        }
        response.bodySource = SourceForPath(request.path, probe);
        if (!response.bodySource) {
            response.body = Body::Of(request.method + " " + request.target + " on " + request.host);
        }
        co_return;
    };
}

}  // namespace vesk::net::testing
