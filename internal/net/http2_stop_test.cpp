#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <optional>

#include "internal/net/http2.hpp"
#include "internal/net/testing/http2_peer.hpp"

// The server's stop on an HTTP/2 connection: two GOAWAYs, the streams taken before the second
// answered, then the end of the connection.

namespace vesk::net {
namespace {

using namespace testing;

constexpr std::uint32_t kHighestStream = 0x7fffffff;

TEST(Http2Stop, AnnouncesTheEndThenNamesTheLastStreamAndAnswersTheStreamsUpToIt) {
    struct Case {
        const char* name;
        bool streams;  // requests in progress when the stop begins
        bool ackPing;  // the peer answers the server's PING (else the second GOAWAY waits for
                       // the server's bound on the round trip)
    };
    const Case cases[] = {
        {"requests in progress, PING answered", true, true},
        {"requests in progress, PING unanswered", true, false},
        {"idle connection", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pages handlers;
        H2Server server(handlers.MakeHandler());
        H2Client client(server.Port());
        client.Handshake();
        if (c.streams) {
            client.Request(1, H2Client::Get("/slow"));
            handlers.gate.AwaitWaiting(1);
        }
        server.BeginStop();

        // The announcement and a PING to time the round trip, in either order.
        std::optional<Frame> first, ping;
        while (!first || !ping) {
            auto frame = client.Next();
            ASSERT_TRUE(frame) << "the connection ended before the announcement";
            if (frame->type == NGHTTP2_GOAWAY) {
                ASSERT_FALSE(first) << "a second GOAWAY before the PING";
                first = frame;
            } else if (frame->type == NGHTTP2_PING) {
                ping = frame;
            }
        }
        EXPECT_EQ(first->LastStream(), kHighestStream);
        EXPECT_EQ(first->ErrorCode(), std::uint32_t{NGHTTP2_NO_ERROR});
        EXPECT_EQ(ping->flags & NGHTTP2_FLAG_ACK, 0);
        // Sent before the peer has answered the announcement: still taken.
        const std::uint32_t last = c.streams ? 3 : 0;
        if (c.streams) {
            client.Request(3, H2Client::Get("/slow"));
        }
        if (c.ackPing) {
            client.Send(frameBytes(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, ping->payload));
        }
        auto second = client.Until(NGHTTP2_GOAWAY);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->LastStream(), last);
        EXPECT_EQ(second->ErrorCode(), std::uint32_t{NGHTTP2_NO_ERROR});

        if (c.streams) {
            // A stream after the last one named is not taken.
            client.Request(5, H2Client::Get("/other"));
            handlers.gate.AwaitWaiting(2);
            handlers.gate.Open();
            for (std::uint32_t stream : {1u, 3u}) {
                Reply reply = client.Await(stream);
                EXPECT_EQ(reply.status, 200) << "stream " << stream;
                EXPECT_EQ(reply.body, "path=/slow") << "stream " << stream;
            }
        }
        client.ReadToEnd();  // the server ends the connection once its streams are done
        EXPECT_FALSE(client.SeenOn(5));
        server.AwaitConnectionsEnded(1);
    }
}

}  // namespace
}  // namespace vesk::net
