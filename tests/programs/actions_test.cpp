// Actions: verbs, validation of parameters, and the events each verb gives with lists,
// dosages and sequences taken from a list store in the run's variant.
#include "programs/actions.h"

#include <gtest/gtest.h>

#include "channel/media_payload.h"
#include "com/core/settings.h"
#include "com/lists/lists_storage.h"
#include "com/test_support.h"
#include "programs/exe_ctx.h"
#include "programs/program.h"
#include "programs_fixture.h"

namespace zelvoh::programs {
namespace {

// Checks how an action is recognised, validated and turned into player events. PlayOf() builds a
// play action from the default parameters and those a test writes; these come from a map, so they
// are recorded in key order and not as written. The first two tests take the text helpers and
// newConcreteAction() on their own. The ActionEvents tests pass actions through EventsOf() and
// read the queue entries back by name, path or number, changing the context's locale, variant and
// value between calls.
Action PlayOf(std::map<pKey, pValue> written, com::Layer layer = U'a') {
  Action action;
  action.actor = std::make_shared<Actor>(Actor{std::string(1, static_cast<char>(layer)) + "1", layer});
  action.verb = actionVerbs.play;
  action.params = defaultValuesForKeys(actionVerbs.play);
  int64_t position = 0;
  for (const auto& [key, value] : written) {
    action.params[key] = value;
    // Just the written keys get a position, so String() can leave the defaults out.
    action.order[position++] = key;
  }
  return action;
}

TEST(Actions, Verbs) {
  // The verb must match exactly and stand directly before the parenthesis, so "plays(x)" and "play
  // (x)" are both undefined.
  const std::pair<std::string, std::string> cases[] = {
      {"pause()", "pause"}, {"play(object:x)", "play"}, {"idle()", "idle"}, {"use(channel:x)", "use"},
      {"stop(x)", "undefined"}, {"plays(x)", "undefined"}, {"play (x)", "undefined"}, {"", "undefined"},
  };
  for (const auto& [text, verb] : cases) EXPECT_EQ(verbFromActString(text), verb) << text;
  EXPECT_EQ(defaultValuesForKeys("play").size(), 6u);
  EXPECT_EQ(defaultValuesForKeys("use"), (std::map<pKey, pValue>{{"cut", "true"}}));
  EXPECT_TRUE(defaultValuesForKeys("pause").empty());
  const pKeys keys{"object", "cut"};
  EXPECT_TRUE(keys.contains("cut"));
  EXPECT_FALSE(keys.contains("Cut"));
  EXPECT_EQ(keys.String(), "object, cut");

  EXPECT_EQ(ListIdFromPath("lists/Rock/lounge.json"), "lounge");
  EXPECT_EQ(ListIdFromPath("/lists/o/noext"), "noext");
  // Backslashes split a path too, and just the last extension is dropped: "a.b.json" gives "a.b".
  EXPECT_EQ(ListIdFromPath("c:\\lists\\a.b.json"), "a.b");
  // The other four play parameters keep their defaults and do not show; "cut" comes before
  // "object" by key order.
  EXPECT_EQ(PlayOf({{"object", "lounge"}, {"cut", "true"}}).String(), "a1->play (cut:true,object:lounge)");
}

TEST(Actions, ValidationInOrder) {
  // The program is empty, so validation accepts "lounge" without finding it there.
  auto program = std::make_shared<Program>();
  struct Case {
    Action action;
    std::string error;
  };
  Action use;
  use.verb = actionVerbs.use;
  use.params = {{"channel", "abc"}, {"cut", "true"}};
  Action useBadCut = use;
  useBadCut.params = {{"channel", "weekend"}, {"cut", "no"}};
  Action stop;
  stop.verb = "stop";
  // Cases with two bad values show by their message which is checked first: object before append,
  // append before reset, shuffle before cut. A name of three characters fails and "abcd" passes.
  // "TRUE" fails because the comparison minds the case.
  const std::vector<Case> cases = {
      {PlayOf({{"object", "abc"}, {"append", "maybe"}}), "object is too short"},
      {PlayOf({{"object", "lounge"}, {"append", "maybe"}, {"reset", "yes"}}),
       "\"append\" is a boolean, its value should be \"true\" or \"false\""},
      {PlayOf({{"object", "lounge"}, {"reset", "yes"}}),
       "\"reset\" is a boolean, its value should be \"true\" or \"false\""},
      {PlayOf({{"object", "lounge"}, {"shuffle", "TRUE"}, {"cut", "1"}}),
       "\"shuffle\" is a boolean, its value should be \"true\" or \"false\""},
      {use, "channel name is too short"},
      {useBadCut, "\"cut\" is a boolean, its value should be \"true\" or \"false\""},
      {stop, "unsupported concreteAction action"},
      {PlayOf({{"object", "abcd"}}), ""},
  };
  for (const auto& c : cases) {
    auto [made, err] = newConcreteAction(c.action, program);
    EXPECT_EQ(err.Text(), c.error) << c.action.String();
    EXPECT_EQ(made == nullptr, !c.error.empty());
  }
  // A quantity that is not a number is no error and becomes 0, while a negative number is kept as
  // written.
  auto [quantity, err] = newConcreteAction(PlayOf({{"object", "lounge"}, {"quantity", "ten"}}), program);
  ASSERT_FALSE(err);
  // The cast relies on the play verb giving a playAction.
  EXPECT_EQ(static_cast<const playAction&>(*quantity).Quantity, 0);
  auto [signedQuantity, err2] = newConcreteAction(PlayOf({{"object", "lounge"}, {"quantity", "-3"}}), program);
  EXPECT_EQ(static_cast<const playAction&>(*signedQuantity).Quantity, -3);
}

class ActionEvents : public testing::ProgramsFixture {};

TEST_F(ActionEvents, PlayOfAList) {
  const Actor audio{"a1", U'a'};
  // Defaults: append 256 shuffled tracks, then play.
  auto events = EventsOf(PlayOf({{"object", "morning"}}), audio);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("a atq [")) << events[0];
  // The list holds 10 tracks, as the -1 case below shows, so filling 256 entries has to repeat
  // tracks.
  EXPECT_EQ(Entries(events[0]).size(), 256u);
  EXPECT_EQ(events[1], "a ply");

  // A quantity that does not read asks for 0 tracks, unless the context gives a value.
  events = EventsOf(PlayOf({{"object", "morning"}, {"quantity", "ten"}}), audio);
  EXPECT_EQ(events, (com::Events{"a atq []", "a ply"}));
  // With 20 in the context, both the unreadable quantity and the written 256 give 20 entries.
  ctx.Value = 20;
  events = EventsOf(PlayOf({{"object", "morning"}, {"quantity", "ten"}}), audio);
  EXPECT_EQ(Entries(events[0]).size(), 20u);
  events = EventsOf(PlayOf({{"object", "morning"}, {"quantity", "256"}}), audio);
  EXPECT_EQ(Entries(events[0]).size(), 20u);
  // Back to 0, so that the quantities written below count again.
  ctx.Value = 0;

  // Reset and cut on a video actor; prepend without shuffle, in list order.
  const Actor video{"v1", U'v'};
  // Each event starts with the actor's layer, here "v". Reset puts "rsq" first, append set to
  // false gives "ptq" in place of "atq", and cut ends with "nxt" in place of "ply".
  events = EventsOf(PlayOf({{"object", "morning"}, {"reset", "true"}, {"cut", "true"}, {"append", "false"},
                            {"shuffle", "false"}, {"quantity", "2"}}),
                    video);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "v rsq");
  EXPECT_EQ(Names(events[1]), "a0 a1");
  EXPECT_TRUE(events[1].starts_with("v ptq [")) << events[1];
  EXPECT_EQ(events[2], "v nxt");

  // The whole list stays asked as -1.
  events = EventsOf(PlayOf({{"object", "morning"}, {"shuffle", "false"}, {"quantity", "-1"}}), audio);
  EXPECT_EQ(Entries(events[0]).size(), 10u);
}

TEST_F(ActionEvents, ListPathsByLocaleAndVariant) {
  const Actor audio{"a1", U'a'};
  // With shuffle off and one track asked, the name shows which list was read: a0 or b0. One action
  // serves for the whole test, as locale and variant are taken from the context when the events
  // are made.
  const Action play = PlayOf({{"object", "morning"}, {"shuffle", "false"}, {"quantity", "1"}});
  ctx.Locale = "en_US";
  EXPECT_EQ(Names(EventsOf(play, audio)[0]), "a0");  // "*"
  ctx.Locale = "fr_FR";
  EXPECT_EQ(Names(EventsOf(play, audio)[0]), "b0");

  // Played in variant "n": the normalized files.
  ctx.Locale = "*";
  ctx.Variant = "n";
  EXPECT_EQ(Accesses(EventsOf(play, audio)[0]), "/cat/n/a0.mp3");
  ctx.Variant = "o";
  EXPECT_EQ(Accesses(EventsOf(play, audio)[0]), "/cat/o/a0.mp3");

  // A list the store does not have: logged, and only its queue event is left out.
  testing::LogCapture logs;
  ctx.Variant = "n";
  // With the default append and cut there would be three events; the queue event between "rsq" and
  // "ply" is missing.
  auto events = EventsOf(PlayOf({{"object", "ghost"}, {"reset", "true"}}), audio);
  EXPECT_EQ(events, (com::Events{"a rsq", "a ply"}));
  ASSERT_EQ(logs.Lines().size(), 1u);
  // The logged path keeps "/o/" although the variant is "n", which the message names separately.
  EXPECT_EQ(logs.Lines()[0], "Missing list: /lists/o/ghost.json variant:n, channelId: main");

  // An object that is nothing of the program: no queue event.
  EXPECT_EQ(EventsOf(PlayOf({{"object", "nothing"}}), audio), (com::Events{"a ply"}));
}

TEST_F(ActionEvents, OtherVerbs) {
  const Actor video{"v1", U'v'};
  Action pause, idle, use;
  pause.verb = actionVerbs.pause;
  idle.verb = actionVerbs.idle;
  use.verb = actionVerbs.use;
  use.params = {{"channel", "weekend"}, {"cut", "true"}};
  EXPECT_EQ(EventsOf(pause, video), (com::Events{"v pse"}));
  // Idle and use are accepted verbs that send the player no event.
  EXPECT_TRUE(EventsOf(idle, video).empty());
  EXPECT_TRUE(EventsOf(use, video).empty());
}

TEST_F(ActionEvents, QueueEventsAskForAtMost4096Tracks) {
  const Actor audio{"a1", U'a'};
  for (const std::string object : {"morning", "blend", "opening"}) {
    // The quantity is far above the cap and is cut to 4096 without an error, for each of the three
    // objects.
    auto events = EventsOf(PlayOf({{"object", object}, {"quantity", "1000000000"}}), audio);
    ASSERT_EQ(events.size(), 2u) << object;
    EXPECT_EQ(Entries(events[0]).size(), 4096u) << object;
  }
}

TEST_F(ActionEvents, DosagesAndSequencesPlayTheStoresListsInTheVariant) {
  const Actor audio{"a1", U'a'};
  ctx.Variant = "n";
  auto events = EventsOf(PlayOf({{"object", "blend"}, {"shuffle", "false"}, {"quantity", "4"}}), audio);
  // Shuffle is off, yet a1 comes first and not a0: three tracks named a are followed by one named
  // c.
  EXPECT_EQ(Accesses(events[0]), "/cat/n/a1.mp3 /cat/n/a2.mp3 /cat/n/a0.mp3 /cat/n/c0.mp3");
  events = EventsOf(PlayOf({{"object", "opening"}, {"shuffle", "false"}, {"quantity", "3"}, {"append", "false"}}),
                    audio);
  EXPECT_TRUE(events[0].starts_with("a ptq [")) << events[0];
  EXPECT_EQ(Names(events[0]), "a1 a0 c0");

  // The list changes in the store after the program was read: the new tracks play.
  com::List updated = List("A", "/lists/o/A.json", "z", 3);
  // Storing under the same path replaces list A, while the program stays as it was read.
  store.StoreList(updated);
  ctx.Variant = "o";
  events = EventsOf(PlayOf({{"object", "opening"}, {"shuffle", "false"}, {"quantity", "3"}}), audio);
  // Same places as "a1 a0 c0" above: the tracks of list A became z, and c0 from the other list is
  // unchanged.
  EXPECT_EQ(Names(events[0]), "z1 z0 c0");
}

}  // namespace
}  // namespace zelvoh::programs
