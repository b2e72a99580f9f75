// Downloads of the SteamCMD bootstrap and the UE4SS archive: libcurl into a new temporary file,
// streamed and hashed on the way. Only https is fetched (with the peer's certificate and name
// checked), or plain http from this machine's loopback address (local mirrors, tests); every
// redirect has to pass the same rule.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

constexpr int kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(std::string_view host) {
  if (AsciiEqualFold(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!HasPrefix(host, "127.")) return false;
  int parts = 0;
  for (std::string_view part : Split(host, ".")) {
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
  }
  return parts == 4;
}

// https anywhere; http only to a loopback host.
Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Failf("parse download address {}: out of memory", GoQuote(url));
  std::string scheme, host;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = AsciiToLower(part);
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Failf("parse download address {}: {}", GoQuote(url), curl_url_strerror(rc));
  }
  if (scheme == "https") return {};
  if (scheme == "http" && IsLoopbackHost(host)) return {};
  return Failf("download address {} is refused: only https, or http to a loopback host, is allowed",
               GoQuote(url));
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string HexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md.data(), &len);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One GET without following redirects. The body of a 2xx answer goes into a temporary file
// made at the first byte (or at the end for an empty body); other bodies are dropped.
struct Transfer {
  const DownloadSettings* settings = nullptr;
  const std::stop_token* stop = nullptr;
  std::string dir;
  std::string prefix;
  CURL* easy = nullptr;
  int fd = -1;
  std::string path;
  std::optional<Error> file_error;
  Sha256 sha;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  bool Success() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code >= 200 && code <= 299;
  }

  bool OpenFile() {
    std::string templ = dir + "/" + prefix + "XXXXXXXXXX.zip";
    fd = ::mkostemps(templ.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      file_error = ErrnoError("open", templ, errno);
      return false;
    }
    path = templ;
    return true;
  }

  bool Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        file_error = ErrnoError("write", path, errno);
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // The finished file: closed, kept.
  Result<std::string> Keep() {
    if (fd < 0 && !OpenFile()) return Fail(*file_error);
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return Fail(ErrnoError("close", path, errno));
    return std::exchange(path, std::string());
  }

  static size_t OnData(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    if (!t->Success()) return n;
    if (t->fd < 0 && !t->OpenFile()) return 0;
    if (!t->Write(data, n)) return 0;
    t->sha.Update(data, n);
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop->stop_requested() ? 1 : 0;
  }
};

}  // namespace

std::string SystemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

DownloadSettings DownloadSettingsOf(const ManagerOptions& options) {
  DownloadSettings s;
  s.ca_pem = options.ca_pem;
  s.connect_timeout = options.connect_timeout;
  s.low_speed_time = options.low_speed_time;
  s.low_speed_limit = options.low_speed_limit;
  s.temp_dir = options.temp_dir;
  return s;
}

Result<DownloadedArchive> DownloadArchive(const DownloadSettings& settings, const std::string& url,
                                          std::string_view prefix, std::string_view expected_sha256,
                                          const std::stop_token& stop) {
  GlobalInit();
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    VESK_RETURN_IF_ERROR(CheckURL(current));
    Transfer t;
    t.settings = &settings;
    t.stop = &stop;
    t.dir = settings.temp_dir.empty() ? SystemTempDir() : settings.temp_dir;
    t.prefix = std::string(prefix);
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return Failf("Get {}: cannot create a transfer", GoQuote(current));
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "VESK-Server/0.2.0");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_blob ca{};
    if (!settings.ca_pem.empty()) {
      ca.data = const_cast<char*>(settings.ca_pem.data());
      ca.len = settings.ca_pem.size();
      ca.flags = CURL_BLOB_COPY;
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }

    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
      if (t.file_error) return Fail(*t.file_error);
      if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
        return Fail(kInstallJobStopped);
      }
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      return Failf("Get {}: {}", GoQuote(current), detail);
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code <= 399) {
      char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr && *location != '\0') {
        if (redirects + 1 > kMaxRedirects) {
          return Failf("Get {}: stopped after {} redirects", GoQuote(location), kMaxRedirects);
        }
        current = location;
        continue;
      }
    }
    if (code < 200 || code > 299) return Failf("download failed with status {}", code);

    const std::string actual = t.sha.HexDigest();
    if (!expected_sha256.empty() && actual != AsciiToLower(expected_sha256)) {
      return Failf("downloaded archive SHA-256 {} does not match the expected {}", actual,
                   AsciiToLower(expected_sha256));
    }
    VESK_ASSIGN_OR_RETURN(std::string path, t.Keep());
    return DownloadedArchive{std::move(path), actual};
  }
}

}  // namespace vesk::install::internal
