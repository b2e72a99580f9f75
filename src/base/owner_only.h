// The manager's own files that hold secrets (its database with every password and session hash,
// the TLS key, the bot token) are for the account the manager runs as only: a file that any local
// account can read hands the secrets to it, and on a machine that lets an account link what it
// can read, a name for the file outside the data directory too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// Permission bits that let accounts other than the owner at a file.
inline constexpr mode_t kOthersBits = 077;

// Creates `path` empty with mode 0600 when nothing is there (O_CREAT | O_EXCL, so never through
// a link standing there, dangling or not): true when it was made. A file already there is left
// as it is (false); any other failure is returned.
Result<bool> CreateOwnerOnly(const std::string& path);

// Narrows the regular file at `path` (a link the operator put there is followed) to its owner's
// bits when the group or others have any: the mode it had, or nullopt when it was owner-only
// already, is missing or is not a regular file.
Result<std::optional<mode_t>> NarrowToOwner(const std::string& path);

// NarrowToOwner, saying in one log line (which begins with `component`, "store" say) that the
// file was narrowed, or why it could not be; nothing when it was owner-only already.
void NarrowToOwnerLogged(std::string_view component, const std::string& path);

// The mode of the regular file at `path` (a link followed) when accounts other than its owner
// can read it; nullopt when they cannot, or when it is missing or not a regular file.
Result<std::optional<mode_t>> ReadableByOthers(const std::string& path);

}  // namespace vesk
