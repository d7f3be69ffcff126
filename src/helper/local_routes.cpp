// The helper's local management routes: consigned identity, status report on demand,
// disk space, flavour, clean-up, package unpacking, consigned member and short hash.
#include <charconv>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "channel/flavour.h"
#include "channel/proof_builder.h"
#include "com/accounts/account_storage.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/log.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/tar.h"
#include "com/web/responders.h"
#include "helper/helper.h"

namespace zelvoh::helper {

using namespace zelvoh::com;

namespace {

// Stands in for a missing, malformed or -1 size when infosHandler builds its proof.
constexpr int64_t kDefaultProofSize = 500000;

// The download test size asked on the route; anything but a whole number, and -1, ask
// for the default.
int64_t ProofSizeFrom(std::string_view text) {
  int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // from_chars takes no leading space or plus sign and stops at the first character that doesn't
  // fit, so the end must be reached too: "250000" gives 250000, while "12k" stops at the k and
  // gives 500000. An empty text or a number beyond 64 bits sets ec and also falls back.
  if (ec != std::errc() || end != text.data() + text.size() || size == -1) return kDefaultProofSize;
  return size;
}

}  // namespace

// The list is rebuilt from the current settings at each call, and InstallationPathFrom accepts a
// path only below one of its folders. Widening it widens what cleanup may empty and what
// addPackage may read.
std::vector<std::string> InstallationFolders() {
  std::vector<std::string> folders;
  // The folder that holds the repository (and, usually, the configuration folder); the
  // file system root never counts as one.
  for (const std::string& folder : {ParentOf(RepositoryPath), ConfPath, ParentOf(LogsFolderPath())}) {
    std::string clean = CleanPath(Expand(folder));
    // Emptiness is tested on the setting as given, before Expand and CleanPath, so an unset folder
    // adds nothing to the list.
    if (folder.empty() || clean == "/" || clean == ".") continue;
    folders.push_back(clean);
  }
  return folders;
}

// Shared by cleanup and addPackage. The text is decoded first, then its shape is checked, then its
// place; the first installation folder that contains it settles the matter. Callers get the
// cleaned path and must use that, not the decoded text.
Result<std::string> InstallationPathFrom(const std::string& base64Path) {
  auto [path, err] = Atob(base64Path);
  if (err) return {"", err};
  // The empty test has to come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/' || CheckRelativePath(path)) {
    return {"", Error("not an absolute path without \"..\": " + QuoteText(path))};
  }
  for (const auto& folder : InstallationFolders()) {
    if (ResolvesInside(path, folder)) return {CleanPath(path), Error()};
  }
  return {"", Error("outside the installation's folders: " + QuoteText(path))};
}

// Nothing changes until the body has been read and decoded: a failure there answers 412 and leaves
// the former context in force. A failed save answers 417 with the new context already set.
void Helper::consignContext(http::ResponseWriter& w, http::Request& r) {
  const std::string& body = r.Body();
  if (r.BodyError()) {
    RespondErrorAsAMessage(w, r, r.BodyError(), 412);
    return;
  }
  Consign consign;
  if (Error err = DecodeJson(body, consign)) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  SetConsignedContext(consign);
  if (Error err = SaveToCipheredJsonFileAndCreateFileTree(consign, ConfPath + "/consign.aes", DurableCoder)) {
    Log("Error while saving the Consign: " + err.Text());
    // Kept in memory for this run, but the player must know the next start forgets it.
    RespondErrorAsAMessage(w, r, WithPrefix("Error while saving the Consign: ", err), 417);
    return;
  }
  RespondStatus(w, r, 200);
}

// Off-line, the answer is a bare 200 with no proof in it. On-line, the same proof goes to the
// central service and to the caller; the outcome of the sending is dropped, so the caller gets its
// proof and a 200 even when the service could not be reached.
void Helper::infosHandler(http::ResponseWriter& w, http::Request& r, const std::string& category,
                          const std::string& proofSizeText) {
  if (!online) {
    RespondStatus(w, r, 200);
    return;
  }
  configureProxyClientsForRequest(r);
  // One local copy feeds both the proof and its sending, so the two carry the same identifiers
  // even if consignContext runs meanwhile.
  Consign consign = ConsignedContext();
  auto [client, host] = MainClientAndHost();
  Proof proof = channel::CreateProof(host, StocksProxyHost(), consign.Token, consign.Gid, consign.Did, consign.Mid,
                                     consign.AppLocale, category, ProofSizeFrom(proofSizeText));
  (void)clientSendProofsInfos(consign.Gid, consign.Did, proof);
  RespondJsonEncodedObject(w, r, proof, 200);
}

void Helper::diskStat(http::ResponseWriter& w, http::Request& r) {
  auto [state, err] = channel::StatDisk(RepositoryPath);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  GBDiskState gb = channel::GBDiskStateOf(state);
  Log(fmt::format("disk stat for: {} all: {}GB used: {}GB free: {}GB", RepositoryPath, gb.AllInGbString(),
                  gb.UsedInGbString(), gb.FreeInGbString()));
  RespondJsonEncodedObject(w, r, gb, 200);
}

void Helper::flavour(http::ResponseWriter& w, http::Request& r) {
  RespondJsonEncodedObject(w, r, channel::GetFlavour().String(), 200);
}

// Empties the given folder but keeps the folder itself, then removes the whole repository,
// whichever folder was named. A failure doesn't stop the work: each is logged and collected, and
// they are answered together, one per line, with 417.
void Helper::cleanup(http::ResponseWriter& w, http::Request& r, const std::string& base64DataFolderPath) {
  auto [folder, err] = InstallationPathFrom(base64DataFolderPath);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 412);
    return;
  }
  std::vector<std::string> failures;
  auto failed = [&](const std::string& path, const std::string& why) {
    std::string line = "Error on Removal of " + path + " " + why;
    Log(line);
    failures.push_back(line);
  };
  std::error_code ec;
  // A path that doesn't exist or isn't a folder is passed over without counting as a failure.
  if (std::filesystem::is_directory(folder, ec)) {
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) failed(folder, ec.message());
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      // Kept apart from the walk's own ec, so an entry that resists removal is reported and the
      // loop goes on to the next. remove_all deletes a symbolic link itself, not what it points
      // to.
      std::error_code removeEc;
      std::filesystem::remove_all(entries->path(), removeEc);
      if (removeEc) failed(entries->path().string(), removeEc.message());
    }
    if (ec) failed(folder, ec.message());
  }
  // The repository may already have gone with the folder emptied above, when it lay inside it.
  if (FS().Exists(RepositoryPath, true)) {
    if (Error removeErr = FS().RemoveAll(RepositoryPath)) failed(RepositoryPath, removeErr.Text());
  }
  if (!failures.empty()) {
    RespondMessage(w, r, JoinStrings(failures, "\n"), 417);
    return;
  }
  RespondBytes(w, r, "Done!", "text/plain; charset=utf-8", 200);
}

// A refused path answers 417 here, where cleanup answers 412.
void Helper::addPackage(http::ResponseWriter& w, http::Request& r, const std::string& base64AbsolutePath) {
  auto [path, err] = InstallationPathFrom(base64AbsolutePath);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  auto fail = [&](const std::string& text) { RespondMessage(w, r, text, 417); };
  auto [info, statErr] = FS().Stat(path);
  if (statErr || !info.IsRegular()) return fail("addPackage: Unexisting file path" + path);
  auto [file, openErr] = FS().Open(path);
  if (openErr) return fail("addPackage: com.FS.open" + openErr.Text());
  // Read from the stored path the check above opened, without holding a package in memory.
  std::ifstream stream(FS().AdaptPath(path), std::ios::binary);
  if (!stream) return fail("addPackage: com.FS.open" + OsError("open", path, errno).Text());
  // Entries are unpacked relative to the folder that holds the repository, the same base
  // createOfflineDataArchive uses to name its entries. The limits are derived from the archive's
  // size as read by Stat above.
  auto [written, untarErr] = untar(stream, ParentOf(RepositoryPath), false, PlainArchiveLimits(info.Size));
  if (untarErr) {
    RespondErrorAsAMessage(w, r, WithPrefix("addPackage: tar.Untar", untarErr), 417);
    return;
  }
  RespondBytes(w, r, "ok", "text/plain; charset=utf-8", 200);
}

// The member is looked up by Gid and Mid alone; the consigned Did plays no part.
void Helper::getMember(http::ResponseWriter& w, http::Request& r) {
  Consign consign = ConsignedContext();
  auto [member, err] = SharedAccountStorage().GetMember(GidMid{consign.Gid, consign.Mid});
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  RespondJsonEncodedObject(w, r, member, 200);
}

// Both arguments arrive in base64 and the hash is made from the decoded texts. The targets are
// decoded first, so when both are malformed the answer tells of the targets only.
void Helper::getShortHash(http::ResponseWriter& w, http::Request& r, const std::string& encodedTargets,
                          const std::string& encodedChain) {
  auto [targets, targetsErr] = Atob(encodedTargets);
  if (targetsErr) {
    RespondErrorAsAMessage(w, r, targetsErr, 417);
    return;
  }
  auto [chain, chainErr] = Atob(encodedChain);
  if (chainErr) {
    RespondErrorAsAMessage(w, r, chainErr, 417);
    return;
  }
  // The doubled braces make an object with the single key "hash"; with one pair fewer it would be
  // a two-element array.
  RespondJsonEncodedObject(w, r, nlohmann::ordered_json{{"hash", HashCRC32Alphabet32UPShort(targets, chain)}}, 200);
}

}  // namespace zelvoh::helper
