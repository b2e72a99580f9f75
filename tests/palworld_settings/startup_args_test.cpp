#include "games/palworld/startup_args.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/json.h"

namespace vesk::palworld {
namespace {

using Args = std::vector<std::string>;

TEST(ManagedStartupArgs, NormalizeTrimsAndDropsEmptyArguments) {
  ManagedStartupArgsValues v{true, {"  -log ", "", " \t ", "-useperfthreads"}};
  ManagedStartupArgsValues n = NormalizeManagedStartupArgsValues(v);
  EXPECT_TRUE(n.public_lobby);
  EXPECT_EQ(n.extra_arguments, (Args{"-log", "-useperfthreads"}));
  EXPECT_EQ(NormalizeManagedStartupArgsValues({}).extra_arguments, Args{});
}

TEST(ManagedStartupArgs, Validation) {
  struct Case {
    Args args;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{"-log", "  ", "-NoAsyncLoadingThread"}, ""},
      {{" -log\n"}, ""},  // line breaks at the ends are trimmed away
      {{"-a\nb"}, "extra startup arguments cannot contain newlines"},
      {{"-a\rb"}, "extra startup arguments cannot contain newlines"},
      {{"-PublicLobby"}, "-publiclobby is server-owned by the managed startup-argument model"},
      {{"-PORT"},
       "-port is derived from managed settings and cannot be supplied as an extra argument"},
      {{"-Port=8211"},
       "-port is derived from managed settings and cannot be supplied as an extra argument"},
      {{"-portal"}, ""},
      {{"-publiclobbyx"}, ""},
      {{"-log", "-x", "-LOG"}, "duplicate extra startup argument \"-LOG\""},
      {{"-name=\"a b\"", "-NAME=\"A B\""},
       "duplicate extra startup argument \"-NAME=\\\"A B\\\"\""},
      {{"-x\nA", "-publiclobby"}, "extra startup arguments cannot contain newlines"},
  };
  for (const Case& c : cases) {
    Status st = ValidateManagedStartupArgsValues({false, c.args});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), "managed startup args invalid: " + c.want);
    EXPECT_TRUE(IsError(st.error(), kManagedStartupArgsInvalid));
  }
}

TEST(ManagedStartupArgs, RevisionIsTheHashOfTheNormalisedJSON) {
  EXPECT_EQ(ManagedStartupArgsRevision({}),
            Sha256Hex(R"({"publicLobby":false,"extraArguments":[]})"));
  EXPECT_EQ(ManagedStartupArgsRevision({true, {"-a<b>&", "x"}}),
            Sha256Hex(R"({"publicLobby":true,"extraArguments":["-a\u003cb\u003e\u0026","x"]})"));
  const std::string base = ManagedStartupArgsRevision({false, {"-a", "-b"}});
  EXPECT_EQ(ManagedStartupArgsRevision({false, {" -a ", "", "-b\t"}}), base);
  EXPECT_NE(ManagedStartupArgsRevision({false, {"-b", "-a"}}), base);
  EXPECT_NE(ManagedStartupArgsRevision({true, {"-a", "-b"}}), base);
}

TEST(ManagedStartupArgs, LaunchArguments) {
  EXPECT_EQ(BuildManagedLaunchArguments(std::nullopt, {}), Args{});
  EXPECT_EQ(BuildManagedLaunchArguments(8211, {true, {" -log ", "-name=My Server"}}),
            (Args{"-publiclobby", "-port=8211", "-log", "-name=My Server"}));
  EXPECT_EQ(BuildManagedLaunchArguments(0, {false, {}}), Args{"-port=0"});
  EXPECT_EQ(BuildManagedLaunchArguments(std::nullopt, {true, {}}), Args{"-publiclobby"});
}

TEST(ManagedStartupArgs, DocumentWithNothingSet) {
  auto doc = BuildManagedStartupArgsDocument("  ", std::nullopt, {false, {"", "  "}});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->executable_path, "");
  EXPECT_FALSE(doc->derived_public_port.has_value());
  EXPECT_EQ(
      EncodeManagedStartupArgsDocument(*doc),
      "{\"revision\":\"" + ManagedStartupArgsRevision({}) +
          R"(","executablePath":"","values":{"publicLobby":false,"extraArguments":[]},"launchPreview":[]})");
}

TEST(ManagedStartupArgs, DocumentWithPortAndArguments) {
  auto doc = BuildManagedStartupArgsDocument(" /srv/pal/PalServer.exe\n", 8211,
                                             {true, {"-log ", " -useperfthreads"}});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(EncodeManagedStartupArgsDocument(*doc),
            "{\"revision\":\"" + doc->revision +
                R"(","executablePath":"/srv/pal/PalServer.exe","derivedPublicPort":8211,)"
                R"("values":{"publicLobby":true,"extraArguments":["-log","-useperfthreads"]},)"
                R"("launchPreview":["-publiclobby","-port=8211","-log","-useperfthreads"]})");
  EXPECT_EQ(doc->revision, ManagedStartupArgsRevision({true, {"-log", "-useperfthreads"}}));

  auto invalid = BuildManagedStartupArgsDocument("x", 8211, {false, {"-port=1"}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(IsError(invalid.error(), kManagedStartupArgsInvalid));
}

TEST(ManagedStartupArgs, JSONDecoding) {
  auto j =
      ParseJSON(R"({"BaseRevision":"r1","values":{"publiclobby":true,"extraArguments":null}})");
  ASSERT_TRUE(j.has_value());
  ManagedStartupArgsUpdateInput input;
  input.values.extra_arguments = {"kept"};
  ASSERT_TRUE(DecodeManagedStartupArgsUpdateInput(*j, &input).has_value());
  EXPECT_EQ(input.base_revision, "r1");
  EXPECT_TRUE(input.values.public_lobby);
  EXPECT_TRUE(input.values.extra_arguments.empty());  // null empties a list

  auto bad = ParseJSON(R"({"extraArguments":["a",1]})");
  ASSERT_TRUE(bad.has_value());
  ManagedStartupArgsValues v;
  EXPECT_FALSE(DecodeManagedStartupArgsValues(*bad, &v).has_value());
}

}  // namespace
}  // namespace vesk::palworld
