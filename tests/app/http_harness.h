// The exporter program as a child process, and a small HTTP/1.x client that shows the answer as
// it came over the wire (chunks, headers, interim answers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_osd.h"
#include "support/gzip.h"

namespace kelvo::test {

// How a program is started, beyond its arguments.
struct Launch {
  // The build with test hooks, kelvo-ceph-exporter-testing, whose HTTP time limits are taken from
  // `httpLimits` (its KELVO_TESTING_HTTP_LIMITS, e.g. "head=300ms idle=1s stall=1s").
  bool testing = false;
  std::string httpLimits;
  // Soft and hard limits of open descriptors, set in the child before it starts.
  std::optional<std::pair<uint64_t, uint64_t>> nofile;
  // Standard error is a pipe whose reading end is closed before the program starts.
  bool brokenStderr = false;
};

// build/kelvo-ceph-exporter started with `args`; its standard output and error go to files.
class Exporter {
 public:
  explicit Exporter(std::vector<std::string> args);
  Exporter(std::vector<std::string> args, const Launch& launch);
  // Started in a UTS namespace of its own whose host name is `hostname`. Needs the right to
  // make namespaces; without it the process exits at once with `noNamespace`.
  Exporter(std::vector<std::string> args, const std::string& hostname);
  static constexpr int noNamespace = 99;
  ~Exporter();  // kills the process if it still runs
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return argv_; }
  // The exit status, or -1 when it did not exit within the wait or died by a signal.
  int wait();
  bool running();
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `text` `times` times; false if it never does.
  bool waitForLog(std::string_view text, int times = 1);
  // Waits until `port` on 127.0.0.1 takes connections; false if the process ends first.
  bool waitListening(uint16_t port);

 private:
  void spawn(std::vector<std::string> args, const std::string* hostname,
             const Launch* launch = nullptr);

  TempDir dir_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A port that was free a moment ago.
uint16_t freePort();

// The exporter serving on 127.0.0.1:<port> with `flags` added.
struct Serving {
  std::unique_ptr<Exporter> proc;
  uint16_t port = 0;
};
Serving startServing(std::vector<std::string> flags, const std::string* hostname = nullptr);
Serving startServing(std::vector<std::string> flags, const Launch& launch);

// The local host name as the exporter reads it.
std::string localHostname();

struct Response {
  std::string version;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int chunks = 0;  // body chunks, when chunked

  // The first header of that name (any letter case), or "<absent>".
  std::string header(std::string_view name) const;
};

class HttpConn {
 public:
  explicit HttpConn(uint16_t port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends everything it can; a peer that stops reading ends the sending.
  bool send(std::string_view bytes);
  // Reads one answer (an interim 100 too). `head`: the answer to HEAD, without a body.
  std::optional<Response> read(bool head = false);
  // True when the peer has closed the connection and nothing more is to be read.
  bool closedByPeer();
  // True when bytes (or the end) arrive within `ms`.
  bool readable(int ms);

 private:
  bool fill();
  std::optional<std::string> line();
  bool take(size_t n, std::string& out);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a connection of its own: "<method> <target> HTTP/1.1", Host and `headers`
// (each "Name: value"), and an empty body.
Response request(uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& headers = {});

// Names of the families of a delimited protocol-buffer body, in order.
std::vector<std::string> delimitedFamilyNames(std::string_view body);

}  // namespace kelvo::test
