// The socket type of relays: bound to one io_context, without a type-erased executor.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace pf::forward {

using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;

}  // namespace pf::forward
