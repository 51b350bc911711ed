#pragma once

// The executor types of the server side. An HTTP/1.x connection stays on its event loop's
// io_context and awaits one operation at a time (a coroutine per exchange, a wait between
// them), so it needs no strand, and its completions run without another trip through a queue.
// Code that runs operations side by side on a connection (a parallel group, say) does so on a
// strand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace vesk::net {

using IoExecutor = boost::asio::io_context::executor_type;
using Strand = boost::asio::strand<IoExecutor>;
// A connection's socket.
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;

}  // namespace vesk::net
