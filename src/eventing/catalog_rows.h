// The row form in which the catalogue's token documentation is written down as constant tables
// (catalog.cpp, catalog_globals.cpp), and its conversion into TokenDefinition records.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "eventing/catalog.h"

namespace vesk::eventing::internal {

struct TokenRow {
  std::string_view name;
  std::string_view description;
  bool required = false;
  const char* example = nullptr;  // nullptr: no example (an empty text is an example)
  std::string_view category;
  std::string_view kind;
  bool nullable = false;
  // The detail lines joined by line feeds (no line holds one); empty: none.
  std::string_view detail_lines;
};

// Splits a table's joined detail lines ("a\nb" gives {"a", "b"}; "" gives none).
std::vector<std::string> DetailLines(std::string_view joined);

TokenDefinition MakeToken(const TokenRow& row);
std::vector<TokenDefinition> MakeTokens(std::span<const TokenRow> rows);

}  // namespace vesk::eventing::internal
