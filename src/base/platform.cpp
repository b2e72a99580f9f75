/*
 * Translates between the Platform enum and its names. ParsePlatform compares with what
 * PlatformName returns, so a platform needs both a case there and a place in the loop's list.
 */
#include "base/platform.h"

#include "base/text.h"

namespace vesk {

std::string_view PlatformName(Platform platform) {
  switch (platform) {
    case Platform::kWindows:
      return "windows";
    case Platform::kLinux:
      return "linux";
    case Platform::kOther:
      break;
  }
  return {};
}

Platform ParsePlatform(std::string_view name) {
  name = TrimSpace(name);
  for (Platform known : {Platform::kWindows, Platform::kLinux}) {
    if (EqualFold(name, PlatformName(known))) return known;
  }
  return Platform::kOther;
}

}  // namespace vesk
