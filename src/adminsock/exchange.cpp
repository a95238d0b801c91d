#include "adminsock/exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adminsock/decode.h"
#include "adminsock/length_field.h"

namespace kelvo::adminsock {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view timeoutText = "i/o timeout";
constexpr size_t firstBodyPiece = 64 * 1024;

// The system's reason in the lower-case form operators know from other tools.
std::string reason(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Clock::time_point addBudget(Clock::time_point t, std::chrono::nanoseconds budget) {
  if (budget >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(budget);
}

// "<op> unix ->/p: <what>", the form of a failed read or write on a connected socket.
Error ioError(std::string_view op, const std::string& path, std::string_view what) {
  return Error(std::string(op) + " unix ->" + path + ": " + std::string(what));
}

// "dial: dial unix /p: <what>", a failed connect.
Error dialError(const std::string& path, std::string_view what) {
  return Error::wrap("dial: ", Error("dial unix " + path + ": " + std::string(what)));
}

// How one socket operation ended.
struct Step {
  error_code ec;
  size_t n = 0;
  bool timedOut = false;
};

// The socket of one exchange and a timer at its deadline. Each operation races the timer through
// Asio's awaitable operators: whichever finishes first cancels the other, and a cancellation of
// the awaiting coroutine reaches both. The socket closes with the exchange's frame.
struct Connection {
  Connection(const asio::any_io_executor& ex, std::string p, Clock::time_point d)
      : socket(ex), timer(ex), path(std::move(p)), deadline(d) {
    timer.expires_at(deadline);
  }
  ~Connection() {
    error_code ignored;
    socket.close(ignored);
  }

  // An operation that would begin at or after the deadline times out at once.
  template <class Op>
  asio::awaitable<Step> bounded(Op op) {
    if (Clock::now() >= deadline) co_return Step{{}, 0, true};
    auto r = co_await (std::move(op) || timer.async_wait(tuple_awaitable));
    if (r.index() == 1) {
      const auto [ec] = std::get<1>(r);
      co_return Step{ec, 0, !ec};  // an error here is a cancellation of the exchange
    }
    const auto [ec, n] = std::get<0>(r);
    co_return Step{ec, n, false};
  }

  // The lower error of a failed socket operation.
  std::string stepReason(const Step& s) const {
    if (s.timedOut) return std::string(timeoutText);
    if (s.ec.category() == asio::error::get_system_category()) return reason(s.ec.value());
    return s.ec.message();
  }

  stream_protocol::socket socket;
  asio::steady_timer timer;
  std::string path;
  Clock::time_point deadline;
};

// Connects without blocking the thread. A Unix stream socket connects at once or fails at once
// (a full backlog gives EAGAIN); the wait on EINPROGRESS is for completeness.
//
// The system calls are made here rather than through socket::async_connect: Asio reports an
// EINTR from connect() as a failure, while on a non-blocking socket it means the connect goes on,
// and its implicit open would hide whether socket() or connect() failed, which the error names.
asio::awaitable<Result<void>> connect(Connection& c, std::chrono::nanoseconds budget) {
  const std::string& path = c.path;
  if (budget < std::chrono::nanoseconds::zero()) co_return fail(dialError(path, timeoutText));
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
  c.socket.assign(stream_protocol(), fd, ec);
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
  auto wait = c.socket.async_wait(stream_protocol::socket::wait_write, tuple_awaitable);
  Step s;
  if (budget == std::chrono::nanoseconds::zero()) {  // no limit on the connect
    std::tie(s.ec) = co_await std::move(wait);
  } else if (Clock::now() >= c.deadline) {
    s.timedOut = true;
  } else {
    auto r = co_await (std::move(wait) || c.timer.async_wait(tuple_awaitable));
    if (r.index() == 0) {
      std::tie(s.ec) = std::get<0>(r);
    } else {
      std::tie(s.ec) = std::get<1>(r);
      s.timedOut = !s.ec;
    }
  }
  if (s.timedOut) co_return fail(dialError(path, timeoutText));
  if (s.ec) co_return fail(dialError(path, "connect: " + c.stepReason(s)));
  int soError = 0;
  socklen_t len = sizeof(soError);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  if (soError != 0) co_return fail(dialError(path, "connect: " + reason(soError)));
  co_return Result<void>{};
}

// Fills `buf` completely. Errors are the lower error's text: "EOF" when the stream ends before
// the first byte, "unexpected EOF" when it ends inside.
asio::awaitable<Result<void>> readFull(Connection& c, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const Step s = co_await c.bounded(
        c.socket.async_read_some(asio::buffer(buf + got, size - got), tuple_awaitable));
    got += s.n;
    if (got == size) break;
    if (s.ec == asio::error::eof) co_return fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    if (s.ec || s.timedOut) co_return fail(ioError("read", c.path, c.stepReason(s)));
  }
  co_return Result<void>{};
}

// Reads a body of `size` bytes into a buffer that grows as they arrive, doubling from 64 KiB, so
// that the memory held is at most twice what was received.
asio::awaitable<Result<std::vector<char>>> readBody(Connection& c, size_t size) {
  std::vector<char> body;
  size_t got = 0;
  while (got < size) {
    if (got == body.size()) {
      body.resize(std::min(size, std::max(firstBodyPiece, body.size() * 2)));
    }
    const Step s = co_await c.bounded(c.socket.async_read_some(
        asio::buffer(body.data() + got, body.size() - got), tuple_awaitable));
    got += s.n;
    if (got == size) break;
    if (s.ec == asio::error::eof) co_return fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    if (s.ec || s.timedOut) co_return fail(ioError("read", c.path, c.stepReason(s)));
  }
  co_return body;
}

asio::awaitable<Result<std::vector<char>>> exchange(std::string path, std::string command,
                                                    std::chrono::nanoseconds budget,
                                                    Clock::time_point deadline) {
  Connection c(co_await asio::this_coro::executor, std::move(path), deadline);
  if (auto r = co_await connect(c, budget); !r) co_return fail(std::move(r.error()));

  command.push_back('\0');
  for (size_t sent = 0; sent < command.size();) {
    const Step s = co_await c.bounded(c.socket.async_write_some(
        asio::buffer(command.data() + sent, command.size() - sent), tuple_awaitable));
    sent += s.n;
    if ((s.ec || s.timedOut) && sent < command.size()) {
      co_return fail(Error::wrap("write: ", ioError("write", c.path, c.stepReason(s))));
    }
  }

  unsigned char len[4];
  if (auto r = co_await readFull(c, reinterpret_cast<char*>(len), sizeof(len)); !r) {
    co_return fail(Error::wrap("read length: ", std::move(r.error())));
  }
  const uint32_t n = readLengthField(len);
  if (n == 0) co_return fail("zero-length response");
  if (n > maxResponseBytes) co_return fail("response too large: " + std::to_string(n) + " bytes");

  auto body = co_await readBody(c, n);
  if (!body) co_return fail(Error::wrap("read body: ", std::move(body.error())));
  co_return std::move(*body);
}

// One exchange, then the decoding of its body before the same deadline.
template <class Record, class Decode>
asio::awaitable<Result<Record>> dump(std::string path, std::string_view command,
                                     std::chrono::nanoseconds timeout, Decode decode) {
  const Clock::time_point deadline = addBudget(Clock::now(), timeout);
  auto body = co_await exchange(std::move(path), std::string(command), timeout, deadline);
  if (!body) co_return fail(std::move(body.error()));
  auto record = decode(std::string_view(body->data(), body->size()), deadline);
  if (!record) co_return fail(Error::wrap("parse: ", std::move(record.error())));
  co_return std::move(*record);
}

}  // namespace

asio::awaitable<Result<std::vector<char>>> adminSocketCommand(std::string path, std::string command,
                                                              std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = addBudget(Clock::now(), timeout);
  co_return co_await exchange(std::move(path), std::move(command), timeout, deadline);
}

asio::awaitable<Result<HistogramSet>> dumpOSD(std::string path, std::chrono::nanoseconds timeout) {
  return dump<HistogramSet>(std::move(path), histogramDumpCommand, timeout,
                            [](std::string_view body, Clock::time_point deadline) {
                              return decodeHistogramDump(body, deadline);
                            });
}

asio::awaitable<Result<BluestoreSection>> dumpBluestore(std::string path,
                                                        std::chrono::nanoseconds timeout) {
  return dump<BluestoreSection>(std::move(path), perfDumpCommand, timeout,
                                [](std::string_view body, Clock::time_point deadline) {
                                  return decodePerfDump(body, deadline);
                                });
}

}  // namespace kelvo::adminsock
