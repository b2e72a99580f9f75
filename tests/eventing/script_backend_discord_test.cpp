// The Discord built-ins of the store's backend, with recording fakes in the Discord slot (one
// offering every capability, one lacking each) and a real store for the channel mappings:
// the results and failures of the send, embed, status and message-action built-ins, their check
// order, previews without calls, the script-target rule, the look-ups, the embed options and
// the mention grants the calls hand on.
#include "eventing/script_backend_discord.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/discord_settings.h"
#include "eventing/script_backend_store.h"
#include "run_script.h"
#include "script/specs.h"
#include "support/db_store_fixture.h"

namespace vesk::eventing {

using script::DiscordMentionGrant;
using script::InitScriptBuiltins;
using script::ScriptBuiltinBackend;
using script::ScriptExecState;
using script::ScriptObjectEntry;
using script::ScriptValue;
using script::ScriptWrapperInvocation;

namespace {

ScriptValue Str(std::string_view s) { return ScriptValue::FromString(s); }
ScriptValue Num(double n) { return ScriptValue::FromNumber(n); }
ScriptValue Obj(std::vector<ScriptObjectEntry> e) { return ScriptValue::FromObject(std::move(e)); }

// Has 18 digits and so passes the message ID check, which refuses 16 digits and takes 17.
constexpr const char* kMessageID = "123456789012345678";

// One call that reached the fake.
struct DiscordCall {
  std::string op;
  // In the order of the fake's parameters, without the context. Numbers are kept as text, so a
  // thread's minutes are compared as "1440".
  std::vector<std::string> args;
  // Unset for operations that take no mentions, which keeps "not part of this call" apart from
  // "passed, but nobody may be pinged".
  std::optional<DiscordAllowedMentions> mentions;
  // Filled by SendEmbedMessage alone, and empty there too when the embed has no options.
  std::optional<DiscordEmbedOptions> options;
};

// What every capability of the fakes records into and answers with.
struct Recorder {
  std::vector<DiscordCall> calls;
  // Stays in force until it is reset, so one setting covers several calls in a row.
  std::optional<Error> fail;  // every call fails with it
  // The one ID handed back for new messages and threads. It differs from kMessageID, so a result
  // that mixed up the two would show.
  std::string made = "555555555555555555";
  // True by default, so a false from a look-up must come from the backend itself, as in a preview
  // or for a closed channel.
  bool answer = true;

  // The call is noted before the failure is returned, so a failed call is visible in calls like
  // one that worked. Made and Answer go through here, which keeps it at one entry per call.
  Status Done(DiscordCall call) {
    calls.push_back(std::move(call));
    if (fail) return Fail(*fail);
    return {};
  }
  // An error from Done is returned at once; the ID is given only when the call succeeds.
  Result<std::string> Made(DiscordCall call) {
    VESK_RETURN_IF_ERROR(Done(std::move(call)));
    return made;
  }
  Result<bool> Answer(DiscordCall call) {
    VESK_RETURN_IF_ERROR(Done(std::move(call)));
    return answer;
  }
};

// Notes what the backend passes on and never looks at the context. The recorder is shared with the
// look-up and presence fakes of the same attachment, so calls shows the order across them.
class RecordingMessenger : public DiscordMessenger {
 public:
  explicit RecordingMessenger(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status AddReaction(const ContextPtr&, const std::string& c, const std::string& m,
                     const std::string& e) override {
    return r_->Done({"AddReaction", {c, m, e}});
  }
  Status DeleteMessage(const ContextPtr&, const std::string& c, const std::string& m) override {
    return r_->Done({"DeleteMessage", {c, m}});
  }
  Status EditMessage(const ContextPtr&, const std::string& c, const std::string& m,
                     const std::string& t, const DiscordAllowedMentions& a) override {
    // The braces fill DiscordCall in member order: the operation, its arguments, then the
    // mentions. The options stay unset.
    return r_->Done({"EditMessage", {c, m, t}, a});
  }
  Status PinMessage(const ContextPtr&, const std::string& c, const std::string& m) override {
    return r_->Done({"PinMessage", {c, m}});
  }
  Result<std::string> ReplyMessage(const ContextPtr&, const std::string& c, const std::string& m,
                                   const std::string& t, const DiscordAllowedMentions& a) override {
    return r_->Made({"ReplyMessage", {c, m, t}, a});
  }
  Result<std::string> SendEmbedMessage(const ContextPtr&, const std::string& c,
                                       const std::string& title, const std::string& description,
                                       const std::optional<DiscordEmbedOptions>& o,
                                       const std::string& content,
                                       const DiscordAllowedMentions& a) override {
    // The mentions come before the options here because DiscordCall declares them so, although the
    // parameters arrive the other way round. The texts are listed as title, description, content,
    // and an absent one is an empty string, as in "SendEmbedMessage(general,,D,c)".
    return r_->Made({"SendEmbedMessage", {c, title, description, content}, a, o});
  }
  Result<std::string> SendMessageWithMentions(const ContextPtr&, const std::string& c,
                                              const std::string& t,
                                              const DiscordAllowedMentions& a) override {
    return r_->Made({"SendMessageWithMentions", {c, t}, a});
  }
  Result<std::string> StartThread(const ContextPtr&, const std::string& c, const std::string& m,
                                  const std::string& name, int minutes) override {
    // The minutes land at index 3, which is where the archive test reads them.
    return r_->Made({"StartThread", {c, m, name, std::to_string(minutes)}});
  }
  Status UnpinMessage(const ContextPtr&, const std::string& c, const std::string& m) override {
    return r_->Done({"UnpinMessage", {c, m}});
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Answers yes to each question by default. Only the arguments are noted, so tests tell from them
// whether user and role came in the right order.
class RecordingLookups : public DiscordLookupProvider {
 public:
  explicit RecordingLookups(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Result<bool> ChannelExists(const ContextPtr&, const std::string& c) override {
    return r_->Answer({"ChannelExists", {c}});
  }
  Result<bool> RoleExists(const ContextPtr&, const std::string& id) override {
    return r_->Answer({"RoleExists", {id}});
  }
  Result<bool> UserHasRole(const ContextPtr&, const std::string& u,
                           const std::string& role) override {
    return r_->Answer({"UserHasRole", {u, role}});
  }
  Result<bool> UserInGuild(const ContextPtr&, const std::string& u) override {
    return r_->Answer({"UserInGuild", {u}});
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// The kind is noted as it was passed, so a change of its case on the way would be visible.
class RecordingPresence : public DiscordPresenceSetter {
 public:
  explicit RecordingPresence(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status SetPresence(const std::string& kind, const std::string& text) override {
    return r_->Done({"SetPresence", {kind, text}});
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// An attachment offering the capabilities `Caps`.
template <class... Caps>
class FakeDiscord final : public BackendAttachment, public Caps... {
 public:
  // The recorder is copied into each base and not moved, since the expansion uses r once for each
  // capability. The bases the object has decide what the backend can do with it: without
  // DiscordMessenger, for example, a send is answered with "discord_unavailable".
  explicit FakeDiscord(std::shared_ptr<Recorder> r) : Caps(r)... {}
};

// The values after kAll each leave out one capability. That is a different failure from kNone,
// where the slot is empty and the answer is "discord_disabled".
enum class Attached { kNone, kAll, kNoMessenger, kNoLookups, kNoPresence };

// Sets up a real store, the backend under test and one recorder. Tests call Attach to fill the
// Discord slot, then call the backend and compare its result and what the recorder holds.
class DiscordBackendTest : public vesk::testing::DbStoreTest {
 protected:
  // The base class goes first because the backend is built on its store_.
  void SetUp() override {
    DbStoreTest::SetUp();
    InitScriptBuiltins();
    backend_ = std::make_shared<StoreScriptBuiltinBackend>(store_);
    recorder_ = std::make_shared<Recorder>();
  }

  // Replaces whatever the slot held, so one test can go through several attachments. They all
  // write into recorder_, which keeps its calls until the test clears them.
  void Attach(Attached what) {
    std::shared_ptr<BackendAttachment> a;
    switch (what) {
      // The pointer stays null and is still handed to SetDiscordManager, which empties the slot
      // left by the case before.
      case Attached::kNone:
        break;
      case Attached::kAll:
        a = std::make_shared<FakeDiscord<RecordingMessenger, RecordingLookups, RecordingPresence>>(
            recorder_);
        break;
      case Attached::kNoMessenger:
        a = std::make_shared<FakeDiscord<RecordingLookups, RecordingPresence>>(recorder_);
        break;
      case Attached::kNoLookups:
        a = std::make_shared<FakeDiscord<RecordingMessenger, RecordingPresence>>(recorder_);
        break;
      case Attached::kNoPresence:
        a = std::make_shared<FakeDiscord<RecordingMessenger, RecordingLookups>>(recorder_);
        break;
    }
    backend_->SetDiscordManager(std::move(a));
  }

  // The base revision is read from the store just before the update, so a test can save twice and
  // the second save builds on the first.
  void SaveMappings(std::vector<db::DiscordChannelMapping> mappings) {
    db::DiscordSettingsInput in;
    in.channel_mappings = std::move(mappings);
    auto current = db::GetDiscordSettings(*store_);
    // A fatal failure leaves this helper but not the test that called it.
    ASSERT_TRUE(current.has_value());
    in.base_revision = current->revision;
    ASSERT_TRUE(db::UpdateDiscordSettings(*store_, in).has_value());
  }

  // "op(arg,...)" of every call that reached the fake, in order.
  std::string Calls() const {
    std::string got;
    for (const DiscordCall& call : recorder_->calls) {
      got += call.op + "(";
      // A comma goes before each argument but the first, and nothing separates two calls:
      // "A(x,y)B(z)". An empty text means that nothing reached the fake, so a single comparison
      // covers the number, order and arguments of the calls.
      for (size_t i = 0; i < call.args.size(); ++i) got += (i ? "," : "") + call.args[i];
      got += ")";
    }
    return got;
  }

  std::shared_ptr<StoreScriptBuiltinBackend> backend_;
  std::shared_ptr<Recorder> recorder_;
};

// This context never ends, so no call here stops because of it.
ContextPtr Ctx() { return Context::Background(); }

// ---- discord_send, discord_embed, discord_status.

TEST_F(DiscordBackendTest, SendEmbedAndStatusResults) {
  struct Case {
    std::string name;
    Attached attached;
    bool preview;
    // The built-ins take different arguments, so each case wraps its own call and one table can
    // serve them all.
    std::function<ScriptValue(ScriptBuiltinBackend&)> call;
    std::string want;
    // Counts what reached the fake. Zero proves that a refusal or a preview came about without
    // asking the manager.
    size_t calls;
  };
  // Declared ahead of the table because the lambdas capture it by reference.
  const DiscordMentionGrant none;
  // Blank arguments are refused first, in a preview too. Then a preview is answered, and after
  // that come the missing manager, the missing capability and the embed options. Results are
  // compared as whole text, with the keys in alphabetical order, so a field too many or too few
  // fails a case. The texts in the results are trimmed, as " nowhere " turning into "nowhere"
  // shows.
  const std::vector<Case> cases = {
      {"send: blank channel before the message", Attached::kAll, true,
       [&](auto& b) { return b.DiscordSend(Ctx(), "  ", "", none, true); },
       R"j({"action":"discord_send","errorCode":"invalid_argument","errorMessage":"A channel key or ID is required.","ok":false})j",
       0},
      {"send: blank message, in a preview too", Attached::kNone, true,
       [&](auto& b) { return b.DiscordSend(Ctx(), "general", " ", none, true); },
       R"j({"action":"discord_send","errorCode":"invalid_argument","errorMessage":"A message is required.","ok":false})j",
       0},
      {"send: a preview asks nobody, with no manager", Attached::kNone, true,
       [&](auto& b) { return b.DiscordSend(Ctx(), " nowhere ", " hi ", none, true); },
       R"j({"action":"discord_send","channel":"nowhere","message":"hi","ok":true,"preview":true})j",
       0},
      {"send: no manager", Attached::kNone, false,
       [&](auto& b) { return b.DiscordSend(Ctx(), "general", "hi", none, false); },
       R"j({"action":"discord_send","errorCode":"discord_disabled","errorMessage":"Discord is not configured or enabled.","ok":false})j",
       0},
      {"send: no message operations", Attached::kNoMessenger, false,
       [&](auto& b) { return b.DiscordSend(Ctx(), "general", "hi", none, false); },
       R"j({"action":"discord_send","errorCode":"discord_unavailable","errorMessage":"The Discord manager does not support message operations.","ok":false})j",
       0},
      {"send: sent", Attached::kAll, false,
       [&](auto& b) { return b.DiscordSend(Ctx(), "general", " hi ", none, false); },
       R"j({"action":"discord_send","channel":"general","message":"hi","ok":true,"preview":false,"sentMessageId":"555555555555555555"})j",
       1},
      {"embed: both blank", Attached::kAll, true,
       [&](auto& b) {
         // A title of one space counts as blank, so neither text is there and even the preview is
         // refused.
         return b.DiscordEmbed(Ctx(), "general", " ", "", ScriptValue::Null(), none, true);
       },
       R"j({"action":"discord_embed","errorCode":"invalid_argument","errorMessage":"Either title or description is required.","ok":false})j",
       0},
      {"embed: a bad colour passes a preview", Attached::kNone, true,
       [&](auto& b) {
         // The options are not looked at in a preview, so the colour "red" goes unnoticed here and
         // fails in the real run below.
         return b.DiscordEmbed(Ctx(), "general", "", "d", Obj({{"color", Str("red")}}), none, true);
       },
       R"j({"action":"discord_embed","channel":"general","description":"d","ok":true,"preview":true})j",
       0},
      {"embed: no manager before the options", Attached::kNone, false,
       [&](auto& b) {
         // Two things are wrong at once, and the answer shows which is checked first: the missing
         // manager hides the bad colour.
         return b.DiscordEmbed(Ctx(), "general", "t", "", Obj({{"color", Str("red")}}), none,
                               false);
       },
       R"j({"action":"discord_embed","errorCode":"discord_disabled","errorMessage":"Discord is not configured or enabled.","ok":false})j",
       0},
      {"embed: the bad colour fails the real run", Attached::kAll, false,
       [&](auto& b) {
         // With a manager in place the same colour is reached and refused, still before anything
         // is sent.
         return b.DiscordEmbed(Ctx(), "general", "t", "", Obj({{"color", Str("red")}}), none,
                               false);
       },
       R"j({"action":"discord_embed","errorCode":"invalid_argument","errorMessage":"color must use the #RRGGBB form","ok":false})j",
       0},
      {"embed: sent without the message id", Attached::kAll, false,
       [&](auto& b) {
         // The blank title is left out of the result. The fake does return an ID, but the result
         // of discord_embed does not pass it on, unlike that of discord_send.
         return b.DiscordEmbed(Ctx(), "general", "", "d", ScriptValue::Null(), none, false);
       },
       R"j({"action":"discord_embed","channel":"general","description":"d","ok":true,"preview":false})j",
       1},
      {"status: blank kind", Attached::kAll, true,
       [&](auto& b) { return b.DiscordStatus(Ctx(), " ", "x", true); },
       R"j({"action":"discord_status","errorCode":"invalid_argument","errorMessage":"A presence kind is required: 'playing', 'watching', 'custom', or 'clear'.","ok":false})j",
       0},
      {"status: preview", Attached::kNone, true,
       [&](auto& b) { return b.DiscordStatus(Ctx(), "Playing", " x ", true); },
       R"j({"action":"discord_status","kind":"Playing","ok":true,"preview":true,"text":"x"})j", 0},
      {"status: no presence setter", Attached::kNoPresence, false,
       [&](auto& b) { return b.DiscordStatus(Ctx(), "clear", "", false); },
       R"j({"action":"discord_status","errorCode":"discord_unavailable","errorMessage":"Discord manager type assertion failed.","ok":false})j",
       0},
      {"status: set, kind as written", Attached::kAll, false,
       [&](auto& b) { return b.DiscordStatus(Ctx(), "Playing", "x", false); },
       R"j({"action":"discord_status","kind":"Playing","ok":true,"preview":false,"text":"x"})j", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder belongs to the whole test, so calls of the case before would be counted again
    // without this.
    recorder_->calls.clear();
    Attach(c.attached);
    EXPECT_EQ(c.call(*backend_).String(), c.want);
    EXPECT_EQ(recorder_->calls.size(), c.calls);
  }
}

TEST_F(DiscordBackendTest, FailedCallsCarryTheManagersText) {
  Attach(Attached::kAll);
  // The failure is set once and holds for the four calls below.
  recorder_->fail = Error("discord: not connected (state: disabled)");
  const DiscordMentionGrant none;
  // The code is the action's name with "_failed" behind it. Such a failure also repeats the
  // channel, the texts and the preview flag, where a refused argument is answered with action,
  // code, message and ok alone.
  EXPECT_EQ(
      backend_->DiscordSend(Ctx(), "general", "hi", none, false).String(),
      R"j({"action":"discord_send","channel":"general","errorCode":"discord_send_failed","errorMessage":"discord: not connected (state: disabled)","message":"hi","ok":false,"preview":false})j");
  EXPECT_EQ(
      backend_->DiscordEmbed(Ctx(), "general", "t", "d", ScriptValue::Null(), none, false).String(),
      R"j({"action":"discord_embed","channel":"general","description":"d","errorCode":"discord_embed_failed","errorMessage":"discord: not connected (state: disabled)","ok":false,"preview":false,"title":"t"})j");
  EXPECT_EQ(
      backend_->DiscordStatus(Ctx(), "watching", "x", false).String(),
      R"j({"action":"discord_status","errorCode":"discord_status_failed","errorMessage":"discord: not connected (state: disabled)","kind":"watching","ok":false,"preview":false})j");
  // The arguments of a message action come as a list: the channel, the message ID, then what the
  // action itself needs.
  const ScriptValue args[] = {Str("general"), Str(kMessageID), Str("text")};
  EXPECT_EQ(
      backend_->DiscordAction(Ctx(), "discord_reply", args, none, false).String(),
      R"j({"action":"discord_reply","channel":"general","errorCode":"discord_reply_failed","errorMessage":"discord: not connected (state: disabled)","message":"text","messageId":"123456789012345678","ok":false,"preview":false})j");
}

// ---- The eight message actions.

TEST_F(DiscordBackendTest, ActionResultsInCheckOrder) {
  struct Case {
    std::string name;
    std::string action;
    std::vector<ScriptValue> args;
    Attached attached;
    bool preview;
    std::string want;
    std::string call;  // "op(args...)" of the one call, "" for none
  };
  const std::string id = kMessageID;
  // The message is pasted between the quotes as it is, so it must already be escaped for JSON.
  // That is why the "discord_fly" case writes its inner quotes with backslashes in a raw literal.
  const auto invalid = [](std::string action, std::string message) {
    return R"({"action":")" + action + R"(","errorCode":"invalid_argument","errorMessage":")" +
           message + R"(","ok":false})";
  };
  // The channel is checked first, then the action's name, the message ID and the action's own
  // arguments, and the manager after these. "discord_fly" without a message ID is therefore an
  // unknown action, and a blank edit with no manager still reports the missing message. An ID is
  // made of digits alone: 17 of them pass, while 16, or 17 behind a plus sign, do not.
  // discord_embed_send has no message ID; its second argument is the embed object, whose content
  // alone is not enough and is not repeated in the result.
  const std::vector<Case> cases = {
      {"blank channel before the message id",
       "discord_delete",
       {Str("  "), Str("x")},
       Attached::kAll,
       false,
       invalid("discord_delete", "A channel key or ID is required."),
       ""},
      {"unknown action after the channel",
       "discord_fly",
       {Str("general")},
       Attached::kAll,
       false,
       invalid("discord_fly", R"(Unsupported Discord action \"discord_fly\".)"),
       ""},
      {"a 16-digit message id, in a preview too",
       "discord_pin",
       {Str("general"), Str("1234567890123456")},
       Attached::kNone,
       true,
       invalid("discord_pin", "A numeric Discord message ID is required."),
       ""},
      {"a signed message id",
       "discord_pin",
       {Str("general"), Str("+12345678901234567")},
       Attached::kAll,
       false,
       invalid("discord_pin", "A numeric Discord message ID is required."),
       ""},
      {"the message id before the action's own check",
       "discord_react",
       {Str("general"), Str("x"), Str("")},
       Attached::kAll,
       false,
       invalid("discord_react", "A numeric Discord message ID is required."),
       ""},
      {"preview with no manager",
       "discord_pin",
       {Str("general"), Str(id)},
       Attached::kNone,
       true,
       R"j({"action":"discord_pin","channel":"general","messageId":"123456789012345678","ok":true,"preview":true})j",
       ""},
      {"no manager",
       "discord_pin",
       {Str("general"), Str(id)},
       Attached::kNone,
       false,
       R"j({"action":"discord_pin","errorCode":"discord_disabled","errorMessage":"Discord is not configured or enabled.","ok":false})j",
       ""},
      {"no message operations",
       "discord_unpin",
       {Str("general"), Str(id)},
       Attached::kNoMessenger,
       false,
       R"j({"action":"discord_unpin","errorCode":"discord_unavailable","errorMessage":"The Discord manager does not support message operations.","ok":false})j",
       ""},
      {"own checks before the manager",
       "discord_edit",
       {Str("general"), Str(id), Str(" ")},
       Attached::kNone,
       false,
       invalid("discord_edit", "A message is required."),
       ""},
      {"a 17-digit message id passes",
       "discord_delete",
       {Str("general"), Str("12345678901234567")},
       Attached::kAll,
       false,
       R"j({"action":"discord_delete","channel":"general","messageId":"12345678901234567","ok":true,"preview":false})j",
       "DeleteMessage(general,12345678901234567)"},
      {"edit: no message id back",
       "discord_edit",
       {Str(" general "), Str(id), Str(" new ")},
       Attached::kAll,
       false,
       R"j({"action":"discord_edit","channel":"general","message":"new","messageId":"123456789012345678","ok":true,"preview":false})j",
       "EditMessage(general,123456789012345678,new)"},
      {"reply: the new message id",
       "discord_reply",
       {Str("general"), Str(id), Str("hi")},
       Attached::kAll,
       false,
       R"j({"action":"discord_reply","channel":"general","message":"hi","messageId":"123456789012345678","ok":true,"preview":false,"sentMessageId":"555555555555555555"})j",
       "ReplyMessage(general,123456789012345678,hi)"},
      {"react: blank emoji",
       "discord_react",
       {Str("general"), Str(id), Str(" ")},
       Attached::kAll,
       false,
       invalid("discord_react", "An emoji is required."),
       ""},
      {"react: the emoji trimmed",
       "discord_react",
       {Str("general"), Str(id), Str(" a/b?%c ")},
       Attached::kAll,
       false,
       R"j({"action":"discord_react","channel":"general","emoji":"a/b?%c","messageId":"123456789012345678","ok":true,"preview":false})j",
       "AddReaction(general,123456789012345678,a/b?%c)"},
      {"pin",
       "discord_pin",
       {Str("general"), Str(id)},
       Attached::kAll,
       false,
       R"j({"action":"discord_pin","channel":"general","messageId":"123456789012345678","ok":true,"preview":false})j",
       "PinMessage(general,123456789012345678)"},
      {"thread: blank name",
       "discord_thread_start",
       {Str("general"), Str(id), Str("")},
       Attached::kAll,
       false,
       invalid("discord_thread_start", "A thread name is required."),
       ""},
      {"thread: 1440 without minutes, threadId and no sentMessageId",
       "discord_thread_start",
       {Str("general"), Str(id), Str(" Topic ")},
       Attached::kAll,
       false,
       R"j({"action":"discord_thread_start","archiveMinutes":1440,"channel":"general","messageId":"123456789012345678","name":"Topic","ok":true,"preview":false,"threadId":"555555555555555555"})j",
       "StartThread(general,123456789012345678,Topic,1440)"},
      {"embed_send: no object",
       "discord_embed_send",
       {Str("general"), Str("text")},
       Attached::kAll,
       false,
       invalid("discord_embed_send", "An embed object is required."),
       ""},
      {"embed_send: content only",
       "discord_embed_send",
       {Str("general"), Obj({{"content", Str("c")}})},
       Attached::kAll,
       false,
       invalid("discord_embed_send", "The embed requires a title or a description."),
       ""},
      {"embed_send: the colour before the missing title",
       "discord_embed_send",
       {Str("general"), Obj({{"color", Str("#fff")}, {"url", Str("ftp://x")}})},
       Attached::kAll,
       false,
       invalid("discord_embed_send", "color must use the #RRGGBB form"),
       ""},
      {"embed_send: preview of the object",
       "discord_embed_send",
       {Str("general"), Obj({{"title", Str(" T ")}, {"content", Str("c")}})},
       Attached::kNone,
       true,
       R"j({"action":"discord_embed_send","channel":"general","ok":true,"preview":true,"title":"T"})j",
       ""},
      {"embed_send: sent with content",
       "discord_embed_send",
       {Str("general"), Obj({{"description", Str("D")}, {"content", Str(" c ")}})},
       Attached::kAll,
       false,
       R"j({"action":"discord_embed_send","channel":"general","description":"D","ok":true,"preview":false,"sentMessageId":"555555555555555555"})j",
       "SendEmbedMessage(general,,D,c)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->calls.clear();
    Attach(c.attached);
    // The empty braces are a grant that allows no mentions.
    EXPECT_EQ(backend_->DiscordAction(Ctx(), c.action, c.args, {}, c.preview).String(), c.want);
    // Also checks that there was no second call, since Calls() lists them all.
    EXPECT_EQ(Calls(), c.call);
  }
}

TEST_F(DiscordBackendTest, ArchiveMinutesAndTheReplyPing) {
  Attach(Attached::kAll);
  struct Case {
    ScriptValue minutes;
    std::string want;  // the minutes sent, or "refused"
  };
  // The four lengths the refusal names are taken as a number or as a text holding a whole number,
  // with a plus sign allowed. Blank text gives the default of 1440. Nothing is rounded or cut:
  // 60.5 and "60m" are refused instead of becoming 60, and 0 does not mean the default.
  const std::vector<Case> cases = {
      {Num(60), "60"},         {Str("+60"), "60"},     {Str("4320"), "4320"},
      {Str(" "), "1440"},      {Num(10080), "10080"},  {Num(0), "refused"},
      {Num(90), "refused"},    {Num(60.5), "refused"}, {Str("60m"), "refused"},
      {Str("-60"), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes.String());
    recorder_->calls.clear();
    const ScriptValue args[] = {Str("general"), Str(kMessageID), Str("T"), c.minutes};
    const ScriptValue out = backend_->DiscordAction(Ctx(), "discord_thread_start", args, {}, false);
    if (c.want == "refused") {
      EXPECT_EQ(out.Find("errorMessage")->String(),
                "archive_minutes must be 60, 1440, 4320, or 10080.");
      // The length is checked before the messenger is called, so no thread exists after a refusal.
      EXPECT_TRUE(recorder_->calls.empty());
    } else {
      // Fatal, because the recorded call is indexed on the next line.
      ASSERT_EQ(recorder_->calls.size(), 1u);
      EXPECT_EQ(recorder_->calls[0].args[3], c.want);
      EXPECT_EQ(out.Find("archiveMinutes")->String(), c.want);
    }
  }

  // The fourth argument of a reply pings its author when truthy: the text "false" is.
  const std::vector<std::pair<std::optional<ScriptValue>, bool>> pings = {
      {Str("false"), true},
      {ScriptValue::FromBool(true), true},
      {ScriptValue::FromBool(false), false},
      {ScriptValue::Null(), false},
      {std::nullopt, false}};
  for (const auto& [fourth, pinged] : pings) {
    recorder_->calls.clear();
    std::vector<ScriptValue> args = {Str("general"), Str(kMessageID), Str("hi")};
    // Leaves the list at three entries for the missing argument instead of passing a null.
    if (fourth) args.push_back(*fourth);
    backend_->DiscordAction(Ctx(), "discord_reply", args, {}, false);
    ASSERT_EQ(recorder_->calls.size(), 1u);
    // The optional can be read without a check because ReplyMessage sets it on every call. The
    // grant passed in is empty, so the flag comes from the fourth argument alone.
    EXPECT_EQ(recorder_->calls[0].mentions->replied_user, pinged)
        << (fourth ? fourth->String() : "none");
  }
}

// ---- Channels scripts may name.

TEST_F(DiscordBackendTest, OnlyScriptTargetMappingsGoOn) {
  // One mapping has both flags on and the other two lack one each, so the test shows that both are
  // needed before a script may use a key.
  SaveMappings({
      {.key = "open",
       .channel_id = "111111111111111111",
       .enabled = true,
       .script_target_enabled = true},
      {.key = "closed",
       .channel_id = "222222222222222222",
       .enabled = true,
       .script_target_enabled = false},
      {.key = "off",
       .channel_id = "333333333333333333",
       .enabled = false,
       .script_target_enabled = true},
  });
  Attach(Attached::kAll);
  struct Case {
    std::string channel;
    bool goes_on;
  };
  // The rule covers names that match a mapping's key exactly. Everything else goes on to the
  // manager: a key nobody mapped, a key in another case, and a raw ID, even when that ID belongs
  // to the closed mapping.
  const std::vector<Case> cases = {
      {"open", true},
      {"closed", false},
      {"off", false},
      {"unmapped", true},            // the manager answers "unknown channel key"
      {"22222222222222222", true},   // 17 digits: a raw id
      {"222222222222222222", true},  // the closed mapping's own id, raw
      {"Closed", true},              // keys are exact
  };
  const DiscordMentionGrant none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    recorder_->calls.clear();
    // The added blanks show that the name is trimmed before it is compared with the keys.
    // Otherwise " closed " would count as unmapped and go on.
    const ScriptValue sent = backend_->DiscordSend(Ctx(), " " + c.channel + " ", "hi", none, false);
    const ScriptValue action_args[] = {Str(c.channel), Str(kMessageID)};
    const ScriptValue pinned =
        backend_->DiscordAction(Ctx(), "discord_pin", action_args, none, false);
    const std::vector<std::string> texts = {c.channel};
    const ScriptValue exists =
        backend_->DiscordLookup(Ctx(), "discord_channel_exists", texts, false);
    if (c.goes_on) {
      // One call each for the send, the pin and the look-up.
      EXPECT_EQ(recorder_->calls.size(), 3u);
      EXPECT_EQ(sent.Find("ok")->String(), "true");
      EXPECT_EQ(exists.Find("result")->String(), "true");
      continue;
    }
    // The refusal is made from the stored mappings, so the manager hears of none of the three
    // calls.
    EXPECT_TRUE(recorder_->calls.empty());
    const std::string refusal = "discord: channel \"" + c.channel + "\" is not enabled for scripts";
    EXPECT_EQ(sent.Find("errorCode")->String(), "discord_send_failed");
    EXPECT_EQ(sent.Find("errorMessage")->String(), refusal);
    EXPECT_EQ(sent.Find("channel")->String(), c.channel);
    EXPECT_EQ(pinned.Find("errorCode")->String(), "discord_pin_failed");
    EXPECT_EQ(pinned.Find("errorMessage")->String(), refusal);
    // The look-up treats a closed channel as one that does not exist. It succeeds with false,
    // where the send and the pin fail with an error.
    EXPECT_EQ(exists.String(),
              R"j({"action":"discord_channel_exists","ok":true,"preview":false,"result":false})j");
  }
  // The mappings are read at each call: opening one lets the next call through.
  SaveMappings({{.key = "closed",
                 .channel_id = "222222222222222222",
                 .enabled = true,
                 .script_target_enabled = true}});
  recorder_->calls.clear();
  // The same backend_ refused this key above, so the new answer comes from the store and not from
  // something the backend kept.
  EXPECT_EQ(backend_->DiscordSend(Ctx(), "closed", "hi", none, false).Find("ok")->String(), "true");
  EXPECT_EQ(recorder_->calls.size(), 1u);
}

// ---- Look-ups.

TEST_F(DiscordBackendTest, LookupResults) {
  struct Case {
    std::string name;
    std::string lookup;
    std::vector<std::string> texts;
    Attached attached;
    bool preview;
    std::string want;
    std::string call;
  };
  // Two different IDs of 17 digits, so that swapping user and role on the way to the fake would
  // change the recorded text.
  const std::string u = "12345678901234567", r = "98765432109876543";
  // The texts are checked before the preview is answered, so a blank one fails there too. A list
  // that is too short is treated like a blank text. A good preview answers false although the fake
  // would say true, which proves that nobody was asked. An unknown name is refused without a call.
  const std::vector<Case> cases = {
      {"blank argument, in a preview too",
       "discord_user_has_role",
       {u, " "},
       Attached::kNone,
       true,
       R"j({"action":"discord_user_has_role","errorCode":"invalid_argument","errorMessage":"A non-empty argument is required.","ok":false})j",
       ""},
      {"fewer texts than the look-up reads",
       "discord_user_has_role",
       {u},
       Attached::kAll,
       false,
       R"j({"action":"discord_user_has_role","errorCode":"invalid_argument","errorMessage":"A non-empty argument is required.","ok":false})j",
       ""},
      {"preview answers false and asks nobody",
       "discord_user_has_role",
       {u, r},
       Attached::kNone,
       true,
       R"j({"action":"discord_user_has_role","ok":true,"preview":true,"result":false})j",
       ""},
      {"no manager",
       "discord_role_exists",
       {r},
       Attached::kNone,
       false,
       R"j({"action":"discord_role_exists","errorCode":"discord_disabled","errorMessage":"Discord is not configured or enabled.","ok":false})j",
       ""},
      {"no look-ups",
       "discord_role_exists",
       {r},
       Attached::kNoLookups,
       false,
       R"j({"action":"discord_role_exists","errorCode":"discord_unavailable","errorMessage":"The Discord manager does not support guild lookups.","ok":false})j",
       ""},
      {"unknown look-up",
       "discord_guess",
       {r},
       Attached::kAll,
       false,
       R"j({"action":"discord_guess","errorCode":"invalid_argument","errorMessage":"Unsupported Discord lookup \"discord_guess\".","ok":false})j",
       ""},
      {"has role",
       "discord_user_has_role",
       {u, r},
       Attached::kAll,
       false,
       R"j({"action":"discord_user_has_role","ok":true,"preview":false,"result":true})j",
       "UserHasRole(12345678901234567,98765432109876543)"},
      {"in guild",
       "discord_user_in_guild",
       {u},
       Attached::kAll,
       false,
       R"j({"action":"discord_user_in_guild","ok":true,"preview":false,"result":true})j",
       "UserInGuild(12345678901234567)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->calls.clear();
    Attach(c.attached);
    EXPECT_EQ(backend_->DiscordLookup(Ctx(), c.lookup, c.texts, c.preview).String(), c.want);
    // An empty expected text stands for no call at all, as in the refusals and the preview.
    EXPECT_EQ(Calls(), c.call);
  }
  Attach(Attached::kAll);
  // Set after the loop, so that the cases above still get answers.
  recorder_->fail = Error("discord: no guild is configured");
  const std::vector<std::string> texts = {r};
  // A failed look-up gives the action, code, message and ok, without the preview flag and without
  // repeating the argument, unlike a failed send.
  EXPECT_EQ(
      backend_->DiscordLookup(Ctx(), "discord_role_exists", texts, false).String(),
      R"j({"action":"discord_role_exists","errorCode":"discord_role_exists_failed","errorMessage":"discord: no guild is configured","ok":false})j");
}

// ---- Embed options.

TEST(EmbedOptionsTest, Colours) {
  struct Case {
    ScriptValue value;
    std::optional<int64_t> want;  // nullopt: the colour error
  };
  // Behind "#" exactly six hex digits are wanted, in either case; without it the text must be a
  // decimal whole number, so "123456" is 123456 and "ff8800" is refused. Numbers lose their
  // fraction (255.9 gives 255) and have no range: -3 and 16777216, one above 0xFFFFFF, pass
  // unchanged. Blank and null give 0, the same as "#000000". Blanks around the text are dropped,
  // so " #0a0B0c " gives 0x0A0B0C, and a boolean is refused.
  const std::vector<Case> cases = {
      {Str("#FF8800"), 0xFF8800},
      {Str("#ff8800"), 0xFF8800},
      {Str(" #0a0B0c "), 0x0A0B0C},
      {Str("#000000"), 0},
      {Str("0"), 0},
      {Str(""), 0},
      {ScriptValue::Null(), 0},
      {Num(255.9), 255},
      {Num(-3), -3},
      {Num(16777216), 16777216},
      {Str("123456"), 123456},
      {Str("+12"), 12},
      {Str("ff8800"), std::nullopt},
      {Str("#fff"), std::nullopt},
      {Str("red"), std::nullopt},
      {ScriptValue::FromBool(true), std::nullopt},
      {Str("#ff88zz"), std::nullopt},
      {Str("1.5"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.String());
    Result<int64_t> got = ParseEmbedColor(c.value);
    // Asks whether a value is expected, not whether it is nonzero, so the cases that want 0 are
    // compared too.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "color must use the #RRGGBB form");
    }
  }
}

TEST(EmbedOptionsTest, AddressesAndTheOptionsObject) {
  struct Case {
    std::string text;
    std::string want;  // the address, or "error"
  };
  // The scheme is matched without regard to case, and the text is returned as written apart from
  // the outer blanks. Blank text is no error and gives an empty address. A scheme with nothing
  // behind it is refused, like a missing or a different one.
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"  HTTP://Example.com/X  ", "HTTP://Example.com/X"},  // kept as written, trimmed
      {"HtTpS://x.test", "HtTpS://x.test"},
      {"", ""},
      {"   ", ""},
      {"ftp://example.com/a", "error"},
      {"example.com/a", "error"},
      {"https://", "error"},
      {"javascript:alert(1)", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The first argument is the name the error message puts in front, so the caller decides which
    // field is blamed.
    Result<std::string> got = ParseEmbedURL("imageUrl", Str(c.text));
    if (c.want == "error") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "imageUrl must be an http or https URL");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }

  // Nothing from an empty object or a non-object; "Color" is not "color"; footer any value.
  EXPECT_FALSE(BuildEmbedOptions(ScriptValue::EmptyObject())->has_value());
  // The arrow passes through the Result, so this asks about the optional inside. Having no options
  // is a success that holds nothing, not an error.
  EXPECT_FALSE(BuildEmbedOptions(ScriptValue::Null())->has_value());
  auto options = BuildEmbedOptions(Obj({{"Color", Str("#ff0000")},
                                        {"footer", Num(5)},
                                        {"url", Str(" ")},
                                        {"thumbnailUrl", ScriptValue::Null()}}));
  // Two layers are opened in turn: first that there was no error, then that there are options.
  ASSERT_TRUE(options.has_value());
  ASSERT_TRUE(options->has_value());
  // Comparing the whole struct also shows what was left out: the misspelt key leaves the colour at
  // 0, and the blank url and the null thumbnail leave their fields empty. The number 5 has become
  // the text "5".
  EXPECT_EQ(**options, (DiscordEmbedOptions{.color = 0, .footer = "5"}));
  // A colour error before an address error; the addresses in the order url, imageUrl,
  // thumbnailUrl.
  auto both = BuildEmbedOptions(Obj({{"color", Str("nope")}, {"url", Str("ftp://x")}}));
  // Both values are bad and only the colour is reported, since building stops at the first error.
  EXPECT_EQ(both.error().message(), "color must use the #RRGGBB form");
  // The object lists thumbnailUrl first and url last, yet url is the one reported. The order is
  // fixed by the code and does not follow the script's object.
  auto addresses = BuildEmbedOptions(
      Obj({{"thumbnailUrl", Str("x")}, {"imageUrl", Str("y")}, {"url", Str("ftp://z")}}));
  EXPECT_EQ(addresses.error().message(), "url must be an http or https URL");
  auto later = BuildEmbedOptions(Obj({{"thumbnailUrl", Str("x")}, {"imageUrl", Str("y")}}));
  EXPECT_EQ(later.error().message(), "imageUrl must be an http or https URL");
}

// ---- Through the interpreter: the evaluators, their grants and their records.

class DiscordScriptTest : public DiscordBackendTest {
 protected:
  // Runs a script through the interpreter with the fixture's backend. Both lambdas capture by
  // reference, which works because RunScript uses them before it returns. Wrappers are copied out
  // in the second one, as the state belongs to the run.
  testing::ScriptRun Run(std::string_view script, bool preview = false) {
    testing::RunOptions options;
    options.prepare = [&](ScriptExecState& state) {
      state.backend = backend_;
      state.preview = preview;
    };
    options.after = [&](const ScriptExecState& state) { wrappers_ = state.wrappers; };
    return testing::RunScript(script, options);
  }
  // Overwritten by each Run, so it holds the records of the latest script alone.
  std::vector<ScriptWrapperInvocation> wrappers_;
};

TEST_F(DiscordScriptTest, GrantsOfTheSentValuesOnly) {
  Attach(Attached::kAll);
  // Two different IDs, so that a role put among the users, or the reverse, would not compare
  // equal.
  const std::string u = "111111111111111111", r = "222222222222222222";
  struct Case {
    std::string name;
    std::string script;
    DiscordAllowedMentions want;
  };
  // A grant belongs to the value that a mention built-in made, not to its text: the literal
  // "@everyone <@...>" pings nobody. Joining with + or concat keeps it; trim, a global and a
  // member of an object lose it. In the merged case local.x appears twice and the role once, which
  // gives one user and one role. Grants in the channel argument are ignored, while those in the
  // optional arguments of discord_embed count.
  const std::vector<Case> cases = {
      {"inert by default", R"(discord_send("general", "@everyone <@)" + u + R"(>"))", {}},
      {"everyone joined with +",
       R"(discord_send("general", discord_mention_everyone() + " " + "hi"))",
       {.everyone = true}},
      {"duplicates merged in first-seen order",
       R"(set local.x = discord_mention_user(")" + u + R"(")
discord_send("general", "a " + local.x + concat(discord_mention_role(")" +
           r + R"("), local.x)))",
       {.user_ids = {u}, .role_ids = {r}}},
      {"lost through trim",
       R"(discord_send("general", trim(discord_mention_user(")" + u + R"("))))",
       {}},
      {"lost through a global",
       R"(set global.m = discord_mention_user(")" + u + R"(")
discord_send("general", global.m))",
       {}},
      {"not from the channel",
       R"(discord_send(discord_mention_everyone() + "x", "hi " + discord_mention_user(")" + u +
           R"(")))",
       {.user_ids = {u}}},
      {"here is everyone",
       R"(discord_send("general", discord_mention_here()))",
       {.everyone = true}},
      {"not from inside an embed object",
       R"(set local.e.title = discord_mention_user(")" + u + R"(")
discord_embed_send("general", local.e))",
       {}},
      {"the embed's option arguments count",
       R"(discord_embed("general", "t", "d", null, null, discord_mention_role(")" + r + R"(")))",
       {.role_ids = {r}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->calls.clear();
    testing::ScriptRun run = Run(c.script);
    // An error would mean that nothing was sent, so the case ends here before the recorder is
    // read.
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(recorder_->calls.size(), 1u);
    // The mentions must be passed even when they allow nothing. An unset value would mean that the
    // call never carried the grant.
    ASSERT_TRUE(recorder_->calls[0].mentions.has_value());
    // Compares the complete set, so a grant too many fails a case just as a missing one does.
    EXPECT_EQ(*recorder_->calls[0].mentions, c.want);
  }
}

TEST_F(DiscordScriptTest, EvaluatorsRecordAndRaise) {
  Attach(Attached::kAll);
  // The embed's optional arguments: null and blank ones left out, the others as values.
  testing::ScriptRun run = Run(
      R"(set local.r = discord_embed("general", "T", "", null, " https://x.test ", 5, "", "https://t.test"))");
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(recorder_->calls.size(), 1u);
  EXPECT_EQ(*recorder_->calls[0].options,
            (DiscordEmbedOptions{
                .url = "https://x.test", .footer = "5", .thumbnail_url = "https://t.test"}));
  ASSERT_EQ(wrappers_.size(), 1u);
  EXPECT_EQ(wrappers_[0].name, "discord_embed");
  EXPECT_EQ(wrappers_[0].requested_target, "general");
  // The record joins title and description into one text and keeps the blank one as "".
  EXPECT_EQ(wrappers_[0].message, R"(title="T" description="")");

  // Actions record name, status and error alone, in a preview too; look-ups record nothing.
  recorder_->calls.clear();
  // The first line fails on its one-digit ID, and the run goes on because an action returns its
  // refusal as a value. The second succeeds as a preview. The third is a look-up and leaves no
  // record, so two remain.
  run = Run(R"(discord_pin("general", "1")
discord_delete("general", "123456789012345678")
set local.ok = discord_user_in_guild("123456789012345678"))",
            /*preview=*/true);
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(recorder_->calls.empty());
  ASSERT_EQ(wrappers_.size(), 2u);
  // A whole-struct comparison: it would fail if the record also named a target or a message.
  EXPECT_EQ(wrappers_[0], (ScriptWrapperInvocation{
                              .name = "discord_pin",
                              .status = "failed",
                              .error_code = "invalid_argument",
                              .error_message = "A numeric Discord message ID is required.",
                          }));
  EXPECT_EQ(wrappers_[1],
            (ScriptWrapperInvocation{.name = "discord_delete", .status = "succeeded"}));
  // The preview's false reaches the script as a bare boolean and not as a result object.
  EXPECT_NE(run.locals.find("ok=boolean:false"), std::string::npos) << run.locals;

  // A failed look-up is a script error behind its line.
  recorder_->fail = Error("discord: not connected (state: disabled)");
  // The look-up stands on the second line to show that the error names the line it happened on. A
  // script gets a plain boolean from a look-up, so a failure ends the run instead of being
  // returned as an action's is.
  run = Run("set local.a = 1\nset local.ok = discord_user_in_guild(\"123456789012345678\")");
  EXPECT_EQ(run.error, "line 2: discord_user_in_guild: discord: not connected (state: disabled)");
  // A preview skips the question to the manager but not the check for blank arguments, so it
  // raises the same way. The error names the look-up and leaves out the code.
  run = Run(R"(set local.ok = discord_user_has_role("1", " "))", /*preview=*/true);
  EXPECT_EQ(run.error, "line 1: discord_user_has_role: A non-empty argument is required.");
}

TEST(DiscordMentionBuildersTest, TextsAndRefusals) {
  InitScriptBuiltins();
  // An ID is trimmed and must then be 17 to 20 digits: 16 and 21 are refused at either end, and so
  // is a plus sign. A bad ID raises an error, so no half-built mention can end up in a message.
  // Users and roles differ by the "&" in the text, and the error names the built-in that was
  // called.
  const testing::EvaluateCase cases[] = {
      {R"(discord_mention_user(" 12345678901234567 "))", "string:<@12345678901234567>"},
      {R"(discord_mention_role("12345678901234567890"))", "string:<@&12345678901234567890>"},
      {"discord_mention_everyone()", "string:@everyone"},
      {"discord_mention_here()", "string:@here"},
      {R"(discord_mention_user("1234567890123456"))",
       "error: discord_mention_user requires a numeric Discord ID"},
      {R"(discord_mention_user("123456789012345678901"))",
       "error: discord_mention_user requires a numeric Discord ID"},
      {R"(discord_mention_role("+12345678901234567"))",
       "error: discord_mention_role requires a numeric Discord ID"},
      {R"(discord_mention_user("12345"))",
       "error: discord_mention_user requires a numeric Discord ID"},
  };
  testing::ExpectEvaluations(cases, {});
}

TEST(DiscordBackendNoneTest, NoBackendAndTheBaseBackend) {
  InitScriptBuiltins();
  // Without a backend, actions answer "backend_unavailable" and look-ups raise it.
  EXPECT_EQ(
      testing::Evaluate(R"(discord_pin("general", "123456789012345678"))"),
      R"(object:{"action":"discord_pin","errorCode":"backend_unavailable","errorMessage":"The event wrapper backend is unavailable.","ok":false})");
  // The arguments are valid in both calls, so the missing backend is the only reason to fail. Here
  // too the action's answer is an object and the look-up's is an error without a code.
  EXPECT_EQ(testing::Evaluate(R"(discord_role_exists("123456789012345678"))"),
            "error: discord_role_exists: The event wrapper backend is unavailable.");
}

}  // namespace
}  // namespace vesk::eventing
