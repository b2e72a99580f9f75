// Preloaded into the real binary (LD_PRELOAD) by the essential-serving test: once the file that
// VESK_THROWING_ACCEPT_WHEN names exists, an `accept` or `accept4` throws instead of accepting,
// as a step of the HTTPS accept loop that throws (a library's, a bug's) would. Before that it is
// the C library's own.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

void ThrowWhenAsked() {
  const char* when = std::getenv("VESK_THROWING_ACCEPT_WHEN");
  if (when != nullptr && *when != '\0' && ::access(when, F_OK) == 0) {
    throw std::runtime_error("accept4 threw (test fault)");
  }
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  ThrowWhenAsked();
  using Fn = int (*)(int, sockaddr*, socklen_t*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "accept"));
  return real(fd, addr, len);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  ThrowWhenAsked();
  using Fn = int (*)(int, sockaddr*, socklen_t*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "accept4"));
  return real(fd, addr, len, flags);
}
