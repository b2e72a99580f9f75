// The plain console logger: "YYYY/MM/DD HH:MM:SS message" (local time) on stderr.
// Leveled records go through the same output: "... LEVEL message key=value ...".
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// A leveled record ("INFO", "WARN", "ERROR"): values are quoted (%q) when they hold
// spaces, quotes, "=" or non-printable characters, as Go's slog text handler does.
using LogAttr = std::pair<std::string_view, std::string>;
void LogRecord(std::string_view level, std::string_view message,
               std::initializer_list<LogAttr> attrs = {});

// Tests capture the output; nullptr restores stderr. The sink receives whole lines
// including the trailing newline.
void SetLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace vesk
