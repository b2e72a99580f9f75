/*
 * Tests errors for a sentinel and extends their text, going through Rewrite so that identities and
 * payload survive.
 */
#include "base/error.h"

#include <algorithm>

namespace vesk {

bool Error::Is(const ErrorKind& kind) const {
  // Compares addresses, not text: a copy of a sentinel with equal text does not match.
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

Error Wrap(const Error& err, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + err.message().size());
  text.append(prefix).append(": ").append(err.message());
  return err.Rewrite(std::move(text));
}

Error WithDetail(const ErrorKind& kind, std::string_view detail) {
  std::string text(kind.text);
  text.append(": ").append(detail);
  return Error(kind).Rewrite(std::move(text));
}

}  // namespace vesk
