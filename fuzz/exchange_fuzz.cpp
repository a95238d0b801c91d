// The admin socket exchange reading an arbitrary answer. A peer on the same io_context reads the
// request, sends the input's bytes in pieces of a size the input chooses, and closes. What the
// exchange returns must follow from the bytes alone, and it must leave no descriptor open.
//
// Input: one byte for the piece size (0: everything at once), then the byte stream of the answer.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adminsock/exchange.h"
#include "check.h"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using kelvo::Result;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

int openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Peer {
  Peer() {
    char tmpl[] = "/tmp/kelvo-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/ceph-osd.0.asok";
    stream_protocol::endpoint ep(path);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
  }
  ~Peer() {
    acceptor.close();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }

  std::string dir;
  std::string path;
  asio::io_context ioc{1};
  stream_protocol::acceptor acceptor{ioc};
};

asio::awaitable<void> answer(stream_protocol::acceptor& acceptor, std::string_view stream,
                             size_t piece) {
  auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
  if (ec) co_return;
  std::string request;
  char buf[256];
  while (request.find('\0') == std::string::npos) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (rec) co_return;
    request.append(buf, n);
  }
  const std::string want = std::string(kelvo::adminsock::histogramDumpCommand) + '\0';
  KELVO_REQUIRE(request == want, request);
  while (!stream.empty()) {
    const size_t n = std::min(piece, stream.size());
    auto [wec, sent] =
        co_await asio::async_write(sock, asio::buffer(stream.data(), n), tuple_awaitable);
    // The exchange may stop reading and close early: it already has what it needs.
    if (wec) co_return;
    stream.remove_prefix(n);
    // Let the exchange read what is there before the next piece.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// What the exchange must return for this answer: the body, or the error text.
struct Expected {
  std::optional<std::string> error;
  std::string_view body;
};

// The first 4 bytes as an unsigned big-endian number.
uint32_t lengthField(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

Expected expected(std::string_view s) {
  if (s.size() < 4) return {s.empty() ? "read length: EOF" : "read length: unexpected EOF", {}};
  const uint32_t n = lengthField(s);
  if (n == 0) return {"zero-length response", {}};
  if (n > 67108864) return {"response too large: " + std::to_string(n) + " bytes", {}};
  s.remove_prefix(4);
  if (s.size() < n) return {s.empty() ? "read body: EOF" : "read body: unexpected EOF", {}};
  return {std::nullopt, s.substr(0, n)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer peer;
  if (size == 0) return -1;
  const size_t piece = data[0] == 0 ? size : data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Bodies above 1 MiB (up to the 64 MiB limit) are read alike but cost a buffer of that size
  // per run; they are left to the unit tests so that the fuzzer stays fast.
  if (stream.size() >= 4 && lengthField(stream) > (1u << 20) && lengthField(stream) <= 67108864) {
    return -1;
  }

  const int descriptors = openDescriptors();
  std::optional<Result<std::vector<char>>> got;
  asio::co_spawn(peer.ioc, answer(peer.acceptor, stream, piece), asio::detached);
  asio::co_spawn(peer.ioc,
                 kelvo::adminsock::adminSocketCommand(
                     peer.path, std::string(kelvo::adminsock::histogramDumpCommand),
                     std::chrono::hours{1}),
                 [&](std::exception_ptr e, Result<std::vector<char>> r) {
                   if (e) std::rethrow_exception(e);
                   got = std::move(r);
                 });
  peer.ioc.run();
  peer.ioc.restart();

  KELVO_REQUIRE(got.has_value(), stream);
  const Expected want = expected(stream);
  if (want.error) {
    KELVO_REQUIRE(!got->has_value(), stream);
    KELVO_REQUIRE(got->error().message() == *want.error, got->error().message());
  } else {
    KELVO_REQUIRE(got->has_value(), got->error().message());
    KELVO_REQUIRE(std::string_view((*got)->data(), (*got)->size()) == want.body, stream);
  }
  KELVO_REQUIRE(openDescriptors() == descriptors, "a descriptor was left open");
  return 0;
}
