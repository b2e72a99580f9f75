// The task's JSON view and the decoding of a create or edit body.
#include "scheduler/views.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vesk::scheduler {
namespace {

// Gives the whole text that WriteJSON produces, so the tests can compare it exactly or search it
// for a run of neighbouring members.
std::string Encode(const ScheduledTaskView& view) {
  JSONWriter w;
  WriteJSON(w, view);
  return w.Take();
}

// Leaves the optional fields unset, so each test adds just what it checks. The script holds quotes
// to exercise escaping, and only updated_at has a fraction of a second.
db::ScheduledTask BaseTask() {
  db::ScheduledTask t;
  t.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  t.name = "Nightly";
  t.script = "say \"hi\"";
  t.script_version = "NS.v1";
  t.recurrence_type = "weekly";
  t.recurrence_at = "10:00";
  t.recurrence_timezone = "UTC";
  t.created_at = *ParseRFC3339("2024-05-01T10:00:00Z");
  t.updated_at = *ParseRFC3339("2024-05-01T10:00:00.25Z");
  return t;
}

TEST(TaskViewTest, AbsentFieldsAreLeftOutAndOrderIsFixed) {
  // Comparing the full string pins the member order. It also shows that description, enabled and
  // lastRunResult are written even when empty or false, while unset days, cron expression and run
  // times are left out.
  EXPECT_EQ(Encode(ScheduledTaskView{BaseTask()}),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Nightly","description":"",)"
            R"("script":"say \"hi\"","scriptVersion":"NS.v1","enabled":false,)"
            R"("recurrence":{"type":"weekly","at":"10:00","timezone":"UTC"},"lastRunResult":"",)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.25Z"})");
}

TEST(TaskViewTest, PresentFieldsAreShown) {
  db::ScheduledTask t = BaseTask();
  t.recurrence_days_of_week = {1, 5};
  t.recurrence_day_of_month = 3;
  // Set but empty still counts as present, so the view must write "cronExpression":"" and not drop
  // the member.
  t.recurrence_cron_expression = "";
  t.next_run_at = *ParseRFC3339("2024-05-06T10:00:00Z");
  t.last_run_at = *ParseRFC3339("2024-05-05T10:00:00.5Z");
  t.last_run_result = "success";
  const std::string json = Encode(ScheduledTaskView{t});
  EXPECT_NE(json.find(R"("recurrence":{"type":"weekly","at":"10:00","daysOfWeek":[1,5],)"
                      R"("dayOfMonth":3,"cronExpression":"","timezone":"UTC"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("nextRunAt":"2024-05-06T10:00:00Z","lastRunAt":"2024-05-05T10:00:00.5Z",)"
                      R"("lastRunResult":"success")"),
            std::string::npos)
      << json;
}

TEST(TaskViewTest, RequestKeepsAbsentAndEmptyApart) {
  // Every text passed in must be valid JSON. A parse failure is reported here, so a rejected body
  // below is rejected for its shape and not its syntax.
  auto decode = [](const char* text) {
    auto v = ParseJSON(text);
    EXPECT_TRUE(v.has_value());
    return DecodeScheduledTaskInput(*v);
  };
  // The spaces around the name survive decoding and the unknown member "extra" is ignored.
  auto absent = decode(R"({"name":" a ","recurrence":{"type":"cron"},"extra":1})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->name, " a ");
  EXPECT_FALSE(absent->recurrence_cron_expression.has_value());
  EXPECT_FALSE(absent->recurrence_day_of_month.has_value());
  // Weekdays not given are stored as an empty list, not as none.
  EXPECT_EQ(absent->recurrence_days_of_week, std::optional<std::vector<int>>(std::vector<int>{}));
  EXPECT_FALSE(absent->enabled);

  // Day 0 comes through as a present 0, so decoding does no range check on it; a missing name is
  // accepted too.
  auto empty = decode(
      R"({"enabled":true,"recurrence":{"cronExpression":"","dayOfMonth":0,"daysOfWeek":[1,2]}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->recurrence_cron_expression, std::optional<std::string>(""));
  EXPECT_EQ(empty->recurrence_day_of_month, std::optional<int64_t>(0));
  EXPECT_EQ(empty->recurrence_days_of_week, (std::vector<int>{1, 2}));
  EXPECT_TRUE(empty->enabled);

  // Each body has one member of the wrong type; 1.5 shows that a fractional day is refused, not
  // rounded.
  for (const char* bad :
       {R"({"name":1})", R"({"recurrence":{"dayOfMonth":1.5}})",
        R"({"recurrence":{"daysOfWeek":"1"}})", R"({"recurrence":[]})", R"({"enabled":"yes"})"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk::scheduler
