// The managed game server as other components see it: its eight paths, the install choice and
// the layout of the quento mod's outbox. The game's own names stay as the game ships them
// (PalServer.exe, WindowsServer, Win64) on every host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "base/platform.h"

namespace vesk::db {

inline constexpr std::string_view kManagedServerID = "palworld-main";
inline constexpr std::string_view kManagedServerDisplayName = "Managed Palworld Server";
inline constexpr std::string_view kDefaultInstallChannel = "stable";

// Install modes, compared exactly.
inline constexpr std::string_view kInstallModeInstallNew = "install_new";
inline constexpr std::string_view kInstallModeAttachExisting = "attach_existing";

// Validation statuses: the first three for an adopted folder, the last for a new install.
inline constexpr std::string_view kValidationValid = "valid";
inline constexpr std::string_view kValidationValidWithRepairs = "valid_with_repairs";
inline constexpr std::string_view kValidationInvalid = "invalid";
inline constexpr std::string_view kValidationInstallPending = "install_pending";

// The game server is always the Windows build, whatever host runs the manager.
inline constexpr Platform kManagedPlatform = Platform::kWindows;

// The managed server's paths. The executable, settings, save, log and backup paths always follow
// from the install root; the SteamCMD root and the outbox override are the operator's.
struct ManagedPathConfigDraft {
  std::string install_root;        // "installRoot", always written
  std::string steam_cmd_root;      // "steamCmdRoot"
  std::string executable_path;     // "executablePath"
  std::string settings_path;       // "settingsPath"
  std::string save_path;           // "savePath"
  std::string log_path;            // "logPath"
  std::string backup_path;         // "backupPath"
  std::string quento_outbox_path;  // "quentoOutboxPath": empty means the derived outbox

  bool operator==(const ManagedPathConfigDraft&) const = default;
};

// What the installer needs of the saved choice.
struct ManagedInstallChoice {
  std::string install_mode;
  std::string channel;
  ManagedPathConfigDraft managed_paths;

  bool operator==(const ManagedInstallChoice&) const = default;
};

// Where the outbox consumer finds the quento mod's event files.
inline constexpr std::string_view kQuentoOutboxSourceOverride = "override";
inline constexpr std::string_view kQuentoOutboxSourceDerived = "derived";
struct QuentoOutboxLayout {
  std::string root;
  std::string pending_path;
  std::string processed_path;
  std::string dead_letter_path;
  std::string unsupported_path;
  std::string source_mode;  // kQuentoOutboxSourceOverride or kQuentoOutboxSourceDerived
  // The install root a derived root comes from, which the outbox must not leave; empty for an
  // override, which the operator named.
  std::string install_root;

  bool operator==(const QuentoOutboxLayout&) const = default;
};

// The optional parts of an install choice.
struct InstallDraft {
  std::string channel;  // "channel"
};
struct ExistingInstallDraft {
  std::string install_root;  // "installRoot"
};

// {"installRoot":...} then the other paths, each left out when empty.
void WriteManagedPathConfigDraft(JSONWriter& w, const ManagedPathConfigDraft& paths);
// Decodes onto `out` by Go's encoding/json rules (absent members and null keep the value).
Status DecodeManagedPathConfigDraft(const JSONValue& obj, ManagedPathConfigDraft* out);

}  // namespace vesk::db
