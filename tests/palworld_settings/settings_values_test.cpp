#include "games/palworld/settings_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/json.h"
#include "games/palworld/settings_file.h"
#include "palworld_settings/fixture_util.h"

namespace vesk::palworld {
namespace {

using testutil::DefaultEnvelope;
using testutil::DefaultValues;

// Decodes the defaults fixture with one entry's value replaced (or the entry removed).
Result<ManagedSettingsValues> DecodeWith(const std::string& key, const std::string* value) {
  OptionSettingsEnvelope env = DefaultEnvelope();
  auto it = env.key_index.find(key);
  if (it == env.key_index.end()) ADD_FAILURE() << "fixture lacks " << key;
  if (value) {
    env.entries[it->second].value = *value;
  } else {
    env.key_index.erase(it);
  }
  return DecodeManagedSettingsValues(env.entries, env.key_index);
}

TEST(ManagedSettingsCatalog, HasTheManagedKeysOnceEach) {
  auto keys = ManagedSettingKeys();
  ASSERT_EQ(keys.size(), 119u);
  EXPECT_EQ(keys.front(), "Difficulty");
  EXPECT_EQ(keys[64], "ServerName");
  EXPECT_EQ(keys[76], "BanListURL");
  EXPECT_EQ(keys.back(), "BuildingNameDisplayCacheTTLSeconds");
  std::set<std::string_view> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), 119u);
  EXPECT_TRUE(IsManagedSettingKey("bIsPvP"));
  EXPECT_FALSE(IsManagedSettingKey("bispvp"));
  EXPECT_FALSE(IsManagedSettingKey("AllowConnectPlatform"));
}

struct KindCase {
  std::string key;
  std::string raw;
  std::string want_written;  // empty when an error is expected
  std::string want_error;
  std::function<void(const ManagedSettingsValues&)> check = nullptr;
};

TEST(ManagedSettingsValues, DecodesAndWritesEachKind) {
  const KindCase cases[] = {
      // bool
      {"bIsPvP", "TRUE", "True", "", [](auto& v) { EXPECT_TRUE(v.BIsPvP); }},
      {"bIsPvP", "false", "False", "", [](auto& v) { EXPECT_FALSE(v.BIsPvP); }},
      {"bIsPvP", "yes", "",
       "managed settings repair required: managed setting bIsPvP must be True or False"},
      {"bIsPvP", "", "", "managed settings repair required: managed setting bIsPvP is empty"},
      // integer
      {"PublicPort", "8211", "8211", "", [](auto& v) { EXPECT_EQ(v.PublicPort, 8211); }},
      {"PublicPort", "+0042", "42", "", [](auto& v) { EXPECT_EQ(v.PublicPort, 42); }},
      {"MaxBuildingLimitNum", "-7", "-7", "",
       [](auto& v) { EXPECT_EQ(v.MaxBuildingLimitNum, -7); }},
      {"PublicPort", "8211.0", "",
       "managed settings repair required: managed setting PublicPort must be a whole number"},
      {"PublicPort", "8e3", "",
       "managed settings repair required: managed setting PublicPort must be a whole number"},
      {"PublicPort", "9223372036854775808", "",
       "managed settings repair required: managed setting PublicPort must be a whole number"},
      // number
      {"ExpRate", "1", "1.000000", "", [](auto& v) { EXPECT_EQ(v.ExpRate, 1.0); }},
      {"ExpRate", "-2.5e-1", "-0.250000", "", [](auto& v) { EXPECT_EQ(v.ExpRate, -0.25); }},
      {"ExpRate", ".5", "0.500000", "", [](auto& v) { EXPECT_EQ(v.ExpRate, 0.5); }},
      {"ExpRate", "0.1234567", "0.123457", ""},
      {"ExpRate", "1e21", "1000000000000000000000.000000", ""},
      {"ExpRate", "fast", "",
       "managed settings repair required: managed setting ExpRate must be numeric"},
      {"ExpRate", "inf", "",
       "managed settings repair required: managed setting ExpRate must be numeric"},
      {"ExpRate", "1e999", "",
       "managed settings repair required: managed setting ExpRate must be numeric"},
      // quoted text
      {"ServerName", R"("Ann \"Pal\" Server")", R"("Ann \"Pal\" Server")", "",
       [](auto& v) { EXPECT_EQ(v.ServerName, "Ann \"Pal\" Server"); }},
      {"ServerPassword", R"("")", R"("")", "", [](auto& v) { EXPECT_EQ(v.ServerPassword, ""); }},
      {"ServerName", "Plain Name", R"("Plain Name")", "",
       [](auto& v) { EXPECT_EQ(v.ServerName, "Plain Name"); }},
      {"ServerName", R"("half)", R"("\"half")", "",
       [](auto& v) { EXPECT_EQ(v.ServerName, "\"half"); }},
      {"ServerName", "\"caf\\303\\251 \\u00a0\"", "\"caf\xc3\xa9 \\u00a0\"", "",
       [](auto& v) { EXPECT_EQ(v.ServerName, "caf\xc3\xa9 \xc2\xa0"); }},
      {"ServerName", R"(")", "",
       "managed settings repair required: managed setting ServerName could not be decoded"},
      {"ServerName", R"("bad \q")", "",
       "managed settings repair required: managed setting ServerName could not be decoded"},
      {"ServerName", "", "",
       "managed settings repair required: managed setting ServerName is empty"},
      // raw text
      {"Difficulty", R"("Hard")", R"("Hard")", "",
       [](auto& v) { EXPECT_EQ(v.Difficulty, "\"Hard\""); }},
      {"CrossplayPlatforms", "(Steam,Xbox)", "(Steam,Xbox)", ""},
      {"Difficulty", "", "",
       "managed settings repair required: managed setting Difficulty is empty"},
      // raw text that may be empty
      {"DenyTechnologyList", "", "", "", [](auto& v) { EXPECT_EQ(v.DenyTechnologyList, ""); }},
      {"DenyTechnologyList", "(Tech_A,Tech_B)", "(Tech_A,Tech_B)", ""},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.raw);
    auto v = DecodeWith(c.key, &c.raw);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.want_error);
      EXPECT_TRUE(IsError(v.error(), kManagedSettingsRepairRequired));
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    if (c.check) c.check(*v);
    if (!c.want_written.empty() || c.key == "DenyTechnologyList") {
      EXPECT_EQ(ManagedSettingValueString(c.key, *v), c.want_written);
    }
  }
}

// Every missing key is named in one error, in decoding order; one alone keeps its own sentence.
TEST(ManagedSettingsValues, MissingKeysAreReportedInDecodingOrder) {
  EXPECT_EQ(DecodeWith("Region", nullptr).error().message(),
            "managed settings repair required: managed setting Region is missing");
  // BanListURL is visited before RESTAPIEnabled and RESTAPIPort, which come before
  // ServerPlayerMaxNum.
  OptionSettingsEnvelope env = DefaultEnvelope();
  for (const char* key : {"RESTAPIEnabled", "BanListURL", "ServerPlayerMaxNum"}) {
    env.key_index.erase(key);
  }
  auto three = DecodeManagedSettingsValues(env.entries, env.key_index);
  EXPECT_TRUE(IsError(three.error(), kManagedSettingsRepairRequired));
  EXPECT_EQ(three.error().message(),
            "managed settings repair required: 3 managed settings are missing: BanListURL, "
            "RESTAPIEnabled, ServerPlayerMaxNum");
  env.key_index = DefaultEnvelope().key_index;
  env.key_index.erase("ServerPlayerMaxNum");
  env.key_index.erase("RESTAPIPort");
  EXPECT_EQ(DecodeManagedSettingsValues(env.entries, env.key_index).error().message(),
            "managed settings repair required: 2 managed settings are missing: RESTAPIPort, "
            "ServerPlayerMaxNum");
  // A bad value met first is reported first, as before; a missing key met first names every
  // missing key, not the bad value after it.
  env = DefaultEnvelope();
  env.entries[env.key_index.at("Difficulty")].value = "";
  env.key_index.erase("Region");
  env.key_index.erase("LogFormatType");
  EXPECT_EQ(DecodeManagedSettingsValues(env.entries, env.key_index).error().message(),
            "managed settings repair required: managed setting Difficulty is empty");
  env = DefaultEnvelope();
  env.key_index.erase("Difficulty");
  env.entries[env.key_index.at("ExpRate")].value = "x";
  env.key_index.erase("Region");
  EXPECT_EQ(DecodeManagedSettingsValues(env.entries, env.key_index).error().message(),
            "managed settings repair required: 2 managed settings are missing: Difficulty, "
            "Region");
  // All of them.
  env.key_index.clear();
  auto none = DecodeManagedSettingsValues(env.entries, env.key_index);
  EXPECT_TRUE(none.error().message().starts_with(
      "managed settings repair required: 119 managed settings are missing: "))
      << none.error().message();
  // Keys are case-sensitive.
  env = DefaultEnvelope();
  size_t pos = env.key_index.at("Difficulty");
  env.key_index.erase("Difficulty");
  env.entries[pos].key = "difficulty";
  env.key_index["difficulty"] = pos;
  EXPECT_EQ(DecodeManagedSettingsValues(env.entries, env.key_index).error().message(),
            "managed settings repair required: managed setting Difficulty is missing");
}

struct ValidationCase {
  std::string name;
  std::function<void(ManagedSettingsValues&)> edit;
  std::string want;  // empty: valid
};

TEST(ManagedSettingsValues, ValidationMessagesAndOrder) {
  const ValidationCase cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"difficulty", [](auto& v) { v.Difficulty = "  "; }, "difficulty is required"},
      {"randomizer", [](auto& v) { v.RandomizerType = ""; }, "randomizer type is required"},
      {"death penalty", [](auto& v) { v.DeathPenalty = "\t"; }, "death penalty is required"},
      {"server name", [](auto& v) { v.ServerName = " "; }, "server name is required"},
      {"first failure wins",
       [](auto& v) {
         v.ServerName = "";
         v.Difficulty = "";
         v.PublicPort = 0;
       },
       "difficulty is required"},
      {"text newline", [](auto& v) { v.Region = "EU\n"; },
       "managed text fields cannot contain newlines"},
      {"drop item newline",
       [](auto& v) { v.AdditionalDropItemWhenPlayerKillingInPvPMode = "a\rb"; },
       "managed text fields cannot contain newlines"},
      {"password newline", [](auto& v) { v.ServerPassword = "a\nb"; },
       "managed password fields cannot contain newlines"},
      {"text before password",
       [](auto& v) {
         v.AdminPassword = "a\nb";
         v.BanListURL = "x\n";
       },
       "managed text fields cannot contain newlines"},
      {"deny list newline", [](auto& v) { v.DenyTechnologyList = "a\nb"; },
       "deny technology list cannot contain newlines"},
      {"public port", [](auto& v) { v.PublicPort = 65536; },
       "public port must be between 1 and 65535"},
      {"rest port before rcon",
       [](auto& v) {
         v.RESTAPIPort = 0;
         v.RCONPort = 0;
       },
       "REST API port must be between 1 and 65535"},
      {"rcon port while disabled",
       [](auto& v) {
         v.RCONEnabled = false;
         v.RCONPort = 0;
       },
       "RCON port must be between 1 and 65535"},
      {"ports at bounds",
       [](auto& v) {
         v.PublicPort = 1;
         v.RCONPort = 65535;
       },
       ""},
      {"max players 0", [](auto& v) { v.ServerPlayerMaxNum = 0; },
       "max players must be between 1 and 1000"},
      {"max players 1001", [](auto& v) { v.ServerPlayerMaxNum = 1001; },
       "max players must be between 1 and 1000"},
      {"max players 1", [](auto& v) { v.ServerPlayerMaxNum = 1; }, ""},
      {"max players 1000", [](auto& v) { v.ServerPlayerMaxNum = 1000; }, ""},
      {"chat limit", [](auto& v) { v.ChatPostLimitPerMinute = -1; },
       "chat post limit cannot be negative"},
      {"day speed", [](auto& v) { v.DayTimeSpeedRate = -0.5; },
       "day time speed cannot be negative"},
      {"night speed", [](auto& v) { v.NightTimeSpeedRate = -1; },
       "night time speed cannot be negative"},
      {"exp", [](auto& v) { v.ExpRate = -1; }, "EXP rate cannot be negative"},
      {"capture", [](auto& v) { v.PalCaptureRate = -1; }, "capture rate cannot be negative"},
      {"spawn", [](auto& v) { v.PalSpawnNumRate = -1; }, "spawn rate cannot be negative"},
      {"zero rates and other negatives",
       [](auto& v) {
         v.ExpRate = 0;
         v.PalDamageRateAttack = -3;
         v.BaseCampMaxNum = -1;
       },
       ""},
      {"admin password for REST",
       [](auto& v) {
         v.RESTAPIEnabled = true;
         v.AdminPassword = "   ";
       },
       "admin password is required when REST API is enabled"},
      {"no admin password without REST",
       [](auto& v) {
         v.RESTAPIEnabled = false;
         v.AdminPassword = "";
       },
       ""},
      // Values that would leave a file the next load cannot read.
      {"empty crossplay", [](auto& v) { v.CrossplayPlatforms = ""; },
       "crossplay platforms is required"},
      {"empty log format", [](auto& v) { v.LogFormatType = " "; }, "log format type is required"},
      {"raw top-level comma", [](auto& v) { v.Difficulty = "Normal,Hard"; },
       "difficulty cannot contain a comma outside parentheses or an unbalanced parenthesis or "
       "quote"},
      {"raw unbalanced paren", [](auto& v) { v.CrossplayPlatforms = "(Steam,Xbox"; },
       "crossplay platforms cannot contain a comma outside parentheses or an unbalanced "
       "parenthesis or quote"},
      {"raw extra close paren", [](auto& v) { v.DeathPenalty = "All)"; },
       "death penalty cannot contain a comma outside parentheses or an unbalanced parenthesis or "
       "quote"},
      {"raw unbalanced quote", [](auto& v) { v.LogFormatType = "\"Text"; },
       "log format type cannot contain a comma outside parentheses or an unbalanced parenthesis or "
       "quote"},
      {"raw escaped closing quote", [](auto& v) { v.RandomizerType = "\"a\\\""; },
       "randomizer type cannot contain a comma outside parentheses or an unbalanced parenthesis or "
       "quote"},
      {"raw quoted comma is fine", [](auto& v) { v.DenyTechnologyList = "(\"a,b\",\"c)\")"; }, ""},
      {"raw newline", [](auto& v) { v.CrossplayPlatforms = "(Steam,\nXbox)"; },
       "crossplay platforms cannot contain newlines"},
      {"raw surrounding space", [](auto& v) { v.Difficulty = " Normal"; },
       "difficulty cannot begin or end with white space"},
      {"OptionSettings in text", [](auto& v) { v.ServerDescription = "see OptionSettings"; },
       "server description cannot contain the text OptionSettings"},
      {"OptionSettings in raw", [](auto& v) { v.DenyTechnologyList = "(OptionSettings)"; },
       "deny technology list cannot contain the text OptionSettings"},
  };
  const ManagedSettingsValues base = DefaultValues();
  ASSERT_FALSE(base.RESTAPIEnabled);
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedSettingsValues v = base;
    c.edit(v);
    Status st = ValidateManagedSettings(v);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "managed settings invalid: " + c.want);
      EXPECT_TRUE(IsError(st.error(), kManagedSettingsInvalid));
    }
  }
}

TEST(ManagedSettingsValues, RESTReadiness) {
  ManagedSettingsValues ready = DefaultValues();
  ready.RESTAPIEnabled = true;
  ready.RESTAPIPort = 8212;
  ready.AdminPassword = "pw";
  ready.BUseAuth = true;
  struct Case {
    std::function<void(ManagedSettingsValues&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {[](auto&) {}, ""},
      {[](auto& v) { v.RESTAPIEnabled = false; },
       "The managed settings file still has REST API access disabled."},
      {[](auto& v) { v.RESTAPIPort = 70000; },
       "The managed settings file does not contain a valid REST API port."},
      {[](auto& v) { v.AdminPassword = " "; },
       "The managed settings file still needs an admin password for REST authentication."},
      {[](auto& v) { v.BUseAuth = false; },
       "The managed settings file still has player authentication disabled."},
      {[](auto& v) {
         v.RESTAPIPort = 0;
         v.BUseAuth = false;
       },
       "The managed settings file does not contain a valid REST API port."},
  };
  for (const Case& c : cases) {
    ManagedSettingsValues v = ready;
    c.edit(v);
    ReadinessResult r = EvaluateRESTReadiness(v);
    EXPECT_EQ(r.ready, c.reason.empty()) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(ManagedSettingsValues, JSONMembersFollowTheRecordOrder) {
  ManagedSettingsValues v = DefaultValues();
  std::string json = EncodeManagedSettingsValues(v);
  EXPECT_TRUE(
      json.starts_with(R"({"difficulty":"None","randomizerType":"None","randomizerSeed":"",)"))
      << json;
  EXPECT_NE(json.find(R"("dayTimeSpeedRate":1,)"), std::string::npos);
  EXPECT_NE(json.find(R"x("crossplayPlatforms":"(Steam,Xbox,PS5,Mac)")x"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"("buildingNameDisplayCacheTTLSeconds":60})")) << json;

  auto parsed = ParseJSON(json);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  std::vector<std::string> names;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) names.push_back(it.key());
  ASSERT_EQ(names.size(), 119u);
  const std::vector<std::string> around_server = {"itemWeightRate",
                                                  "coopPlayerMaxNum",
                                                  "serverPlayerMaxNum",
                                                  "serverName",
                                                  "serverDescription",
                                                  "adminPassword",
                                                  "serverPassword",
                                                  "bAllowClientMod",
                                                  "publicPort",
                                                  "publicIp",
                                                  "rconEnabled",
                                                  "rconPort",
                                                  "region",
                                                  "bUseAuth",
                                                  "banListUrl",
                                                  "restApiEnabled",
                                                  "restApiPort",
                                                  "bShowPlayerList",
                                                  "chatPostLimitPerMinute"};
  EXPECT_EQ(std::vector<std::string>(names.begin() + 62, names.begin() + 81), around_server);

  ManagedSettingsValues back;
  ASSERT_TRUE(DecodeManagedSettingsValuesJSON(*parsed, &back).has_value());
  EXPECT_EQ(back, v);
}

TEST(ManagedSettingsValues, JSONDecodingFollowsPlatformRules) {
  ManagedSettingsValues v = DefaultValues();
  auto doc = ParseJSON(R"({"ServerName":"Mixed Case","BISPVP":true,"unknown":1,"expRate":null,
                           "publicPort":9000})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(DecodeManagedSettingsValuesJSON(*doc, &v).has_value());
  EXPECT_EQ(v.ServerName, "Mixed Case");
  EXPECT_TRUE(v.BIsPvP);
  EXPECT_EQ(v.ExpRate, 1.0);  // null keeps the current value
  EXPECT_EQ(v.PublicPort, 9000);

  for (const char* bad :
       {R"({"publicPort":8211.5})", R"({"serverName":5})", R"({"bIsPvP":"true"})", R"([1,2])"}) {
    auto j = ParseJSON(bad);
    ASSERT_TRUE(j.has_value()) << bad;
    EXPECT_FALSE(DecodeManagedSettingsValuesJSON(*j, &v).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk::palworld
