// Downloads of the SteamCMD bootstrap and the UE4SS archive through base's HTTP client into a
// new temporary file, streamed and hashed on the way. Only https is fetched (with the peer's
// certificate and name checked), or plain http from this machine (IsLoopbackHost: local
// mirrors, tests); every redirect has to pass the same rule.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <stop_token>

#include "base/context.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/ids.h"
#include "base/intake.h"
#include "base/loopback.h"
#include "base/text.h"
#include "base/time.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

constexpr int kMaxRedirects = 10;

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

// The body of a 2xx answer, streamed into a temporary file made at the first byte (or at the
// end for an empty body) and hashed, each piece counted against the download's byte budget
// before it is written; other bodies are dropped. The file goes again unless kept.
class ArchiveSink {
 public:
  ArchiveSink(FileSystem& fs, std::string dir, std::string prefix, uint64_t max_bytes)
      : fs_(fs),
        dir_(std::move(dir)),
        prefix_(std::move(prefix)),
        intake_(ContextPtr(), IntakeBudget{.max_bytes = max_bytes}, "the download") {}
  ~ArchiveSink() {
    if (!file_) return;
    (void)file_->file->Close();
    (void)fs_.Remove(file_->path);
  }
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;

  bool Take(long status, std::string_view data) {
    if (status < 200 || status > 299) return true;
    if (Status taken = intake_.TakeBytes(data.size()); !taken) {
      error_ = taken.error();
      return false;
    }
    if (!file_ && !open()) return false;
    if (Status st = file_->file->Append(data); !st) {
      error_ = st.error();
      return false;
    }
    sha_.Update(data.data(), data.size());
    return true;
  }

  // Why Take refused, if it did.
  const std::optional<Error>& error() const { return error_; }
  // The bytes of the body taken so far.
  uint64_t bytes() const { return intake_.bytes(); }
  std::string HexDigest() { return sha_.HexDigest(); }

  // The finished file: closed, kept.
  Result<std::string> Keep() {
    if (!file_ && !open()) return Fail(*error_);
    VESK_RETURN_IF_ERROR(file_->file->Close());
    std::string path = std::move(file_->path);
    file_.reset();
    return path;
  }

 private:
  bool open() {
    auto file = fs_.CreateTemp(dir_, prefix_, ".zip");
    if (!file) {
      error_ = file.error();
      return false;
    }
    file_ = std::move(*file);
    return true;
  }

  FileSystem& fs_;
  const std::string dir_;
  const std::string prefix_;
  Intake intake_;
  std::optional<TempFile> file_;
  std::optional<Error> error_;
  Sha256 sha_;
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
  s.max_bytes = options.max_download_bytes;
  s.time_limit = options.download_time_limit;
  s.temp_dir = options.temp_dir;
  s.clock = options.clock;
  return s;
}

Result<DownloadedArchive> DownloadArchive(FileSystem& fs, const DownloadSettings& settings,
                                          const std::string& url, std::string_view prefix,
                                          std::string_view expected_sha256,
                                          const std::stop_token& stop) {
  // The Manager's destructor asks the job to stop; the transfer ends with the context, and so
  // does a download, redirects and all, still going at its time limit.
  auto [stoppable, cancel] = Context::WithCancel(Context::Background());
  std::stop_callback on_stop(stop, [&cancel] { cancel(); });
  const ContextPtr ctx = Context::WithTimeout(stoppable, settings.time_limit, settings.clock).first;
  // What was taken before the transfer ended, and how: the stop first, then the time limit.
  auto ended = [&](uint64_t received) -> std::optional<Error> {
    if (stop.stop_requested()) return Error(kInstallJobStopped);
    if (ctx->Done()) {
      return Error(fmt::format("the download did not end within {} ({} received)",
                               FormatDuration(settings.time_limit), ByteCountText(received)));
    }
    return std::nullopt;
  };
  const std::string dir = settings.temp_dir.empty() ? SystemTempDir() : settings.temp_dir;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    VESK_RETURN_IF_ERROR(CheckURL(current));
    ArchiveSink sink(fs, dir, std::string(prefix), settings.max_bytes);
    HttpRequest req;
    req.url = current;
    req.user_agent = "VESK-Server/0.2.0";
    req.ca_pem = settings.ca_pem;
    req.connect_timeout = settings.connect_timeout;
    req.low_speed_limit = settings.low_speed_limit;
    req.low_speed_time = settings.low_speed_time;
    req.ctx = ctx;
    req.on_body = [&sink](long status, std::string_view data) { return sink.Take(status, data); };

    Result<HttpResponse> answer = HttpDo(req);
    if (!answer) {
      if (auto why = ended(sink.bytes())) return Fail(*why);
      const HttpFailure* f = answer.error().As<HttpFailure>();
      using K = HttpFailure::Kind;
      if (f != nullptr && f->kind == K::kBodyRefused && sink.error()) return Fail(*sink.error());
      if (f != nullptr && f->kind == K::kCanceled) return Fail(kInstallJobStopped);
      if (f != nullptr && f->kind == K::kSetup) {
        return Failf("Get {}: cannot create a transfer", GoQuote(current));
      }
      return Fail(answer.error());  // Get "<url>": <libcurl's text>
    }
    const long code = answer->status;
    if (code >= 300 && code <= 399 && !answer->redirect_url.empty()) {
      if (redirects + 1 > kMaxRedirects) {
        return Failf("Get {}: stopped after {} redirects", GoQuote(answer->redirect_url),
                     kMaxRedirects);
      }
      current = answer->redirect_url;
      continue;
    }
    if (code < 200 || code > 299) return Failf("download failed with status {}", code);

    const std::string actual = sink.HexDigest();
    if (!expected_sha256.empty() && actual != AsciiToLower(expected_sha256)) {
      return Failf("downloaded archive SHA-256 {} does not match the expected {}", actual,
                   AsciiToLower(expected_sha256));
    }
    VESK_ASSIGN_OR_RETURN(std::string path, sink.Keep());
    return DownloadedArchive{std::move(path), actual};
  }
}

}  // namespace vesk::install::internal
