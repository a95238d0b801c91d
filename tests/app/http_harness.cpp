/*
 * Runs the exporter binary as a child process and talks HTTP/1.1 to it over loopback TCP for the
 * tests. Exporter starts the binary with stdout and stderr sent to files in its directory. When
 * given a hostname or a launch, it can also use a new UTS namespace with that hostname, an
 * open-file limit, a stderr nobody reads, or test limits in the environment. A child still running
 * when the Exporter is destroyed is killed. startServing picks a free port, starts the exporter on
 * it and waits until it accepts connections, trying up to five times. HttpConn sends raw bytes and
 * parses responses whose body is chunked, sized by Content-Length or read to close, keeping unread
 * bytes buffered between responses.
 */
#include "http_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/varint.h"

// The posix_spawn path passes this environment on unchanged; the fork path passes on a filtered
// copy.
extern char** environ;

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
// Generous: sanitizer builds start and answer slowly. Waits end early once their condition holds.
constexpr auto patience = std::chrono::seconds(30);

void pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ASCII case-insensitive compare, because HTTP header names ignore case.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int connectLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Exporter::Exporter(std::vector<std::string> args) {
  spawn(std::move(args), nullptr);
}

Exporter::Exporter(std::vector<std::string> args, const std::string& hostname) {
  spawn(std::move(args), &hostname);
}

Exporter::Exporter(std::vector<std::string> args, const Launch& launch) {
  spawn(std::move(args), nullptr, &launch);
}

void Exporter::spawn(std::vector<std::string> args, const std::string* hostname,
                     const Launch* launch) {
  // argv_ is a member so that the pointers in cargv, which point into its strings, stay valid
  // through exec or posix_spawn.
  argv_.push_back(launch && launch->testing ? KELVO_EXPORTER_TESTING : KELVO_EXPORTER);
  for (auto& a : args) argv_.push_back(std::move(a));
  std::vector<char*> cargv;
  for (auto& a : argv_) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string outPath = dir_ / "stdout", errPath = dir_ / "stderr";

  // Only a forked child can change its hostname or limits before exec, so this path is taken
  // whenever a hostname or launch is given.
  if (hostname != nullptr || launch != nullptr) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      // Any inherited KELVO_TESTING_HTTP_LIMITS is dropped, so the child sees only the launch's
      // value, or none.
      if (!std::string_view(*e).starts_with("KELVO_TESTING_HTTP_LIMITS=")) envText.emplace_back(*e);
    }
    if (launch && !launch->httpLimits.empty()) {
      envText.push_back("KELVO_TESTING_HTTP_LIMITS=" + launch->httpLimits);
    }
    std::vector<char*> cenv;
    for (auto& e : envText) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::optional<rlimit> nofile;
    if (launch && launch->nofile) {
      nofile = rlimit{static_cast<rlim_t>(launch->nofile->first),
                      static_cast<rlim_t>(launch->nofile->second)};
    }
    int broken[2] = {-1, -1};
    // The pipe's write end becomes the child's stderr; the parent closes both ends below, so
    // nothing ever reads what the child writes there.
    if (launch && launch->brokenStderr && ::pipe2(broken, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    // fork rather than posix_spawn: the child changes its namespace or limits before exec. Only
    // async-signal-safe calls follow the fork.
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err =
          broken[1] >= 0 ? broken[1] : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The noNamespace exit code tells startServing that the namespace or hostname could not be
      // set, as distinct from a failed start.
      if (hostname != nullptr && (::unshare(CLONE_NEWUTS) != 0 ||
                                  ::sethostname(hostname->data(), hostname->size()) != 0)) {
        ::_exit(noNamespace);
      }
      // 126 and 127 follow the shell convention for a program that cannot run or is not found;
      // here they mark a failed setrlimit and a failed execve.
      if (nofile && ::setrlimit(RLIMIT_NOFILE, &*nofile) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    // The parent closes both pipe ends, even when the fork failed.
    for (int fd : broken) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&pid_, argv_[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv_[0] << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

// A child not yet seen to exit is killed and reaped, so neither a process nor a zombie outlives
// the test.
Exporter::~Exporter() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Reaps without blocking; once reaped, status_ holds the exit code, or -1 for death by signal, and
// running() stays false from then on.
bool Exporter::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

// Returns -1 if the child never started or is still running when patience runs out.
int Exporter::wait() {
  auto end = Clock::now() + patience;
  while (running() && Clock::now() < end) pause();
  return status_.value_or(-1);
}

std::string Exporter::out() const {
  return readFile(dir_ / "stdout");
}
std::string Exporter::err() const {
  return readFile(dir_ / "stderr");
}

// Rereads the whole stderr file on each poll and counts matches, resuming one byte past each, so
// overlapping matches also count.
bool Exporter::waitForLog(std::string_view text, int times) {
  auto end = Clock::now() + patience;
  for (;;) {
    std::string e = err();
    int n = 0;
    for (size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++n;
    if (n >= times) return true;
    if (Clock::now() >= end) return false;
    pause();
  }
}

// Gives up as soon as the child has exited, so a failed start does not cost the full patience.
bool Exporter::waitListening(uint16_t port) {
  auto end = Clock::now() + patience;
  while (Clock::now() < end) {
    int fd = connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (!running()) return false;
    pause();
  }
  return false;
}

// Binding port 0 lets the kernel choose an unused loopback port, which is released for the
// exporter to take.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Unlike the hostname overload, this one neither reports a failure nor stops on noNamespace; after
// five failed starts it returns an empty Serving.
Serving startServing(std::vector<std::string> flags, const Launch& launch) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = freePort();
    std::vector<std::string> args = {"-listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    auto proc = std::make_unique<Exporter>(args, launch);
    if (proc->waitListening(port)) return {std::move(proc), port};
  }
  return {};
}

Serving startServing(std::vector<std::string> flags, const std::string* hostname) {
  // Another process may take the port between the probe and the exporter's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = freePort();
    std::vector<std::string> args = {"-listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    auto proc =
        hostname ? std::make_unique<Exporter>(args, *hostname) : std::make_unique<Exporter>(args);
    if (proc->waitListening(port)) return {std::move(proc), port};
    // A child that exited with noNamespace would fail on any port, so it is returned at once with
    // port 0 and no retry.
    if (proc->wait() == Exporter::noNamespace) return {std::move(proc), 0};
  }
  ADD_FAILURE() << "the exporter did not start serving";
  return {};
}

std::string localHostname() {
  struct utsname u {};
  ::uname(&u);
  return u.nodename;
}

// Case-insensitive and first match wins; "<absent>" marks a missing header.
std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return "<absent>";
}

HttpConn::HttpConn(uint16_t port) : fd_(connectLocal(port)) {
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return;
  }
  // Receive and send timeouts make a stalled exporter fail a read or write after patience instead
  // of hanging the test.
  timeval tv{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte is sent; MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool HttpConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends the bytes from one recv; a timeout, an error or a closed peer all set eof_, and every
// later call then fails at once.
bool HttpConn::fill() {
  if (eof_) return false;
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Returns one line without its CRLF and leaves the rest buffered, so pipelined responses are
// parsed in order.
std::optional<std::string> HttpConn::line() {
  for (;;) {
    size_t at = buf_.find("\r\n");
    if (at != std::string::npos) {
      std::string l = buf_.substr(0, at);
      buf_.erase(0, at + 2);
      return l;
    }
    if (!fill()) return std::nullopt;
  }
}

bool HttpConn::take(size_t n, std::string& out) {
  while (buf_.size() < n) {
    if (!fill()) return false;
  }
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

// Body framing is tried in order: none for HEAD, 1xx, 204 and 304, then chunked, then
// Content-Length, then read until close.
std::optional<Response> HttpConn::read(bool head) {
  Response r;
  auto status = line();
  if (!status) return std::nullopt;
  std::istringstream sl(*status);
  sl >> r.version >> r.status;
  for (;;) {
    auto h = line();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    size_t colon = h->find(':');
    std::string value = h->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(h->substr(0, colon), value);
  }
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (iequal(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto sizeLine = line();
      if (!sizeLine) return std::nullopt;
      // The chunk size is hex, so "1f4" means 500 bytes; stoul stops at a ';' that starts a chunk
      // extension.
      size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        while (true) {
          auto trailer = line();
          if (!trailer) return std::nullopt;
          // Trailer lines are read and discarded up to the blank line.
          if (trailer->empty()) return r;
        }
      }
      // Counts data chunks only; the final zero-size chunk is not included.
      ++r.chunks;
      std::string crlf;
      if (!take(size, r.body) || !take(2, crlf) || crlf != "\r\n") return std::nullopt;
    }
  }
  if (std::string cl = r.header("Content-Length"); cl != "<absent>") {
    if (!take(std::stoul(cl), r.body)) return std::nullopt;
    return r;
  }
  // With no framing, the body runs to connection close and takes everything buffered.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// True only when nothing is buffered and a further read fails, whether because of close, error or
// the receive timeout.
bool HttpConn::closedByPeer() {
  return buf_.empty() && !fill();
}

// Buffered bytes count as readable; otherwise polls for up to ms milliseconds, so 0 checks without
// waiting.
bool HttpConn::readable(int ms) {
  if (!buf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Sends one request on a new connection; HEAD is passed to read() so that no body is expected.
Response request(uint16_t port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& headers) {
  HttpConn c(port);
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  c.send(req);
  auto r = c.read(method == "HEAD");
  if (!r) {
    ADD_FAILURE() << "no answer to " << method << " " << target;
    return {};
  }
  return *r;
}

// Collects the name of each delimited message that starts with field 1; 0x0a is the protobuf key
// for field 1 with length-delimited wire type.
std::vector<std::string> delimitedFamilyNames(std::string_view body) {
  std::vector<std::string> names;
  const auto messages = splitDelimited(body);
  if (!messages) {
    ADD_FAILURE() << "broken framing of a delimited body";
    return names;
  }
  for (std::string_view m : *messages) {
    // Field 1 (name) is a string, written first.
    size_t at = 1;
    if (m.empty() || m[0] != 0x0a) continue;
    const auto n = readVarint(m, at);
    // The length must fit in what is left of the message, otherwise the name is skipped.
    if (!n || *n > m.size() - at) {
      ADD_FAILURE() << "broken family name";
      continue;
    }
    names.emplace_back(m.substr(at, *n));
  }
  return names;
}

}  // namespace kelvo::test
