// The exchange under injected faults: a peer that stops at every point of its answer, and system
// calls that fail one at a time, n = 0, 1, 2, ... until the exchange gets through. Every failure
// must read as the failed step says, and the process must hold as many descriptors afterwards as
// before.
//
// The system calls are interposed here, in the test program: socket, connect, send, recv and
// close of the exchange's own socket, and only on the thread that runs the exchange (the fake
// peer's calls on its own thread go straight through).
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "adminsock/exchange.h"
#include "support/coroutine.h"
#include "support/fake_osd.h"

namespace kelvo::adminsock {
namespace {

enum class Op { Socket, Connect, Send, Recv, Close };

// How the chosen call fails.
enum class Fault {
  Errno,      // with the usual error of its kind (close still releases the descriptor)
  Interrupt,  // EINTR, which must change nothing
};

int errnoFor(Op op, Fault fault) {
  if (fault == Fault::Interrupt) return EINTR;
  switch (op) {
    case Op::Socket:
      return EMFILE;
    case Op::Connect:
      return ECONNREFUSED;
    case Op::Send:
      return EPIPE;
    case Op::Recv:
      return ECONNRESET;
    case Op::Close:
      return EIO;
  }
  return EIO;
}

// One exchange's worth of injection: the `failAt`-th call among the counted kinds fails.
struct Injector {
  std::set<Op> counted;
  Fault fault = Fault::Errno;
  int failAt = -1;
  size_t piece = 1;  // reads and writes move at most this many bytes: each part takes several

  bool socketMade = false;
  int target = -1;  // the exchange's socket while it is open
  int calls = 0;
  size_t received = 0;
  int closes = 0;
  std::optional<Op> fired;
  size_t receivedWhenFired = 0;

  bool fire(Op op) {
    if (!counted.contains(op) || calls++ != failAt) return false;
    fired = op;
    receivedWhenFired = received;
    return true;
  }
};

thread_local Injector* injector = nullptr;

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace kelvo::adminsock

using kelvo::adminsock::errnoFor;
using kelvo::adminsock::Fault;
using kelvo::adminsock::injector;
using kelvo::adminsock::Op;

extern "C" int socket(int domain, int type, int protocol) noexcept {
  static const auto real = kelvo::adminsock::next<int (*)(int, int, int)>("socket");
  auto* in = injector;
  if (in == nullptr || domain != AF_UNIX || in->socketMade) return real(domain, type, protocol);
  in->socketMade = true;
  if (in->fire(Op::Socket)) {
    errno = errnoFor(Op::Socket, in->fault);
    return -1;
  }
  in->target = real(domain, type, protocol);
  return in->target;
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const auto real =
      kelvo::adminsock::next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  auto* in = injector;
  if (in != nullptr && fd == in->target && in->fire(Op::Connect)) {
    errno = errnoFor(Op::Connect, in->fault);
    return -1;
  }
  return real(fd, addr, len);
}

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  static const auto real =
      kelvo::adminsock::next<ssize_t (*)(int, const void*, size_t, int)>("send");
  auto* in = injector;
  if (in == nullptr || fd != in->target) return real(fd, buf, n, flags);
  if (in->fire(Op::Send)) {
    errno = errnoFor(Op::Send, in->fault);
    return -1;
  }
  return real(fd, buf, std::min(n, in->piece), flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  static const auto real = kelvo::adminsock::next<ssize_t (*)(int, void*, size_t, int)>("recv");
  auto* in = injector;
  if (in == nullptr || fd != in->target) return real(fd, buf, n, flags);
  // A read that would only find nothing there yet is not counted, so that the n-th counted read
  // is the same in every run, whatever the timing of the peer. Such a read fails with EAGAIN here
  // without reaching the kernel (the exchange's socket is non-blocking): a byte that arrived
  // between the check and a real read would be taken by a read that was not counted.
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (in->fire(Op::Recv)) {
    errno = errnoFor(Op::Recv, in->fault);
    return -1;
  }
  const ssize_t got = real(fd, buf, std::min(n, in->piece), flags);
  if (got > 0) in->received += static_cast<size_t>(got);
  return got;
}

extern "C" int close(int fd) {
  static const auto real = kelvo::adminsock::next<int (*)(int)>("close");
  auto* in = injector;
  if (in == nullptr || fd != in->target) return real(fd);
  ++in->closes;
  in->target = -1;
  const int rc = real(fd);  // Linux releases the descriptor even when close reports an error
  if (in->fire(Op::Close)) {
    errno = errnoFor(Op::Close, in->fault);
    return -1;
  }
  return rc;
}

namespace kelvo::adminsock {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeOsd;
using test::Reply;

constexpr std::chrono::nanoseconds hour = std::chrono::hours(1);

Result<std::vector<char>> ask(const std::string& path) {
  return test::runToEnd(adminSocketCommand(path, std::string(histogramDumpCommand), hour));
}

std::string text(const std::vector<char>& v) {
  return std::string(v.begin(), v.end());
}

// The descriptor count once it is back at `want`, or after a few seconds: the peer's thread may
// still be closing its side of the last connection.
int settledDescriptors(int want) {
  int n = test::openDescriptors();
  for (int i = 0; n != want && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    n = test::openDescriptors();
  }
  return n;
}

// The peer stops after every prefix of its answer in turn: each cut reads as the step it cut, EOF
// when none of the step's bytes came and unexpected EOF inside it, and the whole answer finally
// gets through. The same once more with reads of one byte, so that the end of the stream is met
// by every read of the exchange, also after reads that got part of a step.
TEST(ExchangeFaults, PeerStopsAtEveryPointOfItsAnswer) {
  test::TempDir dir;
  const std::string path = dir / "ceph-osd.0.asok";
  // A real OSD's answer to a command it does not know: short, and framed like any other.
  const std::string body = test::readTestdata("osd/osd.0.probe.unknown_command.bin");
  ASSERT_FALSE(body.empty());
  const std::string answer = test::frame(body);
  const auto expected = [&](size_t cut) -> std::string {
    if (cut == 0) return "read length: EOF";
    if (cut < 4) return "read length: unexpected EOF";
    if (cut == 4) return "read body: EOF";
    return "read body: unexpected EOF";
  };

  FakeOsd osd(path);
  const int withPeer = test::openDescriptors();
  for (const size_t piece : {answer.size(), size_t{1}}) {
    for (size_t cut = 0; cut <= answer.size(); ++cut) {
      SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes, peer stops after " +
                   std::to_string(cut));
      osd.push(Reply::raw(answer.substr(0, cut)));
      Injector in;  // counts no call: only splits the reads
      in.piece = piece;
      injector = &in;
      auto r = ask(path);
      injector = nullptr;
      EXPECT_EQ(in.closes, 1);
      if (cut == answer.size()) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(text(*r), body);
      } else {
        ASSERT_FALSE(r.has_value());
        const std::string want = expected(cut);
        EXPECT_EQ(r.error().message(), want);
        // The step wraps the end of the stream, which stays reachable as the cause.
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), want.substr(want.find(": ") + 2));
      }
      ASSERT_EQ(settledDescriptors(withPeer), withPeer);
    }
  }
  // Every exchange sent its whole request before reading.
  ASSERT_EQ(osd.requests().size(), 2 * (answer.size() + 1));
  for (const auto& request : osd.requests()) {
    EXPECT_EQ(request, std::string(histogramDumpCommand) + '\0');
  }
}

// What the exchange must report when the call `in` recorded as fired failed.
std::optional<std::string> expectedError(const Injector& in, const std::string& path) {
  const size_t got = in.receivedWhenFired;
  switch (*in.fired) {
    case Op::Socket:
      return "dial: dial unix " + path + ": socket: too many open files";
    case Op::Connect:
      return "dial: dial unix " + path + ": connect: connection refused";
    case Op::Send:
      return "write: write unix ->" + path + ": broken pipe";
    case Op::Recv:
      return (got < 4 ? "read length: " : "read body: ") + ("read unix ->" + path) +
             ": connection reset by peer";
    case Op::Close:
      return std::nullopt;  // a failed close is ignored
  }
  return std::nullopt;
}

struct LadderSeen {
  std::set<Op> failed;           // the kinds of call that were failed
  std::set<std::string> errors;  // the errors that came back
};

// Fails the n-th counted call of one exchange for n = 0, 1, 2, ... until an exchange goes
// through without the fault firing.
LadderSeen ladder(const std::set<Op>& counted, Fault fault) {
  test::TempDir dir;
  const std::string path = dir / "ceph-osd.7.asok";
  const std::string body = R"({"osd": {"op_w_latency_in_bytes_histogram": null}})";
  FakeOsd osd(path);
  osd.otherwise(Reply::body(body));
  const int descriptors = test::openDescriptors();

  LadderSeen seen;
  for (int n = 0;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " fails");
    Injector in;
    in.counted = counted;
    in.fault = fault;
    in.failAt = n;
    injector = &in;
    auto r = ask(path);
    injector = nullptr;

    // The socket, once made, was closed exactly once, whatever happened.
    EXPECT_EQ(in.closes, in.socketMade && in.fired != Op::Socket ? 1 : 0);
    EXPECT_EQ(settledDescriptors(descriptors), descriptors);

    std::optional<std::string> want;
    if (in.fired) {
      seen.failed.insert(*in.fired);
      if (fault != Fault::Interrupt) want = expectedError(in, path);
    }
    if (want) {
      if (r) {
        ADD_FAILURE() << "succeeded, want " << *want;
      } else {
        EXPECT_EQ(r.error().message(), *want);
        seen.errors.insert(r.error().message());
      }
    } else if (!r) {
      ADD_FAILURE() << r.error().message();
    } else {
      EXPECT_EQ(text(*r), body);
    }
    if (!in.fired || n > 1000 || testing::Test::HasFailure()) break;
  }
  return seen;
}

TEST(ExchangeFaults, EachCallFailsInTurn) {
  const std::set<Op> all{Op::Socket, Op::Connect, Op::Send, Op::Recv, Op::Close};
  const LadderSeen seen = ladder(all, Fault::Errno);
  EXPECT_EQ(seen.failed, all);
  // Socket, connect, write, and reads inside the length and inside the body.
  EXPECT_EQ(seen.errors.size(), 5u);
}

TEST(ExchangeFaults, InterruptedCallsAreResumed) {
  const std::set<Op> calls{Op::Connect, Op::Send, Op::Recv};
  const LadderSeen seen = ladder(calls, Fault::Interrupt);
  EXPECT_EQ(seen.failed, calls);
  EXPECT_TRUE(seen.errors.empty());
}

}  // namespace
}  // namespace kelvo::adminsock
