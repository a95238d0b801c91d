// A client connection's byte stream: plain TCP, or TLS over it, chosen when the connection is
// accepted. Both offer the same reads, writes and time limits, so that one connection coroutine
// serves either, under the same bounds.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kelvo::app {

class ClientStream {
 public:
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = Plain::executor_type;

  explicit ClientStream(boost::asio::ip::tcp::socket s)
      : s_(std::in_place_type<Plain>, std::move(s)) {}
  ClientStream(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx)
      : s_(std::in_place_type<Tls>, std::move(s), ctx) {}

  // The TCP layer, whose timer bounds every read and write, the TLS ones included.
  Plain& lowest() {
    return std::visit([](auto& s) -> Plain& { return boost::beast::get_lowest_layer(s); }, s_);
  }
  Tls* tls() { return std::get_if<Tls>(&s_); }

  executor_type get_executor() { return lowest().get_executor(); }
  template <class Duration>
  void expires_after(Duration d) {
    lowest().expires_after(d);
  }
  void expires_never() { lowest().expires_never(); }
  boost::asio::ip::tcp::socket& socket() { return lowest().socket(); }
  void close() { lowest().close(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (Tls* t = tls()) {
            t->async_read_some(b, std::move(handler));
          } else {
            std::get<Plain>(s_).async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (Tls* t = tls()) {
            t->async_write_some(b, std::move(handler));
          } else {
            std::get<Plain>(s_).async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  std::variant<Plain, Tls> s_;
};

}  // namespace kelvo::app
