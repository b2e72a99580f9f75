#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace vesk {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;  // guarded by SinkMutex()
  return sink;
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void Emit(std::string_view message) {
  std::string line = Stamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  // One write per line so that lines from different threads never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The text handler's rule: ASCII space, "=", '"' and control bytes need quotes (a backslash
// and DEL do not); beyond ASCII, U+FFFD (written or from an invalid byte), white space and
// anything not printable do.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError || IsSpace(r.rune) || !IsPrint(r.rune)) return true;
    i += static_cast<size_t>(r.width);
  }
  return false;
}

}  // namespace

void LogLine(std::string_view message) { Emit(message); }

void FatalLine(std::string_view message) {
  Emit(message);
  std::_Exit(1);
}

void LogRecord(std::string_view level, std::string_view message,
               std::initializer_list<LogAttr> attrs) {
  std::string line(level);
  line += ' ';
  line.append(message);
  for (const auto& [key, value] : attrs) {
    line += ' ';
    line.append(key);
    line += '=';
    line += NeedsQuoting(value) ? GoQuote(value) : value;
  }
  Emit(line);
}

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace vesk
