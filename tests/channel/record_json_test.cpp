// The channel's records against their golden JSON files (tests/fixtures/records).
#include <gtest/gtest.h>

#include "channel/event_builders.h"
#include "channel/media_payload.h"
#include "channel/shell_acknowledgement.h"
#include "support/record_golden.h"

namespace zelvoh::channel {
namespace {

TEST(RecordJson, ChannelRecordsWriteAndReadTheirGoldenForms) {
  testing::ExpectGoldenRecords({
      testing::Case<CommandBody>("CommandBody",
                                 [] { return CommandBody{{"-c", "echo \"hi\""}, "#!/bin/sh\necho hi\n"}; }),
      testing::Case<ShellAcknowledgementBody>("ShellAcknowledgementBody",
                                              [] {
                                                return ShellAcknowledgementBody{"# PatchType=wifi\nfix", "done\n",
                                                                                "warn\n", "exit status 1", {"-x"}};
                                              }),
      testing::Case<Opu>("Opu", [] { return Opu{"w1", "https://x.example/a", 640, 480, true, true, true, true, true, true}; }),
      testing::Case<Clu>("Clu", [] { return Clu{"w1"}; }),
      testing::Case<MediaPayload>("MediaPayload",
                                  [] { return MediaPayload{"/CAT/o/a.mp3", "Song", "Singer", {1000, 61000}, 2, 1, 3}; }),
  });
}

}  // namespace
}  // namespace zelvoh::channel
