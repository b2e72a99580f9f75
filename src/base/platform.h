// The operating systems this program tells apart. Code passes the enum around; Go's GOOS names
// ("windows", "linux") appear only where another program reads or writes a text.
#pragma once

#include <string_view>

namespace vesk {

enum class Platform {
  kWindows,
  kLinux,
  kOther,  // one known by no name here: not Windows, wherever that matters
};

// The platform this program was built for.
constexpr Platform CurrentPlatform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__linux__)
  return Platform::kLinux;
#else
  return Platform::kOther;
#endif
}

// The GOOS name: "windows" or "linux"; empty for kOther, which has none.
std::string_view PlatformName(Platform platform);
// A GOOS name as a person or another program wrote it: white space around it and letter case
// (strings.EqualFold) do not matter; any other name, the empty one included, is kOther.
Platform ParsePlatform(std::string_view name);

}  // namespace vesk
