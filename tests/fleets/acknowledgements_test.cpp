// What appliances report back, through the handler's route table on a loopback server:
// update and shell-run transactions, diagnostic files and the patch store's calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "com/accounts/account_storage.h"
#include "com/accounts/navigation.h"
#include "com/core/coder.h"
#include "com/lists/transactions_storage.h"
#include "fleets/patch_store.h"
#include "fleets_fixture.h"

namespace zelvoh::fleets {
namespace {

using channel::ShellAcknowledgementBody;

// A patcher that keeps its calls.
class RecordingPatcher : public Patcher {
 public:
  // One acknowledgement as the handler passed it on. The strings are copies, so a test can compare
  // them after the request has ended.
  struct Call {
    std::string op, patchType, did, error;
  };
  // Left out of the record, like SyncDevicePatches below, so that the counts taken from Calls()
  // are of acknowledgements alone.
  void ForgetPatchOnDevice(com::Device, std::string) override {}
  void PatchDidApply(com::Sec, com::Device device, std::string type, ShellAcknowledgementBody ack) override {
    keep("apply", device, type, ack);
  }
  void PatchDidFail(com::Sec, com::Device device, std::string type, ShellAcknowledgementBody ack) override {
    keep("fail", device, type, ack);
  }
  void PatchWasReceived(com::Sec, com::Device device, std::string type, ShellAcknowledgementBody ack) override {
    keep("receive", device, type, ack);
  }
  void SyncDevicePatches(com::Sec, com::Device) override {}
  // An empty list with no error: this patcher excludes no device.
  Result<std::vector<std::string>> DevicesExcludedFromPatch(const com::Devices&, const std::string&) override {
    return {{}, Error()};
  }
  // Hands out a copy made under the lock. A reference would let the test read the vector while a
  // request is still appending to it.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  // The three acknowledgement overrides differ only in the op they pass here, which is how a test
  // tells which of them the handler chose. The error is kept for each op, not just for "fail".
  void keep(const std::string& op, const com::Device& device, const std::string& type,
            const ShellAcknowledgementBody& ack) {
    std::lock_guard lock(mu);
    calls.push_back({op, type, device.Did, ack.Error});
  }
  std::mutex mu;
  std::vector<Call> calls;
};

class Acknowledgements : public testing::FleetsFixture {
 protected:
  // The base fixture is set up before the server starts, and each test begins with the server
  // running.
  void SetUp() override {
    FleetsFixture::SetUp();
    Start();
  }
  void TearDown() override {
    // A test installs a patcher that lives on its own stack, so the shared pointer must not
    // outlast the test. Clearing it here also keeps one test's patcher from receiving the next
    // test's calls.
    SetSharedPatcher(nullptr);
    FleetsFixture::TearDown();
  }
  // The JSON an appliance would post after a run. An empty error stands for a run that succeeded;
  // the tests pass a text such as "exit status 3" to get the failing path.
  static std::string Body(const std::string& script, const std::string& error = "",
                          const std::string& stdOut = "out\n") {
    ShellAcknowledgementBody ack;
    ack.Script = script;
    ack.StdOut = stdOut;
    ack.StdErr = "err\n";
    ack.Error = error;
    // One argument holds a space, so a handler that joined the arguments with spaces or split them
    // again would not give back the same two.
    ack.Args = {"-v", "x y"};
    return nlohmann::ordered_json(ack).dump();
  }
  // The journal's transactions on device D of that nature, newest first.
  std::vector<com::Transaction> Journal(const std::string& nature) const {
    std::vector<com::Transaction> found;
    // A transaction can name the device as its object or as the requester in its Sec, so either
    // match counts. The order is the storage's own, and the tests that take front() as the latest
    // run depend on it.
    for (const auto& t : com::SharedTransactionStorage().TransactionsList())
      if ((t.ObjectUID == D || t.Sec.ReqDid == D) && t.Nature == nature) found.push_back(t);
    return found;
  }
  // The files under the device's diagnostics of that outcome.
  std::vector<std::filesystem::path> Diagnostics(const std::string& outcome) const {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path root = repo_.Path() + "/fleets/diagnostics/" + outcome + "/" + G + "/" + D;
    // The directory iterator throws on a missing folder. An outcome with no file yet may have
    // none, and that reads as an empty list.
    if (!std::filesystem::exists(root)) return files;
    // The iteration order is unspecified, so callers check that there is exactly one file before
    // they use the first.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The caller is the last path segment, in hex. Tests that are not about the caller leave the
  // default.
  std::string ShellAck(const std::string& caller = "00") const {
    return "/fleets/shell/acknowledge/execution/" + GDM() + "/" + caller;
  }
};

TEST_F(Acknowledgements, UnknownDeviceOrABadBodyRecordsNothing) {
  const std::string unknown = G + "-" + accTid + ".nodevice-I";
  for (const std::string& path : {"/fleets/rauc/update/installed/" + unknown + "/x64",
                                 "/fleets/shell/acknowledge/execution/" + unknown + "/00",
                                 "/fleets/patch/acknowledge/shell/reception/" + unknown + "/wifi",
                                 "/fleets/patch/acknowledge/shell/execution/" + unknown + "/wifi"}) {
    SCOPED_TRACE(path);
    // The body is well formed, so the 412 can only come from the device lookup.
    auto response = Call("POST", path, TI, Body("ls"));
    EXPECT_EQ(response.Status, 412);
    EXPECT_NE(response.Body.find("unexisting device"), std::string::npos) << response.Body;
  }
  // The update route is not in this list because it is posted without a body elsewhere in these
  // tests.
  for (const std::string& path : {ShellAck(), "/fleets/patch/acknowledge/shell/reception/" + GDM() + "/wifi",
                                 "/fleets/patch/acknowledge/shell/execution/" + GDM() + "/wifi"}) {
    SCOPED_TRACE(path);
    // The first body does not parse at all; the next is valid JSON but an array where an object is
    // needed. Both must give the same status.
    EXPECT_EQ(Call("POST", path, T, "not json").Status, 417);
    EXPECT_EQ(Call("POST", path, T, "[1]").Status, 417);
  }
  // A member who may not use the device.
  EXPECT_EQ(Call("POST", ShellAck(), TN, Body("ls")).Status, 403);
  // Journal() looks only at device D, so these two checks speak for the bad bodies and the refused
  // member, which all named D.
  EXPECT_TRUE(Journal("DidExecuteShellCmds").empty());
  EXPECT_TRUE(Journal("IsApplyingPatch").empty());
}

TEST_F(Acknowledgements, UpdateInstalledIsJournalledWithItsFlavourAndIds) {
  auto response = Call("POST", "/fleets/rauc/update/installed/" + GDM() + "/x64-audio", T);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "");
  auto found = Journal("DidInstallRaucUpdate");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].TypeOfObject, "Device");
  EXPECT_EQ(found[0].GetDetailString("flavour"), "x64-audio");
  // The ids are stored as JSON text inside one detail. Parsing it makes the comparison independent
  // of key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(found[0].GetDetailString("gidDidMid")),
            nlohmann::json({{"Gid", G}, {"Did", D}, {"Mid", "M"}}));
}

TEST_F(Acknowledgements, ShellRunNamesItsCallerNeverTheToken) {
  // The appliance sends back the caller's token encrypted, and it may have been sealed with either
  // key set. The handler has to open both and store the description, not the token.
  auto [durable, err1] = com::DurableCoder.EncryptHexString(TI);       // from a "she" event
  auto [shared, err2] = com::SharedDurableCoder.EncryptHexString(TI);  // from a settings button
  ASSERT_FALSE(err1 || err2);
  const std::string description = com::TokenDescription(TI);
  // Makes sure the description really names the member; otherwise the comparisons below could pass
  // on a text that says nothing.
  ASSERT_NE(description.find("I@shop.example"), std::string::npos) << description;

  for (const auto& [caller, expected] : std::vector<std::pair<std::string, std::string>>{
           {durable, description}, {shared, description}}) {
    EXPECT_EQ(Call("POST", ShellAck(caller), T, Body("uptime")).Status, 200);
    auto found = Journal("DidExecuteShellCmds");
    ASSERT_FALSE(found.empty());
    const com::Transaction& t = found.front();
    EXPECT_EQ(t.GetDetailString("caller"), expected);
    EXPECT_EQ(t.GetDetailString("deviceLink"), com::SharedMainHost + "/e/d/edit/" + GDM());
    EXPECT_EQ(t.GetDetailString("script"), "uptime");
    EXPECT_EQ(t.GetDetailString("stdOut"), "out\n");
    EXPECT_EQ(t.GetDetailString("stdErr"), "err\n");
    EXPECT_EQ(t.GetDetailString("error"), "");
    // A list of two plain strings builds a JSON array here, not a key and its value, so this
    // checks both the arguments and their order.
    EXPECT_EQ(nlohmann::json::parse(t.GetDetailString("args")), nlohmann::json({"-v", "x y"}));
    // Searches every detail, not just the caller, so a token that slipped into another field would
    // fail here too.
    for (const auto& [key, value] : t.Details) EXPECT_EQ(value.dump().find(TI), std::string::npos) << key;
  }
  // A caller token no key set opens: the run is kept with the opening error.
  EXPECT_EQ(Call("POST", ShellAck("abcd"), T, Body("uptime")).Status, 200);
  auto found = Journal("DidExecuteShellCmds");
  // Two runs from the loop and this one.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NE(found.front().GetDetailString("caller"), "");
  // A member's description holds an "@", so its absence shows that no member was named for this
  // run.
  EXPECT_EQ(found.front().GetDetailString("caller").find("@"), std::string::npos);
  EXPECT_TRUE(Diagnostics("successful").empty());
}

TEST_F(Acknowledgements, DiagnosticOutputBecomesAFileByOutcome) {
  const std::string script = "#!/bin/sh\n### DIAGNOSTIC\nip addr\n";
  EXPECT_EQ(Call("POST", ShellAck(), T, Body(script)).Status, 200);
  auto ok = Diagnostics("successful");
  ASSERT_EQ(ok.size(), 1u);
  // Each text is followed by one newline of the file's own, so "out\n" leaves a blank line before
  // the next heading. The error is empty and comes last, so the file ends right after its
  // underline.
  EXPECT_EQ(Read(ok[0]), "SCRIPT\n======\n" + script + "\nSTDOUT\n======\nout\n\nSTDERR\n======\nerr\n\nERR\n======\n");
  // year/month/DD-hh-mm-Diagnostic.txt
  EXPECT_EQ(ok[0].parent_path().filename().string().size(), 2u);
  EXPECT_EQ(ok[0].parent_path().parent_path().filename().string().size(), 4u);
  // The name carries the time of the run, so only its length is compared: 23 characters.
  EXPECT_EQ(ok[0].filename().string().size(), std::string("15-10-42-Diagnostic.txt").size());

  EXPECT_EQ(Call("POST", ShellAck(), T, Body(script, "exit status 3")).Status, 200);
  auto failed = Diagnostics("erroneous");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(Read(failed[0]).find("ERR\n======\nexit status 3"), std::string::npos);
  // A diagnostic run goes to its file instead of the journal, whether it succeeded or failed.
  EXPECT_TRUE(Journal("DidExecuteShellCmds").empty());
}

TEST_F(Acknowledgements, PatchRunsGoToThePatchStore) {
  // Must stay alive for every request below, since only its address is handed over.
  RecordingPatcher patcher;
  SetSharedPatcher(&patcher);
  // On the shell route only that one patch type is a patch run, diagnostic or not.
  const std::string shellPatch = "# PatchType=patch125130rc8\n### DIAGNOSTIC\nfix\n";
  EXPECT_EQ(Call("POST", ShellAck(), T, Body(shellPatch)).Status, 200);
  EXPECT_EQ(Call("POST", ShellAck(), T, Body(shellPatch, "exit status 1")).Status, 200);
  EXPECT_EQ(Call("POST", ShellAck(), T, Body("# PatchType=wifi\nfix\n")).Status, 200);
  // On the two patch routes the type comes from the path: the script "x" carries no marker, yet
  // the calls below name "wifi".
  EXPECT_EQ(Call("POST", "/fleets/patch/acknowledge/shell/reception/" + GDM() + "/wifi", T, Body("x")).Status, 200);
  EXPECT_EQ(Call("POST", "/fleets/patch/acknowledge/shell/execution/" + GDM() + "/wifi", T, Body("x", "boom")).Status,
            200);
  auto calls = patcher.Calls();
  // Five posts but four calls, because the "wifi" script sent on the shell route is not a patch
  // run there.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op + " " + calls[0].patchType, "apply patch125130rc8");
  EXPECT_EQ(calls[1].op + " " + calls[1].patchType, "fail patch125130rc8");
  EXPECT_EQ(calls[2].op + " " + calls[2].patchType, "receive wifi");
  EXPECT_EQ(calls[3].op + " " + calls[3].patchType + " " + calls[3].error, "fail wifi boom");
  EXPECT_EQ(calls[0].did, D);
  // The other patch type was an ordinary run; the patch run wrote no file.
  EXPECT_EQ(Journal("DidExecuteShellCmds").size(), 1u);
  EXPECT_TRUE(Diagnostics("successful").empty());
  EXPECT_TRUE(Diagnostics("erroneous").empty());
}

// A script is classified on its whole text, then cut to the bound of what is stored: a
// marker line past the bound still makes a patch run or a diagnostic file.
TEST_F(Acknowledgements, MarkersCountWhereverTheyStandInTheScript) {
  RecordingPatcher patcher;
  SetSharedPatcher(&patcher);
  const size_t bound = ShellAcknowledgementBody::TextLimit;
  const std::string filler = std::string(bound, 'f') + "\n";  // one line longer than the bound
  const std::string patch = "# PatchType=patch125130rc8";
  const std::string diagnostic = "### DIAGNOSTIC";
  struct Case {
    std::string name, script, outcome;  // "patch", "diagnostic" or "journal"
  };
  // In the "past the bound" rows the marker starts at bound + 11: ten characters of the first
  // line, then the filler and its newline. The "very last line" rows end without a newline. In the
  // last row the markers are quoted or indented, and a marker counts only when it starts its line.
  const std::vector<Case> cases = {
      {"patch before the bound", patch + "\n" + filler, "patch"},
      {"patch past the bound", "#!/bin/sh\n" + filler + patch + "\necho x\n", "patch"},
      {"patch on the very last line", filler + patch, "patch"},
      {"diagnostic before the bound", diagnostic + "\n" + filler, "diagnostic"},
      {"diagnostic past the bound", "#!/bin/sh\n" + filler + diagnostic + "\nip addr\n", "diagnostic"},
      {"diagnostic on the very last line", filler + diagnostic, "diagnostic"},
      {"no marker", "#!/bin/sh\n" + filler + "echo done\n", "journal"},
      {"markers inside other lines", filler + "echo '" + patch + "'\n  " + diagnostic + "\n", "journal"},
  };
  // Journal and patcher keep growing through the loop, so the expected totals are running ones.
  // The diagnostics folder is emptied for each case instead, and its count is 0 or 1.
  size_t journalled = 0, patched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(repo_.Path() + "/fleets/diagnostics");
    ASSERT_EQ(Call("POST", ShellAck(), T, Body(c.script)).Status, 200);
    journalled += c.outcome == "journal";
    patched += c.outcome == "patch";
    EXPECT_EQ(Journal("DidExecuteShellCmds").size(), journalled);
    EXPECT_EQ(patcher.Calls().size(), patched);
    if (c.outcome == "patch") {
      EXPECT_EQ(patcher.Calls().back().op + " " + patcher.Calls().back().patchType, "apply patch125130rc8");
    }
    // The diagnostic file holds the cut script.
    const auto files = Diagnostics("successful");
    ASSERT_EQ(files.size(), c.outcome == "diagnostic" ? 1u : 0u);
    if (!files.empty()) {
      const std::string content = Read(files[0]);
      // Headings, underlines and the short outputs add 64 characters to the script, so 200 leaves
      // some slack.
      EXPECT_LE(content.size(), bound + 200);
      // Only the row with its marker past the bound has this text. Its absence shows that the
      // marker was cut from the file although it decided the outcome.
      EXPECT_EQ(content.find(diagnostic + "\nip addr"), std::string::npos);
    }
  }
  // What the journal keeps is cut too.
  for (const auto& t : Journal("DidExecuteShellCmds")) EXPECT_LE(t.GetDetailString("script").size(), bound);
}

TEST_F(Acknowledgements, ThePatchStoreJournalsAndRecordsTheApplication) {
  // No recording patcher is installed here, so these calls reach the store that writes to the
  // journal and the account.
  EXPECT_EQ(Call("POST", "/fleets/patch/acknowledge/shell/reception/" + GDM() + "/wifi", T,
                 Body("# PatchType=wifi\nfix\n"))
                .Status,
            200);
  EXPECT_EQ(Journal("IsApplyingPatch").size(), 1u);
  EXPECT_EQ(Call("POST", "/fleets/patch/acknowledge/shell/execution/" + GDM() + "/wifi", T,
                 Body("# PatchType=wifi\nfix\n"))
                .Status,
            200);
  auto applied = Journal("DidApplyPatch");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].GetDetailString("patchType"), "wifi");
  auto [device, err] = com::SharedAccountStorage().GetDevice(com::GidDid{G, D});
  ASSERT_FALSE(err);
  // The device's own record must hold the patch type as well, not just the journal.
  EXPECT_TRUE(device.HasAppliedPatch("wifi"));
}

}  // namespace
}  // namespace zelvoh::fleets
