// The fixed refusals of the store, tested by identity (IsError).
#pragma once

#include "base/error.h"

namespace vesk::db {

// Shared by several record families.
inline const ErrorKind kNotFound{"not found"};
inline const ErrorKind kRevisionConflict{"revision conflict"};

// Sessions, paired clients and WebSocket tickets.
inline const ErrorKind kSessionNotFound{"session not found"};
inline const ErrorKind kSessionExpired{"session expired"};
inline const ErrorKind kPairedClientRevoked{"paired client revoked"};
inline const ErrorKind kPairedClientNotFound{"paired client not found"};
inline const ErrorKind kPairedClientRequired{"paired client required"};

// Owner setup and login.
inline const ErrorKind kOwnerAlreadyInitialized{"owner already initialized"};
inline const ErrorKind kBootstrapTokenInvalid{"bootstrap token invalid"};
inline const ErrorKind kInvalidCredentials{"invalid credentials"};

// Roles.
inline const ErrorKind kRoleNotFound{"role not found"};
inline const ErrorKind kRoleNameExists{"role name already exists"};
// A blank name is not a name another role holds; it is no name at all.
inline const ErrorKind kRoleNameRequired{"role name is required"};
inline const ErrorKind kRoleIDExists{"role id already exists"};
inline const ErrorKind kRoleDeleteRequiresReplacement{"role delete requires replacement"};
inline const ErrorKind kOwnerRoleCannotBeDeleted{"owner role cannot be deleted"};
// Moving a role's users to the role being deleted would leave them without a role.
inline const ErrorKind kRoleReplacementIsSelf{"role replacement must be a different role"};

// Users.
inline const ErrorKind kUserNotFound{"user not found"};
inline const ErrorKind kUsernameExists{"username already exists"};
inline const ErrorKind kCannotDisableOwnAccount{"user cannot disable own account"};
inline const ErrorKind kCannotDeleteOwnAccount{"user cannot delete own account"};
inline const ErrorKind kEnabledOwnerRequired{"at least one enabled owner is required"};

// Bootstrap owner.
inline const ErrorKind kBootstrapOwnerResolutionRequired{"bootstrap owner resolution required"};
inline const ErrorKind kBootstrapOwnerTargetInvalid{"bootstrap owner target invalid"};

// Event-system records (reusable script functions).
inline const ErrorKind kDuplicateName{"duplicate name"};

// Managed server record, install choice and the manager's settings.
inline const ErrorKind kManagedServerNotConfigured{"managed server is not configured"};
inline const ErrorKind kManagedServerInputInvalid{"managed server input invalid"};
inline const ErrorKind kExistingInstallInvalid{"existing install invalid"};

// True when the engine refused a write for a uniqueness violation.
bool IsUniqueConstraintError(const Error& err);

// Player history.
inline const ErrorKind kPlayerHistoryNotFound{"player history not found"};
inline const ErrorKind kInvalidPlayerHistoryCursor{"invalid player history cursor"};

// Backup settings and catalogue.
inline const ErrorKind kBackupNotFound{"backup not found"};
inline const ErrorKind kBackupDestinationRequired{"at least one backup destination is required"};

// Operator accounts (a refusal to disable or delete the last enabled owner is
// kEnabledOwnerRequired, shared with the user operations).
inline const ErrorKind kOperatorNotFound{"operator not found"};
inline const ErrorKind kOperatorUsernameExists{"operator username already exists"};
inline const ErrorKind kOperatorCannotDisableSelf{"operator cannot disable own account"};
inline const ErrorKind kOperatorCannotDeleteSelf{"operator cannot delete own account"};

}  // namespace vesk::db
