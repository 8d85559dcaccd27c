#pragma once
// Boost.Asio and Beast with C++20 coroutines. <utility> must come first with
// g++ 12: Asio's awaitable uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace varnel {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace varnel
