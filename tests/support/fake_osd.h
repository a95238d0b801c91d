// A scriptable stand-in for an OSD admin socket, for tests.
//
// The peer listens on a Unix socket path and serves every connection on a thread of its own
// (so it works with whatever io_context the test drives). For each connection it reads the
// request up to and including the zero byte, records it, and replies as told: a framed body,
// raw bytes, a delay first, a close without answer, a held connection or a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adminsock/length_field.h"
#include "support/files.h"

namespace kelvo::test {

// The 4-byte big-endian length field alone.
using adminsock::lengthField;
// The length field of `body` followed by `body`.
std::string frame(std::string_view body);

// What the peer does on one connection.
struct Reply {
  enum class End {
    Close,  // close once the bytes are sent
    Hold,   // keep the connection open until the client closes it or the peer goes away
    Reset,  // do not read the request; send the bytes and close with the request unread, which
            // the client sees as "connection reset by peer" once it has read those bytes
  };

  std::shared_ptr<const std::string> bytes;  // sent exactly as they are; may be null
  uint64_t fill = 0;                         // then this many 'y' bytes (large bodies, cheaply)
  std::chrono::milliseconds delay{0};        // waited after the request, before sending
  End end = End::Close;

  // A normal answer: length + body.
  static Reply body(std::string_view body);
  // Any bytes at all (length fields that lie, extra bytes after the body, ...).
  static Reply raw(std::string bytes);
  // Close without answering.
  static Reply close();
  // Never answer.
  static Reply hold();
  // Send `bytes` (maybe none), then close with the request unread.
  static Reply reset(std::string bytes = {});

  Reply after(std::chrono::milliseconds d) const {
    Reply r = *this;
    r.delay = d;
    return r;
  }
};

// Connection counts, shareable between several peers (a whole fake host).
class ConnectionStats {
 public:
  int64_t total() const;
  int64_t active() const;
  int64_t maxActive() const;

  void opened();
  void closed();

 private:
  mutable std::mutex mu_;
  int64_t total_ = 0;
  int64_t active_ = 0;
  int64_t maxActive_ = 0;
};

class FakeOsd {
 public:
  // Listens on `path` (an existing file there is replaced). `stats` may be shared with other
  // peers; each peer makes its own when none is given.
  explicit FakeOsd(std::string path, std::shared_ptr<ConnectionStats> stats = nullptr);
  ~FakeOsd();
  FakeOsd(const FakeOsd&) = delete;
  FakeOsd& operator=(const FakeOsd&) = delete;

  const std::string& path() const;

  // Scripted replies, used one per connection in order of acceptance, before anything else.
  void push(Reply reply);
  // The reply to every request whose text (without the zero byte) is exactly `command`.
  void on(std::string command, Reply reply);
  // The reply when neither a scripted reply nor a command matches; closing by default.
  void otherwise(Reply reply);
  // A whole OSD: framed answers to the histogram dump and the perf dump commands.
  void serveOsd(std::string histogramDump, std::string perfDump);

  // Each request read so far, in order of arrival, including its zero byte (a request cut off
  // by the end of the stream is recorded as received).
  std::vector<std::string> requests() const;
  const ConnectionStats& stats() const;
  int64_t connections() const { return stats().total(); }
  int64_t maxConcurrent() const { return stats().maxActive(); }

  // Stops accepting; the socket file stays, so connecting is refused.
  void closeListener();
  // Stops accepting and removes the socket file, so connecting finds no such file.
  void removeSocket();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of open file descriptors of this process.
int openDescriptors();

}  // namespace kelvo::test
