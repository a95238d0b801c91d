// The one translation unit with Beast and the server's coroutines.
#include "app/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/client_stream.h"
#include "app/routes.h"
#include "common/duration.h"
#include "common/log.h"
#include "web/basic_auth.h"
#include "web/live_config.h"

namespace kelvo::app {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;

namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);
using Clock = std::chrono::steady_clock;
constexpr uint64_t maxHeaderBytes = 1 << 20;
constexpr uint64_t maxBodyBytes = 1 << 20;

// The parts of a request that the routes look at. Beast's own message container throws on field
// values above 64 KiB, and a request header may be as large as 1 MiB; this parser keeps only the
// few fields it needs, and reads the body only to throw it away.
class RequestParser final : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string methodText;
  std::string target;
  unsigned version = 11;
  std::optional<std::string> accept;         // the first Accept header
  std::optional<std::string> authorization;  // the first Authorization header
  std::vector<std::string> acceptEncoding;
  std::optional<std::string> scrapeTimeout;  // the first X-Prometheus-Scrape-Timeout-Seconds
  bool expectContinue = false;
  bool hasHost = false;
  int transferEncodings = 0;  // Transfer-Encoding fields
  bool onlyChunked = true;    // and every one of them is "chunked"

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(http::verb m, sv methodString, sv t, int v, error_code&) override {
    method = m;
    methodText = std::string(methodString);
    target = std::string(t);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(http::field f, sv name, sv value, error_code&) override {
    if (f == http::field::accept && !accept) {
      accept = std::string(value);
    } else if (f == http::field::accept_encoding) {
      acceptEncoding.emplace_back(value);
    } else if (f == http::field::authorization && !authorization) {
      authorization = std::string(value);
    } else if (f == http::field::expect) {
      expectContinue = boost::beast::iequals(value, "100-continue");
    } else if (f == http::field::host) {
      hasHost = true;
    } else if (f == http::field::transfer_encoding) {
      ++transferEncodings;
      if (!boost::beast::iequals(value, "chunked")) onlyChunked = false;
    } else if (f == http::field::unknown && !scrapeTimeout &&
               boost::beast::iequals(name, "X-Prometheus-Scrape-Timeout-Seconds")) {
      scrapeTimeout = std::string(value);
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, sv body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

// The operating system's reason in the lower-case form of the usual network error texts.
std::string reason(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string endpointText(const tcp::endpoint& ep, bool wildcard) {
  std::string text;
  if (!wildcard) {
    bool v6 = ep.address().is_v6();
    if (v6) text += '[';
    text += ep.address().to_string();
    if (v6) text += ']';
  }
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

// Ports known without the services database, which small systems may lack.
Result<uint16_t> resolvePort(const std::string& port) {
  if (port.empty()) return 0;  // "host:" asks for any port
  if (!port.empty() &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return fail("address " + port + ": invalid port");
    }
    return static_cast<uint16_t>(std::stoul(port));
  }
  struct servent entry;
  struct servent* found = nullptr;
  std::array<char, 1024> buf;
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  static constexpr std::pair<std::string_view, uint16_t> wellKnown[] = {
      {"http", 80}, {"https", 443}, {"ssh", 22}, {"ftp", 21}, {"smtp", 25}, {"telnet", 23}};
  for (const auto& [name, number] : wellKnown) {
    if (name == port) return number;
  }
  return fail("lookup tcp/" + port + ": unknown port");
}

// The address for a named host: its first IPv4 address, else its first address.
Result<net::ip::address> resolveHost(const std::string& host) {
  error_code ec;
  net::ip::address literal = net::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return fail("lookup " + host + ": " + why);
  }
  std::optional<net::ip::address> chosen;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    net::ip::address a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      a = net::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
      a = net::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (!chosen || (a.is_v4() && !chosen->is_v4())) chosen = a;
    if (chosen->is_v4()) break;
  }
  ::freeaddrinfo(list);
  if (!chosen) return fail("lookup " + host + ": no suitable address");
  return *chosen;
}

// Failures of accept that pass: a lack of descriptors or memory, or a connection that died in
// the backlog.
bool isTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Braced header lists are made here, outside any co_await: g++ 12 miscompiles braced
// temporaries in a co_await operand.
Headers contentTypeHeader(std::string_view type) {
  return {{"Content-Type", std::string(type)}};
}

Headers unauthorizedHeaders() {
  return {{"Content-Type", "text/plain; charset=utf-8"},
          {"X-Content-Type-Options", "nosniff"},
          {"WWW-Authenticate", "Basic"}};
}

template <class Body>
void setCommon(http::response<Body>& res, const Headers& headers, const Headers* extra = nullptr) {
  res.set(http::field::date, httpDate());
  // The web configuration's headers first: an answer's own header of the same name wins.
  if (extra != nullptr) {
    for (const auto& [name, value] : *extra) res.set(name, value);
  }
  for (const auto& [name, value] : headers) res.set(name, value);
}

using Stream = ClientStream;

// Writes all of `buffers`; a client that takes no byte for `stall` is given up.
template <class Buffers>
net::awaitable<bool> writeAll(Stream& stream, const Buffers& buffers, Clock::duration stall) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  while (boost::beast::buffer_bytes(rest) > 0) {
    stream.expires_after(stall);
    auto [ec, n] = co_await stream.async_write_some(rest, tuple);
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

// Writes a serialized answer, its head only when `headOnly`, with the same stall rule.
template <class Serializer>
net::awaitable<bool> writeMessage(Stream& stream, Serializer& sr, bool headOnly,
                                  Clock::duration stall) {
  if (headOnly) sr.split(true);
  for (;;) {
    if (headOnly ? sr.is_header_done() : sr.is_done()) co_return true;
    stream.expires_after(stall);
    auto [ec, n] = co_await http::async_write_some(stream, sr, tuple);
    if (ec) co_return false;
  }
}

// The connection's side of one answer. Any failed write leaves `complete` false, and the
// connection is then closed.
class ConnStream final : public ResponseStream {
 public:
  ConnStream(Stream& stream, Clock::duration stall, unsigned version, bool head, bool keepAlive,
             const Headers* extra = nullptr)
      : stream_(stream),
        extra_(extra),
        stall_(stall),
        version_(version),
        head_(head),
        keepAlive_(keepAlive) {}

  bool complete() const { return complete_; }
  bool keepAlive() const { return keepAlive_; }

  net::awaitable<bool> send(int status, Headers headers, std::string body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    setCommon(res, headers, extra_);
    res.keep_alive(keepAlive_);
    res.body() = std::move(body);
    res.prepare_payload();
    http::response_serializer<http::string_body> sr{res};
    complete_ = co_await writeMessage(stream_, sr, head_, stall_);
    co_return complete_;
  }

  net::awaitable<bool> start(int status, Headers headers) override {
    http::response<http::empty_body> res{static_cast<http::status>(status), version_};
    setCommon(res, headers, extra_);
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    if (!head_ && version_ < 11) keepAlive_ = false;
    res.keep_alive(keepAlive_);
    chunked_ = !head_ && version_ >= 11;
    if (chunked_) res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    bool ok = co_await writeMessage(stream_, sr, true, stall_);
    if (ok && head_) complete_ = true;
    co_return ok;
  }

  net::awaitable<bool> write(std::string_view part) override {
    if (head_ || part.empty()) co_return true;
    if (chunked_) co_return co_await writeAll(stream_, http::make_chunk(net::buffer(part)), stall_);
    co_return co_await writeAll(stream_, net::buffer(part), stall_);
  }

  net::awaitable<bool> finish() override {
    if (chunked_) {
      complete_ = co_await writeAll(stream_, http::make_chunk_last(), stall_);
    } else {
      complete_ = true;
    }
    co_return complete_;
  }

 private:
  Stream& stream_;
  const Headers* extra_;
  Clock::duration stall_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  bool chunked_ = false;
  bool complete_ = false;
};

// Answers to requests that could not be read or are not served, sent before the connection is
// closed.
net::awaitable<void> sendRefusal(Stream& stream, http::status status, Clock::duration stall) {
  http::response<http::string_body> res{status, 11};
  std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(http::obsolete_reason(status));
  setCommon(res, {{"Content-Type", "text/plain; charset=utf-8"}});
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  co_await writeMessage(stream, sr, false, stall);
}

// After a refusal the client may still be sending. Closing with unread bytes makes the kernel
// reset the connection, which can destroy the answer before the client has read it; so read and
// drop for a short while first.
net::awaitable<void> drainBeforeClose(Stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> scratch;
  size_t total = 0;
  while (total < (4u << 20)) {
    auto [ec, n] = co_await stream.lowest().async_read_some(net::buffer(scratch), tuple);
    if (ec) break;
    total += n;
  }
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The number of descriptors this process has open.
uint64_t openDescriptors() {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

size_t connectionCap(uint64_t softLimit, uint64_t open, uint64_t reserved) {
  if (softLimit <= open + reserved) return 1;
  return static_cast<size_t>(softLimit - open - reserved);
}

namespace {
// The cap for the soft descriptor limit now in force and the descriptors now open.
size_t capFromLimit(const ServerLimits& limits) {
  rlimit lim{};
  uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                      ? lim.rlim_cur
                      : uint64_t{1} << 20;
  return connectionCap(soft, openDescriptors(), limits.reservedDescriptors);
}

// Asio keeps the state it makes for each socket (about 170 bytes) until the process ends, for the
// next socket to reuse. Made one by one as a crowd of connections arrives, those states end up
// scattered among the connections' buffers and keep that many heap pages resident once the
// crowd has gone (4 MiB after 950 connections). Made here, before the port is open, they lie
// together: as many as connections and OSD exchanges may take at once, at most
// `maxReusedSocketStates`, so that a large descriptor limit costs nothing at rest.
constexpr size_t maxReusedSocketStates = 1024;

void makeSocketStates(net::io_context& ioc, const ServerLimits& limits) {
  const size_t n = std::min(capFromLimit(limits) + limits.reservedDescriptors,
                            maxReusedSocketStates);
  std::vector<tcp::socket> sockets;
  sockets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tcp::socket s(ioc);
    error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(s));
  }
}
}  // namespace

Result<ListenAddress> splitListenAddress(std::string_view address) {
  if (address.empty()) return ListenAddress{"", "80"};
  auto addrError = [&](std::string_view why) {
    return fail("address " + std::string(address) + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addrError("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return addrError(address.find(']') == std::string_view::npos ? "missing ']' in address"
                                                                   : "missing port in address");
    }
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addrError("unexpected '[' in address");
    }
  } else {
    if (host.find(':') != std::string_view::npos) return addrError("too many colons in address");
    if (host.find('[') != std::string_view::npos) return addrError("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addrError("unexpected ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return addrError("unexpected ']' in address");
  }
  return ListenAddress{std::string(host), std::string(port)};
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous <= milliseconds(0)) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

struct HttpServer::Impl {
  // One client connection: its stream and read buffer, and its place among the idle ones.
  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    // Over TLS: the configuration lives as long as the connection, as its TLS context is used
    // by the handshake and by every record after it.
    Connection(tcp::socket s, std::shared_ptr<const web::ActiveConfig> config)
        : active(std::move(config)), stream(std::move(s), active->tls->context()) {}
    std::shared_ptr<const web::ActiveConfig> active;
    Stream stream;
    boost::beast::flat_buffer buf;
    size_t pooled = 0;  // bytes of the head pool this connection holds
    // Guarded by Impl::mu.
    std::list<Connection*>::iterator idleAt;
    std::list<Connection*>::iterator headAt;
    Clock::time_point headSince;
    bool idle = false;
    bool inHead = false;
    bool evicted = false;
  };
  using ConnPtr = std::shared_ptr<Connection>;

  Impl(net::io_context& ioc, std::shared_ptr<const Site> site)
      : ioc(ioc),
        acceptor(ioc),
        site(std::move(site)),
        limits(this->site->limits),
        poolLeft(limits.headPoolBytes) {}

  net::awaitable<void> acceptLoop(std::function<void(Error)> onEnd);
  net::awaitable<void> session(ConnPtr c);
  net::awaitable<void> serve(Connection& c);
  net::awaitable<bool> answer(Connection& c, const RequestParser& req);
  net::awaitable<bool> authorized(const web::ActiveConfig& active, const RequestParser& req);

  struct HeadOutcome {
    bool ok = false;
    std::optional<http::status> refusal;  // to send before closing; none: close silently
  };
  net::awaitable<HeadOutcome> readHead(Connection& c, RequestParser& p);
  net::awaitable<HeadOutcome> readBody(Connection& c, RequestParser& p);
  net::awaitable<std::pair<error_code, size_t>> readMore(Connection& c);
  net::awaitable<void> serveWatched(Connection& c, const MetricsRequest& mreq, ResponseStream& out,
                                    ClientPresence& presence);

  bool growBuffer(Connection& c);
  void releasePool(Connection& c);
  bool admit(Connection& c);
  ConnPtr chooseVictimLocked(bool slowHeadsToo);
  bool evictLongestIdle();
  void markIdle(Connection& c);
  bool leaveIdle(Connection& c);  // false when the connection was chosen to make room
  void markInHead(Connection& c);
  void leaveHead(Connection& c);
  void release(Connection& c);

  net::io_context& ioc;
  tcp::acceptor acceptor;
  std::shared_ptr<const Site> site;
  const ServerLimits& limits;
  // bcrypt takes tens of milliseconds: it runs here, one check at a time, never on a thread
  // that serves connections, so guessed passwords cannot hold up scrapes.
  net::thread_pool bcrypt{1};
  web::PasswordChecker passwords;
  std::string landing;  // made once: the host name does not change
  std::string localText;
  size_t cap = 1;

  std::mutex mu;
  size_t open = 0;               // admitted connections not yet released or evicted
  std::list<Connection*> idle;   // between requests, the longest idle first
  std::list<Connection*> heads;  // reading a request head, the longest waiting first
  std::atomic<size_t> poolLeft;  // of limits.headPoolBytes
};

// Makes the buffer larger, doubling up to what a head at its limit needs; growth beyond a
// connection's own allowance is taken from the shared pool. False when there is no room.
bool HttpServer::Impl::growBuffer(Connection& c) {
  size_t have = c.buf.capacity();
  size_t want = std::min(std::max<size_t>(have * 2, 1024), maxHeaderBytes + 4096);
  if (want <= have) return false;
  size_t beyond = want > limits.headBytesEach ? want - limits.headBytesEach : 0;
  if (beyond > c.pooled) {
    size_t need = beyond - c.pooled;
    size_t left = poolLeft.load(std::memory_order_relaxed);
    do {
      if (left < need) return false;
    } while (!poolLeft.compare_exchange_weak(left, left - need, std::memory_order_relaxed));
    c.pooled += need;
  }
  // flat_buffer grows to at most its max_size: exactly `want`.
  c.buf.max_size(want);
  c.buf.reserve(want);
  return true;
}

void HttpServer::Impl::releasePool(Connection& c) {
  if (c.pooled == 0) return;
  poolLeft.fetch_add(c.pooled, std::memory_order_relaxed);
  c.pooled = 0;
  // What the head made the buffer grow to goes too; bytes of a next request stay.
  if (c.buf.capacity() > limits.headBytesEach) c.buf.shrink_to_fit();
}

// The connection to close to make room: the longest idle, else (when `slowHeadsToo`) the one
// whose head has been coming longest, if for at least limits.slowHead. Counted out at once.
HttpServer::Impl::ConnPtr HttpServer::Impl::chooseVictimLocked(bool slowHeadsToo) {
  Connection* v = nullptr;
  if (!idle.empty()) {
    v = idle.front();
    idle.pop_front();
    v->idle = false;
  } else if (slowHeadsToo && !heads.empty() &&
             Clock::now() - heads.front()->headSince >= limits.slowHead) {
    v = heads.front();
    heads.pop_front();
    v->inHead = false;
  }
  if (v == nullptr) return nullptr;
  v->evicted = true;
  --open;
  return v->shared_from_this();
}

bool HttpServer::Impl::admit(Connection& c) {
  ConnPtr victim;
  {
    std::lock_guard lock(mu);
    if (open >= cap) {
      victim = chooseVictimLocked(true);
      if (!victim) return false;
    }
    ++open;
    // Its head is coming from now on.
    c.headSince = Clock::now();
    c.headAt = heads.insert(heads.end(), &c);
    c.inHead = true;
  }
  if (victim) net::post(victim->stream.get_executor(), [victim] { victim->stream.close(); });
  return true;
}

bool HttpServer::Impl::evictLongestIdle() {
  ConnPtr victim;
  {
    std::lock_guard lock(mu);
    victim = chooseVictimLocked(false);
  }
  if (!victim) return false;
  net::post(victim->stream.get_executor(), [victim] { victim->stream.close(); });
  return true;
}

void HttpServer::Impl::markInHead(Connection& c) {
  std::lock_guard lock(mu);
  if (c.evicted || c.inHead) return;
  c.headSince = Clock::now();
  c.headAt = heads.insert(heads.end(), &c);
  c.inHead = true;
}

void HttpServer::Impl::leaveHead(Connection& c) {
  std::lock_guard lock(mu);
  if (!c.inHead) return;
  heads.erase(c.headAt);
  c.inHead = false;
}

void HttpServer::Impl::markIdle(Connection& c) {
  std::lock_guard lock(mu);
  if (c.evicted) return;
  c.idleAt = idle.insert(idle.end(), &c);
  c.idle = true;
}

bool HttpServer::Impl::leaveIdle(Connection& c) {
  std::lock_guard lock(mu);
  if (c.idle) {
    idle.erase(c.idleAt);
    c.idle = false;
  }
  return !c.evicted;
}

void HttpServer::Impl::release(Connection& c) {
  releasePool(c);
  std::lock_guard lock(mu);
  if (c.idle) {
    idle.erase(c.idleAt);
    c.idle = false;
  }
  if (c.inHead) {
    heads.erase(c.headAt);
    c.inHead = false;
  }
  if (!c.evicted) {
    c.evicted = true;
    --open;
  }
}

net::awaitable<void> HttpServer::Impl::acceptLoop(std::function<void(Error)> onEnd) {
  std::chrono::milliseconds delay{0};
  net::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ioc), tuple);
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      // Answers end in a small write (the last chunk); with Nagle on it would wait for the
      // client's delayed acknowledgement, about 40 ms per scrape on a kept-alive connection.
      sock.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<const web::ActiveConfig> active = site->web ? site->web->current() : nullptr;
      auto c = active && active->tls ? std::make_shared<Connection>(std::move(sock), active)
                                     : std::make_shared<Connection>(std::move(sock));
      // At the cap with no connection to give way, the newcomer is closed at once.
      if (!admit(*c)) continue;
      auto ex = c->stream.get_executor();
      net::co_spawn(ex, session(std::move(c)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log::line(std::string("http: connection failed: ") + x.what());
        }
      });
      continue;
    }
    Error err("accept tcp " + localText + ": accept4: " + reason(ec));
    if (!isTemporary(ec)) {
      onEnd(std::move(err));
      co_return;
    }
    // Out of descriptors (the limit was lowered, or something else holds them): an idle client
    // gives way, so that the connections waiting in the backlog are not all held up.
    if (ec == net::error::no_descriptors || ec.value() == ENFILE) evictLongestIdle();
    delay = nextAcceptDelay(delay);
    log::line("http: Accept error: " + err.message() + "; retrying in " +
              formatDuration(std::chrono::nanoseconds(delay).count()));
    pause.expires_after(delay);
    co_await pause.async_wait(tuple);
  }
}

net::awaitable<std::pair<error_code, size_t>> HttpServer::Impl::readMore(Connection& c) {
  size_t room = c.buf.capacity() - c.buf.size();
  auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(room), tuple);
  c.buf.commit(n);
  co_return std::pair{ec, n};
}

net::awaitable<HttpServer::Impl::HeadOutcome> HttpServer::Impl::readHead(Connection& c,
                                                                         RequestParser& p) {
  for (;;) {
    if (c.buf.size() > 0) {
      error_code ec;
      size_t used = p.put(c.buf.data(), ec);
      c.buf.consume(used);
      if (!ec && p.is_header_done()) co_return HeadOutcome{true, {}};
      if (ec == http::error::header_limit) {
        co_return HeadOutcome{false, http::status::request_header_fields_too_large};
      }
      if (ec == http::error::body_limit) {  // a Content-Length above the limit
        co_return HeadOutcome{false, http::status::payload_too_large};
      }
      if (ec && ec != http::error::need_more) {
        if (isParseError(ec)) co_return HeadOutcome{false, http::status::bad_request};
        co_return HeadOutcome{};
      }
    }
    if (c.buf.size() == c.buf.capacity() && !growBuffer(c)) {
      co_return HeadOutcome{false, http::status::request_header_fields_too_large};
    }
    auto [ec, n] = co_await readMore(c);
    if (ec) co_return HeadOutcome{};  // closed, reset or out of time: nothing to answer
  }
}

net::awaitable<HttpServer::Impl::HeadOutcome> HttpServer::Impl::readBody(Connection& c,
                                                                         RequestParser& p) {
  while (!p.is_done()) {
    if (c.buf.size() > 0) {
      error_code ec;
      size_t used = p.put(c.buf.data(), ec);
      c.buf.consume(used);
      if (ec == http::error::body_limit) {
        co_return HeadOutcome{false, http::status::payload_too_large};
      }
      if (ec && ec != http::error::need_more) {
        if (isParseError(ec)) co_return HeadOutcome{false, http::status::bad_request};
        co_return HeadOutcome{};
      }
      if (!ec && used > 0) continue;
    }
    if (c.buf.size() == c.buf.capacity() && !growBuffer(c)) {
      co_return HeadOutcome{false, http::status::payload_too_large};
    }
    c.stream.expires_after(limits.stallTimeout);
    auto [ec, n] = co_await readMore(c);
    if (ec) co_return HeadOutcome{};
  }
  co_return HeadOutcome{true, {}};
}

// Before TLS: the client's first bytes. A plain HTTP request gets a plain answer saying what went
// wrong; anything else that is not a TLS handshake is closed. The handshake has the time of a
// request head.
net::awaitable<bool> handshake(Stream& stream, Clock::duration limit) {
  std::array<unsigned char, 8> first;
  stream.expires_after(limit);
  auto [ec, n] = co_await stream.lowest().async_read_some(net::buffer(first), tuple);
  if (ec || n == 0) co_return false;
  constexpr unsigned char handshakeRecord = 0x16;
  if (first[0] != handshakeRecord) {
    if (first[0] >= 'A' && first[0] <= 'Z') {
      static constexpr std::string_view answer =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      co_await net::async_write(stream.lowest(), net::buffer(answer), tuple);
      co_await drainBeforeClose(stream);
    }
    co_return false;
  }
  auto [hec, used] = co_await stream.tls()->async_handshake(net::ssl::stream_base::server,
                                                            net::buffer(first.data(), n), tuple);
  stream.expires_never();
  co_return !hec;
}

net::awaitable<void> HttpServer::Impl::session(ConnPtr conn) {
  Connection& c = *conn;
  struct Release {
    Impl& impl;
    Connection& c;
    ~Release() { impl.release(c); }
  } release{*this, c};

  if (c.stream.tls()) {
    // The handshake counts as part of the first head: the connection is among the heads to
    // give way at the cap from its accept.
    if (co_await handshake(c.stream, limits.headTimeout)) {
      co_await serve(c);
      // close_notify, so that an answer ended by the close is seen as complete.
      c.stream.expires_after(std::chrono::seconds(1));
      co_await c.stream.tls()->async_shutdown(tuple);
    }
  } else {
    co_await serve(c);
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.close();
}

net::awaitable<void> HttpServer::Impl::serve(Connection& c) {
  std::optional<http::status> refusal;
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(maxBodyBytes);
    if (!first && c.buf.size() == 0) {
      // Between requests: idle until the first byte of the next one.
      markIdle(c);
      if (c.buf.capacity() == 0) growBuffer(c);
      c.stream.expires_after(limits.idleTimeout);
      auto [ec, n] = co_await readMore(c);
      if (!leaveIdle(c) || ec) break;
    }
    // The head's time counts from the accept, or from the first byte of a later request.
    c.stream.expires_after(limits.headTimeout);
    markInHead(c);
    HeadOutcome head = co_await readHead(c, parser);
    leaveHead(c);
    if (!head.ok) {
      refusal = head.refusal;
      break;
    }
    if (parser.version >= 11 && !parser.hasHost) {
      refusal = http::status::bad_request;
      break;
    }
    if (parser.transferEncodings > 0 && !(parser.transferEncodings == 1 && parser.onlyChunked)) {
      refusal = http::status::not_implemented;
      break;
    }
    if (!parser.is_done()) {
      if (parser.version >= 11 && parser.expectContinue) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await writeAll(c.stream, net::buffer(cont), limits.stallTimeout)) break;
      }
      HeadOutcome body = co_await readBody(c, parser);
      if (!body.ok) {
        refusal = body.refusal;
        break;
      }
    }
    c.stream.expires_never();
    bool keep = co_await answer(c, parser);
    releasePool(c);
    if (!keep) break;
  }
  if (refusal) {
    co_await sendRefusal(c.stream, *refusal, limits.stallTimeout);
    if (!c.stream.tls()) co_await drainBeforeClose(c.stream);
  }
}

// Whether the request carries the credentials of a user of the configuration; true when it
// names no users.
net::awaitable<bool> HttpServer::Impl::authorized(const web::ActiveConfig& active,
                                                  const RequestParser& req) {
  const auto& users = active.config.users;
  if (users.empty()) co_return true;
  if (!req.authorization) co_return false;
  auto creds = web::parseBasicAuthorization(*req.authorization);
  if (!creds) co_return false;
  if (auto known = passwords.cached(users, *creds)) co_return *known;
  co_return co_await net::co_spawn(
      bcrypt,
      [this, &users, &creds]() -> net::awaitable<bool> {
        co_return passwords.verify(users, *creds);
      },
      net::use_awaitable);
}

// Serves a metrics request while reading from the connection, so that a client that closes or
// resets it while the answer is being made is noticed. Bytes of a next request that arrive
// meanwhile stay in the buffer.
net::awaitable<void> HttpServer::Impl::serveWatched(Connection& c, const MetricsRequest& mreq,
                                                    ResponseStream& out, ClientPresence& presence) {
  struct Watch {
    Connection& c;
    ClientPresence& presence;
    net::steady_timer done;
    bool pending = false;
    bool stopping = false;

    void arm() {
      if (c.buf.capacity() - c.buf.size() == 0 && c.buf.capacity() == 0) {
        c.buf.max_size(1024);
        c.buf.reserve(1024);
      }
      size_t room = c.buf.capacity() - c.buf.size();
      if (room == 0) return;  // a full buffer of pipelined bytes: nothing more is read
      pending = true;
      // Only the read is timed here: the answer's writes set their own limit.
      c.stream.expires_never();
      c.stream.async_read_some(c.buf.prepare(room), [this](error_code ec, size_t n) {
        pending = false;
        c.buf.commit(n);
        if (!stopping) {
          if (ec) {
            presence.markGone();
          } else {
            arm();
          }
        }
        if (!pending) done.cancel();
      });
    }
  } watch{c, presence, net::steady_timer(c.stream.get_executor()), false, false};
  watch.done.expires_at(net::steady_timer::time_point::max());
  watch.arm();
  co_await site->metrics->serve(mreq, out);
  if (watch.pending) {
    watch.stopping = true;
    error_code ignored;
    c.stream.socket().cancel(ignored);
    co_await watch.done.async_wait(tuple);
  }
}

// Routes one request and answers it; false when the connection is to be closed.
net::awaitable<bool> HttpServer::Impl::answer(Connection& c, const RequestParser& req) {
  std::string_view target = req.target;
  bool head = req.method == http::verb::head;
  // Read again for each request, as a changed file applies at once.
  std::shared_ptr<const web::ActiveConfig> active = site->web ? site->web->current() : nullptr;
  ConnStream out(c.stream, limits.stallTimeout, req.version, head, req.keep_alive(),
                 active ? &active->config.headers : nullptr);
  auto finish = [&]() { return out.complete() && out.keepAlive(); };

  // Every path, the redirects included, is behind the same authentication.
  if (active && !co_await authorized(*active, req)) {
    Headers headers = unauthorizedHeaders();
    co_await out.send(401, std::move(headers), "Unauthorized\n");
    co_return finish();
  }

  if (target == "*" && req.method == http::verb::options) {
    co_await out.send(200, Headers(), std::string());
    co_return finish();
  }
  bool absolute = target.size() > 0 && target.front() != '/' &&
                  (target.starts_with("http://") || target.starts_with("https://") ||
                   target.starts_with("HTTP://") || target.starts_with("HTTPS://"));
  if (target.empty() || (target.front() != '/' && !absolute)) {
    co_await sendRefusal(c.stream, http::status::bad_request, limits.stallTimeout);
    co_return false;
  }

  Target t = splitTarget(target);
  std::string canonical = canonicalPath(t.path);
  if (canonical != t.path) {
    std::string location = redirectLocation(canonical, t);
    Headers headers;
    headers.emplace_back("Location", location);
    std::string body;
    if (req.method == http::verb::get || head) {
      headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      body = redirectBody(location);
    }
    co_await out.send(307, std::move(headers), std::move(body));
    co_return finish();
  }

  switch (route(canonical, req.methodText)) {
    case Route::Metrics: {
      ClientPresence presence;
      MetricsRequest mreq;
      mreq.accept = req.accept.value_or("");
      mreq.acceptEncoding = req.acceptEncoding;
      mreq.scrapeTimeout = req.scrapeTimeout;
      mreq.head = head;
      mreq.client = &presence;
      co_await serveWatched(c, mreq, out, presence);
      if (presence.gone()) co_return false;
      break;
    }
    case Route::DebugVars: {
      Headers headers = contentTypeHeader("application/json; charset=utf-8");
      co_await out.send(200, std::move(headers), debugVarsPage(site->argv, readMemStats()));
      break;
    }
    case Route::Landing: {
      Headers headers = contentTypeHeader("text/html; charset=utf-8");
      co_await out.send(200, std::move(headers), landing);
      break;
    }
  }
  co_return finish();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

uint16_t HttpServer::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

size_t HttpServer::connectionCap() const {
  return impl_->cap;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(net::io_context& ioc,
                                                       std::string_view address, Site site) {
  auto listenError = [](const Error& e) { return fail(Error::wrap("listen tcp: ", e)); };
  auto parts = splitListenAddress(address);
  if (!parts) return listenError(parts.error());
  auto port = resolvePort(parts->port);
  if (!port) return listenError(port.error());

  bool wildcard = parts->host.empty();
  tcp::endpoint ep;
  if (wildcard) {
    ep = tcp::endpoint(tcp::v6(), *port);
  } else {
    auto host = resolveHost(parts->host);
    if (!host) return listenError(host.error());
    ep = tcp::endpoint(*host, *port);
  }

  makeSocketStates(ioc, site.limits);
  auto impl = std::make_unique<Impl>(ioc, std::make_shared<const Site>(std::move(site)));
  tcp::acceptor& acc = impl->acceptor;
  auto opError = [&](std::string_view op, const error_code& ec) {
    return fail("listen tcp " + endpointText(ep, wildcard) + ": " + std::string(op) + ": " +
                reason(ec));
  };
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec && wildcard && ec == net::error::address_family_not_supported) {
    // No IPv6 on this host: all IPv4 addresses are every address there is.
    ep = tcp::endpoint(tcp::v4(), *port);
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return opError("socket", ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return opError("setsockopt", ec);
  if (wildcard && ep.protocol() == tcp::v6()) {
    acc.set_option(net::ip::v6_only(false), ec);
    if (ec) return opError("setsockopt", ec);
  }
  acc.bind(ep, ec);
  if (ec) return opError("bind", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return opError("listen", ec);

  impl->localText = endpointText(acc.local_endpoint(ec), false);
  impl->cap = capFromLimit(impl->limits);
  impl->landing = landingPage(impl->site->hostname);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Result<std::unique_ptr<HttpServer>> HttpServer::fromSystemd(net::io_context& ioc, Site site) {
  // 1: the variables are unset afterwards, so that nothing started later takes the socket.
  int n = ::sd_listen_fds(1);
  if (n < 0)
    return fail("listen: systemd socket: " +
                reason(error_code(-n, boost::system::system_category())));
  if (n == 0) return fail("listen: systemd passed no socket (LISTEN_FDS is not set)");
  if (n > 1) {
    return fail("listen: systemd passed " + std::to_string(n) +
                " sockets; the exporter serves one");
  }
  const int fd = SD_LISTEN_FDS_START;
  if (::sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    return fail("listen: the socket systemd passed is not a listening TCP socket");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  makeSocketStates(ioc, site.limits);
  auto impl = std::make_unique<Impl>(ioc, std::make_shared<const Site>(std::move(site)));
  error_code ec;
  impl->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return fail("listen: systemd socket: " + reason(ec));
  impl->localText = endpointText(impl->acceptor.local_endpoint(ec), false);
  impl->landing = landingPage(impl->site->hostname);
  impl->cap = capFromLimit(impl->limits);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::start(std::function<void(Error)> onEnd) {
  net::co_spawn(impl_->acceptor.get_executor(), impl_->acceptLoop(onEnd),
                [onEnd](std::exception_ptr e) {
                  if (!e) return;
                  // Without its accept loop the server serves no one: that ends serving too.
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& x) {
                    onEnd(Error(std::string("http: accept loop failed: ") + x.what()));
                  }
                });
}

}  // namespace kelvo::app
