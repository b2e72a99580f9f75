/*
 * Checks that an error keeps its identity and its payload while text is added around its message,
 * and that the macros hand a failure up unchanged. Half fails on odd numbers and Quarter calls it
 * twice, so the number passed in decides which step fails.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

const ErrorKind kRCONFailed{"palworld rcon request failed"};
const ErrorKind kOther{"other"};

struct Payload {
  int code;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  VESK_ASSIGN_OR_RETURN(int half, Half(v));
  VESK_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, SentinelWrapAndDetailKeepIdentity) {
  Error detail = WithDetail(kRCONFailed, "missing auth response");
  EXPECT_EQ(detail.message(), "palworld rcon request failed: missing auth response");
  EXPECT_TRUE(IsError(detail, kRCONFailed));
  EXPECT_FALSE(IsError(detail, kOther));

  Error wrapped = Wrap(Wrap(detail, "broadcast"), "run script");
  EXPECT_EQ(wrapped.message(),
            "run script: broadcast: palworld rcon request failed: missing auth response");
  EXPECT_TRUE(IsError(wrapped, kRCONFailed));
  EXPECT_FALSE(IsError(Error("palworld rcon request failed"), kRCONFailed))
      << "identity is the sentinel, not its text";
}

TEST(ErrorTest, PayloadSurvivesWrapping) {
  Error e = Error("bad").WithPayload(Payload{7});
  Error w = Wrap(e, "outer");
  ASSERT_NE(w.As<Payload>(), nullptr);
  EXPECT_EQ(w.As<Payload>()->code, 7);
  // The lookup goes by the payload's own type: Payload holds an int, yet asking for int finds
  // nothing.
  EXPECT_EQ(w.As<int>(), nullptr);
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and Half(3) fails, so the message names 3, which shows that the second step
  // returned early.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd value 3");
  EXPECT_EQ(fmt::format("x: {}", r.error()), "x: odd value 3");
}

}  // namespace
}  // namespace vesk
