// The exact text of every kind of event.
#include "channel/event_builders.h"

#include <gtest/gtest.h>

#include "com/core/storage.h"
#include "com/lists/list.h"
#include "com/lists/picking.h"

namespace zelvoh::channel {
namespace {

using namespace std::chrono_literals;

// A queue source that gives the same payload and error to every request and records the quantity
// and shuffle flag it was asked with. The tests read these to see what a builder passed on, after
// its own limits.
class FixedSource : public QueuePayloadSource {
 public:
  FixedSource(std::string payload, Error err) : payload_(std::move(payload)), err_(std::move(err)) {}
  Result<std::string> EventsPayLoad(int64_t quantity, bool shuffle, const com::PickingActivity&) const override {
    lastQuantity = quantity;
    lastShuffle = shuffle;
    return {payload_, err_};
  }
  // Mutable because EventsPayLoad is const. Each call overwrites both records, so they tell about
  // the latest request only.
  mutable int64_t lastQuantity = 0;
  mutable bool lastShuffle = false;

 private:
  std::string payload_;
  Error err_;
};

// Each case compares the whole event, so blanks count: svl(-5) has none before its argument, afp
// (2000000) has one. Numbers are pinned at the edges of their notation as well: 999999.5 and
// 0.0001 are written plainly, 1000000 and 0.00001 become 1e+06 and 1e-05. A ring time drops its
// fraction, so 1700000000.999 s gives 1700000000.
TEST(EventBuilders, Texts) {
  // The flags left unset here appear in the expected text as false; the event lists every field,
  // not just those that were filled in.
  Opu opu;
  opu.Id = "w1";
  opu.Url = "https://x.test/?a=1&b=<2>";
  opu.Width = 640;
  opu.Height = 480;
  opu.Modal = true;
  const std::pair<Event, std::string> cases[] = {
      {newEvent("a", "xyz"), "a xyz"},
      {newResetQueueEvent("x"), "x rsq"},
      {newPlayEvent("a"), "a ply"},
      {newNextEvent("x"), "x nxt"},
      {newPauseEvent("x"), "x pse"},
      {newConfigure("x"), "x cnf"},
      {newAskForPStateEvent("x"), "x aps"},
      {newRelaunch("x"), "x rel"},
      {newSetVolumeEvent("x", -5), "x svl(-5)"},
      {newSeekEvent("x", 42), "x sek(42)"},
      {newRing("x", com::TimePoint(1700000000s + 999ms)), "x rng(1700000000)"},
      {newPlayingEvent("x", "/m/a.mp3", "T", "A", 215.5, 0), R"(x plg ["/m/a.mp3","T","A", 215.5,0])"},
      {newPlayingEvent("x", "/m/\"a", "say \"hi\"", "\\", 1000000, 0.00001),
       R"(x plg ["/m/"a","say \"hi\"","\", 1e+06,1e-05])"},
      {newPlayingEvent("x", "", "", "", 999999.5, 0.0001), R"(x plg ["","","", 999999.5,0.0001])"},
      {newSelectChannelEvent("x", "main \"b\"", R"(a "q" \ z)"), R"(x sel ["main \"b\"","a \"q\" \ z"])"},
      {newReceivePStateEvent("x", R"({"v":1})"), R"(x rps [{"v":1}])"},
      {newInfos("v", "weather", "sunny day"), "v inf(weather) sunny day"},
      {newAskForSynchronization("x", 12), "x syn(12)"},
      {newOpenUrl("w", opu),
       R"(w opu [{"id":"w1","url":"https://x.test/?a=1\u0026b=\u003c2\u003e","width":640,"height":480,)"
       R"("recycle":false,"center":false,"resizable":false,"modal":true,"alwaysOnTop":false,"fullScreen":false}])"},
      {newOpenUrlJson("x", R"({"a":"<&>"})"), R"(x opu [{"a":"<&>"}])"},
      {newCloseUrl("x", Clu{"qr.zelvo"}), R"(x clu [{"id":"qr.zelvo"}])"},
      {newPurge("x", com::FPathS{}), "x pur []"},
      {newPurge("x", com::FPathS{"a", "b"}), R"(x pur ["a", "b"])"},
      {newAskForProof("x", 2000000), "x afp (2000000)"},
      {newDeviceDeactivation("x", false), "x ded (false)"},
      {newDeviceDeactivation("x", true), "x ded (true)"},
      {newAutoUpdateEvent("x", true), "x aut (true)"},
      {newServerProxiesUpdateEvent("x", "https://m", "https://s1,https://s2"),
       R"(x sup ["https://m","https://s1,https://s2"])"},
      {newSheEvent("a1b2", "c3d4"), R"(x she ("a1b2","c3d4"))"},
      // Outside texts never end their event: line breaks become blanks, a separator's
      // first character its JSON escape, and purge paths are JSON texts.
      {newInfos("x", "k\n\ndata: 1", "a\r\nb\xC2\xA1|!0 x sup"), "x inf(k  data: 1) a  b\\u00a1|!0 x sup"},
      {newPurge("x", com::FPathS{"a\"b", "c\nd", "e\\"}), R"(x pur ["a\"b", "c\nd", "e\\"])"},
      {newPlayingEvent("x", "/m/a\n", "t\n\ndata: 1", "a\r", 1, 0), "x plg [\"/m/a \",\"t  data: 1\",\"a \", 1,0]"},
      {newSelectChannelEvent("x", "c\n", "m\r"), R"(x sel ["c ","m "])"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(event, text);
}

TEST(EventBuilders, QueuesFromSources) {
  const com::PickingActivity activity;
  // The source returns a partial payload together with its error. The builders drop that payload
  // and write an empty list, so the event stays complete even when its source fails.
  FixedSource failing("[partial", Error("no list"));
  EXPECT_EQ(newAppendToQueueEventFromDosage("a", failing, 3, true, activity), "a atq []");
  EXPECT_EQ(newPrependToQueueEventFromSequence("a", failing, 3, true, activity), "a ptq []");
  EXPECT_EQ(failing.lastQuantity, 3);
  EXPECT_TRUE(failing.lastShuffle);
  // One queue event asks for at most 4096 tracks; the whole list (-1) stays.
  newAppendToQueueEventFromSequence("a", failing, 1000000000, false, activity);
  // The request for 1000000000 tracks reached the source as 4096, so the limit is applied before
  // the source is asked and not to its answer.
  EXPECT_EQ(failing.lastQuantity, 4096);
  newPrependToQueueEventFromDosage("a", failing, -1, false, activity);
  EXPECT_EQ(failing.lastQuantity, -1);

  // With no error the payload goes into the event unchanged, right behind the code and a blank.
  // The layer "v" and the code atq or ptq are the builder's part.
  FixedSource working(R"([["/a","t","u",[0,-1],1,1,0]])", Error());
  EXPECT_EQ(newAppendToQueueEventFromSequence("v", working, 1, false, activity),
            R"(v atq [["/a","t","u",[0,-1],1,1,0]])");
  EXPECT_EQ(newPrependToQueueEventFromDosage("v", working, 1, false, activity),
            R"(v ptq [["/a","t","u",[0,-1],1,1,0]])");

  // Three tracks under the keys 0 to 2, with only the path and the first line set. The other
  // fields keep their defaults, which the expected texts below spell out, such as the empty second
  // line.
  com::List list;
  for (int64_t k = 0; k < 3; k++) {
    com::ListTrack t;
    t.Access = "/cat/o/t" + std::to_string(k) + ".mp3";
    t.Line1 = "T" + std::to_string(k);
    list.AllTracks[k] = t;
  }
  const std::string t0 = R"(["/cat/o/t0.mp3","T0","",[0,-1],0,0,0])";
  const std::string t1 = R"(["/cat/o/t1.mp3","T1","",[0,-1],0,0,0])";
  const std::string t2 = R"(["/cat/o/t2.mp3","T2","",[0,-1],0,0,0])";
  // Two of three tracks are asked for, and the first two come in key order. Shuffle is off in
  // these calls, as the expected texts fix the order.
  EXPECT_EQ(newAppendToQueueEventFromList("a", list, 2, false, activity), "a atq [" + t0 + "," + t1 + "]");
  EXPECT_EQ(newPrependToQueueEventFromList("a", list, -1, false, activity),
            "a ptq [" + t0 + "," + t1 + "," + t2 + "]");
  // Starting from a given path loses no track: the list begins at t1, runs to its end and goes on
  // with what lay before, giving t1, t2, t0.
  EXPECT_EQ(newPrependToQueueEventFromListTruncated("a", list, false, "/cat/o/t1.mp3", activity),
            "a ptq [" + t1 + "," + t2 + "," + t0 + "]");
}

}  // namespace
}  // namespace zelvoh::channel
