#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "internal/net/http2.hpp"
#include "internal/net/testing/http2_peer.hpp"

// What stream coroutines hold when their connection, session or listener has ended.

namespace vesk::net {
namespace {

using namespace testing;
using log::testing::LogCapture;
using ::testing::HasSubstr;

// The handlers of a connection that is gone run to their end; what they hold is freed then.
TEST(Http2Lifetime, HandlersOutliveTheirConnectionAndLetGoOfEverything) {
    auto body = Body::Of("held");
    Gate gate;
    std::atomic<int> done{0};
    H2Server server([&](const Request&, Response& response) -> asio::awaitable<void> {
        response.body = body;
        co_await gate.Wait();
        ++done;
    });
    {
        H2Client client(server.Port());
        client.Handshake();
        client.Request(1, H2Client::Get("/a"));
        client.Request(3, H2Client::Get("/b"));
        gate.AwaitWaiting(2);
        EXPECT_EQ(body.use_count(), 3);
    }
    server.AwaitConnectionsEnded(1);
    gate.Open();
    // The handlers resume on the server's one loop; the next connection's exchange there
    // comes after they have ended.
    H2Client client(server.Port());
    client.Handshake();
    client.Request(1, H2Client::Get("/c"));
    EXPECT_EQ(client.Await(1).body, "held");
    EXPECT_EQ(done.load(), 3);
    ASSERT_TRUE(client.RoundTrip());
    EXPECT_EQ(body.use_count(), 1);
}

// What a handler holds, and whether it is still there.
struct HandlerState {
    std::string tag = "kept";
    std::promise<void> gone;
    ~HandlerState() { gone.set_value(); }
};

// The listener and the connection own the handler; its streams, still waiting when both have
// ended, keep it and run on it to their end.
TEST(Http2Lifetime, StreamsKeepTheirHandlerPastTheListenerAndTheConnection) {
    auto state = std::make_shared<HandlerState>();
    std::future<void> stateGone = state->gone.get_future();
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> served;
    H2Server server([state, &gate, &mutex, &served](const Request& request,
                                                    Response&) -> asio::awaitable<void> {
        co_await gate.Wait();
        std::lock_guard lock(mutex);
        served.push_back(state->tag + request.path);
    });
    state.reset();
    {
        H2Client client(server.Port());
        client.Handshake();
        client.Request(1, H2Client::Get("/a"));
        client.Request(3, H2Client::Get("/b"));
        gate.AwaitWaiting(2);
    }
    server.AwaitConnectionsEnded(1);
    server.StopAccepting();
    EXPECT_EQ(stateGone.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the handler went with its listener while its streams waited";
    gate.Open();
    stateGone.wait();  // the last stream has let go of it
    std::lock_guard lock(mutex);
    EXPECT_THAT(served, ::testing::UnorderedElementsAre("kept/a", "kept/b"));
}

// A handler that waits, on a loop, when its session and every other owner of the handler go:
// it resumes on what it holds and runs to its end.
TEST(Http2Session, AHandlerThatOutlivesItsSessionRunsOnWhatItHolds) {
    auto state = std::make_shared<HandlerState>();
    std::future<void> stateGone = state->gone.get_future();
    std::vector<std::string> served;
    auto handler = std::make_shared<const Handler>(
        [state, &served](const Request& request, Response&) -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
            served.push_back(state->tag + request.path);
        });
    state.reset();
    asio::io_context io;
    auto session = detail::Http2Session::Create(io.get_executor(), handler, "192.0.2.1:1", {});
    ASSERT_TRUE(session);
    handler.reset();
    std::string input =
        std::string(kPreface) + settingsFrame({}) +
        frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                   literalBlock(H2Client::Get("/waiting")));
    asio::post(io, [&] {
        EXPECT_TRUE(
            session->Receive(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
        session.reset();  // the handler has started and waits
        EXPECT_EQ(stateGone.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the handler went with its session";
    });
    io.run();
    EXPECT_THAT(served, ::testing::ElementsAre("kept/waiting"));
    EXPECT_EQ(stateGone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace vesk::net
