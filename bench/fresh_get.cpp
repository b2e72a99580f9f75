// Ordinary clients for bench/slow_flood.sh: CLIENTS threads that each loop GET PATH on a fresh
// TLS connection (connect, handshake, request, whole answer, close) for SECONDS, and print the
// answered count, the failures, the p50 and p99 of the whole exchange and the rate, as one line:
//   answered 9698 failed 0 p50_ms 3.1 p99_ms 9.8 rate 970
// A client of its own rather than a scripted one, whose per-request cost (a TLS handshake in an
// interpreter) made the latencies it measured.
//
//   fresh_get PORT PATH CLIENTS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One exchange on a fresh connection; false when anything failed or the status was not 200.
bool Exchange(SSL_CTX* ctx, uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = false;
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      std::string got;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
          head_end = got.find("\r\n\r\n");
          if (head_end == std::string::npos) continue;
          const size_t cl = got.find("Content-Length: ");
          want =
              head_end + 4 +
              (cl != std::string::npos && cl < head_end ? std::strtoul(&got[cl + 16], nullptr, 10)
                                                        : 0);
        }
        if (got.size() >= want) {
          ok = got.compare(0, 12, "HTTP/1.1 200") == 0;
          break;
        }
      }
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fresh_get PORT PATH CLIENTS SECONDS\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string request =
      std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int clients = std::atoi(argv[3]);
  const auto seconds = std::chrono::duration<double>(std::atof(argv[4]));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  std::mutex mu;
  std::vector<double> latencies_ms;
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::duration_cast<Clock::duration>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < stop_at) {
        const auto t0 = Clock::now();
        if (Exchange(ctx, port, request)) {
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          ++failed;
        }
      }
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double q) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(
        latencies_ms.size() - 1,
        static_cast<size_t>(q * static_cast<double>(latencies_ms.size())))];
  };
  std::printf("answered %zu failed %ld p50_ms %.1f p99_ms %.1f rate %.0f\n", latencies_ms.size(),
              failed.load(), pct(0.50), pct(0.99),
              static_cast<double>(latencies_ms.size()) / elapsed);
  SSL_CTX_free(ctx);
  return 0;
}
