// docs/managed-settings.md against the server's list of managed keys, and the generated defaults
// file of the test installs against what the server reads and accepts: an operator lays out an
// install from the document, the end-to-end tests from the generated file, and neither may lag
// behind a key the code adds or renames.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "games/palworld/settings_catalog.h"
#include "games/palworld/settings_file.h"
#include "games/palworld/settings_values.h"
#include "support/game_defaults_file.h"

namespace vesk::palworld {
namespace {

// One table row of the document: "| `Key` | `jsonName` | type |".
struct DocRow {
  std::string ini_key;
  std::string json_name;
  std::string type;
  int line = 0;
};

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cell between two "|", trimmed, without one pair of backticks around it.
std::string Cell(std::string_view cell) {
  while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
  while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    cell = cell.substr(1, cell.size() - 2);
  }
  return std::string(cell);
}

// The rows of the key table: the rows of three cells whose first cell is a key in backticks.
std::vector<DocRow> KeyRows(const std::string& doc) {
  std::vector<DocRow> rows;
  std::istringstream in(doc);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.starts_with("| `") || !line.ends_with(" |")) continue;
    std::vector<std::string> cells;
    std::string_view rest = std::string_view(line).substr(1, line.size() - 2);
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos;) {
      cells.push_back(Cell(rest.substr(0, bar)));
      rest.remove_prefix(bar + 1);
    }
    cells.push_back(Cell(rest));
    if (cells.size() != 3) continue;
    rows.push_back({cells[0], cells[1], cells[2], number});
  }
  return rows;
}

std::string_view TypeLabel(internal::SettingKind kind) {
  switch (kind) {
    case internal::SettingKind::kBool:
      return "bool";
    case internal::SettingKind::kInt:
      return "int";
    case internal::SettingKind::kFloat:
      return "number";
    case internal::SettingKind::kQuotedText:
      return "text, quoted";
    case internal::SettingKind::kRawText:
      return "text, not blank";
    case internal::SettingKind::kOptionalRawText:
      return "text";
  }
  return "";
}

TEST(ManagedSettingsDoc, ListsEveryManagedKeyInOrderWithItsNameAndType) {
  const std::string doc = ReadText(VESK_MANAGED_SETTINGS_DOC);
  ASSERT_FALSE(doc.empty()) << VESK_MANAGED_SETTINGS_DOC;
  const std::vector<DocRow> rows = KeyRows(doc);
  const auto specs = internal::SettingSpecs();
  ASSERT_EQ(rows.size(), specs.size()) << "the key table has a row per managed key";
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE("docs/managed-settings.md line " + std::to_string(rows[i].line));
    EXPECT_EQ(rows[i].ini_key, specs[i].ini_key);
    EXPECT_EQ(rows[i].json_name, specs[i].json_name);
    EXPECT_EQ(rows[i].type, TypeLabel(specs[i].kind));
  }
  // The count the document and the README name.
  const std::string count = std::to_string(internal::kManagedSettingCount);
  EXPECT_NE(doc.find(count + " keys"), std::string::npos);
  EXPECT_NE(ReadText(VESK_README).find(count + " settings"), std::string::npos);
}

TEST(ManagedSettingsDoc, GeneratedDefaultsFileHoldsEveryKeyWithAcceptedValues) {
  auto doc = ParseSettingsDocument(testing::GameDefaultSettingsFile());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  for (std::string_view key : ManagedSettingKeys()) {
    EXPECT_TRUE(doc->envelope.key_index.contains(std::string(key))) << key;
  }
  // A settings save of these values, once an admin password and the two channels are set as an
  // operator sets them, is accepted.
  ManagedSettingsValues values = doc->values;
  values.AdminPassword = "s3cret-admin";
  values.RCONEnabled = true;
  values.RESTAPIEnabled = true;
  auto valid = ValidateManagedSettings(values);
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_TRUE(EvaluateRESTReadiness(values).ready);
}

}  // namespace
}  // namespace vesk::palworld
