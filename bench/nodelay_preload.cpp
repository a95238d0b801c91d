// An LD_PRELOAD shim for experiments only: every accepted TCP connection gets TCP_NODELAY, to
// show how much of a scrape's wall time is Nagle's algorithm holding back the last small part
// of an answer until the peer's delayed acknowledgement (scrape-bench --nodelay).
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

void noDelay(int fd) {
  if (fd < 0) return;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  const int c = real(fd, addr, len);
  noDelay(c);
  return c;
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  const int c = real(fd, addr, len, flags);
  noDelay(c);
  return c;
}
