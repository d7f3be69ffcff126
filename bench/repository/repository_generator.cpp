/*
 * Fills a folder with generated accounts, media files, track lists and plain files.
 * GenerateRepository runs those stages in that order and returns the first error, leaving what was
 * already written. Accounts are built in memory and saved through an account store, lists are
 * sealed one file each, and media and plain files go through WriteFile. Tracks are not checked
 * against the media on disk: their paths match because both sides use ZoneOf and the same name
 * pattern.
 */
#include "repository/repository_generator.h"

#include <fmt/format.h>

#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/core/coder.h"
#include "com/core/file_system.h"
#include "com/core/storage.h"
#include "com/core/time_text.h"
#include "com/lists/list.h"

namespace zelvoh::bench {

using namespace zelvoh::com;

namespace {

// The path must hold a slash: without one, rfind gives npos and the whole path would be created as
// a folder.
Error WriteFile(const std::string& path, std::string_view bytes) {
  if (auto err = FS().MkdirAll(path.substr(0, path.rfind('/')), 0777)) return err;
  return FS().WriteFile(path, bytes, 0600);
}

Error GenerateAccount(const std::string& root, const RepositoryShape& shape, int a) {
  Account account;
  account.AccTid = fmt::format("0.acc{}", a);
  account.Name = fmt::format("Shop {}", a);
  account.City = "Paris";
  Group group;
  group.Gid = account.AccTid + ".g0";
  group.AccTid = account.AccTid;
  group.Name = fmt::format("Group of shop {}", a);
  group.ProgramId = fmt::format("0.p{}", a);
  account.GroupsIds.push_back(group.Gid);
  std::vector<Member> members;
  for (int m = 0; m < shape.MembersPerAccount; m++) {
    Member member;
    member.Mid = fmt::format("0.m{}", m);
    member.Gid = group.Gid;
    member.Email = Email{fmt::format("member{}@shop{}.example", m, a)};
    member.Key = "0123456789";
    member.Deactivated = m == 3;
    group.MembersIds.push_back(member.Mid);
    members.push_back(member);
  }
  std::vector<Ensemble> ensembles;
  std::vector<Device> devices;
  // At least one site, so that d % sites below never divides by zero. Six devices give 3 sites,
  // and device 4 goes to site 1.
  const int sites = std::max(1, shape.DevicesPerAccount / 2);
  for (int e = 0; e < sites; e++) {
    Ensemble ensemble;
    ensemble.Eid = fmt::format("0.e{}", e);
    ensemble.Gid = group.Gid;
    ensemble.ExternalId = fmt::format("SITE-{}-{}", a, e);
    ensemble.Locale = "fr_FR";
    ensemble.AdminIds = {"0.m0"};
    group.EnsemblesIds.push_back(ensemble.Eid);
    ensembles.push_back(ensemble);
  }
  for (int d = 0; d < shape.DevicesPerAccount; d++) {
    Device device = NewDevice(fmt::format("0.e{}", d % sites), group.Gid, fmt::format("0.d{}", d), "0.m0");
    ensembles[d % sites].DevicesIds.push_back(device.Did);
    devices.push_back(device);
  }
  auto [data, err] = NewAccountDataFrom(account, {group}, ensembles, members, devices);
  if (err) return err;
  AccountsDataStorage store({root, nullptr, nullptr});
  store.StoreAccountData(data);
  return store.SerializeAllAccountData(account.AccTid, true, DurableCoder);
}

Error GenerateMedia(const std::string& root, const RepositoryShape& shape) {
  auto every = [](int n, int i) { return n > 0 && i % n == 0; };
  int existing = 0;
  // Counts only the files really written, since each call sits behind its every() test. With
  // TooSmallEvery 3, the files numbered 0, 3 and 6 get the 5-byte text.
  auto content = [&] { return every(shape.TooSmallEvery, existing++) ? std::string("short") : std::string(64, 'm'); };
  for (int m = 0; m < shape.Catalogue; m++) {
    const std::string folder = root + "/stocks/catalogs/" + ZoneOf(m);
    if (every(shape.OriginalsEvery, m))
      if (auto err = WriteFile(fmt::format("{}/o/m{}.mp3", folder, m), content())) return err;
    // The + 1 shifts the choice: with both rates at 2, even ids get an original and odd ids a
    // normalized file.
    if (every(shape.NormalizedEvery, m + 1))
      if (auto err = WriteFile(fmt::format("{}/n/m{}.m4a", folder, m), content())) return err;
  }
  return {};
}

}  // namespace

// Widened to 64 bits so that large list numbers cannot overflow before the remainder; Catalogue
// must not be 0. List 2, track 5 and a catalogue of 200 give 579 % 200 = 179, which ZoneOf puts in
// zone3.
int MediaOf(const RepositoryShape& shape, int list, int track) {
  return static_cast<int>((static_cast<int64_t>(list) * 37 + static_cast<int64_t>(track) * 101) % shape.Catalogue);
}

std::string ZoneOf(int media) { return fmt::format("zone{}", media % 4); }

Error GenerateRepository(const std::string& root, const RepositoryShape& shape) {
  for (int a = 0; a < shape.Accounts; a++)
    if (auto err = GenerateAccount(root, shape, a)) return err;
  if (auto err = GenerateMedia(root, shape)) return err;

  const auto [inserted, timeErr] = ParseRFC3339("2026-01-02T03:04:05Z");
  if (timeErr) return timeErr;
  // Lists below leaves get no children, and children are drawn only from them, so inclusion cannot
  // form a cycle. With 50 lists and ChildrenEvery 4, leaves is 5 and list 8 includes 0.list1 and
  // 0.list0.
  const int leaves = std::max(1, shape.Lists / 10);
  auto every = [](int n, int i) { return n > 0 && i % n == 0; };
  for (int l = 0; l < shape.Lists; l++) {
    List list;
    list.Lid = fmt::format("0.list{}", l);
    list.Access = fmt::format("/folder{}/{}.json", l % shape.Folders, list.Lid);
    list.Name = fmt::format("List number {}", l);
    list.LastChange = inserted;
    if (l >= leaves && every(shape.ChildrenEvery, l)) {
      list.Children[0] = fmt::format("0.list{}", (l * 7) % leaves);
      list.Children[1] = fmt::format("0.list{}", (l * 13 + 1) % leaves);
    }
    for (int t = 0; t < shape.TracksPerList; t++) {
      const int media = MediaOf(shape, l, t);
      ListTrack track;
      // A stream wins when both rates match: with StreamsEvery 4 and NormalizedAccessEvery 2,
      // track 3 is a stream while tracks 1 and 5 are normalized.
      if (every(shape.StreamsEvery, t + 1)) {
        track.Access = fmt::format("https://radio.example/stream{}.mp3", media);
      } else if (every(shape.NormalizedAccessEvery, t + 1)) {
        track.Access = fmt::format("/{}/n/m{}.m4a", ZoneOf(media), media);
      } else {
        track.Access = fmt::format("/{}/o/m{}.mp3", ZoneOf(media), media);
      }
      track.Line1 = fmt::format("Title of track {}", media);
      track.Line2 = "Some Artist";
      track.Loops = 1;
      track.Intensity = t % 5;
      track.Lid = list.Lid;
      track.Uploader = "0.acc0.g0-0.m0";
      track.InsertionDate = inserted;
      list.Tracks[t] = track;
    }
    auto err = SaveToCipheredJsonFileAndCreateFileTree(list, root + "/stocks/lists" + list.Access, SharedDurableCoder);
    if (err) return err;
  }

  for (int i = 0; i < shape.IndexFiles; i++) {
    // At most 1000 files a folder: file 2345 lands in f2.
    auto err = WriteFile(fmt::format("{}/sites/files/f{}/file{}.txt", root, i / 1000, i), fmt::format("file {}\n", i));
    if (err) return err;
  }
  return {};
}

}  // namespace zelvoh::bench
