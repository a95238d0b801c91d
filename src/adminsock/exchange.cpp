#include "adminsock/exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adminsock/decode.h"

namespace kelvo::adminsock {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view timeoutText = "i/o timeout";

// The system's reason in the lower-case form operators know from other tools.
std::string reason(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The socket and the deadline timer, shared with the timer's handler so that the handler never
// touches anything the coroutine may already have left behind.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}

  stream_protocol::socket socket;
  asio::steady_timer timer;
  uint64_t generation = 0;  // bumped whenever the timer is re-armed or the exchange ends
  bool expired = false;     // the current limit passed and pending operations were cancelled

  // Cancels pending operations at `when`; a handler from an older arming does nothing.
  static void arm(const std::shared_ptr<Connection>& c, Clock::time_point when) {
    const uint64_t gen = ++c->generation;
    c->expired = false;
    c->timer.expires_at(when);
    c->timer.async_wait([c, gen](const error_code& ec) {
      if (ec || c->generation != gen) return;
      c->expired = true;
      error_code ignored;
      c->socket.cancel(ignored);
    });
  }

  void close() {
    ++generation;
    timer.cancel();
    error_code ignored;
    socket.close(ignored);
  }
};

// Closes the connection whichever way the coroutine leaves.
struct CloseOnExit {
  std::shared_ptr<Connection> c;
  ~CloseOnExit() { c->close(); }
};

Clock::time_point addBudget(Clock::time_point t, int64_t ns) {
  const auto room = Clock::time_point::max() - t;
  if (std::chrono::nanoseconds(ns) >= room) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

// "<op> unix ->/p: <what>", the form of a failed read or write on a connected socket.
Error ioError(std::string_view op, const std::string& path, std::string_view what) {
  return Error(std::string(op) + " unix ->" + path + ": " + std::string(what));
}

// "dial: dial unix /p: <what>", a failed connect.
Error dialError(const std::string& path, std::string_view what) {
  return Error::wrap("dial: ", Error("dial unix " + path + ": " + std::string(what)));
}

// Connects without blocking the thread. A Unix stream socket connects at once or fails at once
// (a full backlog gives EAGAIN); the wait on EINPROGRESS is for completeness.
asio::awaitable<Result<void>> connect(std::shared_ptr<Connection> c, const std::string& path,
                                      int64_t budgetNs) {
  if (budgetNs < 0) co_return fail(dialError(path, timeoutText));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    co_return fail(dialError(path, "connect: " + reason(EINVAL)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto addrLen = static_cast<socklen_t>(
      path.empty() ? sizeof(sa_family_t) : offsetof(sockaddr_un, sun_path) + path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(dialError(path, "socket: " + reason(errno)));
  error_code ec;
  c->socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(dialError(path, "socket: " + ec.message()));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) co_return Result<void>{};
  if (errno != EINPROGRESS && errno != EALREADY) {
    co_return fail(dialError(path, "connect: " + reason(errno)));
  }
  if (budgetNs > 0) Connection::arm(c, addBudget(Clock::now(), budgetNs));
  auto [waitEc] =
      co_await c->socket.async_wait(stream_protocol::socket::wait_write, tuple_awaitable);
  const bool expired = c->expired;
  ++c->generation;
  c->timer.cancel();
  if (expired) co_return fail(dialError(path, timeoutText));
  if (waitEc) co_return fail(dialError(path, "connect: " + waitEc.message()));
  int soError = 0;
  socklen_t len = sizeof(soError);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  if (soError != 0) co_return fail(dialError(path, "connect: " + reason(soError)));
  co_return Result<void>{};
}

// The lower error of a failed socket operation.
std::string ioReason(const std::shared_ptr<Connection>& c, const error_code& ec) {
  if (c->expired && ec == asio::error::operation_aborted) return std::string(timeoutText);
  if (ec.category() == asio::error::get_system_category()) return reason(ec.value());
  return ec.message();
}

// Fills `buf` completely before `deadline`. Errors are the lower error's text: "EOF" when the
// stream ends before the first byte, "unexpected EOF" when it ends inside.
asio::awaitable<Result<void>> readFull(std::shared_ptr<Connection> c, const std::string& path,
                                       Clock::time_point deadline, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (Clock::now() >= deadline) co_return fail(ioError("read", path, timeoutText));
    auto [ec, n] =
        co_await c->socket.async_read_some(asio::buffer(buf + got, size - got), tuple_awaitable);
    got += n;
    if (got == size) break;
    if (ec == asio::error::eof) co_return fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    if (ec) co_return fail(ioError("read", path, ioReason(c, ec)));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::vector<char>>> adminSocketCommand(std::string path, std::string command,
                                                              int64_t timeoutNs) {
  const auto executor = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(executor);
  CloseOnExit closer{c};

  if (auto r = co_await connect(c, path, timeoutNs); !r) co_return fail(std::move(r.error()));

  // One deadline from the end of the connect on, for the write and both reads.
  const Clock::time_point deadline = addBudget(Clock::now(), timeoutNs);
  Connection::arm(c, deadline);

  command.push_back('\0');
  for (size_t sent = 0; sent < command.size();) {
    if (Clock::now() >= deadline) {
      co_return fail(Error::wrap("write: ", ioError("write", path, timeoutText)));
    }
    auto [ec, n] = co_await c->socket.async_write_some(
        asio::buffer(command.data() + sent, command.size() - sent), tuple_awaitable);
    sent += n;
    if (ec && sent < command.size()) {
      co_return fail(Error::wrap("write: ", ioError("write", path, ioReason(c, ec))));
    }
  }

  unsigned char len[4];
  if (auto r = co_await readFull(c, path, deadline, reinterpret_cast<char*>(len), sizeof(len));
      !r) {
    co_return fail(Error::wrap("read length: ", std::move(r.error())));
  }
  const uint32_t n =
      uint32_t{len[0]} << 24 | uint32_t{len[1]} << 16 | uint32_t{len[2]} << 8 | uint32_t{len[3]};
  if (n == 0) co_return fail("zero-length response");
  if (n > maxResponseBytes) co_return fail("response too large: " + std::to_string(n) + " bytes");

  std::vector<char> body(n);
  if (auto r = co_await readFull(c, path, deadline, body.data(), body.size()); !r) {
    co_return fail(Error::wrap("read body: ", std::move(r.error())));
  }
  co_return body;
}

asio::awaitable<Result<HistogramSet>> dumpOSD(std::string path, int64_t timeoutNs) {
  std::string command(histogramDumpCommand);
  auto body = co_await adminSocketCommand(std::move(path), std::move(command), timeoutNs);
  if (!body) co_return fail(std::move(body.error()));
  auto set = decodeHistogramDump(std::string_view(body->data(), body->size()));
  if (!set) co_return fail(Error::wrap("parse: ", std::move(set.error())));
  co_return std::move(*set);
}

asio::awaitable<Result<BluestoreSection>> dumpBluestore(std::string path, int64_t timeoutNs) {
  std::string command(perfDumpCommand);
  auto body = co_await adminSocketCommand(std::move(path), std::move(command), timeoutNs);
  if (!body) co_return fail(std::move(body.error()));
  auto section = decodePerfDump(std::string_view(body->data(), body->size()));
  if (!section) co_return fail(Error::wrap("parse: ", std::move(section.error())));
  co_return std::move(*section);
}

}  // namespace kelvo::adminsock
