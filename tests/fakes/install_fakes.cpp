#include "fakes/install_fakes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/test_pki.h"

#ifndef VESK_FAKES_DIR
#error "VESK_FAKES_DIR must name tests/fakes"
#endif

namespace vesk::testing {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- PKI ----

TestPKI MakePKI() {
  TestAuthority ca("vesk test authority");
  IssuedCert server = ca.Issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost", 2);
  IssuedCert wrong = ca.Issue("other.invalid", "DNS:other.invalid", 3);
  return TestPKI{ca.ca_pem(), server.cert_pem, server.key_pem, wrong.cert_pem, wrong.key_pem};
}

// ---- Server I/O ----

class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads the request head; empty on failure.
  std::string ReadHead() {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, buf, sizeof buf);
      } else {
        n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      }
      if (n <= 0) return "";
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

// ---- Fake SteamCMD ----

std::string FakeSteamCMDScript() {
  return ReadText(std::string(VESK_FAKES_DIR) + "/fake_steamcmd.sh");
}

std::string InstallFakeSteamCMD(const std::string& dir, const std::vector<std::string>& settings) {
  const std::string exe = dir + "/steamcmd.exe";
  WriteText(exe, FakeSteamCMDScript());
  ::chmod(exe.c_str(), 0755);
  if (!settings.empty()) {
    std::string conf;
    for (const std::string& s : settings) conf += s + "\n";
    WriteText(exe + ".fakeconf", conf);
  }
  return exe;
}

// ---- ZIP ----

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << err;
  for (const ZipEntry& e : entries) {
    if (e.kind == ZipEntry::Kind::kDir) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW), 0) << e.name;
      continue;
    }
    // The buffer must live until zip_close; the entries vector outlives it.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (e.kind == ZipEntry::Kind::kSymlink) {
      ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0,
                                                 ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::vector<ZipEntry> SteamCMDBootstrapEntries() {
  return {{"steamcmd.exe", FakeSteamCMDScript()}};
}

std::vector<ZipEntry> UE4SSArchiveEntries() {
  return {
      {"dwmapi.dll", "fake loader from the archive"},
      {"ue4ss/", "", ZipEntry::Kind::kDir},
      {"ue4ss/UE4SS.dll", "fake runtime from the archive"},
      {"ue4ss/UE4SS-settings.ini", "[General]\nFromArchive = 1\n"},
      {"ue4ss/Mods/mods.txt", "; archive list\nBPModLoaderMod : 1\n"},
      {"ue4ss/Mods/mods.json", "[{\"mod_name\": \"BPModLoaderMod\", \"mod_enabled\": true}]"},
      {"ue4ss/Mods/SomeMod/Scripts/main.lua", "print('some mod')\n"},
  };
}

std::string ZipBytes(const std::string& scratch_dir, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(scratch_dir);
  const std::string path = scratch_dir + "/zip-bytes.zip";
  WriteZip(path, entries);
  std::string bytes = ReadText(path);
  std::filesystem::remove(path);
  return bytes;
}

// ---- quento payload ----

std::string WriteQuentoPayload(const std::string& dir) {
  const std::string payload = dir + "/Mods/Quento";
  WriteText(payload + "/enabled.txt", "");
  WriteText(payload + "/Scripts/main.lua",
            "-- fake quento main\nlocal config = require('config')\n");
  WriteText(payload + "/Scripts/json.lua", "-- fake json\n");
  WriteText(payload + "/Scripts/config.lua", "-- replaced at deployment\n");
  WriteText(payload + "/Runtime/Outbox/pending/x.json", "{\"schemaVersion\": 1}");
  WriteText(payload + "/Scripts/Runtime/keep.lua", "-- nested Runtime is deployed\n");
  return payload;
}

// ---- PKI ----

const TestPKI& GetTestPKI() {
  static const TestPKI pki = MakePKI();
  return pki;
}

// ---- Download server ----

DownloadServer::DownloadServer(DownloadServerOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(options_.cert_pem.data(), static_cast<int>(options_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(options_.key_pem.data(), static_cast<int>(options_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listen_fd_, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DownloadServer::~DownloadServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string DownloadServer::URL(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void DownloadServer::Serve(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{Route::Kind::kBody, std::move(body), 0};
}

void DownloadServer::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{Route::Kind::kRedirect, std::move(location), 0};
}

void DownloadServer::Stall(const std::string& path, std::string first, size_t announced) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{Route::Kind::kStall, std::move(first), announced};
}

int DownloadServer::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

void DownloadServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void DownloadServer::handle(int fd) {
  // A client that went away must not end the test process with SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, ssl);
  const std::string head = conn.ReadHead();
  if (head.empty()) return;
  std::string path;
  {
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method;
    line >> method >> path;
  }
  Route route;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end()) {
      route = it->second;
      known = true;
    }
  }
  if (!known) {
    conn.WriteAll(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
    return;
  }
  switch (route.kind) {
    case Route::Kind::kBody:
      conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                    std::to_string(route.data.size()) + "\r\nConnection: close\r\n\r\n");
      conn.WriteAll(route.data);
      return;
    case Route::Kind::kRedirect:
      conn.WriteAll("HTTP/1.1 302 Found\r\nLocation: " + route.data +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    case Route::Kind::kStall: {
      conn.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                    std::to_string(route.announced) + "\r\nConnection: close\r\n\r\n");
      conn.WriteAll(route.data);
      // Nothing more until the client hangs up or the server stops.
      while (!stopping_) {
        pollfd p{conn.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char c;
          if (::recv(conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        }
      }
      return;
    }
  }
}

}  // namespace vesk::testing
