// Ordinary clients for bench/slow_flood.sh: CLIENTS threads that each loop GET PATH on a fresh
// TLS connection (connect, handshake, request, whole answer, close) for SECONDS, and print the
// answered count, the failures, the p50 and p99 of the whole exchange, the rate, the p99 of each
// step and the longest exchange, as one line:
//   answered 9698 failed 0 p50_ms 3.1 p99_ms 9.8 rate 970 connect_p99_ms 0.2 ...
// With RATE, the clients start RATE exchanges a second in all (each at its own steady pace)
// rather than each as soon as its last ended.
// A client of its own rather than a scripted one, whose per-request cost (a TLS handshake in an
// interpreter) made the latencies it measured.
//
//   fresh_get PORT PATH CLIENTS SECONDS [RATE]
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

// When each step of one exchange ended, from its start.
struct Steps {
  double connected_ms = 0;
  double handshaken_ms = 0;
};

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One exchange on a fresh connection; false when anything failed or the status was not 200.
bool Exchange(SSL_CTX* ctx, uint16_t port, const std::string& request, Clock::time_point t0,
              Steps& steps) {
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
    steps.connected_ms = MsSince(t0);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && ((steps.handshaken_ms = MsSince(t0)), true) &&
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
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: fresh_get PORT PATH CLIENTS SECONDS [RATE]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string request =
      std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int clients = std::atoi(argv[3]);
  const auto seconds = std::chrono::duration<double>(std::atof(argv[4]));
  const double rate = argc == 6 ? std::atof(argv[5]) : 0;
  // Paced: each client starts an exchange every `interval`, the clients spread over it.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(rate > 0 ? clients / rate : 0));

  // A library context of each client's own: OpenSSL 3 takes shared locks on the global one at
  // every handshake, and the clients' contention for them would make the latencies.
  struct Tls {
    OSSL_LIB_CTX* lib;
    SSL_CTX* ctx;
  };
  std::vector<Tls> tls;
  for (int i = 0; i < clients; ++i) {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    SSL_CTX* ctx = SSL_CTX_new_ex(lib, nullptr, TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    tls.push_back({lib, ctx});
  }

  // Per answered exchange: the connect, the TLS handshake, the request and its answer, and the
  // whole, so that a long tail shows which step makes it.
  struct Sample {
    double connect, handshake, answer, total;
  };
  std::mutex mu;
  std::vector<Sample> samples;
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::duration_cast<Clock::duration>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      SSL_CTX* ctx = tls[static_cast<std::size_t>(i)].ctx;
      std::vector<Sample> mine;
      auto due = start + interval * i / clients;
      while (due < stop_at) {
        // Paced, an exchange counts from when it was due, so that one the server delays does
        // not hide the delay of those that should have started meanwhile.
        std::this_thread::sleep_until(due);
        const auto t0 = rate > 0 ? due : Clock::now();
        Steps steps;
        if (Exchange(ctx, port, request, t0, steps)) {
          const double total = MsSince(t0);
          mine.push_back({steps.connected_ms, steps.handshaken_ms - steps.connected_ms,
                          total - steps.handshaken_ms, total});
        } else {
          ++failed;
        }
        due = rate > 0 ? due + interval : Clock::now();
      }
      std::lock_guard lock(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto pct = [&](double Sample::*step, double q) {
    if (samples.empty()) return 0.0;
    std::vector<double> v;
    v.reserve(samples.size());
    for (const Sample& s : samples) v.push_back(s.*step);
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  };
  std::printf(
      "answered %zu failed %ld p50_ms %.1f p99_ms %.1f rate %.0f "
      "connect_p99_ms %.1f handshake_p99_ms %.1f answer_p99_ms %.1f max_ms %.1f\n",
      samples.size(), failed.load(), pct(&Sample::total, 0.50), pct(&Sample::total, 0.99),
      static_cast<double>(samples.size()) / elapsed, pct(&Sample::connect, 0.99),
      pct(&Sample::handshake, 0.99), pct(&Sample::answer, 0.99), pct(&Sample::total, 1.0));
  for (Tls& t : tls) {
    SSL_CTX_free(t.ctx);
    OSSL_LIB_CTX_free(t.lib);
  }
  return 0;
}
