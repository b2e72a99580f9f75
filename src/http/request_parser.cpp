#include "http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vesk::http::internal {

using boost::system::error_code;

RequestParser::RequestParser() {
  // The reader of the moment enforces the limit that the handler chose. (Not boost::none:
  // this Beast compares a declared length against an empty limit as "over it".)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method_str,
                                    beast::string_view target, int version, error_code& ec) {
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  ec = {};
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;  // never a response on a server connection
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name_string,
                                  beast::string_view value, error_code& ec) {
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  headers_.emplace_back(std::string(name_string.data(), name_string.size()),
                        std::string(value.data(), value.size()));
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  ec = {};
}

size_t RequestParser::Take(beast::string_view body, error_code& ec) {
  const size_t n = std::min(room_, body.size());
  if (n > 0) std::memcpy(out_, body.data(), n);
  out_ += n;
  room_ -= n;
  // The parser keeps what did not fit and hands it over on the next read.
  ec = n < body.size() ? error_code(bhttp::error::need_buffer) : error_code();
  return n;
}

size_t RequestParser::on_body_impl(beast::string_view body, error_code& ec) {
  return Take(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) {
  ec = {};
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) {
  return Take(body, ec);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace vesk::http::internal
