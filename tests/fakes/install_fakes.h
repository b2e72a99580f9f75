// Fakes for the installer's tests: the fake SteamCMD script, ZIP archives (the SteamCMD bootstrap,
// UE4SS archives good and bad), the quento payload, a test certificate authority and a local
// download server (plain http or https) that can answer 404, redirect, stall and send without end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

// ---- Fake SteamCMD -------------------------------------------------------------------------

// The text of tests/fakes/fake_steamcmd.sh.
std::string FakeSteamCMDScript();
// Writes the script as `<dir>/steamcmd.exe` (mode 0755) and, when `settings` is not empty, its
// settings file `<dir>/steamcmd.exe.fakeconf` ("KEY=value" lines, e.g. "FAKE_EXIT_CODE=7").
// Returns the executable's path.
std::string InstallFakeSteamCMD(const std::string& dir,
                                const std::vector<std::string>& settings = {});

// ---- ZIP archives --------------------------------------------------------------------------

struct ZipEntry {
  enum class Kind { kFile, kDir, kSymlink };
  std::string name;
  std::string content;  // a file's bytes; a link's target
  Kind kind = Kind::kFile;
};
// Writes a ZIP archive holding `entries` in this order (Deflate); fails the test on error.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);
// The bootstrap archive: "steamcmd.exe" holding the fake script.
std::vector<ZipEntry> SteamCMDBootstrapEntries();
// A complete UE4SS archive: dwmapi.dll, ue4ss/UE4SS.dll, ue4ss/UE4SS-settings.ini,
// ue4ss/Mods/mods.txt, ue4ss/Mods/mods.json, ue4ss/Mods/SomeMod/Scripts/main.lua.
std::vector<ZipEntry> UE4SSArchiveEntries();
// An archive bomb: `entries` (stored) and then `copies` Deflate entries (`zeros_name`, then
// `zeros_name.1` ...) that each unpack to `zeros_bytes` zero bytes (a multiple of 16 MiB; ZIP64,
// so 4 GiB and more), the directory telling the true sizes. The compressed stream repeats one
// flushed block, so a 4 GiB entry takes about 4 MB and no time to make.
void WriteZipWithZeros(const std::string& path, const std::vector<ZipEntry>& entries,
                       const std::string& zeros_name, uint64_t zeros_bytes, size_t copies = 1);
// An entry `levels` folders deep ("d/d/.../d/deep.txt"), and `count` empty files in one folder
// ("many/0" ...).
std::vector<ZipEntry> DeepArchiveEntries(size_t levels);
std::vector<ZipEntry> WideArchiveEntries(size_t count);
// The bytes of a ZIP archive (written through a temporary file in `scratch_dir`).
std::string ZipBytes(const std::string& scratch_dir, const std::vector<ZipEntry>& entries);

// ---- quento payload ------------------------------------------------------------------------

// Writes a complete payload under `<dir>/Mods/Quento` (enabled.txt, Scripts/main.lua,
// Scripts/json.lua, Scripts/config.lua, Runtime/Outbox/pending/x.json, Scripts/Runtime/keep.lua)
// and returns that payload folder.
std::string WriteQuentoPayload(const std::string& dir);

// ---- Test certificate authority ----------------------------------------------------------

struct TestPKI {
  std::string ca_pem;           // the authority's certificate, to trust
  std::string server_cert_pem;  // for 127.0.0.1 and localhost, signed by the authority
  std::string server_key_pem;
  std::string wrong_host_cert_pem;  // signed by the authority, for "other.invalid" only
  std::string wrong_host_key_pem;
};
// A fresh authority and two server certificates (EC P-256, valid from an hour ago for a day).
const TestPKI& GetTestPKI();

// ---- Download server -----------------------------------------------------------------------

struct DownloadServerOptions {
  bool tls = false;  // https with the given pair, else plain http
  std::string cert_pem;
  std::string key_pem;
};

// A small HTTP/1.1 server on 127.0.0.1, port 0, one thread per connection, one request per
// connection. Unknown paths answer 404.
class DownloadServer {
 public:
  explicit DownloadServer(DownloadServerOptions options = {});
  ~DownloadServer();  // stops stalled answers, closes everything, joins every thread
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" or "https://...".
  std::string URL(std::string_view path) const;

  // 200 with `body`.
  void Serve(const std::string& path, std::string body);
  // 302 to `location`.
  void Redirect(const std::string& path, std::string location);
  // 200 announcing `announced` bytes, sends `first` and then nothing until the client or the
  // server gives up.
  void Stall(const std::string& path, std::string first, size_t announced);
  // 200 with no length, and a body of zeros that never ends: as fast as the client takes it, or,
  // with `bytes_per_second`, that many a second in 16 pieces (a trickle), until the client hangs
  // up or the server stops (or, for a client that takes it all, 3 GiB went out). `sent` (when
  // given) counts the bytes sent.
  void Endless(const std::string& path, size_t bytes_per_second = 0,
               std::shared_ptr<std::atomic<uint64_t>> sent = nullptr);
  // How many requests reached `path`.
  int Hits(const std::string& path);

 private:
  struct Route {
    enum class Kind { kBody, kRedirect, kStall, kEndless } kind = Kind::kBody;
    std::string data;
    size_t announced = 0;  // kStall: the length announced; kEndless: bytes a second
    std::shared_ptr<std::atomic<uint64_t>> sent;  // kEndless
  };
  void acceptLoop();
  void handle(int fd);

  const DownloadServerOptions options_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::map<std::string, int> hits_;      // guarded by mu_
  std::vector<std::thread> workers_;     // guarded by mu_
  std::thread acceptor_;
};

}  // namespace vesk::testing
