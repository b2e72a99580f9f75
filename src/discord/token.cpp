#include "discord/token.h"

namespace vesk::discord {

Result<std::string> FileTokenProvider::GetDiscordToken() {
  auto data = FileSystemOrDefault(fs_).ReadFile(token_path_);
  if (!data) {
    if (IsError(data.error(), kFileNotExist)) return std::string();
    return Fail(Wrap(data.error(), "read token file"));
  }
  std::string token = std::move(*data);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r' ||
                            token.back() == '\n')) {
    token.pop_back();
  }
  return token;
}

}  // namespace vesk::discord
