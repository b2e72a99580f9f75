#include "config/config.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"

namespace vesk::config {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kConfigFileMode = 0644;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void DerivePaths(Config& cfg, const std::string& root) {
  cfg.RootDir = root;
  cfg.CertPath = JoinPath({root, "server-cert.pem"});
  cfg.KeyPath = JoinPath({root, "server-key.pem"});
  cfg.DBPath = JoinPath({root, "vesk.db"});
  cfg.LegacyStatePath = JoinPath({root, "state.json"});
  cfg.ConfigPath = JoinPath({root, "config.json"});
  cfg.DiscordTokenPath = JoinPath({root, "discord-token.txt"});
}

// Replaces the whole content in place. A failed write puts back `previous` (what the file held),
// or removes the partial file when there was none, so that the next start does not find a
// half-written file that no longer decodes.
Status WriteConfigFile(FileSystem& fs, const Config& cfg,
                       const std::vector<std::pair<std::string, std::string>>& optional,
                       std::optional<std::string_view> previous) {
  return fs.RewriteInPlace(cfg.ConfigPath, EncodeConfigFile(cfg.ListenAddress, optional), previous,
                           kConfigFileMode);
}

// The optional keys with the member each fills; digests are checked and lower-cased, durations
// checked.
enum class KeyKind { kText, kDigest, kDuration };
struct OptionalKey {
  const char* name;
  std::string OptionalSettings::*field;
  KeyKind kind;
};
constexpr OptionalKey kOptionalKeys[] = {
    {"steamCmdBootstrapUrl", &OptionalSettings::SteamCmdBootstrapURL, KeyKind::kText},
    {"ue4ssArchiveUrl", &OptionalSettings::UE4SSArchiveURL, KeyKind::kText},
    {"steamCmdBootstrapSha256", &OptionalSettings::SteamCmdBootstrapSHA256, KeyKind::kDigest},
    {"ue4ssArchiveSha256", &OptionalSettings::UE4SSArchiveSHA256, KeyKind::kDigest},
    {"discordGatewayUrl", &OptionalSettings::DiscordGatewayURL, KeyKind::kText},
    {"discordApiUrl", &OptionalSettings::DiscordAPIURL, KeyKind::kText},
    {"downloadTimeLimit", &OptionalSettings::DownloadTimeLimit, KeyKind::kDuration},
    {"steamCmdSilenceLimit", &OptionalSettings::SteamCmdSilenceLimit, KeyKind::kDuration},
};

// The one boolean key.
constexpr char kDevManagedEventOverrideKey[] = "devManagedEventOverride";

bool IsSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Whether `key` names a setting of the file, in any letter case as the decoder matches it.
bool IsKnownKey(std::string_view key) {
  if (EqualFold(key, "listenAddress") || EqualFold(key, kDevManagedEventOverrideKey)) return true;
  for (const OptionalKey& known : kOptionalKeys) {
    if (EqualFold(key, known.name)) return true;
  }
  return false;
}

// "line L, column C" of the byte at `offset` (both from 1; a column counts characters, a
// UTF-8 sequence as one).
std::string TextPosition(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// Decodes the file into `cfg` the way encoding/json fills a struct: a top-level null
// changes nothing, anything but an object is a type error, keys match case-insensitively.
// `named` receives the optional keys the file set (non-empty), to be kept by a rewrite; the
// keys the file holds that name no setting go to cfg.UnknownKeys. A syntax error says where it
// is.
Status DecodeConfigFile(std::string_view data, Config& cfg,
                        std::vector<std::pair<std::string, std::string>>& named) {
  Result<JSONValue> parsed = ParseJSON(data);
  if (!parsed) {
    // Scanned once more only to say where the syntax error is.
    if (auto bad = JSONValueScanner::FindSyntaxError(data)) {
      return Failf("{}: {}", TextPosition(data, bad->offset), bad->message);
    }
    return Fail(parsed.error());
  }
  const JSONValue& doc = *parsed;
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(JSONTypeError(JSONKindName(doc), "config.Config"));
  }
  for (const auto& [key, value] : doc.items()) {
    if (!IsKnownKey(key)) cfg.UnknownKeys.push_back(key);
  }
  // Every key that names the field is applied in document order, whatever its letter case;
  // a null leaves the value as it is.
  for (const JSONValue* address : JSONFields(doc, "listenAddress")) {
    if (address->is_null()) continue;
    if (!address->is_string()) {
      return Fail(JSONTypeError(JSONKindName(*address), "string", "Config.listenAddress"));
    }
    cfg.ListenAddress = address->get<std::string>();
  }
  for (const OptionalKey& key : kOptionalKeys) {
    std::string value;
    for (const JSONValue* field : JSONFields(doc, key.name)) {
      if (field->is_null()) continue;
      if (!field->is_string()) {
        return Fail(
            JSONTypeError(JSONKindName(*field), "string", std::string("Config.") + key.name));
      }
      value = field->get<std::string>();
    }
    if (value.empty()) continue;
    named.emplace_back(key.name, value);
    if (key.kind == KeyKind::kDuration) {
      if (auto d = ParseDuration(value); !d || *d <= Duration::zero()) {
        return Failf("config {}: {} is not a duration above zero (such as \"30m\" or \"90s\")",
                     key.name, GoQuote(value));
      }
    }
    if (key.kind == KeyKind::kDigest) {
      if (!IsSHA256Hex(value)) {
        return Failf("config {}: {} is not a SHA-256 digest (64 hexadecimal digits)", key.name,
                     GoQuote(value));
      }
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    cfg.*key.field = std::move(value);
  }
  std::optional<bool> override_flag;
  for (const JSONValue* field : JSONFields(doc, kDevManagedEventOverrideKey)) {
    if (field->is_null()) continue;
    if (!field->is_boolean()) {
      return Fail(JSONTypeError(JSONKindName(*field), "bool",
                                std::string("Config.") + kDevManagedEventOverrideKey));
    }
    override_flag = field->get<bool>();
  }
  if (override_flag) {
    cfg.DevManagedEventOverride = *override_flag;
    named.emplace_back(kDevManagedEventOverrideKey, *override_flag ? "true" : "false");
  }
  return {};
}

}  // namespace

std::string EncodeConfigFile(const std::string& listen_address,
                             const std::vector<std::pair<std::string, std::string>>& optional) {
  JSONWriter w(2);
  w.BeginObject().Field("listenAddress", listen_address);
  for (const auto& [name, value] : optional) {
    if (name == kDevManagedEventOverrideKey) {
      w.Field(name, value == "true");
    } else {
      w.Field(name, value);
    }
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = Getenv("HOME");
    if (dir.empty()) return Failf("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return dir + "/.config";
  }
  if (!IsAbsPath(dir)) return Failf("path in $XDG_CONFIG_HOME is relative");
  return dir;
}

Result<Config> Load(const LoadOptions& options) {
  VESK_ASSIGN_OR_RETURN(std::string base, UserConfigDir());
  return LoadFromDir(JoinPath({base, "VESK", "server"}), options);
}

Result<Config> LoadFromDir(const std::string& root_dir, const LoadOptions& options) {
  FileSystem& fs = FileSystemOrDefault(options.fs);
  VESK_RETURN_IF_ERROR(fs.MkdirAll(root_dir, kDirMode));

  Config cfg;
  DerivePaths(cfg, root_dir);

  // Only a file that is missing is created; any other look-up failure shows in the read.
  if (auto info = fs.Stat(cfg.ConfigPath); !info && IsError(info.error(), kFileNotExist)) {
    VESK_RETURN_IF_ERROR(WriteConfigFile(fs, cfg, {}, std::nullopt));
    return cfg;
  }

  VESK_ASSIGN_OR_RETURN(std::string data, fs.ReadFile(cfg.ConfigPath));
  std::vector<std::pair<std::string, std::string>> named;
  // The file is named, so that the operator knows which file to open.
  if (Status st = DecodeConfigFile(data, cfg, named); !st)
    return Fail(Wrap(st.error(), cfg.ConfigPath));

  if (cfg.ListenAddress.empty() || cfg.ListenAddress == kLegacyListenAddress) {
    cfg.ListenAddress = kDefaultListenAddress;
    VESK_RETURN_IF_ERROR(WriteConfigFile(fs, cfg, named, data));
  }

  // Nothing in the file may move the files of the data directory.
  DerivePaths(cfg, root_dir);
  return cfg;
}

}  // namespace vesk::config
