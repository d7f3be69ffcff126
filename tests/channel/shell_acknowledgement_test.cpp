#include "channel/shell_acknowledgement.h"

#include <gtest/gtest.h>

#include "channel/flavour.h"
#include "com/lists/transaction.h"

namespace zelvoh::channel {
namespace {

TEST(ShellAcknowledgement, PatchTypeAndDiagnosticMarkers) {
  struct Case {
    std::string script;
    std::string patchType;
    bool diagnostic;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho hi\n", "NoName", false},
      {"#!/bin/sh\n# PatchType=wifi-fix\necho hi", "wifi-fix", false},
      // The first marker wins; the rest of the line is kept as it is, carriage return included.
      {"# PatchType= a b \r\n# PatchType=second", " a b \r", false},
      {"# PatchType=", "", false},
      // Only a line that begins with the marker counts.
      {"echo '# PatchType=x'\n  # PatchType=y", "NoName", false},
      {"### DIAGNOSTIC run\n# PatchType=d", "d", true},
      {"echo\n### DIAGNOSTICS", "NoName", true},
      {" ### DIAGNOSTIC", "NoName", false},
      {"## DIAGNOSTIC", "NoName", false},
      {"#!/bin/sh\n# PatchType=security\nrm -f /tmp/x", "security", false},
      {"", "NoName", false},
  };
  for (const auto& c : cases) {
    ShellAcknowledgementBody ack;
    ack.Script = c.script;
    EXPECT_EQ(ack.PatchType(), c.patchType) << c.script;
    EXPECT_EQ(ack.IsPatch(), c.patchType != "NoName") << c.script;
    EXPECT_EQ(ack.IsDiagnostic(), c.diagnostic) << c.script;
    EXPECT_EQ(ack.UIDString(), c.patchType);
    EXPECT_EQ(ack.TypeString(), c.patchType);
  }
}

// The kind is read from the whole script before it is cut to the bound: a marker line
// past the bound, or at the very end, still counts; a cut patch type stays bounded.
TEST(ShellAcknowledgement, KindIsReadBeforeTheScriptIsCut) {
  const size_t bound = ShellAcknowledgementBody::TextLimit;
  const std::string filler = std::string(bound + 10, 'f') + "\n";
  struct Case {
    std::string script, patchType;
    bool diagnostic;
  };
  const Case cases[] = {
      {"# PatchType=wifi\n" + filler, "wifi", false},
      {filler + "# PatchType=wifi\n### DIAGNOSTIC\n", "wifi", true},
      {filler + "### DIAGNOSTIC", "NoName", true},
      {filler + "# PatchType=last", "last", false},
      {filler, "NoName", false},
      {filler + "echo '### DIAGNOSTIC'\n # PatchType=x\n", "NoName", false},
  };
  for (const auto& c : cases) {
    ShellAcknowledgementBody ack;
    ack.Script = c.script;
    ack.KeepWithinBounds();
    EXPECT_LE(ack.Script.size(), bound);
    EXPECT_EQ(ack.PatchType(), c.patchType) << c.script.substr(c.script.size() - 40);
    EXPECT_EQ(ack.IsDiagnostic(), c.diagnostic) << c.script.substr(c.script.size() - 40);
  }
  // A patch type as long as a script is kept within the same bound.
  ShellAcknowledgementBody longType;
  longType.Script = "# PatchType=" + std::string(3 * bound, 'p');
  longType.KeepWithinBounds();
  EXPECT_LE(longType.PatchType().size(), bound);
}

TEST(ShellAcknowledgement, IsTheObjectOfATransaction) {
  ShellAcknowledgementBody ack;
  ack.Script = "# PatchType=security\n";
  com::Transaction t;
  t.DefineObject(ack);
  EXPECT_EQ(t.ObjectUID, "security");
  EXPECT_EQ(t.TypeOfObject, "security");
}

TEST(ShellAcknowledgement, JsonKeysInOrder) {
  ShellAcknowledgementBody ack{"s", "o", "e", "exit status 3", {"a", "b c"}};
  EXPECT_EQ(com::OJson(ack).dump(),
            R"({"script":"s","stdout":"o","stderr":"e","error":"exit status 3","args":["a","b c"]})");
  auto back = com::OJson::parse(R"({"args":["x"],"script":"y","unknown":1})").get<ShellAcknowledgementBody>();
  EXPECT_EQ(back.Script, "y");
  EXPECT_EQ(back.Args, std::vector<std::string>{"x"});

  CommandBody command{{"a"}, "echo"};
  EXPECT_EQ(com::OJson(command).dump(), R"({"args":["a"],"script":"echo"})");
  EXPECT_THROW(com::OJson::parse("[1]").get<CommandBody>(), std::exception);
}

TEST(Flavour, FromHostName) {
  const std::pair<std::string, std::string> cases[] = {
      {"player-shop-12", "player-shop"},
      {"player-shop-12-devel", "player-shop-devel"},
      {"player", ""},
      {"player-devel", "-devel"},
      {"", ""},
      {"a-b-c-d", "a-b-c"},
  };
  for (const auto& [host, flavour] : cases) EXPECT_EQ(FlavourFromHostName(host).String(), flavour) << host;
}

}  // namespace
}  // namespace zelvoh::channel
