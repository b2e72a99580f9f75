// Slash-separated path helpers with Go's path/filepath semantics on Linux.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Lexical clean: collapses "//", removes ".", resolves ".." where possible; "" -> ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans; all empty -> "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Everything but the last element, cleaned ("." when none).
std::string DirPath(std::string_view p);
// Last element after trailing slashes are removed ("." for "", "/" for "/").
std::string BasePath(std::string_view p);
bool IsAbsPath(std::string_view p);
// True when `target` (cleaned) is `root` or lies below it, lexically.
bool PathWithin(std::string_view root, std::string_view target);
// The components of `target` below `root` ("a/b"; "" for `root` itself), both cleaned and
// compared component by component; nullopt when `target` does not lie within `root` (or one is
// absolute and the other not).
std::optional<std::string> PathBelow(std::string_view root, std::string_view target);

}  // namespace vesk
