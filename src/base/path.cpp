/*
 * Works on slash-separated paths as text alone; the file system is not consulted, so a symbolic
 * link inside a path goes unnoticed. CleanPath is the common base: JoinPath and DirPath finish
 * with it, and PathWithin and PathBelow compare its output instead of the raw text. BasePath and
 * IsAbsPath take the text as it is given.
 */
#include "base/path.h"

#include <algorithm>
#include <vector>

namespace vesk {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." that has no name to cancel survives only in a relative path: "a/../../b" gives
    // "../b", while "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // Reached when the components of a relative path cancel out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the cut, so "/a" gives "/"; without it the empty text would clean to ".".
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

bool PathWithin(std::string_view root, std::string_view target) {
  std::string r = CleanPath(root);
  std::string t = CleanPath(target);
  if (t == r) return true;
  // The test below would look for a second slash after "/" and so turn "/a" down.
  if (r == "/") return IsAbsPath(t);
  // Asking for a slash after the prefix keeps "/a/bc" from counting as below "/a/b".
  return t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/';
}

std::optional<std::string> PathBelow(std::string_view root, std::string_view target) {
  // Splitting into components drops the leading slash, after which "/a" and "a" would look alike.
  if (IsAbsPath(root) != IsAbsPath(target)) return std::nullopt;
  const std::string r = CleanPath(root);
  const std::string t = CleanPath(target);
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    while (!p.empty()) {
      const size_t slash = p.find('/');
      std::string_view name = p.substr(0, slash);
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
      if (!name.empty() && name != ".") out.push_back(name);
    }
    return out;
  };
  const std::vector<std::string_view> above = components(r);
  const std::vector<std::string_view> below = components(t);
  // A relative root that climbs ("..") holds nothing that can be told lexically.
  if (below.size() < above.size() || std::find(above.begin(), above.end(), "..") != above.end()) {
    return std::nullopt;
  }
  if (!std::equal(above.begin(), above.end(), below.begin())) return std::nullopt;
  std::string rest;
  for (size_t i = above.size(); i < below.size(); ++i) {
    // A cleaned target has ".." only at its front, so this catches root "." with a target such as
    // "../x".
    if (below[i] == "..") return std::nullopt;
    if (!rest.empty()) rest += '/';
    rest += below[i];
  }
  return rest;
}

}  // namespace vesk
