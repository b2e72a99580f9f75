// Downloads (https with certificate and host checks, plain http only to loopback, redirects,
// digests, nothing left behind) and ZIP extraction (entries stay inside, never links).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "base/fs.h"
#include "base/ids.h"
#include "fakes/install_fakes.h"
#include "install/internal.h"
#include "support/fake_clock.h"
#include "support/fake_game_process.h"
#include "support/faulty_fs.h"
#include "support/loopback_cases.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::install::internal {
namespace {

using vesk::testing::DeepArchiveEntries;
using vesk::testing::DownloadServer;
using vesk::testing::DownloadServerOptions;
using vesk::testing::GetTestPKI;
using vesk::testing::OpenMadeFolder;
using vesk::testing::ReadAll;
using vesk::testing::TempDir;
using vesk::testing::UE4SSArchiveEntries;
using vesk::testing::WideArchiveEntries;
using vesk::testing::WriteZip;
using vesk::testing::WriteZipWithZeros;
using vesk::testing::ZipEntry;

FileSystem& Os() { return *FileSystem::Default(); }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    settings_.ca_pem = GetTestPKI().ca_pem;
    settings_.temp_dir = tmp_.path();
    settings_.low_speed_time = std::chrono::seconds(1);
    settings_.connect_timeout = std::chrono::milliseconds(5000);
  }
  DownloadServer Https(bool wrong_host = false) {
    const auto& pki = GetTestPKI();
    return DownloadServer(
        DownloadServerOptions{true, wrong_host ? pki.wrong_host_cert_pem : pki.server_cert_pem,
                              wrong_host ? pki.wrong_host_key_pem : pki.server_key_pem});
  }
  std::string Error(const Result<DownloadedArchive>& r) { return r ? "" : r.error().message(); }

  TempDir tmp_;
  DownloadSettings settings_;
};

TEST_F(DownloadTest, HttpsIntoANewTemporaryFile) {
  DownloadServer server = Https();
  server.Serve("/a.zip", "archive bytes");
  auto got = DownloadArchive(Os(), settings_, server.URL("/a.zip"), "vesk-steamcmd-", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadAll(got->path), "archive bytes");
  EXPECT_EQ(got->sha256, Sha256Hex("archive bytes"));
  const std::string name = std::filesystem::path(got->path).filename();
  EXPECT_TRUE(name.starts_with("vesk-steamcmd-") && name.ends_with(".zip")) << name;
  EXPECT_EQ(std::filesystem::path(got->path).parent_path(), tmp_.path());
  // Either case of the expected digest is accepted.
  std::string upper = Sha256Hex("archive bytes");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(DownloadArchive(Os(), settings_, server.URL("/a.zip"), "p-", upper));
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  DownloadServer server = Https();
  server.Serve("/a.zip", "archive bytes");
  server.Stall("/stall.zip", "PK", 1 << 20);
  server.Redirect("/loop", server.URL("/loop"));
  server.Redirect("/to-plain", "http://example.invalid/a.zip");
  DownloadServer wrong_host = Https(/*wrong_host=*/true);
  wrong_host.Serve("/a.zip", "x");
  DownloadServer plain;
  plain.Serve("/a.zip", "x");

  struct Case {
    std::string name;
    std::string url;
    std::string expected;
    DownloadSettings settings;
  };
  DownloadSettings untrusted = settings_;
  untrusted.ca_pem.clear();
  // A body without end is cut at the ceiling (moved down here from its 1 GiB).
  server.Endless("/endless.zip");
  DownloadSettings ceiling = settings_;
  ceiling.max_bytes = 1 << 20;
  const std::vector<Case> cases = {
      {"404", server.URL("/missing.zip"), "download failed with status 404", settings_},
      {"digest", server.URL("/a.zip"),
       "downloaded archive SHA-256 " + Sha256Hex("archive bytes") +
           " does not match the expected " + std::string(64, '0'),
       settings_},
      {"stall", server.URL("/stall.zip"), "Get \"" + server.URL("/stall.zip") + "\": ", settings_},
      {"endless", server.URL("/endless.zip"),
       "the download: more than 1 MiB; the rest was left out", ceiling},
      {"redirect loop", server.URL("/loop"), "stopped after 10 redirects", settings_},
      {"redirect to plain http elsewhere", server.URL("/to-plain"),
       "download address \"http://example.invalid/a.zip\" is refused: only https, or http to a "
       "loopback host, is allowed",
       settings_},
      {"certificate for another host", wrong_host.URL("/a.zip"),
       "Get \"" + wrong_host.URL("/a.zip") + "\": ", settings_},
      {"authority not trusted", server.URL("/a.zip"),
       "Get \"" + server.URL("/a.zip") + "\": ", untrusted},
      {"plain http to a public host", "http://example.invalid/a.zip",
       "download address \"http://example.invalid/a.zip\" is refused", settings_},
      {"another scheme", "ftp://127.0.0.1/a.zip",
       "download address \"ftp://127.0.0.1/a.zip\" is refused", settings_},
      {"nothing listening", "http://127.0.0.1:1/a.zip",
       "Get \"http://127.0.0.1:1/a.zip\": ", settings_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DownloadArchive(Os(), c.settings, c.url, "vesk-ue4ss-",
                               c.name == "digest" ? std::string(64, '0') : "");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.expected), std::string::npos) << got.error().message();
    EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{});
  }
  // Plain http is fine from this machine.
  EXPECT_TRUE(DownloadArchive(Os(), settings_, plain.URL("/a.zip"), "p-", ""));
}

// A body that trickles in just above the stall limit still ends: at the download's time limit,
// read on its clock, whatever its pace. The time it took passes on a test clock.
TEST_F(DownloadTest, ATrickleEndsAtTheTimeLimit) {
  DownloadServer server = Https();
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  server.Endless("/trickle.zip", 4096, sent);
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  DownloadSettings settings = settings_;
  settings.clock = clock;
  auto done = std::async(std::launch::async, [&] {
    return DownloadArchive(Os(), settings, server.URL("/trickle.zip"), "vesk-ue4ss-", "");
  });
  // Bytes are coming, and the file is being written.
  ASSERT_TRUE(
      vesk::testing::WaitUntil([&] { return *sent >= 1024 && !Names(tmp_.path()).empty(); }));
  clock->Advance(std::chrono::minutes(29));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "ended before its time limit";
  clock->Advance(std::chrono::minutes(1));
  ASSERT_EQ(done.wait_for(vesk::testing::Scaled(std::chrono::milliseconds(5000))),
            std::future_status::ready);
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("the download did not end within 30m0s ("))
      << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(" received)")) << got.error().message();
  EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{});
}

// Plain http is fetched only from hosts of the shared loopback table; the others are refused
// before any connection is tried.
TEST_F(DownloadTest, PlainHttpOnlyToLoopbackHosts) {
  const int port = vesk::testing::UnusedLoopbackPort();
  for (const auto& c : vesk::testing::LoopbackHostCases()) {
    SCOPED_TRACE('"' + c.host + '"');
    const std::string url =
        "http://" + vesk::testing::UrlHost(c.host) + ":" + std::to_string(port) + "/a.zip";
    auto got = DownloadArchive(Os(), settings_, url, "p-", "");
    ASSERT_FALSE(got);
    const bool refused = got.error().message().starts_with("download address ") ||
                         got.error().message().starts_with("parse download address ");
    EXPECT_EQ(refused, !c.loopback) << got.error().message();
  }
}

// A request for this machine never travels through a proxy: plain http to a loopback host
// would otherwise leave the machine after all.
TEST_F(DownloadTest, LoopbackDownloadsBypassTheProxy) {
  DownloadServer plain;
  plain.Serve("/a.zip", "x");
  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(vesk::testing::UnusedLoopbackPort());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("https_proxy", proxy.c_str(), 1);
  auto got = DownloadArchive(Os(), settings_, plain.URL("/a.zip"), "p-", "");
  auto via_name = DownloadArchive(
      Os(), settings_, "http://localhost:" + std::to_string(plain.port()) + "/a.zip", "p-", "");
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(via_name) << via_name.error().message();
  EXPECT_EQ(ReadAll(got->path), "x");
}

TEST(ExtractZipTest, EntriesLandInsideAsFoldersAndRegularFiles) {
  TempDir dir;
  const std::string zip = dir.Sub("a.zip");
  vesk::testing::WriteZip(zip, {{"top.txt", "top"},
                                {"empty/", "", ZipEntry::Kind::kDir},
                                {"deep/er/file.bin", std::string("\0\1\2", 3)},
                                {"link", "/etc/passwd", ZipEntry::Kind::kSymlink},
                                {"sub/./x/../y.txt", "y"}});
  const std::string dest = dir.Sub("out");
  ASSERT_TRUE(ExtractZip(Os(), zip, *OpenMadeFolder(dest)));
  EXPECT_EQ(ReadAll(dest + "/top.txt"), "top");
  EXPECT_TRUE(std::filesystem::is_directory(dest + "/empty"));
  EXPECT_EQ(ReadAll(dest + "/deep/er/file.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(ReadAll(dest + "/sub/y.txt"), "y");
  struct stat st {};
  ASSERT_EQ(::lstat((dest + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link entry becomes a regular file";
  EXPECT_EQ(ReadAll(dest + "/link"), "/etc/passwd");
  ASSERT_EQ(::stat((dest + "/top.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "unpacked files are executable (steamcmd.exe)";
}

TEST(ExtractZipTest, EntriesOutsideTheFolderAreRefused) {
  for (const std::string name : {"../evil.dll", "a/../../evil.dll", "./", "/abs/../../evil"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string zip = dir.Sub("a.zip");
    vesk::testing::WriteZip(zip, {{"first.txt", "1"}, {name, "evil"}});
    const std::string dest = dir.Sub("out");
    Status st = ExtractZip(Os(), zip, *OpenMadeFolder(dest));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid zip entry path " + std::string("\"") + name + "\"");
    EXPECT_EQ(ReadAll(dest + "/first.txt"), "1") << "what came before stays";
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("evil.dll")));
  }
}

// What a writer of the folder left there is never written through: a link at a file's name is
// replaced by the file, a link where a folder belongs stops the extraction, naming it.
TEST(ExtractZipTest, LinksInTheFolderAreReplacedOrRefusedNeverFollowed) {
  TempDir dir;
  const std::string zip = dir.Sub("a.zip");
  vesk::testing::WriteZip(zip, {{"top.txt", "top"}, {"deep/file.txt", "deep"}});
  const std::string dest = dir.Sub("out");
  const std::string outside_file = dir.Write("outside/secret.txt", "secret");
  std::filesystem::create_directories(dest);
  std::filesystem::create_symlink(outside_file, dest + "/top.txt");
  std::filesystem::create_symlink(dir.Sub("outside"), dest + "/deep");
  Status st = ExtractZip(Os(), zip, *OpenMadeFolder(dest));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), dest +
                                      "/deep is a symbolic link, not a folder; nothing was read "
                                      "from or written through it");
  EXPECT_FALSE(std::filesystem::is_symlink(dest + "/top.txt"));
  EXPECT_EQ(ReadAll(dest + "/top.txt"), "top");
  EXPECT_EQ(ReadAll(outside_file), "secret");
  EXPECT_EQ(Names(dir.Sub("outside")), std::vector<std::string>{"secret.txt"});
}

// The archive is read through the file system: a failing disk is reported as the read error
// it is, and the entry being written is not left behind.
TEST(ExtractZipTest, AFailedReadOfTheArchiveIsTheDisksError) {
  TempDir dir;
  const std::string zip = dir.Sub("a.zip");
  vesk::testing::WriteZip(zip, {{"first.txt", std::string(300000, 'x')}});
  const std::string dest = dir.Sub("out");
  vesk::testing::FaultyFileSystem fs;
  // The central directory is read while opening; the entry's data after that.
  fs.Inject({.op = vesk::testing::FsOp::kRead, .errnum = EIO, .sticky = true});
  Status st = ExtractZip(fs, zip, *OpenMadeFolder(dest));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + zip + ": input/output error");

  vesk::testing::FaultyFileSystem later;
  const int reads_to_open = [&] {
    vesk::testing::FaultyFileSystem count;
    EXPECT_TRUE(ExtractZip(count, zip, *OpenMadeFolder(dir.Sub("counted"))));
    return count.Calls(vesk::testing::FsOp::kRead);
  }();
  ASSERT_GT(reads_to_open, 2);
  later.Inject({.op = vesk::testing::FsOp::kRead, .nth = reads_to_open - 1, .errnum = EIO});
  st = ExtractZip(later, zip, *OpenMadeFolder(dest));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + zip + ": input/output error");
  EXPECT_EQ(Names(dest), std::vector<std::string>{}) << "no partial entry";
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What an archive may unpack to is bounded, each bound named when it is passed; nothing of an
// archive refused by its directory is written. A bound admits exactly its edge: a file in the
// 256th folder down and a folder 256 levels deep unpack, one level more does not; an entry of
// exactly 256 MiB unpacks. (The entries' bound is the intake's own count, exact at its budget.)
TEST(ExtractZipTest, AnArchivePastItsBoundsIsRefusedNamingTheBound) {
  constexpr uint64_t kMiB = 1 << 20;
  auto deep_folder = [](size_t levels) {
    std::string name;
    for (size_t i = 0; i < levels; ++i) name += "d/";
    return std::vector<ZipEntry>{{name, "", ZipEntry::Kind::kDir}};
  };
  const std::string too_deep =
      "zip entry \"" + Repeat("d/", 32) + "...\": more than 256 folder levels deep";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> write;
    std::string message;  // empty: unpacks
  } cases[] = {
      {"a file in the 256th folder",
       [](const std::string& zip) { WriteZip(zip, DeepArchiveEntries(256)); }, ""},
      {"a file in the 257th folder",
       [](const std::string& zip) { WriteZip(zip, DeepArchiveEntries(257)); }, too_deep},
      {"a folder 256 levels deep", [&](const std::string& zip) { WriteZip(zip, deep_folder(256)); },
       ""},
      {"a folder 257 levels deep", [&](const std::string& zip) { WriteZip(zip, deep_folder(257)); },
       too_deep},
      {"an entry of 256 MiB",
       [](const std::string& zip) { WriteZipWithZeros(zip, {}, "zeros.bin", 256 * kMiB); }, ""},
      {"a 4 GiB entry of zeros",
       [](const std::string& zip) {
         WriteZipWithZeros(zip, UE4SSArchiveEntries(), "ue4ss/zeros.bin", 4096 * kMiB);
       },
       "zip entry \"ue4ss/zeros.bin\": more than 256 MiB; the rest was left out"},
      {"five entries of 240 MiB",
       [](const std::string& zip) { WriteZipWithZeros(zip, {}, "zeros.bin", 240 * kMiB, 5); },
       "the archive: more than 1 GiB; the rest was left out"},
      {"an entry 16,000 folders deep",
       [](const std::string& zip) { WriteZip(zip, DeepArchiveEntries(16'000)); }, too_deep},
      {"100,000 entries",
       [](const std::string& zip) {
         // Instrumented builds write fewer, still past the bound.
         WriteZip(zip, WideArchiveEntries(testing::kSanitizerBuild ? 25'000 : 100'000));
       },
       "the archive: more than 20000 entries; the rest was left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string zip = dir.path() + "/a.zip";
    c.write(zip);
    const std::string dest = dir.Sub("out");
    const auto began = std::chrono::steady_clock::now();
    Status st = ExtractZip(Os(), zip, *OpenMadeFolder(dest));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(std::filesystem::is_empty(dest)) << "nothing written";
  }
}

// The job's stop is heard inside an entry, between two chunks, not only between entries.
TEST(ExtractZipTest, AStopEndsTheExtractionInsideAnEntry) {
  TempDir dir;
  {
    // Within the bounds, the same kind of archive unpacks whole.
    const std::string small = dir.path() + "/small.zip";
    WriteZipWithZeros(small, UE4SSArchiveEntries(), "zeros.bin", 32u << 20);
    const std::string whole = dir.Sub("whole");
    ASSERT_TRUE(ExtractZip(Os(), small, *OpenMadeFolder(whole)));
    EXPECT_EQ(std::filesystem::file_size(whole + "/zeros.bin"), 32u << 20);
    EXPECT_TRUE(std::filesystem::is_regular_file(whole + "/ue4ss/UE4SS.dll"));
  }
  const std::string zip = dir.path() + "/a.zip";
  WriteZipWithZeros(zip, {}, "zeros.bin", 240u << 20);
  const std::string dest = dir.Sub("out");
  auto folder = OpenMadeFolder(dest);
  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return ExtractZip(Os(), zip, *folder, stop.get_token()); });
  // The entry's file is being written: its temporary name is there.
  while (std::filesystem::is_empty(dest) &&
         done.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
  }
  stop.request_stop();
  Status st = done.get();
  ASSERT_FALSE(st) << "the entry was unpacked before the stop; a slower disk would show it";
  EXPECT_TRUE(IsError(st.error(), kInstallJobStopped)) << st.error().message();
}

TEST(ExtractZipTest, NotAnArchive) {
  TempDir dir;
  const std::string path = dir.Write("a.zip", "not a zip");
  Status st = ExtractZip(Os(), path, *OpenMadeFolder(dir.Sub("out")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("open " + path + ": zip: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace vesk::install::internal
