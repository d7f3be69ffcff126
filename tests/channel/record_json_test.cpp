// The channel's records against their golden JSON files (tests/fixtures/records).
#include <gtest/gtest.h>

#include "channel/event_builders.h"
#include "channel/facts.h"
#include "channel/media_payload.h"
#include "channel/shell_acknowledgement.h"
#include "channel/synthesis.h"
#include "com/core/times.h"
#include "support/record_golden.h"

namespace zelvoh::channel {
namespace {

// Hands one filled sample of each channel record to the golden helper, which compares it with the
// stored JSON of the same name. Each entry pairs that name with a function building the record.
// The samples use values that differ from the defaults where they can, so that a lost field shows
// up. A changed sample value or JSON key therefore needs its golden file changed as well.
TEST(RecordJson, ChannelRecordsWriteAndReadTheirGoldenForms) {
  zelvoh::testing::ExpectGoldenRecords({
      zelvoh::testing::Case<CommandBody>("CommandBody",
                                 [] { return CommandBody{{"-c", "echo \"hi\""}, "#!/bin/sh\necho hi\n"}; }),
      zelvoh::testing::Case<ShellAcknowledgementBody>("ShellAcknowledgementBody",
                                              [] {
                                                // Values go in by position: script, stdout, stderr,
                                                // error, arguments. The first four are all strings,
                                                // so swapping two of those fields in the struct
                                                // would still compile and only the JSON would show
                                                // it.
                                                return ShellAcknowledgementBody{"# PatchType=wifi\nfix", "done\n",
                                                                                "warn\n", "exit status 1", {"-x"}};
                                              }),
      zelvoh::testing::Case<Opu>("Opu", [] { return Opu{"w1", "https://x.example/a", 640, 480, true, true, true, true, true, true}; }),
      zelvoh::testing::Case<Clu>("Clu", [] { return Clu{"w1"}; }),
      zelvoh::testing::Case<MediaPayload>("MediaPayload",
                                  [] { return MediaPayload{"/CAT/o/a.mp3", "Song", "Singer", {1000, 61000}, 2, 1, 3}; }),
      zelvoh::testing::Case<Fact>("Fact",
                          [] {
                            Fact f;
                            // The text form stops at whole seconds, so the 250 ms are added to
                            // bring a fraction into the written time. Only the first half of the
                            // result is used: the text must stay a readable date, as an error
                            // would go unnoticed.
                            f.LocalTime = com::ParseDateTimeText("2026-03-10 07:00:00").first + std::chrono::milliseconds(250);
                            f.Mid = "m1";
                            f.Email = com::Email{"m1@shop.example"};
                            f.Gid = "acc.one.g1";
                            f.Did = "d1";
                            f.ObjectId = "track-12";
                            f.Verb = "liked";
                            f.Access = "/catalogs/pop/o/track-12.mp3";
                            f.Line1 = "Title";
                            f.Line2 = "Artist";
                            return f;
                          }),
      zelvoh::testing::Case<Synthesis>("Synthesis",
                               [] {
                                 Synthesis s;
                                 s.UID = "acc.7Hx";
                                 s.GidDid = {"acc.one.g1", "d1"};
                                 s.HasBeenLoaded = true;
                                 s.MaxHistorySize = 500;
                                 s.LoadedDepth = std::chrono::hours(24 * 365);
                                 // 1500 microseconds are 1.5 ms, a fraction finer than a
                                 // millisecond. The string on the next line is set on its own and
                                 // holds the same moment without it.
                                 s.LastChange = com::ParseDateTimeText("2026-03-10 07:00:00").first + std::chrono::microseconds(1500);
                                 s.LastChangeString = "2026-03-10 07:00:00";
                                 s.CurrentVolume = 35;
                                 s.NumberOfSkips = 2;
                                 s.NumberOfRelaunch = 1;
                                 s.LastTrack.Access = "/pop/o/b.mp3";
                                 // Readings are Unix seconds: 1773126000 is 2026-03-10 07:00:00
                                 // UTC, the moment of the last change, and 1773120000 is 100
                                 // minutes earlier.
                                 s.LastReadings = {{"a", 1773120000}, {"b", 1773126000}};
                                 s.SkipsCounter = {{"a", 2}};
                                 s.Counters = {{"a", 3}, {"b", 1}};
                                 // A negative count, so the sign has to survive writing and
                                 // reading.
                                 s.Likes = {{"a", -1}};
                                 s.Dislikes = {{"b", 1}};
                                 s.Banned = {{"c", 1}};
                                 s.Commented = {{"a", 3}};
                                 s.history.push_back({"b", "2026-03-10 07:00:00"});
                                 s.cumulatedElapsedTimes = {{"a", 60}};
                                 return s;
                               }),
      zelvoh::testing::Case<OccStringValue>("OccStringValue", [] { return OccStringValue{"a", "2026-03-10 07:00:00"}; }),
  });
}

}  // namespace
}  // namespace zelvoh::channel
