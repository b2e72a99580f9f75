/*
 * Reads the bot token from its file, checking on each successful read who else can read that file.
 */
#include "discord/token.h"

#include "base/log.h"
#include "base/owner_only.h"

namespace vesk::discord {

Result<std::string> FileTokenProvider::GetDiscordToken() {
  auto data = FileSystemOrDefault(fs_).ReadFile(token_path_);
  if (!data) {
    if (IsError(data.error(), kFileNotExist)) return std::string();
    return Fail(Wrap(data.error(), "read token file"));
  }
  WarnIfReadableByOthers();
  std::string token = std::move(*data);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r' ||
                            token.back() == '\n')) {
    token.pop_back();
  }
  return token;
}

void FileTokenProvider::WarnIfReadableByOthers() {
  auto wide = ReadableByOthers(token_path_);
  std::lock_guard lock(mu_);
  // A failed check also clears the memory, so a mode that returns is reported again: 0644, 0600,
  // 0644 warns twice, while 0644 on two reads running warns once.
  if (!wide || !*wide) {
    warned_.reset();
    return;
  }
  if (warned_ == **wide) return;
  warned_ = **wide;
  Logf(
      "warning: {} can be read by other accounts (mode {:04o}): it holds the bot's token; "
      "chmod 600 it",
      token_path_, **wide);
}

}  // namespace vesk::discord
