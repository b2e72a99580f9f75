// Where the bot token comes from: the operator's "discord-token.txt" in the data directory,
// read anew for every connection so that a replaced token takes effect without a restart.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace vesk::discord {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The token, or "" when there is none.
  virtual Result<std::string> GetDiscordToken() = 0;
};

class FileTokenProvider final : public TokenProvider {
 public:
  explicit FileTokenProvider(std::string token_path, std::shared_ptr<FileSystem> fs = nullptr)
      : token_path_(std::move(token_path)), fs_(std::move(fs)) {}

  // The file's text without trailing spaces, tabs, CR and LF (leading white space stays). A
  // missing file gives "" and no error; another read failure "read token file: <cause>". A file
  // that other accounts can read draws WarnIfReadableByOthers' warning.
  Result<std::string> GetDiscordToken() override;

  // Logs a warning when accounts other than its owner can read the token file, which the
  // operator places: once for each mode it is found with, not at every read.
  void WarnIfReadableByOthers();

 private:
  const std::string token_path_;
  const std::shared_ptr<FileSystem> fs_;
  std::mutex mu_;
  std::optional<mode_t> warned_;  // the mode last warned of; guarded by mu_
};

}  // namespace vesk::discord
