/*
 * Turns errors into HTTP answers through a table of rows and checks the outcome. One test sends
 * each error through MapError and compares status, JSON body and content type; the other asks
 * LookupError for a row directly. Both use the two file-level sentinels, whose addresses are the
 * row keys, so a match rests on identity and not on text.
 */
#include "api/error_map.h"

#include <gtest/gtest.h>

#include "api/response.h"

namespace vesk::api {
namespace {

const ErrorKind kFirst{"first refusal"};
const ErrorKind kSecond{"second refusal"};

// Order matters: an error of both kinds must get 409 from the earlier row, not 401.
constexpr ErrorRow kTable[] = {
    {&kFirst, 409, "first_code", "First message."},
    {&kSecond, 401, "second_code", "Second message."},
    {nullptr, 500, "default_code", "Default message."},
};

TEST(ErrorMapTest, FirstMatchingSentinelElseTheDefaultRow) {
  struct Case {
    Error err;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {Error(kFirst), 409, "first_code", "First message."},
      {Error(kSecond), 401, "second_code", "Second message."},
      // Identity survives wrapping and detail; the text plays no part.
      {Wrap(WithDetail(kSecond, "detail"), "step"), 401, "second_code", "Second message."},
      {Error("second refusal"), 500, "default_code", "Default message."},
      // An error of both kinds gets the earlier row.
      {Error(kSecond).AlsoIs(kFirst), 409, "first_code", "First message."},
      {Error("database is locked"), 500, "default_code", "Default message."},
  };
  for (const auto& c : cases) {
    http::Response resp = MapError(c.err, kTable);
    EXPECT_EQ(resp.status, c.status) << c.err.message();
    EXPECT_EQ(resp.body, ErrorBody(c.code, c.message) + "\n") << c.err.message();
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  }
}

TEST(ErrorMapTest, TableWithoutDefaultRowAnswers500) {
  constexpr ErrorRow kNoDefault[] = {{&kFirst, 409, "first_code", "First message."}};
  EXPECT_EQ(LookupError(Error(kFirst), kNoDefault).code, "first_code");
  // The null kind shows that this row is not kNoDefault's own, whose kind is &kFirst.
  const ErrorRow& row = LookupError(Error(kSecond), kNoDefault);
  EXPECT_EQ(row.status, 500);
  EXPECT_EQ(row.kind, nullptr);
}

}  // namespace
}  // namespace vesk::api
