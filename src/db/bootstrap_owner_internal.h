// Bootstrap-owner helpers that run on a held connection or inside the caller's transaction:
// the recorded choice (table server_settings), the state and the reconciliation after owner
// changes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/account_types.h"
#include "db/sqlite.h"

namespace vesk::db::internal {

// Keys of the recorded bootstrap-owner choice (table server_settings).
inline constexpr std::string_view kSettingBootstrapOwnerUserID = "auth.bootstrap_owner_user_id";
inline constexpr std::string_view kSettingBootstrapOwnerResolvedAt =
    "auth.bootstrap_owner_resolved_at";
inline constexpr std::string_view kSettingBootstrapOwnerResolvedBy =
    "auth.bootstrap_owner_resolved_by";

Result<BootstrapOwnerState> BootstrapOwnerStatusTx(Conn& conn);
// kBootstrapOwnerResolutionRequired while the bootstrap owner is not resolved.
Status EnsureBootstrapOwnerResolvedForOwnerMutationTx(Conn& conn);
Status ReconcileBootstrapOwnerTx(Conn& conn, Time now);
// kNotFound when the key has no row.
Result<std::string> ServerSettingTx(Conn& conn, std::string_view key);
Status PutServerSettingTx(Conn& conn, std::string_view key, std::string_view value, Time now);
Status DeleteServerSettingTx(Conn& conn, std::string_view key);

}  // namespace vesk::db::internal
