// A real HTTPS server on 127.0.0.1 with a fresh port, serving on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http/server.h"
#include "tlsutil/certificate.h"

namespace vesk::testing {

// One identity for the whole test binary: RSA key generation is slow.
inline const tlsutil::ServerTlsConfig& TestTlsConfig() {
  static const tlsutil::ServerTlsConfig config = [] {
    auto pair = tlsutil::GenerateSelfSigned(Now());
    auto id = tlsutil::LoadKeyPair(pair->certificate_pem, pair->private_key_pem);
    return id->tls;
  }();
  return config;
}

class RunningServer {
 public:
  explicit RunningServer(http::ServerOptions opts) {
    if (opts.listen_address.empty()) opts.listen_address = "127.0.0.1:0";
    opts.tls = TestTlsConfig();
    server_ = std::make_unique<http::Server>(std::move(opts));
    auto st = server_->Listen();
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::thread([this] { serve_status_ = server_->Serve(); });
  }
  ~RunningServer() {
    if (!shut_down_) (void)Shutdown(std::chrono::seconds(5));
    server_.reset();
  }

  Status Shutdown(std::chrono::milliseconds within) {
    shut_down_ = true;
    Status st = server_->Shutdown(std::chrono::steady_clock::now() + within);
    if (thread_.joinable()) thread_.join();
    return st;
  }
  uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  const Status& serve_status() const { return serve_status_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Status serve_status_;
  bool shut_down_ = false;
};

}  // namespace vesk::testing
