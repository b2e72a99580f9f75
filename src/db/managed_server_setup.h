// The operator's install choice: install a new server into a folder or adopt an existing one.
// The dry run over an existing folder reports findings and proposed repairs and writes nothing;
// the save replaces the managed-server record and every pending change in one transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"
#include "db/account_types.h"
#include "db/managed_server_types.h"
#include "db/server_snapshot_types.h"

namespace vesk::db {

class Store;

// The request body of a save and of a validation.
struct ManagedServerSetupInput {
  std::string install_mode;                          // "installMode"
  ManagedPathConfigDraft managed_paths;              // "managedPaths"
  std::optional<InstallDraft> install_draft;         // "installDraft"
  std::optional<ExistingInstallDraft> attach_draft;  // "attachDraft"
};

struct AttachFinding {
  std::string severity;  // "error" or "warn"
  std::string code;
  std::string message;

  bool operator==(const AttachFinding&) const = default;
};

struct ProposedManagedChange {
  std::string area;  // "settings" or "paths"
  std::string summary;
  std::string before;  // left out when empty
  std::string after;   // left out when empty

  bool operator==(const ProposedManagedChange&) const = default;
};

struct AttachValidationResponse {
  std::string install_root;       // "installRoot", normalised
  std::string validation_status;  // "validationStatus"
  // Lists for an existing folder (written [] when empty); absent (null) for a new install.
  std::optional<std::vector<AttachFinding>> findings;
  std::optional<std::vector<ProposedManagedChange>> proposed_changes;  // "proposedChanges"
  ReadinessSnapshot readiness_after_adoption;                          // "readinessAfterAdoption"
};

// Dry run of adopting the input's folder; writes nothing. Input errors are
// kManagedServerInputInvalid with their detail.
Result<AttachValidationResponse> ValidateExistingInstall(Store& store,
                                                         const ManagedServerSetupInput& input);

// Saves the install choice (an existing folder that validates "invalid" is refused with
// kExistingInstallInvalid, nothing written), then answers the server snapshot; a snapshot error
// is returned while the save stays.
Result<ServerSnapshotResponse> SaveManagedServer(Store& store, const SessionContext& actor,
                                                 const ManagedServerSetupInput& input);

void WriteAttachValidationResponse(JSONWriter& w, const AttachValidationResponse& response);
std::string EncodeAttachValidationResponse(const AttachValidationResponse& response);
// Decodes onto `out` by Go's encoding/json rules; an "installDraft" or "attachDraft" object
// makes the draft present, null makes it absent.
Status DecodeManagedServerSetupInput(const JSONValue& obj, ManagedServerSetupInput* out);

}  // namespace vesk::db
