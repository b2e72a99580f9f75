// BuildCandidate: the fixed tokens of a game event, the optional ones only when not blank, and
// the candidate's own fields.
#include "eventing/candidate.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace vesk::eventing {
namespace {

db::PalEvent FullInput() {
  db::PalEvent in;
  in.event_type = " player.join ";
  in.event_id = " e-1 ";
  in.producer_session_id = " ps-1 ";
  in.sequence = 42;
  in.observed_via = " hook ";
  in.observation_confidence = " high ";
  in.event_time = *ParseRFC3339("2026-06-20T10:00:00.250+02:00");
  in.source = " quento ";
  in.server = db::PalEventServer{" inst "};
  in.player = db::PalEventPlayer{.name = " Ann ",
                                 .player_uid = " 765 ",
                                 .runtime_id = " 12 ",
                                 .identity_confidence = " stable "};
  in.raw_json = "\n {\"eventType\":\"player.join\"} \n";
  return in;
}

TEST(BuildCandidateTest, EveryTokenOfAFullEvent) {
  Candidate c = BuildCandidate(FullInput(), nullptr);
  EXPECT_EQ(c.key, "player.join");
  EXPECT_EQ(ToTS(c.occurred_at), "2026-06-20T08:00:00.25Z");
  EXPECT_EQ(c.source, "quento_dispatch");
  EXPECT_EQ(c.raw_line, "{\"eventType\":\"player.join\"}");
  const FlatTokenMap want = {
      {"$event_type", "player.join"},
      {"$event_key", "player.join"},
      {"$occurred_at_utc", "2026-06-20T08:00:00.25Z"},
      {"$producer_session_id", "ps-1"},
      {"$sequence", "42"},
      {"$source", "quento"},
      {"$server_instance_id", "inst"},
      {"$observed_via", "hook"},
      {"$observation_confidence", "high"},
      {"$event_id", "e-1"},
      {"$player.name", "Ann"},
      {"$player.uid", "765"},
      {"$player.runtimeId", "12"},
      {"$player.identityConfidence", "stable"},
  };
  EXPECT_EQ(c.tokens, want);
}

TEST(BuildCandidateTest, BlankOptionalTextsLeaveTheirTokensOut) {
  db::PalEvent in;
  in.event_type = "mod.ready";
  in.event_id = "  ";
  in.event_time = *ParseRFC3339("2026-06-20T17:37:01Z");
  in.observed_via = "\t";
  Candidate c = BuildCandidate(in, nullptr);
  // The six fixed tokens stand even when empty; "$sequence" is "0" for 0.
  const FlatTokenMap want = {
      {"$event_type", "mod.ready"},
      {"$event_key", "mod.ready"},
      {"$occurred_at_utc", "2026-06-20T17:37:01Z"},
      {"$producer_session_id", ""},
      {"$sequence", "0"},
      {"$source", ""},
  };
  EXPECT_EQ(c.tokens, want);
  in.sequence = -3;
  EXPECT_EQ(BuildCandidate(in, nullptr).tokens.at("$sequence"), "-3");
}

}  // namespace
}  // namespace vesk::eventing
