// Writes a small sample estate into a repository that holds no account yet, so that a
// first run of the helper has a member to sign in, pages to browse and a player to answer:
//
//   ZELVOH_SETTINGS=settings.json sample_estate -repository R -conf C -token-file F
//       [-address http://localhost:8972]
//
// One account with one group, one site and its player; an account administrator and an
// internal member, each with a key drawn for this repository; a list of three short tagged
// tracks with a cover, made with ffmpeg and processed as uploads are; and the group's
// program. Every record is written by the helper's own record code, sealed with the
// configuration folder's keys (created when missing) and, for lists and tokens, the shared
// key set. Prints the member pages' address, the administrator's sign-in link (valid one
// day) and where the player's token is written. A repository that holds accounts is left
// as it is.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/accounts/member_keys.h"
#include "com/core/coder.h"
#include "com/core/exec.h"
#include "com/core/file_system.h"
#include "com/core/flags.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/token.h"
#include "com/lists/audio_metadata.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/member_mails.h"
#include "service/zelvo.h"
#include "stocks/cover_art.h"
#include "stocks/normalization.h"

using namespace zelvoh;
using namespace zelvoh::com;

namespace {

const std::string kAccTid = "0.sample";
const std::string kGid = kAccTid + ".shop";
const std::string kCatalog = "sample";
const std::string kProgramId = "/sample/shop.grid";

struct SampleTrack {
  std::string file;
  std::string title;
  int frequency;
  std::string cover;  // the cover's colour
};
const std::vector<SampleTrack> kTracks = {
    {"morning-tone", "Morning tone", 392, "0x3c78d8"},
    {"noon-tone", "Noon tone", 440, "0xe69138"},
    {"evening-tone", "Evening tone", 523, "0x674ea7"},
};

// The track, tagged and with its cover, at path.
Error MakeTrack(const SampleTrack& t, const std::string& path) {
  const std::vector<std::string> args = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", fmt::format("sine=frequency={}:beep_factor=2:duration=20", t.frequency),
      "-f", "lavfi", "-i", fmt::format("color=c={}:s=320x320:d=1", t.cover),
      "-map", "0:a", "-map", "1:v", "-frames:v", "1",
      "-c:a", "libmp3lame", "-q:a", "5", "-c:v", "png", "-disposition:v", "attached_pic",
      "-id3v2_version", "3", "-metadata", "title=" + t.title, "-metadata", "artist=Sample Ensemble",
      "-metadata", "album=Sample tones", "-metadata", "genre=Ambient",
      "-metadata:s:v", "title=Album cover", "-metadata:s:v", "comment=Cover (front)", path};
  if (Error err = FS().MkdirAll(ParentOf(path), 0755)) return err;
  auto [output, err] = ExecCommand("ffmpeg", args, std::chrono::minutes(2));
  return err;
}

// The three tracks in the catalogue as uploaded ("o"), their covers and metadata
// extracted and their normalized copies ("n") made, as an upload into a list has them.
Result<List> MakeList(const Member& uploader) {
  List list;
  list.Lid = kAccTid + ".tones";
  // Programs name a list by this path, whose base name is the list's id.
  list.Access = "/" + kCatalog + "/o/" + list.Lid + ".json";
  list.Name = "Sample tones";
  int64_t position = 0;
  const std::string catalog = RepositoryPath + "/stocks/catalogs/" + kCatalog;
  for (const auto& t : kTracks) {
    const std::string name = t.file + ".mp3";
    if (Error err = MakeTrack(t, catalog + "/o/" + name)) return {NoList(), err};
    Error err = stocks::NormalizeLoudnessAndTranscodeToMp3(catalog + "/o/" + name, catalog + "/n/" + name,
                                                           stocks::DefaultNormalization());
    if (err) return {NoList(), err};
    if (auto [artwork, artworkErr] = stocks::ExtractArtwork(kCatalog, "o", name, true); artworkErr)
      return {NoList(), Error("the cover of " + name + ": " + artworkErr.Text())};
    auto [metadata, metadataErr] = ExtractAudioMetadata(kCatalog, "o", name, true);
    Audio audio;
    if (Error readErr = metadataErr ? metadataErr : LoadFromJsonFile(audio, metadata)) return {NoList(), readErr};
    ListTrack track =
        NewManagedListTrackWithAccess("/" + kCatalog + "/o/" + name, list.Lid, uploader.GidMidString());
    track.Line1 = audio.Title;
    track.Line2 = audio.Artist;
    list.Tracks[position++] = track;
  }
  list.UpdateOnUpload(uploader.GidMidString());
  list.LastChange = std::chrono::system_clock::now();
  auto [path, pathErr] = ListFilePath(list);
  if (pathErr) return {NoList(), pathErr};
  return {list, SaveToCipheredJsonFileAndCreateFileTree(list, path, SharedDurableCoder)};
}

// The group's program: its one player plays the sample list all week long; and the
// players' configuration document.
Error WriteProgram(const List& list) {
  const std::string program = fmt::format(
      "// The sample shop: its player plays the sample list all week long.\n"
      "#lists:\ntones = [*:{}]\n"
      "#actors:\na1 = audio\n"
      "#channel: main\n"
      "$all = * * * * {{\na1 -> play(object:tones, quantity:3)\n}}\n",
      list.Access);
  const std::string programPath = RepositoryPath + "/stocks/programs" + kProgramId;
  if (Error err = FS().MkdirAll(ParentOf(programPath), 0755)) return err;
  if (Error err = FS().WriteFile(programPath, program, 0644)) return err;
  const std::string configuration = RepositoryPath + "/fleets/configurations/sample/shop/p/_default.json";
  if (Error err = FS().MkdirAll(ParentOf(configuration), 0755)) return err;
  return FS().WriteFile(configuration, R"({"title":"Sample shop","subTitle":"{{.Did}}"})", 0644);
}

Result<Member> SampleMember(const std::string& email, const std::string& first, const std::string& last,
                            int64_t index) {
  auto [member, err] = NewMember(kGid, index, email, AccTidPrefix(kAccTid), NoUID);
  member.FirstName = first;
  member.LastName = last;
  return {member, err};
}

// The sample's records, made in the repository RepositoryPath names (plain names).
struct Sample {
  Member Admin;
  GidDidString Player;
};
Result<Sample> MakeSample() {
  Sample sample;
  auto [admin, adminErr] = SampleMember("admin@sample-shop.example", "Camille", "Sample", 1);
  if (adminErr) return {sample, adminErr};
  auto [staff, staffErr] = SampleMember("staff@sample-shop.example", "Dominique", "Staff", 2);
  if (staffErr) return {sample, staffErr};
  staff.IsInternal = true;
  sample.Admin = admin;

  auto [list, listErr] = MakeList(admin);
  if (listErr) return {sample, listErr};
  if (Error err = WriteProgram(list)) return {sample, err};

  Account account;
  account.AccTid = kAccTid;
  account.Name = "Sample account";
  account.City = "Paris";
  account.CreationTime = std::chrono::system_clock::now();
  account.AdminIds = JsonList<Mid>{admin.Mid};
  account.GroupsIds = JsonList<Gid>{kGid};
  Group group;
  group.Gid = kGid;
  group.AccTid = kAccTid;
  group.Name = "Sample shop";
  group.ProgramId = kProgramId;
  group.MembersIds = JsonList<Mid>{admin.Mid, staff.Mid};
  Ensemble site;
  site.Eid = NewUID(AccTidPrefix(kAccTid));
  site.Gid = kGid;
  site.Name = "Sample shop";
  site.ExternalId = "SAMPLE-SHOP";
  site.City = "Paris";
  site.Locale = "en_US";
  site.AdminIds = JsonList<Mid>{admin.Mid};
  Device device = NewDevice(site.Eid, kGid, NewUID(AccTidPrefix(kAccTid)), admin.Mid);
  device.Label = "Sample player";
  site.MainDid = device.Did;
  site.DevicesIds = JsonList<Did>{device.Did};
  site.DidByActor["a1"] = device.Did;
  group.EnsemblesIds = JsonList<Eid>{site.Eid};
  sample.Player = kGid + "-" + device.Did;
  auto [data, dataErr] = NewAccountDataFrom(account, {group}, {site}, {admin, staff}, {device});
  if (dataErr) return {sample, dataErr};
  AccountsDataStorage registry;
  registry.StoreAccountData(data);
  return {sample, registry.SerializeAllAccountData(kAccTid, true, DurableCoder)};
}

// Every file made below staging stored below root under the helper's names, the accounts
// last: a run that stops before them leaves a repository without accounts, which the next
// run makes whole again.
Error StoreUnderHelperNames(const std::string& staging, const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(staging, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(std::filesystem::relative(it->path(), staging).string());
  }
  if (ec) return Error(staging + ": " + ec.message());
  std::stable_partition(files.begin(), files.end(), [](const std::string& f) { return f.rfind("authorities/", 0) != 0; });
  HelperFileSystem stored(root);
  for (const auto& file : files) {
    auto [bytes, err] = StdFS().ReadFile(staging + "/" + file);
    if (err) return err;
    auto [info, statErr] = StdFS().Stat(staging + "/" + file);
    if (statErr) return statErr;
    const std::string target = root + "/" + file;
    if (Error mkdirErr = stored.MkdirAll(ParentOf(target), 0755)) return mkdirErr;
    if (Error writeErr = stored.WriteFile(target, bytes, info.Mode & 0777)) return writeErr;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagSet flags("sample_estate");
  std::string repository, conf, tokenFile, address;
  flags.String("repository", "", "repository folder", &repository);
  flags.String("conf", "", "configuration folder", &conf);
  flags.String("token-file", "", "file the player's token is written to", &tokenFile);
  flags.String("address", "http://localhost:8972", "the helper's address, for the printed links", &address);
  auto parsed = flags.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::Ok || repository.empty() || conf.empty() || tokenFile.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), flags.Usage().c_str());
    return 2;
  }
  if (LoadDeploymentSettings() || LoadSharedDurableCoder()) {
    std::fprintf(stderr, "no shared key set: set ZELVOH_SETTINGS to a settings file holding SHARED_DURABLE_CODER\n");
    return 1;
  }
  // Absolute once, whatever form they were given in, as the helper keeps them.
  const std::string root = ExpandAbsolute(repository);
  conf = ExpandAbsolute(conf);
  if (HelperFileSystem(root).Exists(root + "/authorities/accounts", true)) {
    std::printf("The repository %s already holds accounts: no sample estate is made.\n", repository.c_str());
    return 0;
  }
  auto fail = [](const std::string& step, const Error& err) {
    std::fprintf(stderr, "sample estate: %s: %s\n", step.c_str(), err.Text().c_str());
    return 1;
  };
  service::Zelvo z;
  z.CreateConf(conf);
  if (Error err = SetCurrentCodersFrom(conf + "/.coder")) return fail("key sets", err);

  // The media programs read and write plain paths: the sample is made in a plain staging
  // repository, then stored in the repository under the helper's names.
  std::string staging = (std::filesystem::temp_directory_path() / "zelvoh-sample-XXXXXX").string();
  if (::mkdtemp(staging.data()) == nullptr) return fail("staging folder", Error(std::strerror(errno)));
  SetRepositoryPaths(staging);
  auto [sample, err] = MakeSample();
  if (!err) err = StoreUnderHelperNames(staging, root);
  (void)StdFS().RemoveAll(staging);
  if (err) return fail("records", err);

  const Token token = NewToken(sample.Admin.GidMid());
  if (token.empty()) return fail("player token", Error("the token could not be sealed"));
  (void)StdFS().Remove(tokenFile);
  if (Error writeErr = StdFS().WriteFile(tokenFile, token + "\n", 0600)) return fail("player token", writeErr);

  const Member& admin = sample.Admin;
  const std::string link = AutoConnectPageLink(admin, address, "", admin.GidMidString(), std::chrono::hours(24),
                                               false, true, "en_US");
  std::printf(
      "A sample estate was made in %s.\n"
      "member pages: %s/e/u\n"
      "sign-in link: %s\n"
      "  (for %s %s, the account's administrator; valid one day, its four digits shown on the page)\n"
      "player token: %s\n"
      "player request: curl -X POST -H \"Authorization: Bearer $(cat %s)\" -H \"Respond: true\" "
      "%s/fleets/hello/%s/speaking/-1/$(date +%%Y-%%m-%%d_%%H-%%M-%%S)/0\n",
      repository.c_str(), address.c_str(), link.c_str(), admin.FirstName.c_str(), admin.LastName.c_str(),
      tokenFile.c_str(), tokenFile.c_str(), address.c_str(), sample.Player.c_str());
  return 0;
}
