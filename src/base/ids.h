// Identifiers, token hashes and encodings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// n bytes from the OS CSPRNG.
std::string RandomBytes(size_t n);
// 16 random bytes as 32 lowercase hex characters.
std::string RandomID();
// Lowercase hex SHA-256 of the exact bytes.
std::string HashToken(std::string_view token);
std::string Sha256Hex(std::string_view data);
std::string Sha256Raw(std::string_view data);
std::string HexEncode(std::string_view bytes);
// Random UUID version 4, lower case, 36 characters.
std::string UUIDv4();
// RFC 4648 URL alphabet without padding; the decoder skips CR and LF and refuses "=".
std::string Base64RawURLEncode(std::string_view bytes);
Result<std::string> Base64RawURLDecode(std::string_view text);
std::string Base64StdEncode(std::string_view bytes);
// Constant-time comparison of two byte strings.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// A Discord id (snowflake) as every layer reads it: 17 to 20 ASCII digits and nothing else (no
// sign, no blanks).
bool IsDiscordID(std::string_view text);
// Text of n in base 36 (strconv.FormatInt(n, 36)).
std::string FormatBase36(int64_t n);

}  // namespace vesk
