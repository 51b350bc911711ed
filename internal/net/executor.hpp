#pragma once

// The executor types of the server side. Every accepted connection runs on a strand of its
// own over the one io_context, so its coroutine and everything it awaits never run at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace vesk::net {

using IoExecutor = boost::asio::io_context::executor_type;
using Strand = boost::asio::strand<IoExecutor>;
// A connection's socket, bound to the connection's strand.
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

}  // namespace vesk::net
