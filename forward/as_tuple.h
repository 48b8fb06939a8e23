// The completion token of the program's awaited Asio operations: the error code comes back as
// the first element of a tuple, a value to look at, never as an exception.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace pf::forward {

inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace pf::forward
