// The configuration file and the per-user data directory that holds every file of the server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace vesk::config {

inline constexpr char kDefaultListenAddress[] = "127.0.0.1:17443";
// The address older versions wrote; it is moved to the current default on load.
inline constexpr char kLegacyListenAddress[] = "127.0.0.1:7443";

// Public download and service addresses, used unless config.json names others (tests point
// them at local servers).
inline constexpr char kDefaultSteamCmdBootstrapURL[] =
    "https://steamcdn-a.akamaihd.net/client/installer/steamcmd.zip";
inline constexpr char kDefaultUE4SSArchiveURL[] =
    "https://github.com/UE4SS-RE/RE-UE4SS/releases/download/experimental-palworld/"
    "UE4SS-Palworld.zip";
inline constexpr char kDefaultDiscordGatewayURL[] = "wss://gateway.discord.gg";
inline constexpr char kDefaultDiscordAPIURL[] = "https://discord.com/api/v10";

// The optional keys of config.json: download and Discord addresses, the SHA-256 digests the
// downloads must match (empty: not checked), the installer's two time limits, and one developer
// switch. A key that is absent, null or "" keeps its default.
struct OptionalSettings {
  std::string SteamCmdBootstrapURL = kDefaultSteamCmdBootstrapURL;
  std::string UE4SSArchiveURL = kDefaultUE4SSArchiveURL;
  std::string SteamCmdBootstrapSHA256;  // lower-case hex once loaded
  std::string UE4SSArchiveSHA256;       // lower-case hex once loaded
  std::string DiscordGatewayURL = kDefaultDiscordGatewayURL;
  std::string DiscordAPIURL = kDefaultDiscordAPIURL;
  // "downloadTimeLimit" and "steamCmdSilenceLimit": durations such as "30m" or "90s" (checked
  // on load, more than zero); empty: the installer's own (a download ends within 30 minutes;
  // SteamCMD silent for 10 minutes is stopped). An operator on a slow link may need a longer
  // download; tests set short ones.
  std::string DownloadTimeLimit;
  std::string SteamCmdSilenceLimit;
  // "devManagedEventOverride" (true or false): a developer on this machine may rewrite the
  // shipped event definitions through the API (with the override header, from a loopback
  // peer). Off unless the file says true.
  bool DevManagedEventOverride = false;
};

struct Config : OptionalSettings {
  std::string RootDir;
  std::string ListenAddress = kDefaultListenAddress;  // written to config.json on first start
  std::string CertPath;
  std::string KeyPath;
  std::string DBPath;
  std::string LegacyStatePath;
  std::string ConfigPath;
  std::string DiscordTokenPath;
  // The keys of config.json that name no setting (a misspelt one, say), in file order: they
  // are ignored, and the program entry names them in a warning at start.
  std::vector<std::string> UnknownKeys;
};

// The operating system's per-user configuration folder: $XDG_CONFIG_HOME when set (it must be
// absolute), else $HOME/.config.
Result<std::string> UserConfigDir();

struct LoadOptions {
  // Where the data directory lives; the operating system's file system when null.
  std::shared_ptr<FileSystem> fs;
};

// Finds and creates the data directory (<UserConfigDir>/VESK/server), reads config.json or
// writes it with the default address, and returns the configuration with every path derived
// from the data directory. A file that does not decode fails with its path first ("<path>:
// line L, column C: <syntax error>", or "<path>: <type error>"). config.json is rewritten in place;
// a write that fails leaves the bytes it held before (or, on first start, no file) and its error is
// returned.
Result<Config> Load(const LoadOptions& options = {});

// Loads from an explicit data directory (created when missing); Load() uses it.
Result<Config> LoadFromDir(const std::string& root_dir, const LoadOptions& options = {});

// The exact bytes config.json holds for `listen_address` (indented, no trailing newline), followed
// by the optional keys of `optional` that the file named (in the order of OptionalSettings; the
// switch "devManagedEventOverride" written as true or false).
std::string EncodeConfigFile(const std::string& listen_address,
                             const std::vector<std::pair<std::string, std::string>>& optional = {});

}  // namespace vesk::config
