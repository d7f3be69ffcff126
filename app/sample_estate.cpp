// Writes a small sample estate into a repository that holds no account yet, so that a
// first run of the helper has a member to sign in, pages to browse and a player to answer:
//
//   ZELVOH_SETTINGS=settings.json sample_estate -repository R -conf C -token-file F
//       [-address http://localhost:8972] [-players N]
//
// One account with one group, one site and its player (with -players, N players used by
// the administrator, the first the site's main one); an account administrator and an
// internal member, each with a key drawn for this repository; a list of three short tagged
// tracks with a cover, made with ffmpeg, stored and processed in place as the helper's
// uploads are, then sealed as the helper keeps its media; and the group's program. Every
// record is written by the helper's own record code under the helper's stored names,
// sealed with the configuration folder's keys (created when missing) and, for lists and
// tokens, the shared key set. The configuration folder gets the default "locales.json"
// (the locales of the repository's translations) and "timezones.json" (the system's zone
// database) where it lacks them; the repository gets the picture players show for a track
// without artwork where it lacks it.
//
// On every run over a repository that holds the sample estate it prints the member pages'
// address, a fresh sign-in link for the administrator (valid one day: the first sign-in
// draws the member a new key, so a link works once), where the player's token is written
// and the player request (and, with more than one player, "players: " and their gid-dids,
// comma-separated). The token file is written again when it is missing or holds no
// token that opens for the estate's administrator (one drawn for another estate). The
// records of a repository that holds other accounts are left as they are.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/accounts/member.h"
#include "com/accounts/member_keys.h"
#include "com/core/coder.h"
#include "com/core/exec.h"
#include "com/core/file_system.h"
#include "com/core/flags.h"
#include "com/core/hash_storage.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/token.h"
#include "com/lists/audio_metadata.h"
#include "com/lists/list.h"
#include "com/lists/list_media.h"
#include "com/lists/lists_storage.h"
#include "com/web/member_mails.h"
#include "service/zelvo.h"
#include "stocks/cover_art.h"
#include "stocks/normalization.h"
#include "stocks/repository_writes.h"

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

// The names the locales.json entries give the shipped translations; another locale is
// named by its code.
const std::map<std::string, std::string> kLanguageNames = {
    {"en_US", "English"}, {"fr_FR", "Français"}, {"it_IT", "Italiano"}, {"es_ES", "Español"}};

// locales.json and timezones.json of the configuration folder, each written when missing:
// the locales of the repository's "main" translation bundles, and the zones of the
// system's database. An existing file is the deployment's own and stays as it is.
Error WriteDefaultConfFiles(const std::string& conf) {
  const std::string locales = conf + "/locales.json";
  if (!StdFS().Exists(locales, false)) {
    nlohmann::ordered_json names = nlohmann::ordered_json::object();
    Error walkErr = IterateInFolder(
        RepositoryPath + "/stocks/locales",
        [&](int, int, const std::string& path) -> Error {
          const std::string name(BaseName(path));
          const std::string prefix = "main_", suffix = ".strings";
          if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            return {};
          const std::string code = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
          if (!IsValidLocale(code)) return {};
          auto known = kLanguageNames.find(code);
          names[code] = known != kLanguageNames.end() ? known->second : code;
          return {};
        },
        false, true);
    if (walkErr || names.empty()) return Error("no translation in the repository's stocks/locales: run the seed step first");
    if (Error err = StdFS().WriteFile(locales, names.dump(2) + "\n", 0600)) return err;
  }
  const std::string timezones = conf + "/timezones.json";
  if (!StdFS().Exists(timezones, false)) {
    const std::vector<std::string> zones = TimeZoneNames();
    if (zones.empty()) return Error("the system's time-zone database cannot be read");
    if (Error err = StdFS().WriteFile(timezones, nlohmann::json(zones).dump(2) + "\n", 0600)) return err;
  }
  return {};
}

// The track, tagged and with its cover, as an MP3 file at path.
Error MakeTrack(const SampleTrack& t, const std::string& path) {
  const std::vector<std::string> args = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", fmt::format("sine=frequency={}:beep_factor=2:duration=20", t.frequency),
      "-f", "lavfi", "-i", fmt::format("color=c={}:s=320x320:d=1", t.cover),
      "-map", "0:a", "-map", "1:v", "-frames:v", "1",
      "-c:a", "libmp3lame", "-q:a", "5", "-c:v", "png", "-disposition:v", "attached_pic",
      "-id3v2_version", "3", "-metadata", "title=" + t.title, "-metadata", "artist=Sample Ensemble",
      "-metadata", "album=Sample tones", "-metadata", "genre=Ambient",
      "-metadata:s:v", "title=Album cover", "-metadata:s:v", "comment=Cover (front)", "-f", "mp3", path};
  auto [output, err] = ExecCommand("ffmpeg", args, std::chrono::minutes(2));
  return err;
}

// The picture players show for a track without artwork, where the repository lacks it,
// written by the code the helper runs at its start. When the repository already has its
// index, the picture's hash enters it.
Error WriteDefaultArtwork(bool indexed) {
  if (FS().Exists(RepositoryPath + DefaultArtworkPath, false)) return {};
  if (indexed) SetSharedHashMapStorage(CreateHashMapStorageSync("helper", true, false));
  auto [written, err] = stocks::WriteDefaultArtworkWhereMissing();
  auto index = SharedHashMapStorage();
  SetSharedHashMapStorage(nullptr);
  if (err) return err;
  if (!written || !index) return {};
  return index->SaveHashMapIfNecessary();
}

// Whether the file holds a token that opens and names the member.
bool TokenOpensFor(const std::string& tokenFile, const Member& member) {
  auto [text, err] = StdFS().ReadFile(tokenFile);
  if (err) return false;
  auto [payload, openErr] = TokenPayloadOf(TrimSpace(text));
  return !openErr && payload.Gid == member.Gid && payload.Mid == member.Mid;
}

// The three tracks in the catalogue as uploaded ("o"), each stored by the upload route's
// own code, then processed in place as an upload into a list is: its cover and metadata
// extracted, its normalized copy ("n") made, each in the form the helper keeps it. Made
// in scratch, a folder outside the repository.
Result<List> MakeList(const Member& uploader, const std::string& scratch) {
  List list;
  list.Lid = kAccTid + ".tones";
  // Programs name a list by this path, whose base name is the list's id.
  list.Access = "/" + kCatalog + "/o/" + list.Lid + ".json";
  list.Name = "Sample tones";
  int64_t position = 0;
  const std::string catalog = RepositoryPath + "/stocks/catalogs/" + kCatalog;
  for (const auto& t : kTracks) {
    const std::string name = t.file + ".mp3";
    const std::string made = scratch + "/" + name;
    if (Error err = MakeTrack(t, made)) return {NoList(), err};
    http::FormFile upload;
    upload.FieldName = "uploadFile";
    upload.FileName = name;
    auto [bytes, readErr] = StdFS().ReadFile(made);
    if (readErr) return {NoList(), readErr};
    upload.Size = bytes.size();
    upload.Content = std::move(bytes);
    const std::string original = catalog + "/o/" + name;
    if (Error err = stocks::StoreUploadedFile("/stocks/catalogs/" + kCatalog + "/o/" + name, upload)) {
      return {NoList(), err};
    }
    auto [artwork, artworkErr] = stocks::ExtractArtwork(kCatalog, "o", name, true);
    if (artworkErr) return {NoList(), Error("the cover of " + name + ": " + artworkErr.Text())};
    auto [metadata, metadataErr] = ExtractAudioMetadata(kCatalog, "o", name, true);
    Audio audio;
    if (Error readMetaErr = metadataErr ? metadataErr : LoadFromJsonFile(audio, metadata)) return {NoList(), readMetaErr};
    const std::string normalized = catalog + "/n/" + name;
    Error err = stocks::NormalizeLoudnessAndTranscodeToMp3(original, normalized, stocks::DefaultNormalization());
    if (err) return {NoList(), err};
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

// What the printed lines name: the administrator and its player.
struct Sample {
  Member Admin;
  GidDidString Player;
  std::vector<GidDidString> Players;
};

// The sample's records, made in the repository RepositoryPath names, the accounts last:
// a run that stops before them leaves a repository without accounts, which the next run
// makes whole again.
Result<Sample> MakeSample(const std::string& scratch, int players) {
  Sample sample;
  auto [admin, adminErr] = SampleMember("admin@sample-shop.example", "Camille", "Sample", 1);
  if (adminErr) return {sample, adminErr};
  auto [staff, staffErr] = SampleMember("staff@sample-shop.example", "Dominique", "Staff", 2);
  if (staffErr) return {sample, staffErr};
  staff.IsInternal = true;
  // The administrator uploads its shop's lists, as the sample's was: its group's lists
  // are then its to edit.
  admin.Permissions = Permissions{rights::CanUpload};
  sample.Admin = admin;

  auto [list, listErr] = MakeList(admin, scratch);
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
  std::vector<Device> devices;
  for (int i = 0; i < std::max(1, players); ++i) {
    Device device = NewDevice(site.Eid, kGid, NewUID(AccTidPrefix(kAccTid)), admin.Mid);
    device.Label = i == 0 ? std::string("Sample player") : fmt::format("Sample player {}", i + 1);
    site.DevicesIds.push_back(device.Did);
    sample.Players.push_back(kGid + "-" + device.Did);
    devices.push_back(std::move(device));
  }
  site.MainDid = devices.front().Did;
  site.DidByActor["a1"] = site.MainDid;
  group.EnsemblesIds = JsonList<Eid>{site.Eid};
  sample.Player = sample.Players.front();
  auto [data, dataErr] = NewAccountDataFrom(account, {group}, {site}, {admin, staff}, devices);
  if (dataErr) return {sample, dataErr};
  AccountsDataStorage registry;
  registry.StoreAccountData(data);
  return {sample, registry.SerializeAllAccountData(kAccTid, true, DurableCoder)};
}

// The sample as the repository holds it now (the administrator's key changes at each
// sign-in by link); an error when the repository's accounts are not the sample's.
Result<Sample> StoredSample() {
  Sample sample;
  AccountsDataStorage registry;
  auto [data, err] = registry.GetAccountData(kAccTid);
  if (err) return {sample, err};
  if (data.Account.AdminIds.empty()) return {sample, Error("the sample account has no administrator")};
  auto admin = data.Members.find(data.Account.AdminIds.front());
  if (admin == data.Members.end()) return {sample, Error("the sample account's administrator is missing")};
  sample.Admin = admin->second;
  for (const auto& [eid, site] : data.Ensembles) {
    if (site.Gid == kGid && !site.MainDid.empty()) {
      sample.Player = kGid + "-" + site.MainDid;
      for (const auto& did : site.DevicesIds) sample.Players.push_back(kGid + "-" + did);
      break;
    }
  }
  if (sample.Player.empty()) return {sample, Error("the sample shop has no player")};
  return {sample, {}};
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
  uint64_t players = 1;
  flags.Uint("players", 1, "the players of the sample's site, when it is made", &players);
  auto parsed = flags.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::Ok || repository.empty() || conf.empty() || tokenFile.empty() ||
      !parsed.rest.empty() || players < 1 || players > 10000) {
    const std::string message =
        parsed.rest.empty() ? parsed.message : "unexpected argument \"" + parsed.rest.front() + "\"";
    std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
    return 2;
  }
  if (LoadDeploymentSettings() || LoadSharedDurableCoder()) {
    std::fprintf(stderr, "no shared key set: set ZELVOH_SETTINGS to a settings file holding SHARED_DURABLE_CODER\n");
    return 1;
  }
  // Absolute once, whatever form they were given in, as the helper keeps them; the
  // messages below still show the repository as it was given.
  const std::string givenRepository = repository;
  repository = ExpandAbsolute(repository);
  conf = ExpandAbsolute(conf);
  auto fail = [](const std::string& step, const Error& err) {
    std::fprintf(stderr, "sample estate: %s: %s\n", step.c_str(), err.Text().c_str());
    return 1;
  };
  service::Zelvo z;
  z.CreateConf(conf);
  if (Error err = SetCurrentCodersFrom(conf + "/.coder")) return fail("key sets", err);
  // Everything below the repository is stored under the helper's names, as the helper
  // that serves it stores its own files.
  UseHelperFileSystem();
  // What it stores, it stores as the helper keeps it (media and covers sealed).
  CurrentRunningMode = "helper";
  SetRepositoryPaths(repository);
  ConfPath = conf;
  if (Error err = WriteDefaultConfFiles(ConfPath)) return fail("configuration files", err);

  // The media programs write their scratch files outside the repository.
  std::string scratch = (std::filesystem::temp_directory_path() / "zelvoh-sample-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return fail("scratch folder", Error(std::strerror(errno)));
  struct RemovedAtEnd {
    const std::string& folder;
    ~RemovedAtEnd() { (void)StdFS().RemoveAll(folder); }
  } removed{scratch};
  if (Error err = FS().MkdirAll(RepositoryPath, 0777)) return fail("repository", err);
  const bool hasAccounts = FS().Exists(RepositoryPath + "/authorities/accounts", true);
  // A fresh repository is indexed whole below, once the sample is made.
  if (Error err = WriteDefaultArtwork(hasAccounts)) return fail("default artwork", err);

  Sample sample;
  bool made = false;
  if (hasAccounts) {
    auto [stored, err] = StoredSample();
    if (err) {
      std::printf("The repository %s already holds accounts: no sample estate is made.\n", givenRepository.c_str());
      return 0;
    }
    sample = stored;
  } else {
    auto [fresh, err] = MakeSample(scratch, int(players));
    if (err) return fail("records", err);
    // The index the helper starts from, with the hashes of the plain content of what was
    // sealed, computed by the helper's own index code.
    if (!CreateHashMapStorageSync("helper", false, false)->Complete()) {
      return fail("repository index", Error("the repository could not be read whole"));
    }
    sample = fresh;
    made = true;
  }

  // The player's token is drawn once, and again when the file was removed since or holds
  // a token of another estate or key set.
  if (made || !TokenOpensFor(tokenFile, sample.Admin)) {
    const Token token = NewToken(sample.Admin.GidMid());
    if (token.empty()) return fail("player token", Error("the token could not be sealed"));
    (void)StdFS().Remove(tokenFile);
    if (Error writeErr = StdFS().WriteFile(tokenFile, token + "\n", 0600)) return fail("player token", writeErr);
  }

  const Member& admin = sample.Admin;
  const std::string link = AutoConnectPageLink(admin, address, "", admin.GidMidString(), std::chrono::hours(24),
                                               false, true, "en_US");
  std::printf(
      "%s %s.\n"
      "member pages: %s/e/u\n"
      "sign-in link: %s\n"
      "  (for %s %s, the account's administrator; valid one day and for one sign-in, its four digits shown on\n"
      "  the page; a new link is printed at each start)\n"
      "player token: %s\n"
      "player request: curl -X POST -H \"Authorization: Bearer $(cat %s)\" -H \"Respond: true\" "
      "%s/fleets/hello/%s/speaking/-1/$(date +%%Y-%%m-%%d_%%H-%%M-%%S)/0\n",
      made ? "A sample estate was made in" : "The sample estate is in", givenRepository.c_str(), address.c_str(),
      link.c_str(), admin.FirstName.c_str(), admin.LastName.c_str(), tokenFile.c_str(), ShellQuoted(tokenFile).c_str(),
      address.c_str(), sample.Player.c_str());
  if (sample.Players.size() > 1) std::printf("players: %s\n", JoinStrings(sample.Players, ",").c_str());
  return 0;
}
