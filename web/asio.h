#pragma once
// Boost.Asio and Beast with C++20 coroutines. <utility> must come first with
// g++ 12: Asio's awaitable uses std::exchange without including it.
#include <utility>

// Boost 1.74 looks for C++20 coroutines under clang only in libc++'s
// <experimental/coroutine>; clang 15 and later with GCC's library has the
// standard ones (the fuzzing build uses it).
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace varnel {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace varnel
