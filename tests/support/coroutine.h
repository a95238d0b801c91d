// Runs one coroutine to its end on a fresh io_context of the calling thread.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvo::test {

// The coroutine's result; an exception it throws is rethrown here.
template <class T>
T runToEnd(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.run();
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ioc.run();
    return std::move(*out);
  }
}

}  // namespace kelvo::test
