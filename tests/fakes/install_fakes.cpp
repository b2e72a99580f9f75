/*
 * Produces what tests install or download: a fake SteamCMD, ZIP archives, a mod payload,
 * certificates and a loopback HTTP or HTTPS server. WriteZip goes through libzip, while
 * WriteZipWithZeros lays out the format by hand so that a huge entry costs one compressed block
 * written many times. For DownloadServer, tests register routes by path; acceptLoop starts a
 * worker for each connection, and handle copies the route under mu_ before it answers. Shutting
 * down sets stopping_, which the loops poll, then joins the acceptor before the workers.
 */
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
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fakes/test_pki.h"

#ifndef VESK_FAKES_DIR
#error "VESK_FAKES_DIR must name tests/fakes"
#endif

namespace vesk::testing {
namespace {

// A file that cannot be opened gives "", the same as an empty one.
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
  // Both certificates come from the same authority, so a client that trusts it accepts the chain
  // of either. This one can be refused only for its name, which does not cover 127.0.0.1.
  IssuedCert wrong = ca.Issue("other.invalid", "DNS:other.invalid", 3);
  return TestPKI{ca.ca_pem(), server.cert_pem, server.key_pem, wrong.cert_pem, wrong.key_pem};
}

// ---- Server I/O ----

class Conn {
 public:
  // Takes over both handles, and a null ssl means plain TCP. The object must not be copied, since
  // each copy would close the same descriptor.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    // SSL_shutdown still writes to the socket, so the descriptor is closed last.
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
        // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL covers only this branch; SSL_write has no such flag, which is why handle
        // blocks SIGPIPE for its thread.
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
    // Stops at the blank line or once 64 KiB have come in. The result may carry bytes past the
    // head, which does no harm because handle looks only at the first line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, buf, sizeof buf);
      } else {
        n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      }
      // The receive timeout set in handle also ends up here, so a client that stays silent for 5 s
      // counts as a failure.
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
  // The file is a shell script despite its name, and the mode set below lets tests start it
  // directly.
  const std::string exe = dir + "/steamcmd.exe";
  WriteText(exe, FakeSteamCMDScript());
  ::chmod(exe.c_str(), 0755);
  // The settings go one per line into a file next to the script. With no settings nothing is
  // written, so one left from an earlier call stays in place.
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
  // A failed ASSERT returns from this helper only, not from the test; the caller runs on and has
  // to check for the failure if it matters.
  ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << err;
  for (const ZipEntry& e : entries) {
    if (e.kind == ZipEntry::Kind::kDir) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW), 0) << e.name;
      continue;
    }
    // The buffer must live until zip_close; the entries vector outlives it.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    ASSERT_NE(src, nullptr);
    // With the overwrite flag a repeated name replaces the earlier entry instead of failing, so
    // the last content wins.
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // A link is an entry whose content is the target path; what makes it a link is the Unix mode
    // in the upper 16 bits of the attributes, here 0xA1FF0000.
    if (e.kind == ZipEntry::Kind::kSymlink) {
      ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0,
                                                 ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16),
                0);
    }
  }
  // libzip reads the buffers and writes the archive only now, so most write errors appear at this
  // call.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::vector<ZipEntry> SteamCMDBootstrapEntries() {
  return {{"steamcmd.exe", FakeSteamCMDScript()}};
}

std::vector<ZipEntry> UE4SSArchiveEntries() {
  // Both mod lists enable BPModLoaderMod, which has no folder here, while SomeMod has a folder but
  // is in neither list.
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

namespace {

// Writes the lowest byte first and drops what lies above the given width: 0x04034b50 in 4 bytes
// comes out as 50 4B 03 04, the "PK" mark of a local header.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One raw Deflate block of `bytes` zeros ending in a full flush, so that copies of it may follow
// one another, and the stream's last (empty, final) block.
struct ZeroBlock {
  std::string block;
  std::string last;
};
ZeroBlock MakeZeroBlock(size_t bytes) {
  z_stream zs{};
  // Negative window bits give raw Deflate without the zlib header and checksum, which is the form
  // a ZIP entry of method 8 holds.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> in(bytes, 0);
  // The extra 64 bytes leave room for the flush marker, so that one deflate call can deliver its
  // whole output.
  std::vector<unsigned char> out(deflateBound(&zs, bytes) + 64);
  auto run = [&](unsigned char* data, size_t n, int flush) {
    zs.next_in = data;
    zs.avail_in = static_cast<uInt>(n);
    // The output buffer is reused from its start on each call, so the returned string holds only
    // the bytes of that call.
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&zs, flush), Z_STREAM_ERROR);
    return std::string(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
  };
  ZeroBlock z;
  // A full flush ends on a byte boundary and forgets the history. The block therefore refers to
  // nothing before it and decodes the same at any place in the stream.
  z.block = run(in.data(), in.size(), Z_FULL_FLUSH);
  // Finishing without new input adds only the closing block, which has to appear once, at the very
  // end.
  z.last = run(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);
  return z;
}

}  // namespace

void WriteZipWithZeros(const std::string& path, const std::vector<ZipEntry>& entries,
                       const std::string& zeros_name, uint64_t zeros_bytes, size_t copies) {
  // The large entry is never held in memory or compressed as a whole. A size of 4 GiB, for
  // instance, is 256 repeats of the same compressed 16 MiB block.
  constexpr uint64_t kBlock = 16u << 20;
  ASSERT_EQ(zeros_bytes % kBlock, 0u) << "whole blocks of 16 MiB";
  // Compressed on the first call and kept for the rest of the process.
  static const ZeroBlock zero = MakeZeroBlock(kBlock);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << path;
  // Counts the bytes written so far and supplies the offsets in the directory, so all output has
  // to go through write below.
  uint64_t at = 0;
  std::string central;
  auto write = [&](const std::string& bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    at += bytes.size();
  };
  // Local header and central record of one entry; sizes past 32 bits go to a ZIP64 field.
  auto add = [&](const std::string& name, uint16_t method, uint32_t crc, uint64_t comp,
                 uint64_t size, bool folder, const std::function<void()>& data) {
    // In the 32-bit fields 0xFFFFFFFF is the mark for "see the ZIP64 field", so a size of exactly
    // that value needs the extra field too.
    const bool zip64 = size >= 0xFFFFFFFFu || comp >= 0xFFFFFFFFu;
    const uint64_t offset = at;
    std::string extra;
    if (zip64) {
      // Field id 1 with 16 bytes of content: the full size first, then the compressed size.
      PutLE(extra, 0x0001, 2);
      PutLE(extra, 16, 2);
      PutLE(extra, size, 8);
      PutLE(extra, comp, 8);
    }
    // The fields the local header and the central record share, from "version needed" on.
    auto shared = [&](std::string& out) {
      // Readers need version 4.5 for ZIP64 and 2.0 for Deflate and folders. The parameter out
      // hides the file stream of the same name, so these bytes go to a string.
      PutLE(out, zip64 ? 45 : 20, 2);
      PutLE(out, 0, 2);  // flags
      PutLE(out, method, 2);
      PutLE(out, 0, 2);     // time
      // The date packs years since 1980, month and day as year << 9 | month << 5 | day, so 0 << 9
      // | 1 << 5 | 1 is 0x21.
      PutLE(out, 0x21, 2);  // date: 1980-01-01
      PutLE(out, crc, 4);
      PutLE(out, zip64 ? 0xFFFFFFFFu : comp, 4);
      PutLE(out, zip64 ? 0xFFFFFFFFu : size, 4);
      PutLE(out, name.size(), 2);
      PutLE(out, extra.size(), 2);
    };
    std::string local;
    PutLE(local, 0x04034b50, 4);
    shared(local);
    write(local + name + extra);
    // The entry's bytes follow its header directly, and the callback must write exactly comp of
    // them, since the header has already promised that number.
    data();
    PutLE(central, 0x02014b50, 4);
    PutLE(central, (3u << 8) | 45u, 2);  // made by: Unix, 4.5
    shared(central);
    PutLE(central, 0, 2);  // comment
    PutLE(central, 0, 2);  // disk
    PutLE(central, 0, 2);  // internal attributes
    // The Unix mode sits in the upper 16 bits; the "made by" value above is what tells readers to
    // look for it there.
    PutLE(central, static_cast<uint64_t>(folder ? (S_IFDIR | 0755u) : (S_IFREG | 0644u)) << 16, 4);
    // The offset has only four bytes here, so an entry has to begin below 4 GiB.
    PutLE(central, offset, 4);
    central += name + extra;
  };
  for (const ZipEntry& e : entries) {
    const bool folder = e.kind == ZipEntry::Kind::kDir;
    // These entries are stored with method 0, so both sizes are the length of the content and the
    // CRC is taken over the same bytes.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
    add(e.name, 0, crc, e.content.size(), e.content.size(), folder, [&] { write(e.content); });
  }
  const uint64_t blocks = zeros_bytes / kBlock;
  const std::vector<unsigned char> chunk(kBlock, 0);
  const uLong chunk_crc = crc32(0, chunk.data(), kBlock);
  uLong crc = 0;
  // crc32_combine gives the CRC of two joined pieces from their separate CRCs, so the full run of
  // zeros never has to be read. The start value 0 is the CRC of no data.
  for (uint64_t i = 0; i < blocks; ++i) crc = crc32_combine(crc, chunk_crc, kBlock);
  for (size_t copy = 0; copy < copies; ++copy) {
    // With zeros_name "big" and 3 copies the entries are "big", "big.1" and "big.2".
    add(copy == 0 ? zeros_name : zeros_name + "." + std::to_string(copy), 8,
        static_cast<uint32_t>(crc), blocks * zero.block.size() + zero.last.size(), zeros_bytes,
        false, [&] {
          for (uint64_t i = 0; i < blocks; ++i) write(zero.block);
          write(zero.last);
        });
  }
  const uint64_t central_at = at;
  const uint64_t count = entries.size() + copies;
  // The directory can be written only now, because its records hold offsets known after each entry
  // was placed.
  write(central);
  const uint64_t end64_at = at;
  std::string end;
  PutLE(end, 0x06064b50, 4);  // ZIP64 end of central directory
  // The record's length leaves out its first 12 bytes, the signature and this field: 2 + 2 + 4 + 4
  // + 4 * 8 = 44.
  PutLE(end, 44, 8);
  PutLE(end, (3u << 8) | 45u, 2);
  PutLE(end, 45, 2);
  PutLE(end, 0, 4);
  PutLE(end, 0, 4);
  PutLE(end, count, 8);
  PutLE(end, count, 8);
  PutLE(end, central.size(), 8);
  PutLE(end, central_at, 8);
  PutLE(end, 0x07064b50, 4);  // its locator
  PutLE(end, 0, 4);
  // Readers start from the end of the file and reach the ZIP64 record through this offset.
  PutLE(end, end64_at, 8);
  PutLE(end, 1, 4);
  PutLE(end, 0x06054b50, 4);  // end of central directory
  PutLE(end, 0, 2);
  PutLE(end, 0, 2);
  PutLE(end, count, 2);
  PutLE(end, count, 2);
  PutLE(end, central.size(), 4);
  PutLE(end, central_at, 4);
  PutLE(end, 0, 2);
  write(end);
  out.close();
  // A stream stays in its failed state, so this one check after close also catches earlier writes
  // that failed, for example on a full disk.
  ASSERT_TRUE(out) << path;
}

std::vector<ZipEntry> DeepArchiveEntries(size_t levels) {
  std::string name;
  // Each level adds the 2 characters of "d/", and "deep.txt" takes the other 8. Three levels give
  // "d/d/d/deep.txt".
  name.reserve(levels * 2 + 8);
  for (size_t i = 0; i < levels; ++i) name += "d/";
  return {{name + "deep.txt", "deep"}};
}

std::vector<ZipEntry> WideArchiveEntries(size_t count) {
  std::vector<ZipEntry> entries;
  entries.reserve(count);
  // The files are empty and share one folder, so the archive is large only in its number of
  // entries.
  for (size_t i = 0; i < count; ++i) entries.push_back({"many/" + std::to_string(i), ""});
  return entries;
}

std::string ZipBytes(const std::string& scratch_dir, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(scratch_dir);
  // The name is fixed, so two calls at the same time need different scratch folders.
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
  // Runtime directly under the payload holds state, whereas Scripts/Runtime below has the same
  // folder name one level deeper. A copy that skipped the name at any depth would lose keep.lua.
  WriteText(payload + "/Runtime/Outbox/pending/x.json", "{\"schemaVersion\": 1}");
  WriteText(payload + "/Scripts/Runtime/keep.lua", "-- nested Runtime is deployed\n");
  return payload;
}

// ---- PKI ----

const TestPKI& GetTestPKI() {
  // Keys are generated once, on first use, and shared by all callers; initialising a local static
  // is safe across threads.
  static const TestPKI pki = MakePKI();
  return pki;
}

// ---- Download server ----

DownloadServer::DownloadServer(DownloadServerOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The BIO reads straight from the string in options_ without copying it, and is freed once the
    // PEM text is parsed.
    BIO* cb = BIO_new_mem_buf(options_.cert_pem.data(), static_cast<int>(options_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(options_.key_pem.data(), static_cast<int>(options_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    // The context holds its own references to the certificate and the key, so only the local ones
    // are given up here.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back for URL.
  addr.sin_port = 0;
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listen_fd_, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the descriptor and its workers use the TLS context.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DownloadServer::~DownloadServer() {
  stopping_ = true;
  // The acceptor goes first; after that no new worker can be added to the list.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because a worker takes mu_ in handle
    // and would otherwise wait for it forever.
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
  // A second call for the same path replaces the route, while requests under way keep the copy
  // they took.
  std::lock_guard lock(mu_);
  routes_[path] = Route{Route::Kind::kBody, std::move(body), 0};
}

void DownloadServer::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{Route::Kind::kRedirect, std::move(location), 0};
}

void DownloadServer::Stall(const std::string& path, std::string first, size_t announced) {
  // The client is left waiting only if announced is larger than the size of first.
  std::lock_guard lock(mu_);
  routes_[path] = Route{Route::Kind::kStall, std::move(first), announced};
}

void DownloadServer::Endless(const std::string& path, size_t bytes_per_second,
                             std::shared_ptr<std::atomic<uint64_t>> sent) {
  std::lock_guard lock(mu_);
  // The announced field carries the rate here, with 0 meaning as fast as the client reads. The
  // counter is shared, so the test can still read it after the server is gone.
  routes_[path] = Route{Route::Kind::kEndless, "", bytes_per_second, std::move(sent)};
}

int DownloadServer::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  // Counts requests for unknown paths too, and gives 0 for a path that was not asked for.
  return hits_[path];
}

void DownloadServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waiting in steps of 50 ms lets the loop notice stopping_, which a plain blocking accept
    // would not.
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
  // The mask applies to this worker thread alone.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate ends here, before a hit is counted. No Conn exists
    // yet, so both handles are released by hand.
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
      // Copied so that the lock is not held during the answer, which can last as long as the
      // server runs.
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
          // Peeking takes nothing from the socket: 0 means that the client closed its side, while
          // waiting bytes let the loop go on.
          if (::recv(conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        }
      }
      return;
    }
    case Route::Kind::kEndless: {
      // A client that stops reading but keeps the connection ends the answer after 5 s.
      timeval send_limit{5, 0};
      ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      conn.WriteAll(
          "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
      // A trickle sends a sixteenth of its rate each sixteenth of a second; the pause is a wait
      // that the client's hanging up ends.
      const size_t piece =
          route.announced == 0 ? (1u << 16) : std::max<size_t>(1, route.announced / 16);
      // A rate of 1600000 bytes per second gives pieces of 100000, a rate below 16 gives single
      // bytes, and full speed uses 64 KiB.
      const std::string zeros(piece, '\0');
      // Past 3 GiB the connection is closed after all: a client that takes the body whole (one
      // without a ceiling) must not fill the machine's disk.
      constexpr uint64_t kMostSent = 3ull << 30;
      for (uint64_t total = 0; !stopping_ && total < kMostSent; total += piece) {
        if (!conn.WriteAll(zeros)) return;
        // Counts only pieces written in full, that is, handed to the connection; the client may
        // not have read them yet.
        if (route.sent) route.sent->fetch_add(piece);
        if (route.announced == 0) continue;
        pollfd p{conn.fd(), POLLIN, 0};
        // 1000 / 16 is cut to 62 ms, so the pace comes out slightly above the nominal rate if
        // sending takes no time.
        if (::poll(&p, 1, 1000 / 16) > 0) {
          char c;
          if (::recv(conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        }
      }
      return;
    }
  }
}

}  // namespace vesk::testing
