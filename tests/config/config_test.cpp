/*
 * Checks how the server's configuration is located, read, defaulted and written back. Tests put a
 * config.json into a temporary folder, or leave it out, load it, and then compare both the
 * resulting fields and the bytes left on disk. The two belong together: most loads must leave the
 * file as it was, while a first start, an empty address or the older default address makes the
 * loader write it. Further tests cover error texts, keys that name no setting, and writes that
 * fail part way.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/faulty_fs.h"
#include "support/temp_dir.h"

namespace vesk::config {
namespace {

using vesk::testing::ReadAll;
using vesk::testing::TempDir;

// The exact bytes of a file that holds just the default address, with two spaces of indent and no
// newline at the end. Tests compare against it byte for byte.
constexpr char kDefaultFile[] = "{\n  \"listenAddress\": \"127.0.0.1:17443\"\n}";

// Sets (or unsets, for nullopt) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied, since the text getenv points to may change once setenv is called.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The mask keeps the permission bits and drops the file type, so results compare directly with
// values such as 0644. If stat fails, the zeroed struct gives 0 in addition to the failed
// expectation.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME. A relative
// one is an error and does not fall back, even when HOME is usable.
TEST(UserConfigDirTest, FollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // the folder, or the error text when want_error
    bool want_error;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg", false},
      {"", "/home/u", "/home/u/.config", false},
      {std::nullopt, "/home/u", "/home/u/.config", false},
      {"relative/cfg", "/home/u", "path in $XDG_CONFIG_HOME is relative", true},
      {std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined", true},
      {"", "", "neither $XDG_CONFIG_HOME nor $HOME are defined", true},
  };
  for (const Case& c : cases) {
    // Both guards live for one round of the loop, so each row starts from the environment the
    // process had before.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = UserConfigDir();
    if (c.want_error) {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LoadTest, FirstStartCreatesDirectoryAndDefaultFile) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  // Permissions of new files are reduced by the process umask, so it is pinned to make 0644 and
  // 0755 below hold on any machine. It is put back before the first assertion, because a failed
  // one would leave the test early.
  mode_t old_umask = ::umask(022);
  auto cfg = Load();
  ::umask(old_umask);
  ASSERT_TRUE(cfg) << cfg.error().message();

  const std::string root = tmp.path() + "/VESK/server";
  EXPECT_EQ(cfg->RootDir, root);
  EXPECT_EQ(cfg->ListenAddress, "127.0.0.1:17443");
  EXPECT_EQ(cfg->CertPath, root + "/server-cert.pem");
  EXPECT_EQ(cfg->KeyPath, root + "/server-key.pem");
  EXPECT_EQ(cfg->DBPath, root + "/vesk.db");
  EXPECT_EQ(cfg->LegacyStatePath, root + "/state.json");
  EXPECT_EQ(cfg->ConfigPath, root + "/config.json");
  EXPECT_EQ(cfg->DiscordTokenPath, root + "/discord-token.txt");
  EXPECT_EQ(ReadAll(root + "/config.json"), kDefaultFile);
  EXPECT_EQ(FileMode(root + "/config.json"), 0644u);
  EXPECT_EQ(FileMode(root), 0755u);

  // The second start reads what the first wrote.
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ListenAddress, "127.0.0.1:17443");
}

TEST(LoadTest, ExistingFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_address;
    bool want_rewrite;  // else the file keeps its bytes
  };
  const Case cases[] = {
      {"empty object keeps default", "{}", "127.0.0.1:17443", false},
      {"null value keeps default", R"({"listenAddress":null})", "127.0.0.1:17443", false},
      {"top-level null", "null", "127.0.0.1:17443", false},
      {"empty address", R"({"listenAddress":""})", "127.0.0.1:17443", true},
      {"older default", R"({"listenAddress":"127.0.0.1:7443"})", "127.0.0.1:17443", true},
      {"older default drops other keys", R"({"other":1,"listenAddress":"127.0.0.1:7443"})",
       "127.0.0.1:17443", true},
      {"other address kept", R"({"listenAddress":"0.0.0.0:9443"})", "0.0.0.0:9443", false},
      {"unchecked address kept", R"({"listenAddress":"not an address"})", "not an address", false},
      {"key case ignored", R"({"LISTENADDRESS":"10.0.0.1:1"})", "10.0.0.1:1", false},
      {"later null variant keeps earlier value",
       R"({"listenAddress":"10.0.0.4:4","LISTENADDRESS":null})", "10.0.0.4:4", false},
      {"later variant wins", R"({"listenAddress":"10.0.0.5:5","ListenAddress":"10.0.0.6:6"})",
       "10.0.0.6:6", false},
      {"unknown keys kept", R"({"x":[1,2],"listenAddress":"10.0.0.2:2"})", "10.0.0.2:2", false},
      {"paths in the file ignored",
       R"({"RootDir":"/etc","CertPath":"/etc/x","listenAddress":"10.0.0.3:3"})", "10.0.0.3:3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/root";
    const std::string path = tmp.Write("root/config.json", c.content);
    auto cfg = LoadFromDir(root);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ListenAddress, c.want_address);
    EXPECT_EQ(cfg->RootDir, root);
    EXPECT_EQ(cfg->CertPath, root + "/server-cert.pem");
    // A rewrite yields the default file exactly, which also shows that a key such as "other" is
    // dropped by it.
    EXPECT_EQ(ReadAll(path), c.want_rewrite ? std::string(kDefaultFile) : c.content);
  }
}

// Every failure names the file; a syntax error also the line and column (in characters) of the
// byte it names.
TEST(LoadTest, UndecodableFilesFailAndStayUntouched) {
  struct Case {
    std::string content, error;
  };
  // Columns count characters, not bytes: in the row with the two-byte \xC3\xA9 the x is the tenth
  // byte but column 9. A wrong type stays an error even when a later spelling of the key holds a
  // valid string. A byte order mark is not skipped; its first byte is reported as the character
  // with that number.
  const Case cases[] = {
      {"", "line 1, column 1: unexpected end of JSON input"},
      {"not json", "line 1, column 2: invalid character 'o' in literal null (expecting 'u')"},
      {"{\n  \"listenAddress\": \"a\",\n}",
       "line 3, column 1: invalid character '}' looking for beginning of object key string"},
      {"{\"\xC3\xA9\": 1 x}",
       "line 1, column 9: invalid character 'x' after object key:value pair"},
      {"{\n  \"listenAddress\": \"a\"\n", "line 3, column 1: unexpected end of JSON input"},
      {R"({"listenAddress":5})",
       "json: cannot unmarshal number into Go struct field Config.listenAddress of type string"},
      {R"({"listenAddress":true})",
       "json: cannot unmarshal bool into Go struct field Config.listenAddress of type string"},
      {R"({"listenAddress":["a"]})",
       "json: cannot unmarshal array into Go struct field Config.listenAddress of type string"},
      {R"({"ListenAddress":{}})",
       "json: cannot unmarshal object into Go struct field Config.listenAddress of type string"},
      {R"({"listenAddress":5,"listenaddress":"10.0.0.1:1"})",
       "json: cannot unmarshal number into Go struct field Config.listenAddress of type string"},
      {R"({"listenAddress":5,"listenAddress":"10.0.0.1:1"})",
       "json: cannot unmarshal number into Go struct field Config.listenAddress of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type config.Config"},
      {"\"text\"", "json: cannot unmarshal string into Go value of type config.Config"},
      {R"({"listenAddress":"a"} trailing)",
       "line 1, column 23: invalid character 't' after top-level value"},
      {"\xEF\xBB\xBF{}",
       "line 1, column 1: invalid character '\xC3\xAF' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    const std::string path = tmp.Write("root/config.json", c.content);
    auto cfg = LoadFromDir(tmp.path() + "/root");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), path + ": " + c.error);
    EXPECT_EQ(ReadAll(path), c.content);
  }
}

// The optional keys: defaults when absent, null or empty; digests checked and lower-cased; a
// rewrite of the older listen address keeps the keys the file set.
TEST(LoadTest, OptionalKeys) {
  // The file holds the digest in capitals and the loaded value must be the same 64 digits in lower
  // case.
  const std::string digest_upper(64, 'A');
  const std::string digest_lower(64, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::string want_steamcmd_url, want_ue4ss_sha, want_gateway;
    std::string want_error;  // empty: loads
    std::string want_file;   // empty: the file keeps its bytes
  };
  // The last row shows what a rewrite keeps: discordApiUrl was set in the file and stays, "other"
  // is dropped, and settings that merely have defaults, such as the gateway address, are not
  // written out.
  const Case cases[] = {
      {"absent keys keep defaults", R"({"listenAddress":"10.0.0.1:1"})",
       kDefaultSteamCmdBootstrapURL, "", kDefaultDiscordGatewayURL, "", ""},
      {"null and empty keep defaults",
       R"({"steamCmdBootstrapUrl":null,"discordGatewayUrl":"","listenAddress":"10.0.0.1:1"})",
       kDefaultSteamCmdBootstrapURL, "", kDefaultDiscordGatewayURL, "", ""},
      {"set values, key case ignored",
       R"({"SteamCmdBootstrapURL":"http://127.0.0.1:9/s.zip","ue4ssArchiveSha256":")" +
           digest_upper + R"(","discordGatewayUrl":"ws://127.0.0.1:5","listenAddress":"x"})",
       "http://127.0.0.1:9/s.zip", digest_lower, "ws://127.0.0.1:5", "", ""},
      {"wrong type", R"({"discordApiUrl":5})", "", "", "",
       "json: cannot unmarshal number into Go struct field Config.discordApiUrl of type string",
       ""},
      {"bad digest", R"({"steamCmdBootstrapSha256":"abc"})", "", "", "",
       R"(config steamCmdBootstrapSha256: "abc" is not a SHA-256 digest (64 hexadecimal digits))",
       ""},
      {"rewrite keeps the optional keys that were set",
       R"({"discordApiUrl":"http://127.0.0.1:7/api","other":1,"listenAddress":"127.0.0.1:7443"})",
       kDefaultSteamCmdBootstrapURL, "", kDefaultDiscordGatewayURL, "",
       "{\n  \"listenAddress\": \"127.0.0.1:17443\",\n  \"discordApiUrl\": "
       "\"http://127.0.0.1:7/api\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Write("root/config.json", c.content);
    auto cfg = LoadFromDir(tmp.path() + "/root");
    // A failing row checks the error and the untouched file, then skips the rest, since there is
    // no loaded value to look at.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), path + ": " + c.want_error);
      EXPECT_EQ(ReadAll(path), c.content);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->SteamCmdBootstrapURL, c.want_steamcmd_url);
    EXPECT_EQ(cfg->UE4SSArchiveSHA256, c.want_ue4ss_sha);
    EXPECT_EQ(cfg->DiscordGatewayURL, c.want_gateway);
    EXPECT_EQ(ReadAll(path), c.want_file.empty() ? c.content : c.want_file);
  }
}

// The installer's time limits: durations above zero, kept as written; anything else stops the
// load naming the key.
TEST(LoadTest, InstallerTimeLimits) {
  TempDir tmp;
  // The second key starts with a capital, so this also shows that a key in another letter case is
  // read and is not listed among the unknown ones.
  tmp.Write("ok/config.json", R"({"downloadTimeLimit":"90s","SteamCmdSilenceLimit":"1h30m"})");
  auto cfg = LoadFromDir(tmp.path() + "/ok");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DownloadTimeLimit, "90s");
  EXPECT_EQ(cfg->SteamCmdSilenceLimit, "1h30m");
  EXPECT_TRUE(cfg->UnknownKeys.empty());
  // These fail for different reasons but share one message: "soon" is no duration, "30" lacks a
  // unit, and "0s" and "-1m" are durations that are not above zero.
  for (const std::string bad : {"soon", "0s", "-1m", "30"}) {
    SCOPED_TRACE(bad);
    const std::string path =
        tmp.Write("bad/config.json", R"({"steamCmdSilenceLimit":")" + bad + "\"}");
    auto refused = LoadFromDir(tmp.path() + "/bad");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              path + ": config steamCmdSilenceLimit: \"" + bad +
                  "\" is not a duration above zero (such as \"30m\" or \"90s\")");
  }
}

// The developer switch "devManagedEventOverride": off unless the file says true; a boolean
// only; kept, as a boolean, by the rewrite of the older listen address.
TEST(LoadTest, DevManagedEventOverride) {
  struct Case {
    const char* name;
    std::string content;
    bool want;
    std::string want_error;  // empty: loads
    std::string want_file;   // empty: the file keeps its bytes
  };
  // In the last row the file names devManagedEventOverride before discordApiUrl, yet the rewritten
  // text has them the other way round: a rewrite uses its own order of keys, not that of the file.
  const Case cases[] = {
      {"absent", R"({"listenAddress":"10.0.0.1:1"})", false, "", ""},
      {"null", R"({"devManagedEventOverride":null})", false, "", ""},
      {"true, key case ignored", R"({"DevManagedEventOverride":true})", true, "", ""},
      {"false", R"({"devManagedEventOverride":false})", false, "", ""},
      {"text is refused", R"({"devManagedEventOverride":"true"})", false,
       "json: cannot unmarshal string into Go struct field Config.devManagedEventOverride of type "
       "bool",
       ""},
      {"rewrite keeps it",
       R"({"devManagedEventOverride":true,"discordApiUrl":"http://127.0.0.1:7/api",)"
       R"("listenAddress":"127.0.0.1:7443"})",
       true, "",
       "{\n  \"listenAddress\": \"127.0.0.1:17443\",\n  \"discordApiUrl\": "
       "\"http://127.0.0.1:7/api\",\n  \"devManagedEventOverride\": true\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Write("root/config.json", c.content);
    auto cfg = LoadFromDir(tmp.path() + "/root");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), path + ": " + c.want_error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->DevManagedEventOverride, c.want);
    EXPECT_EQ(ReadAll(path), c.want_file.empty() ? c.content : c.want_file);
  }
  // First start: the file holds the listen address only.
  TempDir fresh;
  auto cfg = LoadFromDir(fresh.path() + "/root");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->DevManagedEventOverride);
  EXPECT_EQ(ReadAll(fresh.path() + "/root/config.json"),
            "{\n  \"listenAddress\": \"127.0.0.1:17443\"\n}");
}

// The keys that name no setting are kept, in file order, for the warning at start; a known key
// in another letter case is known, since it is read.
TEST(LoadTest, UnknownKeysAreNamed) {
  // A key is judged by its name alone: "x" is listed although its value is an array, and
  // ue4ssArchiveUrl is left out because it is a known key. RootDir is listed even though the
  // loaded config has a field of that name, since the file cannot set it.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", R"({"listenAddress":"10.0.0.1:1","devManagedEventOverride":false})", {}},
      {"letter case is no misspelling",
       R"({"LISTENADDRESS":"10.0.0.1:1","SteamCmdBootstrapURL":"x","DISCORDAPIURL":"y"})",
       {}},
      {"misspelt and foreign keys, in file order",
       R"({"listenAdress":"10.0.0.1:1","ue4ssArchiveUrl":"u","steamCmdBootstrapSha":"","x":[1]})",
       {"listenAdress", "steamCmdBootstrapSha", "x"}},
      {"paths are not settings", R"({"RootDir":"/etc","listenAddress":"10.0.0.3:3"})", {"RootDir"}},
      {"top-level null", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Write("root/config.json", c.content);
    auto cfg = LoadFromDir(tmp.path() + "/root");
    ASSERT_TRUE(cfg) << cfg.error().message();
    // The vector comparison checks the order as well as the names, so the result must follow the
    // file and not be sorted.
    EXPECT_EQ(cfg->UnknownKeys, c.want);
    EXPECT_EQ(ReadAll(path), c.content);  // nothing is dropped from the file
  }
}

TEST(LoadTest, FailuresAreReturned) {
  TempDir tmp;
  {
    // The data directory cannot be created where a file stands.
    tmp.Write("VESK/server", "a file");
    // The guard sits in its own block so that the variable is restored before the next case sets
    // it.
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
    EXPECT_FALSE(Load());
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    auto cfg = Load();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "path in $XDG_CONFIG_HOME is relative");
  }
}

// A write of config.json that breaks answers its error and leaves either the bytes the file held
// or, on the first start, no file at all: never half a file that no later start could decode.
TEST(LoadTest, FailedWriteLeavesNoHalfFile) {
  using vesk::testing::FaultyFileSystem;
  using vesk::testing::FsFault;
  using vesk::testing::FsOp;
  struct Case {
    const char* name;
    // This also decides what must be on disk after the failure: the same bytes for a given text,
    // no file for nullopt.
    std::optional<std::string> content;  // nullopt: first start
    FsFault fault;
    std::string want_error;  // after the path
  };
  const std::string older = R"({"other":1,"listenAddress":"127.0.0.1:7443"})";
  // Rows that give no errnum expect the text of an input/output error, so that is the fault's
  // default. The rewrite rows start from the older address because that is what makes the loader
  // write over an existing file.
  const Case cases[] = {
      {"first start, short write",
       std::nullopt,
       {.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 5},
       ": no space left on device"},
      {"first start, close error", std::nullopt, {.op = FsOp::kClose}, ": input/output error"},
      {"rewrite, error after truncating", older, {.op = FsOp::kWrite}, ": input/output error"},
      {"rewrite, short write",
       older,
       {.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 5},
       ": no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/root";
    const std::string path = root + "/config.json";
    if (c.content) tmp.Write("root/config.json", *c.content);
    // The fault is injected before the load, which receives this file system as an option; the
    // temporary folder beneath is real, so the results can be read back directly.
    auto fs = std::make_shared<FaultyFileSystem>();
    fs->Inject(c.fault);

    auto cfg = LoadFromDir(root, {fs});
    ASSERT_FALSE(cfg);
    // The message names the step that failed, so a fault in closing starts with "close" and the
    // others with "write", followed by the full path.
    EXPECT_EQ(cfg.error().message(),
              (c.fault.op == FsOp::kClose ? "close " : "write ") + path + c.want_error);
    if (c.content) {
      // The rewrite had already begun when it broke, so having the old bytes here means that they
      // were put back or had not been replaced.
      EXPECT_EQ(ReadAll(path), *c.content);
    } else {
      struct stat st {};
      EXPECT_NE(::stat(path.c_str(), &st), 0) << "no partial file";
    }

    // The next start finds what it would have found before the failed one.
    auto again = LoadFromDir(root);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->ListenAddress, "127.0.0.1:17443");
    EXPECT_EQ(ReadAll(path), kDefaultFile);
  }
}

TEST(EncodeConfigFileTest, IndentedWithHtmlEscapes) {
  EXPECT_EQ(EncodeConfigFile("127.0.0.1:17443"), kDefaultFile);
  EXPECT_EQ(EncodeConfigFile("a<b>&\"c"),
            "{\n  \"listenAddress\": \"a\\u003cb\\u003e\\u0026\\\"c\"\n}");
}

}  // namespace
}  // namespace vesk::config
