/*
 * Runs the simulated OSDs. serve loads the needed recordings, creates one Unix socket per OSD
 * number and, on a single io_context, spawns an acceptLoop per listening socket, which in turn
 * spawns serveConnection for each connection. serveConnection frames one request, applies the
 * OSD's delay and fault, and answers with a length header and the recorded or live-rendered body.
 * Each Osd is shared by reference with its coroutines, and its LiveOsd is advanced by elapsed wall
 * time on each dump request. SIGINT or SIGTERM removes the socket files and stops the context.
 */
#include "server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adminsock/length_field.h"
#include "common/log.h"
#include "live.h"
#include "recording.h"
#include "request.h"

namespace kelvo::sim {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Clock = std::chrono::steady_clock;
// A completion token that hands back (error_code, result) instead of throwing, so every await
// checks ec itself.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

// One past the largest length the exporter accepts.
constexpr uint32_t oversizeLength = 67108865;

// recording points into serve's recordings array. acceptor stays empty for a Refuse OSD, whose
// socket is bound but never listens.
struct Osd {
  std::string id, path;
  const Recording* recording = nullptr;
  Faults faults;
  std::unique_ptr<LiveOsd> live;
  Clock::time_point advancedAt;
  std::optional<Acceptor> acceptor;
  bool created = false;  // the socket file is ours to remove
};

// The same seed and OSD number always give the same value, so a run with the same --live seed
// repeats every OSD's stream.
uint64_t mixSeed(uint64_t seed, uint64_t number) {
  // splitmix64, so that neighbouring OSDs get unrelated streams.
  uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (number + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Bytes the peer sends after the request are read and dropped until it goes away.
awaitable<void> drain(Socket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    // Any error, including end of file when the peer closes, ends the drain.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tupled);
    if (ec) co_return;
  }
}

// Answers one request per connection, then closes by letting the socket go out of scope. osd is
// shared with every other connection of that OSD.
awaitable<void> serveConnection(Socket socket, Osd& osd) {
  std::array<char, maxRequestBytes> request;
  size_t have = 0;
  Framed framed;
  while (framed.state == Framed::State::NeedMore) {
    // Never read past the limit: what stays unread makes the close a reset, as with an OSD.
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(request.data() + have, request.size() - have), tupled);
    if (ec) co_return;
    have += n;
    // Once have reaches 1024, frameRequest reports TooLong, so the loop never asks for a zero-byte
    // read.
    framed = frameRequest({request.data(), have});
  }
  // A request that is too long gets no answer, and neither does a peer that closes early.
  if (framed.state == Framed::State::TooLong) co_return;

  const Faults& faults = osd.faults;
  // The delay comes before any fault, so delay combined with close waits and then closes.
  if (faults.delayMs > 0) {
    asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(faults.delayMs));
    co_await timer.async_wait(tupled);
  }
  // Refuse never reaches here because its socket has no acceptor. Short and Garbage fall through,
  // since they first need the body.
  switch (faults.kind) {
    case FaultKind::Close:
      co_return;
    case FaultKind::Silent:
      co_await drain(socket);
      co_return;
    case FaultKind::Zero:
    case FaultKind::Oversize: {
      std::string header = adminsock::lengthField(faults.kind == FaultKind::Zero ? 0 : oversizeLength);
      co_await asio::async_write(socket, asio::buffer(header), tupled);
      co_return;
    }
    default:
      break;
  }

  Reply reply = interpretCommand(framed.command);
  std::string owned;
  std::string_view body = reply.text;
  if (reply.document) {
    Document doc = *reply.document;
    // A live body advances by the time since this OSD's last live dump, or since start, so two
    // quick requests see almost the same counts. Other documents come straight from the recording.
    if (osd.live && (doc == Document::HistogramDump || doc == Document::PerfDump)) {
      Clock::time_point now = Clock::now();
      osd.live->advance(std::chrono::duration<double>(now - osd.advancedAt).count());
      osd.advancedAt = now;
      owned = doc == Document::HistogramDump ? osd.live->renderHistogramDump(reply.style)
                                             : osd.live->renderPerfDump(reply.style);
      body = owned;
    } else {
      body = osd.recording->body(doc, reply.style);
    }
  }
  size_t send = body.size();
  if (faults.kind == FaultKind::Garbage) {
    // Cut in the middle: what arrives is well framed but is no JSON.
    body = body.substr(0, std::max<size_t>(1, body.size() / 2));
    send = body.size();
  } else if (faults.kind == FaultKind::Short) {
    // With short:100, a 2000-byte body announces 2000 and sends only the first 100.
    send = std::min<size_t>(send, faults.shortBytes);
  }
  // The header carries body.size(), not send, so only Short announces more than it sends.
  std::string header = adminsock::lengthField(static_cast<uint32_t>(body.size()));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body.data(), send)};
  co_await asio::async_write(socket, buffers, tupled);
}

awaitable<void> acceptLoop(Osd& osd) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await osd.acceptor->async_accept(tupled);
    // removeSockets closes the acceptor, which aborts the pending accept and ends this loop.
    if (ec == asio::error::operation_aborted || !osd.acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: let the open connections finish first.
      log::line("accept on " + osd.path + ": " + ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(tupled);
      continue;
    }
    // Each connection runs on its own coroutine, so a slow or silent one does not hold up
    // accepting.
    asio::co_spawn(executor, serveConnection(std::move(socket), osd), asio::detached);
  }
}

Result<void> createSocket(asio::io_context& io, Osd& osd, bool listen) {
  struct stat st {};
  // lstat does not follow a symlink at the path, so a symlink counts as not a socket.
  if (::lstat(osd.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(osd.path + " exists and is not a socket");
    ::unlink(osd.path.c_str());  // left behind by an earlier run
  }
  boost::system::error_code ec;
  Acceptor acceptor(io);
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(osd.path), ec);
  // created is set as soon as bind makes the file, so a failed listen still leaves the file for
  // removeSockets to unlink.
  if (!ec) osd.created = true;
  if (!ec && listen) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(osd.path + ": " + ec.message());
  // Without listen, the acceptor is destroyed on return while the bound file remains, so clients
  // that connect are refused.
  if (listen) {
    osd.acceptor.emplace(std::move(acceptor));
  }
  return {};
}

void removeSockets(std::vector<std::unique_ptr<Osd>>& osds) {
  for (auto& osd : osds) {
    if (osd->acceptor) {
      boost::system::error_code ignored;
      osd->acceptor->close(ignored);
    }
    if (osd->created) ::unlink(osd->path.c_str());
    osd->created = false;
  }
}

Result<void> writeReadyFile(const std::string& path) {
  // Written aside and renamed, so that nobody sees it half written.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "ready\n";
    if (!out.flush()) return fail("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename " + temp);
  return {};
}

// Raises the soft descriptor limit to the hard one, so more connections fit before accept fails;
// if that fails, the limit stays as it was.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// Ignoring SIGPIPE first turns a write to a closed peer into an error result instead of ending the
// process.
Result<void> serve(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // Removing an old ready file first means a watcher only ever sees the one this run writes.
  if (!options.readyFile.empty()) std::filesystem::remove(options.readyFile);

  std::error_code fsError;
  std::filesystem::create_directories(options.dir, fsError);
  if (fsError) return fail("cannot create " + options.dir + ": " + fsError.message());

  std::array<std::optional<Recording>, 2> recordings;
  // Only recordings that some OSD will replay are loaded; with alt, both are.
  for (int which = 0; which < 2; ++which) {
    bool needed = options.replay == Replay::Alternate ||
                  options.replay == (which == 0 ? Replay::Osd0 : Replay::Osd1);
    if (!needed) continue;
    auto r = loadRecording(options.testdata, which, options.liveSeed.has_value());
    if (!r) return fail(r.error());
    recordings[static_cast<size_t>(which)] = std::move(*r);
  }

  // The OSDs go before the context: their acceptors need it. The connection coroutines that the
  // context destroys last never touch an OSD on the way out.
  asio::io_context io(1);
  std::vector<std::unique_ptr<Osd>> osds;
  Clock::time_point start = Clock::now();
  for (uint32_t i = 0; i < options.count; ++i) {
    auto osd = std::make_unique<Osd>();
    uint64_t number = options.firstId + i;
    osd->id = osdId(number, options.idWidth);
    osd->path = options.dir + "/ceph-osd." + osd->id + ".asok";
    // sun_path must also hold the terminating zero byte, hence >=.
    if (osd->path.size() >= sizeof(sockaddr_un::sun_path)) {
      removeSockets(osds);
      return fail(osd->path + ": socket path too long");
    }
    // alt goes by the position i, not the OSD number: with --first-id 5, OSD 5 replays osd.0 and
    // OSD 6 replays osd.1.
    int which = options.replay == Replay::Osd1 ? 1 : options.replay == Replay::Osd0 ? 0 : i % 2;
    osd->recording = &*recordings[static_cast<size_t>(which)];
    if (auto f = options.faults.find(number); f != options.faults.end()) osd->faults = f->second;
    if (options.liveSeed) {
      osd->live =
          std::make_unique<LiveOsd>(osd->recording->live, mixSeed(*options.liveSeed, number));
      osd->advancedAt = start;
    }
    auto created = createSocket(io, *osd, osd->faults.kind != FaultKind::Refuse);
    // Pushed before the check, so removeSockets also unlinks a file that this OSD's failed
    // createSocket left behind.
    osds.push_back(std::move(osd));
    if (!created) {
      removeSockets(osds);
      return created;
    }
  }
  // Accept loops are spawned only after every socket is created, and none runs before io.run.
  for (auto& osd : osds) {
    if (osd->acceptor) asio::co_spawn(io, acceptLoop(*osd), asio::detached);
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    removeSockets(osds);
    io.stop();
  });

  // Written once every socket listens, since createSocket already called listen; connections queue
  // until io.run.
  if (!options.readyFile.empty()) {
    if (auto ready = writeReadyFile(options.readyFile); !ready) {
      removeSockets(osds);
      return ready;
    }
  }
  std::string mode =
      options.liveSeed ? "live, seed " + std::to_string(*options.liveSeed) : "recorded answers";
  // osds is not empty, because parseOptions requires a count of at least 1.
  log::line("kelvo-osd-sim: " + std::to_string(options.count) + " OSD admin sockets in " +
            options.dir + " (" + osds.front()->id + " to " + osds.back()->id + ", " + mode + ")");
  io.run();
  // After a signal, removeSockets has already run, so this call only finds cleared flags.
  removeSockets(osds);
  return {};
}

}  // namespace kelvo::sim
