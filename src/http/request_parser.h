// The HTTP/1.1 request parser of a connection: the header into our own field list, the body
// into whatever buffer the reader of the moment offers, so that a body is read only when a
// handler asks for it and never held whole by the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/server_impl.h"

namespace vesk::http::internal {

// The most one header field (name or value) may hold: what the WebSocket layer's header
// storage takes. A longer field is refused like a header over the whole-header limit.
inline constexpr size_t kMaxFieldBytes = 65533;

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser();

  // Where the body bytes of the next read go. A read stops with bhttp::error::need_buffer
  // once they are full.
  void SetBodyBuffer(char* data, size_t size) {
    out_ = data;
    room_ = size;
  }
  size_t body_room() const { return room_; }

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  const HeaderList& headers() const { return headers_; }
  // The body's declared length (Content-Length), nullopt for a chunked body. Known as soon as
  // the header is read: the parser reports the body's start only when it parses body bytes,
  // and an answer that does not wait for the body must not wait for them.
  std::optional<uint64_t> declared_length() const {
    if (!is_header_done()) return std::nullopt;
    auto length = content_length();
    return length ? std::optional<uint64_t>(*length) : std::nullopt;
  }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target,
                       int version, boost::system::error_code& ec) override;
  void on_response_impl(int code, beast::string_view reason, int version,
                        boost::system::error_code& ec) override;
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::system::error_code& ec) override;
  size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            boost::system::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                            boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code& ec) override;

  size_t Take(beast::string_view body, boost::system::error_code& ec);

  std::string method_;
  std::string target_;
  int version_ = 11;
  HeaderList headers_;
  char* out_ = nullptr;
  size_t room_ = 0;
};

}  // namespace vesk::http::internal
