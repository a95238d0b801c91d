#include "support/fake_osd.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adminsock/exchange.h"

namespace kelvo::test {

namespace asio = boost::asio;
using asio::local::stream_protocol;
// Each await yields the error code together with the result instead of throwing, so every loop
// checks ec itself.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The body preceded by lengthField of its size, with the size cut to 32 bits.
std::string frame(std::string_view body) {
  std::string out = lengthField(static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

Reply Reply::body(std::string_view body) {
  return raw(frame(body));
}

// The bytes are held through a shared pointer, so every copy of the Reply (forCommand returns
// copies) shares one buffer.
Reply Reply::raw(std::string bytes) {
  Reply r;
  r.bytes = std::make_shared<const std::string>(std::move(bytes));
  return r;
}

// A default Reply carries no bytes, so serve sends nothing and closes.
Reply Reply::close() {
  return Reply{};
}

// After sending, the connection keeps reading and discards input until the peer closes or an error
// occurs.
Reply Reply::hold() {
  Reply r;
  r.end = End::Hold;
  return r;
}

// serve leaves the request unread before writing these bytes and closing, so the close reaches the
// client as a reset.
Reply Reply::reset(std::string bytes) {
  Reply r = raw(std::move(bytes));
  r.end = End::Reset;
  return r;
}

int64_t ConnectionStats::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

int64_t ConnectionStats::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

int64_t ConnectionStats::maxActive() const {
  std::lock_guard lock(mu_);
  return maxActive_;
}

void ConnectionStats::opened() {
  std::lock_guard lock(mu_);
  ++total_;
  // The peak is updated under the same lock as the count, so it holds the exact highest number of
  // open connections.
  maxActive_ = std::max(maxActive_, ++active_);
}

void ConnectionStats::closed() {
  std::lock_guard lock(mu_);
  --active_;
}

struct FakeOsd::Impl {
  // One accepted connection; the peer's thread closes it on shutdown.
  struct Conn {
    // The timer shares the socket's executor. It runs a reply's delay, and the destructor cancels
    // it.
    explicit Conn(stream_protocol::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    stream_protocol::socket sock;
    asio::steady_timer timer;
  };

  std::string path;
  std::shared_ptr<ConnectionStats> stats;
  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context ioc{1};
  stream_protocol::acceptor acceptor{ioc};
  // Entries are removed by finish or cleared by the destructor, so a connection counted as open is
  // removed only once.
  std::set<std::shared_ptr<Conn>> live;  // touched only on the peer's thread
  bool stopping = false;                 // likewise
  std::thread thread;

  mutable std::mutex mu;  // guards what the test thread shares with the peer's thread
  std::deque<Reply> script;
  std::map<std::string, Reply, std::less<>> byCommand;
  Reply fallback;
  std::vector<std::string> requests;

  // Runs `f` on the peer's thread and waits for it.
  template <class F>
  void onPeerThread(F f) {
    // The posted lambda captures by reference, which holds because this call waits for it. Calling
    // this from the peer's thread itself would never return.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      // A closed acceptor ends the loop through the error. The stopping flag also drops a
      // connection accepted during shutdown.
      if (ec || stopping) co_return;
      auto conn = std::make_shared<Conn>(std::move(sock));
      live.insert(conn);
      stats->opened();
      asio::co_spawn(ioc, serve(conn), asio::detached);
    }
  }

  void finish(const std::shared_ptr<Conn>& c) {
    // If the destructor already removed the connection, erase finds nothing, so closed is not
    // counted twice.
    if (!live.erase(c)) return;
    stats->closed();
    boost::system::error_code ignored;
    c->sock.close(ignored);
  }

  // Queued replies go out in order, one per connection, and take priority over lookups by command.
  std::optional<Reply> scripted() {
    std::lock_guard lock(mu);
    if (script.empty()) return std::nullopt;
    Reply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  // The transparent comparator looks the view up without building a string. An unmatched command
  // gets a copy of the fallback.
  Reply forCommand(std::string_view command) {
    std::lock_guard lock(mu);
    auto it = byCommand.find(command);
    return it != byCommand.end() ? it->second : fallback;
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    std::optional<Reply> reply = scripted();
    if (reply && reply->end == Reply::End::Reset) {
      // Wait until the request is there but leave it unread.
      co_await c->sock.async_wait(stream_protocol::socket::wait_read, tuple_awaitable);
    } else {
      std::string request;
      bool complete = false;
      char buf[4096];
      // Reading stops at the first zero byte or at 1 MiB. Bytes after the zero in the same read
      // are dropped; for example, a read of "ab\0cd" takes 3 bytes, "ab\0".
      while (!complete && request.size() < (1u << 20)) {
        auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (ec) break;
        const void* zero = std::memchr(buf, 0, n);
        const size_t take = zero ? static_cast<const char*>(zero) - buf + 1 : n;
        request.append(buf, take);
        complete = zero != nullptr;
      }
      if (!request.empty()) {
        std::lock_guard lock(mu);
        requests.push_back(request);
      }
      // A peer that closes before the terminator, or a shutdown, ends the connection without an
      // answer.
      if (!complete || stopping) {
        finish(c);
        co_return;
      }
      // The trailing zero byte is stripped before the command is looked up.
      if (!reply) reply = forCommand(std::string_view(request).substr(0, request.size() - 1));
    }
    if (reply->delay.count() > 0) {
      c->timer.expires_after(reply->delay);
      co_await c->timer.async_wait(tuple_awaitable);
      // During shutdown the destructor has already closed the socket and forgotten the connection,
      // so this returns without calling finish.
      if (stopping) co_return;
    }
    std::string_view bytes;
    if (reply->bytes) bytes = *reply->bytes;
    const bool sent = co_await send(c, bytes, reply->fill);
    if (!sent) {
      finish(c);
      co_return;
    }
    if (reply->end == Reply::End::Hold) {
      char sink[4096];
      for (;;) {
        auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (ec) break;
      }
    }
    finish(c);
  }

  // Sends `bytes`, then `fill` filler bytes; false on a write error.
  asio::awaitable<bool> send(std::shared_ptr<Conn> c, std::string_view bytes, uint64_t fill) {
    // For more than 1 MiB in total, the send buffer is raised to 4 MiB; a refusal is ignored.
    if (bytes.size() + fill > (1u << 20)) {
      // Large answers go in big pieces.
      boost::system::error_code ignored;
      c->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    }
    // Fill is written from this 1 MiB block of 'y', up to a whole block per write.
    static const std::string filler(1u << 20, 'y');
    while (!bytes.empty() || fill > 0) {
      std::string_view piece = bytes;
      if (piece.empty())
        piece = std::string_view(filler).substr(0, std::min<uint64_t>(fill, filler.size()));
      auto [ec, n] = co_await c->sock.async_write_some(asio::buffer(piece.data(), piece.size()),
                                                       tuple_awaitable);
      if (ec) co_return false;
      // A write may be partial, so the count advances through the bytes first and then through the
      // fill.
      if (!bytes.empty()) {
        bytes.remove_prefix(n);
      } else {
        fill -= n;
      }
    }
    co_return true;
  }

  void stopAccepting() {
    // The acceptor is closed on the peer's thread, which ends the accept loop; connections already
    // open keep running.
    onPeerThread([this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
};

FakeOsd::FakeOsd(std::string path, std::shared_ptr<ConnectionStats> stats)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->stats = stats ? std::move(stats) : std::make_shared<ConnectionStats>();
  ::unlink(impl_->path.c_str());
  stream_protocol::endpoint ep(impl_->path);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(64);
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  // The thread starts only after the acceptor listens and the accept loop is queued, so
  // connections made right after construction are served.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeOsd::~FakeOsd() {
  // Close everything on the peer's thread; every coroutine then ends by itself and run() returns.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& c : impl->live) {
      c->timer.cancel();
      c->sock.close(ignored);
      // Connections are counted as closed here because finish will no longer find them.
      impl->stats->closed();
    }
    impl->live.clear();
  });
  // run returns once every coroutine has ended, so the join does not hang.
  impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

const std::string& FakeOsd::path() const {
  return impl_->path;
}

void FakeOsd::push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

// A second reply for the same command replaces the first.
void FakeOsd::on(std::string command, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->byCommand.insert_or_assign(std::move(command), std::move(reply));
}

void FakeOsd::otherwise(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeOsd::serveOsd(std::string histogramDump, std::string perfDump) {
  on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump));
  on(std::string(adminsock::perfDumpCommand), Reply::body(perfDump));
}

std::vector<std::string> FakeOsd::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

const ConnectionStats& FakeOsd::stats() const {
  return *impl_->stats;
}

void FakeOsd::closeListener() {
  impl_->stopAccepting();
}

void FakeOsd::removeSocket() {
  // The listener is closed before the file is removed, so new clients find no socket file.
  impl_->stopAccepting();
  ::unlink(impl_->path.c_str());
}

// Counts the entries in /proc/self/fd other than "." and "..", or returns -1 when the directory
// cannot be opened.
int openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace kelvo::test
