// Readiness with its six checks and next action, the seven capability states, the UE4SS and
// path status, and the server snapshot that bundles them with the startup arguments.
#include "db/server_snapshot.h"

#include "base/fs.h"
#include "base/game_folders.h"
#include "base/held_folder.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_settings_internal.h"
#include "db/managed_startup_args_internal.h"
#include "db/owner.h"
#include "db/pending_changes_internal.h"
#include "db/server_snapshot_internal.h"
#include "db/store.h"
#include "db/unwritten.h"
#include "ue4ss/paths.h"

namespace vesk::db {
namespace internal {
namespace {

// Status words of a readiness check. They are for showing only: DecideVerdict works from the
// record and the pending summary, not from these, so turning a check from kFail into kWarn leaves
// the overall verdict as it was.
constexpr std::string_view kPass = "pass";
constexpr std::string_view kWarn = "warn";
constexpr std::string_view kFail = "fail";

// Status words of a capability. kUnavailable is used only when there is no record. With one,
// kReduced marks a part that is absent or switched off, and kMisconfigured marks REST, settings or
// RCON that still need repair.
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kReduced = "reduced";
constexpr std::string_view kMisconfigured = "misconfigured";
constexpr std::string_view kUnavailable = "unavailable";

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Leaves the detail empty; RestCheck and SettingsFileCheck fill it in afterwards when the record
// holds an error text.
ReadinessCheck Check(std::string_view key, std::string_view status, std::string_view summary) {
  return ReadinessCheck{std::string(key), std::string(status), std::string(summary), ""};
}

ReadinessNextAction Action(std::string_view kind, std::string_view title,
                           std::string_view description, std::string_view label) {
  return ReadinessNextAction{std::string(kind), std::string(title), std::string(description),
                             std::string(label)};
}

// Goes by the number of items, while DecideVerdict goes by the restart and start flags of the same
// summary. Two items with neither flag set give "2 pending managed change(s)" as a warning here
// and can still end in the verdict "ready".
ReadinessCheck PendingChangesCheck(const PendingChangeSummary& pending) {
  if (pending.items.empty()) return Check("pending_changes", kPass, "No pending managed changes");
  return Check("pending_changes", kWarn,
               fmt::format("{} pending managed change(s)", pending.items.size()));
}

// Only an adopted server can warn or fail here. A new install passes even before its files exist,
// because the separate executable_path check reports that; an adopted server with any other
// validation status passes too.
ReadinessCheck ManagedInstallCheck(const ManagedServerRecord& r) {
  if (r.install_mode == kInstallModeAttachExisting) {
    if (r.last_validation_status == kValidationValidWithRepairs) {
      return Check("managed_install", kWarn, "Existing server adoption needs repair confirmation");
    }
    if (r.last_validation_status == kValidationInvalid) {
      return Check("managed_install", kFail, "Existing server validation failed");
    }
  }
  return Check("managed_install", kPass, "Managed server selection saved");
}

// The check is built in layers: the result from the record, then the first-start warning in its
// place, then the error text as detail. The detail comes last because the warning replaces the
// whole check and would wipe it. A verified configuration that carries an error text therefore
// stays a pass with a detail.
ReadinessCheck RestCheck(const ManagedServerRecord& r, bool first_start_pending) {
  ReadinessCheck c =
      r.rest_configured
          ? Check("rest_configuration", kPass, "REST configuration verified")
          : Check("rest_configuration", kFail, "REST configuration still needs repair");
  if (first_start_pending) {
    c = Check("rest_configuration", kWarn,
              "REST readiness can be reviewed after the first successful server start");
  }
  if (!Blank(r.rest_error)) c.detail = r.rest_error;
  return c;
}

// Later steps replace earlier ones. An error text turns even an existing file into a failure and
// is kept as the detail; a pending first start then overrides both and drops that detail, since a
// file that the server has yet to create is expected to be absent. RestCheck differs here: it
// keeps its error text beside the warning.
ReadinessCheck SettingsFileCheck(const ManagedServerRecord& r, bool first_start_pending) {
  ReadinessCheck c =
      r.settings_file_exists
          ? Check("settings_file", kPass, "Managed settings file verified")
          : Check("settings_file", kFail, "Managed settings file still needs repair");
  if (!Blank(r.settings_error)) {
    c = Check("settings_file", kFail, "Managed settings file still needs repair");
    c.detail = r.settings_error;
  }
  if (first_start_pending) {
    c = Check("settings_file", kWarn,
              "Managed settings file will be created after the first successful server start");
  }
  return c;
}

// `overall` is only a view, so it has to point at text that outlives the verdict. DecideVerdict
// gives it string literals, and ReadinessOf copies it into the response.
struct Verdict {
  std::string_view overall;
  ReadinessNextAction next_action;
};

// The first matching state decides the overall verdict and the advice.
Verdict DecideVerdict(const ManagedServerRecord& r, bool first_start_pending,
                      const PendingChangeSummary& pending) {
  if (r.install_mode == kInstallModeInstallNew && !r.executable_exists) {
    return {"needs_install",
            Action("install_new", "Run the managed install",
                   "The managed install root is saved, but the Palworld server files have not been "
                   "installed into it yet.",
                   "Install new server")};
  }
  // A pending first start means that the settings file is missing, so `complete` below would be
  // false. Without this branch a fresh install would be told to repair its configuration instead
  // of to start the server.
  if (first_start_pending) {
    return {"needs_first_start",
            Action("start_server", "Start the server for the first time",
                   "The managed server files are installed. Start the Palworld server so it can "
                   "generate its first settings file before VESK manages those settings.",
                   "Start server")};
  }
  // Stands before the `complete` tests so that a failed validation blocks "ready" even when the
  // executable, the settings file and REST are all in order. An adoption that is valid with
  // repairs is not stopped here: it can reach "ready" while its managed_install check still warns.
  if (r.install_mode == kInstallModeAttachExisting &&
      r.last_validation_status == kValidationInvalid) {
    return {"needs_attach_validation",
            Action("attach_existing", "Repair existing-server validation",
                   "The selected existing server root is missing required files. Repair the "
                   "findings or choose a different root.",
                   "Validate existing server")};
  }
  // Just these three facts decide whether the server counts as set up. RCON and the log, save and
  // backup paths show up as capabilities but do not hold back the verdict.
  bool complete = r.executable_exists && r.settings_file_exists && r.rest_configured;
  // Tested before requires_start, so when both flags are set the advice is to restart. The two
  // branches share one overall word and differ in the action they offer.
  if (complete && pending.requires_restart) {
    return {"needs_restart_or_start",
            Action("restart_to_apply_changes", "Restart to apply changes",
                   "Managed changes are saved and require a restart before they take effect.",
                   "Restart server")};
  }
  if (complete && pending.requires_start) {
    return {
        "needs_restart_or_start",
        Action("start_server", "Start the server",
               "Managed changes are saved and will take effect the next time the server starts.",
               "Start server")};
  }
  if (complete) {
    return {"ready",
            Action("none", "Managed server ready",
                   "The managed server configuration is ready for the next foundation steps.", "")};
  }
  // Reached when one of the three facts is missing and no earlier branch explains it, for example
  // an adopted server that passed validation but has rest_configured false.
  return {
      "needs_repair",
      Action("repair_configuration", "Repair managed configuration",
             "The managed server record exists, but one or more required paths or REST settings "
             "still need repair.",
             "Repair configuration")};
}

CapabilityState Capability(std::string_view status, std::string_view summary,
                           std::string_view detail = "") {
  return CapabilityState{std::string(status), std::string(summary), std::string(detail)};
}

// Works from the record alone and touches neither the disk nor the store, so the answer is as
// fresh as the record passed in. Callers refresh the record first. Without a record all seven
// states are filled with kUnavailable, so that none is left with an empty status.
CapabilitySnapshot ComputeCapabilities(const std::optional<ManagedServerRecord>& record) {
  CapabilitySnapshot c;
  if (!record) {
    c.process_control = Capability(kUnavailable, "No managed server has been configured yet");
    c.rest_api = Capability(kUnavailable,
                            "REST capability is unavailable until a managed server is "
                            "configured");
    c.settings_file = Capability(kUnavailable, "The managed settings file is not configured yet");
    c.managed_logs = Capability(kUnavailable, "Managed log paths are not configured yet");
    c.save_files = Capability(kUnavailable, "Managed save paths are not configured yet");
    c.backup_access = Capability(kUnavailable, "Managed backup paths are not configured yet");
    c.rcon = Capability(kUnavailable, "RCON is unavailable until a managed server is configured");
    return c;
  }
  const ManagedServerRecord& r = *record;
  c.process_control = r.executable_exists
                          ? Capability(kAvailable, "Managed runtime control is available.")
                          : Capability(kReduced,
                                       "Managed runtime control is configured, but the Palworld "
                                       "server files are not installed yet.");
  // The error text goes along in both cases, so an available REST configuration can still show a
  // detail. It is trimmed here, whereas RestCheck passes it on as stored.
  c.rest_api =
      r.rest_configured
          ? Capability(kAvailable, "REST configuration is available", TrimSpace(r.rest_error))
          : Capability(kMisconfigured, "REST configuration still needs repair",
                       TrimSpace(r.rest_error));
  c.settings_file = r.settings_file_exists
                        ? Capability(kAvailable, "The managed settings file is available",
                                     TrimSpace(r.settings_error))
                        : Capability(kMisconfigured, "The managed settings file still needs repair",
                                     TrimSpace(r.settings_error));
  c.managed_logs = r.log_path_exists
                       ? Capability(kAvailable, "The managed log path exists")
                       : Capability(kReduced, "The managed log path is not ready yet");
  c.save_files = r.save_path_exists
                     ? Capability(kAvailable, "The managed save path exists")
                     : Capability(kReduced, "The managed save path is not ready yet");
  // Tests only that a backup path is set, not that the folder exists, unlike the log and save
  // states above. White space alone counts as not set.
  c.backup_access = !Blank(r.managed_paths.backup_path)
                        ? Capability(kAvailable, "The managed backup path is configured")
                        : Capability(kReduced, "The managed backup path is not configured yet");
  // A configured RCON is settled first, whatever its error text says. Otherwise the wording
  // decides: the text is lowered and searched for "disabled", so "RCON is Disabled" gives kReduced
  // and "port missing" gives kMisconfigured. Rewording the messages stored in rcon_error can
  // therefore change the state reported here.
  if (r.rcon_configured) {
    c.rcon = Capability(kAvailable, "RCON configuration is available", TrimSpace(r.rcon_error));
  } else if (ToLower(r.rcon_error).find("disabled") != std::string::npos) {
    c.rcon =
        Capability(kReduced, "RCON is disabled in the managed settings", TrimSpace(r.rcon_error));
  } else {
    c.rcon = Capability(kMisconfigured, "RCON configuration still needs repair",
                        TrimSpace(r.rcon_error));
  }
  return c;
}

// Starts from "not_ready" with no recommended action and narrows from there: no record,
// unsupported platform, server files missing, then the marker files on disk. Each early return
// leaves the fields not yet reached at these starting values, so the order of the tests decides
// which reason the user sees.
ManagedUE4SSStatus ManagedUE4SSStatusFor(const std::optional<ManagedServerRecord>& record,
                                         Platform platform) {
  bool supported = ue4ss::SupportedOn(platform);
  ManagedUE4SSStatus s;
  s.support_status = supported ? "supported" : "unsupported";
  s.install_state = "not_ready";
  s.summary = "Save the managed install settings before managing UE4SS.";
  s.last_known_action_recommendation = "none";
  // Changes the result in place through the captured reference. The recommended action stays
  // "none", because no install can help on such a platform.
  auto mark_unsupported = [&s] {
    s.install_state = "unsupported";
    s.summary = "UE4SS is unavailable on this platform.";
    s.detail = "The managed UE4SS package currently supports Windows only.";
  };
  // The platform is checked even without a record, so that a user on an unsupported one is not
  // told to save install settings first.
  if (!record) {
    if (!supported) mark_unsupported();
    return s;
  }
  const ManagedServerRecord& r = *record;
  // Filled in before the platform and executable tests, so the target folder and the traces of
  // earlier management are reported even when one of those tests ends the function.
  s.target_root = ue4ss::TargetRoot(r.managed_paths.install_root, platform);
  s.managed_source_tag = std::string(TrimSpace(r.ue4ss_managed_source_tag));
  s.managed_asset_name = std::string(TrimSpace(r.ue4ss_managed_asset_name));
  s.last_managed_at = r.ue4ss_last_applied_at;
  // One trace is enough: a record with only the time of the last application counts as managed.
  // The flag picks the wording when all markers are present and tells a lost install from one that
  // was never made when none are.
  s.managed_by_vesk = !s.managed_source_tag.empty() || !s.managed_asset_name.empty() ||
                      r.ue4ss_last_applied_at.has_value();
  if (!supported) {
    mark_unsupported();
    return s;
  }
  // The state stays "not_ready" and the markers are not looked for, even when the record says that
  // UE4SS was managed before.
  if (!r.executable_exists) {
    s.summary = "Install the managed server files before managing UE4SS.";
    return s;
  }
  ue4ss::Markers m = ue4ss::FindMarkers(r.managed_paths.install_root, platform);
  // Counts the markers found, 0 to 3. All three mean installed and none means absent; a loader and
  // a DLL without the runtime root give 0 + 1 + 1 = 2, which is a partial install that needs
  // attention.
  int present = int{m.RuntimeRootExists} + int{m.LoaderExists} + int{m.RuntimeDLLExists};
  if (present == 3) {
    s.install_state = "installed";
    s.summary =
        s.managed_by_vesk ? "UE4SS is installed and managed by VESK." : "UE4SS is installed.";
  } else if (present > 0) {
    s.install_state = "needs_attention";
    s.summary = "UE4SS needs attention.";
    s.detail = "Managed UE4SS files are incomplete or partially missing.";
    s.last_known_action_recommendation = "install_or_update_ue4ss";
  } else if (s.managed_by_vesk) {
    // No marker is left, yet the record shows that UE4SS was applied once, so this is reported as
    // a loss and not as a plain "not_installed".
    s.install_state = "needs_attention";
    s.summary = "UE4SS needs attention.";
    s.detail = "A previously managed UE4SS install is now missing.";
    s.last_known_action_recommendation = "install_or_update_ue4ss";
  } else {
    s.install_state = "not_installed";
    s.summary = "UE4SS is not installed.";
    s.last_known_action_recommendation = "install_or_update_ue4ss";
  }
  return s;
}

// Without a record every field keeps its default. With one, the folders are looked up at the time
// of the call and nothing is taken from the record but the paths.
ManagedPathStatus ManagedPathStatusOf(const std::optional<ManagedServerRecord>& record) {
  ManagedPathStatus s;
  if (!record) return s;
  const ManagedPathConfigDraft& p = record->managed_paths;
  // Each folder held as the jobs hold it, so that a link a writer of the game's folders left is
  // not taken for what it names. Without a SteamCMD root nothing is looked up (the working
  // folder would be).
  auto hold = [](std::string_view label, std::string_view path,
                 std::string_view root) -> std::unique_ptr<Directory> {
    if (Blank(path)) return nullptr;
    auto held =
        GameFoldersMaker::Over(nullptr).Hold({label, TrimSpace(path), root}, ProtectedItems());
    // A failed hold gives null just as a blank path does, so the caller sees "does not exist" and
    // the error itself is dropped. Moving the folder out passes its ownership to the caller and
    // keeps it held after `held` is gone.
    return held ? std::move(held->dir) : nullptr;
  };
  // Only the fact that the hold worked is needed, so the folder is let go at the end of this
  // statement. The SteamCMD folder below is kept in a variable because a file is looked up through
  // it.
  s.install_root_exists = hold("install root", p.install_root, "") != nullptr;
  std::unique_ptr<Directory> steam_cmd = hold("SteamCMD folder", p.steam_cmd_root, "");
  s.steam_cmd_root_exists = steam_cmd != nullptr;
  if (steam_cmd) {
    // Asked of the held folder rather than by a full path, so the answer belongs to the very
    // folder that was checked. Lstat describes a link itself instead of its target, so a link of
    // this name is not a regular file and counts as missing, as does a failed lookup.
    auto exe = steam_cmd->Lstat("steamcmd.exe");
    s.steam_cmd_executable_exists = exe && exe->type == FileType::kRegular;
  }
  return s;
}

// Without a record the document is built from empty input and the store is not read, so the
// snapshot has its startup arguments section before any server is chosen.
Result<palworld::ManagedStartupArgsDocument> SnapshotStartupArgs(
    Store& store, const std::optional<ManagedServerRecord>& record) {
  if (record) return BuildManagedStartupArgsDocument(store, record);
  return palworld::BuildManagedStartupArgsDocument("", std::nullopt, {});
}

// Puts the verdict together from its three inputs without reading anything itself. The stages run
// from the most basic need upwards: an owner, then an install choice, then the state of the
// server. While the owner is missing the answer holds that one check only; the two later stages
// both list all six, in the same order of keys.
ReadinessSnapshot ReadinessOf(const SetupState& setup,
                              const std::optional<ManagedServerRecord>& record,
                              const PendingChangeSummary& pending) {
  ReadinessSnapshot out;
  out.checks.push_back(setup.state == "login_available"
                           ? Check("owner_bootstrap", kPass, "Owner login available")
                           : Check("owner_bootstrap", kFail, "Owner bootstrap required"));
  if (setup.state == "owner_bootstrap_required") {
    out.overall = "needs_owner_bootstrap";
    out.next_action = Action("finish_owner_setup", "Finish owner bootstrap",
                             "Enter the startup bootstrap token and create the first owner account "
                             "before normal management can continue.",
                             "Finish setup");
    return out;
  }
  // The checks are written out by hand because the helpers below need a record. Their keys must
  // match those of the helpers, so that a reader finds the same six before and after the choice is
  // saved.
  if (!record) {
    out.overall = "needs_install_choice";
    out.checks.push_back(Check("managed_install", kFail, "No managed install choice saved"));
    out.checks.push_back(
        Check("executable_path", kFail, "No managed executable path has been derived yet"));
    out.checks.push_back(Check("rest_configuration", kFail,
                               "REST configuration is not available until a managed server is "
                               "selected"));
    out.checks.push_back(
        Check("settings_file", kFail, "No managed settings file path has been derived yet"));
    out.checks.push_back(Check("pending_changes", kPass, "No pending managed changes"));
    out.next_action = Action("install_new", "Choose install or existing-server adoption",
                             "Select the managed install root and decide whether VESK will install "
                             "a new server or adopt an existing server.",
                             "Save install choice");
    return out;
  }
  const ManagedServerRecord& r = *record;
  // A new install whose files are there but whose settings file is not: the server has yet to
  // write it. Worked out once and handed to both checks and the verdict, so that they agree. An
  // adopted server without the file does not qualify and gets a failed check instead.
  bool first_start_pending =
      r.install_mode == kInstallModeInstallNew && r.executable_exists && !r.settings_file_exists;
  out.checks.push_back(ManagedInstallCheck(r));
  out.checks.push_back(
      r.executable_exists
          ? Check("executable_path", kPass, "Managed executable path verified")
          : Check("executable_path", kFail, "Managed executable path still needs repair"));
  out.checks.push_back(RestCheck(r, first_start_pending));
  out.checks.push_back(SettingsFileCheck(r, first_start_pending));
  out.checks.push_back(PendingChangesCheck(pending));
  Verdict verdict = DecideVerdict(r, first_start_pending, pending);
  out.overall = std::string(verdict.overall);
  out.next_action = std::move(verdict.next_action);
  return out;
}

}  // namespace

// Reads the pending summary itself. The setup state and the summary must both load; the first
// error is returned in place of a partial readiness.
Result<ReadinessSnapshot> ComputeReadiness(Store& store,
                                           const std::optional<ManagedServerRecord>& record) {
  VESK_ASSIGN_OR_RETURN(SetupState setup, SetupStatus(store));
  VESK_ASSIGN_OR_RETURN(PendingChangeSummary pending, GetPendingChangeSummary(store));
  return ReadinessOf(setup, record, pending);
}

// For a caller that already has the pending summary: it saves a second read, and the readiness
// then matches the summary the caller holds.
Result<ReadinessSnapshot> ComputeReadiness(Store& store,
                                           const std::optional<ManagedServerRecord>& record,
                                           const PendingChangeSummary& pending) {
  VESK_ASSIGN_OR_RETURN(SetupState setup, SetupStatus(store));
  return ReadinessOf(setup, record, pending);
}

}  // namespace internal

namespace {

// The record as it stands on disk now, with what an adoption proposed settled where it has
// come about (a failure to write that is only logged: the answer stays as found).
std::optional<internal::ManagedServerRecord> RefreshedRecord(
    Store& store, const std::optional<internal::ManagedServerRecord>& stored) {
  std::optional<internal::ManagedServerRecord> record =
      internal::RefreshManagedServerRecord(store, stored);
  // The settling runs on the refreshed record, not on the stored one, because it depends on what
  // has come about on disk. Without a record there is nothing to settle.
  if (record) {
    LogIfUnwritten(internal::SettleAdoptionRepairs(store, *record),
                   "settle the repairs proposed for the adopted server");
  }
  return record;
}

}  // namespace

// Not purely a read: RefreshedRecord may write settled adoption repairs to the store. A failure of
// that write is logged and does not fail the call.
Result<ReadinessSnapshot> ServerReadiness(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  return internal::ComputeReadiness(store, RefreshedRecord(store, record));
}

// Refreshes the record directly instead of through RefreshedRecord, so asking for the capabilities
// does not settle adoption repairs.
Result<CapabilitySnapshot> ServerCapabilities(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto record, internal::LoadManagedServerRecord(store));
  return internal::ComputeCapabilities(internal::RefreshManagedServerRecord(store, record));
}

// The record is loaded and refreshed once, and every section that needs it works from that one
// copy, so readiness, capabilities, paths and UE4SS status describe the same state. A failed load
// of any part returns its error, and no half-filled snapshot goes out.
Result<ServerSnapshotResponse> ServerSnapshot(Store& store) {
  VESK_ASSIGN_OR_RETURN(auto stored, internal::LoadManagedServerRecord(store));
  std::optional<internal::ManagedServerRecord> record = RefreshedRecord(store, stored);

  ServerSnapshotResponse out;
  VESK_ASSIGN_OR_RETURN(out.readiness, internal::ComputeReadiness(store, record));
  out.capabilities = internal::ComputeCapabilities(record);
  VESK_ASSIGN_OR_RETURN(out.pending_changes, GetPendingChangeSummary(store));
  VESK_ASSIGN_OR_RETURN(out.startup_args, internal::SnapshotStartupArgs(store, record));

  // Placeholders for the time before a server is chosen. A record then replaces the id, the name
  // and the install mode, while the platform stays kManagedPlatform; without one, managed_paths
  // keeps its defaults.
  out.server = ServerSummary{"unconfigured", std::string(kManagedServerDisplayName),
                             std::string(kInstallModeInstallNew), kManagedPlatform};
  if (record) {
    out.server.managed_server_id = record->managed_server_id;
    out.server.display_name = record->display_name;
    out.server.install_mode = record->install_mode;
    out.managed_paths = record->managed_paths;
  }
  out.managed_path_status = internal::ManagedPathStatusOf(record);
  out.ue4ss = internal::ManagedUE4SSStatusFor(record, kManagedPlatform);
  out.runtime.status = "stopped";
  // Both flags are copied from the summary already placed in this response, so the runtime section
  // cannot disagree with pending_changes.
  out.runtime.pending_restart_required = out.pending_changes.requires_restart;
  out.runtime.pending_start_only_changes = out.pending_changes.requires_start;
  return out;
}

}  // namespace vesk::db
