/*
 * Renders one stored object as text, mostly tab-indented JSON. CodeFor checks the member and the
 * language, picks a branch by typeOfObject, fetches the record from its storage and passes it to
 * the helpers above. The meaning of objectUID and options depends on the branch. Refusals and
 * failed lookups also come back as text, with an empty Error beside them, so a caller cannot tell
 * them apart by the Error. A member's key and the tokens of a proof or a transaction are hidden
 * unless the caller is the configured super admin.
 */
#include "com/web/code_for.h"

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/lists/lists_storage.h"
#include "com/lists/track.h"
#include "com/lists/tracks_storage.h"
#include "com/lists/transactions_storage.h"
#include "com/core/json_parse.h"

namespace zelvoh::com {
namespace {

using OJson = nlohmann::ordered_json;

// Serves record types that have a to_json. Bytes that are not valid UTF-8 are replaced instead of
// making dump throw, and any other standard exception yields "{}".
template <typename T>
std::string indented(const T& record) {
  try {
    OJson j;
    to_json(j, record);
    return j.dump(1, '\t', false, OJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

// For a value that is already JSON this overload wins over the template, as a non-template
// function does on an equal match.
std::string indented(const OJson& j) {
  try {
    return j.dump(1, '\t', false, OJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

// The service's plain errors carry no fields.
std::string plainErrorJson() { return "{}"; }

// A position that does not read as a decimal integer: the parser's fields.
std::string numberErrorJson(const std::string& text) {
  // For the text "12x" the fields are "Func": "Atoi", "Num": "12x" and an empty object as "Err".
  OJson j;
  j["Func"] = "Atoi";
  j["Num"] = text;
  j["Err"] = OJson::object();
  return indented(j);
}

// A file error: the operation, the path and the system's error number.
std::string fileErrorJson(const std::string& path, const Error& err) {
  OJson j;
  j["Op"] = "open";
  j["Path"] = path;
  // Only a missing file gets a number here; other failures are shown as an empty object.
  if (IsNotExist(err)) j["Err"] = ENOENT;
  else j["Err"] = OJson::object();
  return indented(j);
}

// from_chars takes a leading "-" but no "+", so one "+" is dropped first: "+7" gives 7. The whole
// text must be used up, so "7a" fails, as do an empty text and a value beyond 64 bits. After a
// failure out may still have been written.
bool readInt(const std::string& text, int64_t& out) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The default text form of a detail: a text as it is, nothing as "<nil>", others as JSON.
std::string detailText(const OJson* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// The pointer leads into t.Details, so it is valid only while t lives and that entry stays; null
// means the key is absent.
const OJson* detail(const Transaction& t, const char* key) {
  auto it = t.Details.find(key);
  return it == t.Details.end() ? nullptr : &it->second;
}

// The flag failed changes only the icon before "error:"; the four sections are written even when
// their texts are empty.
std::string appendix(const std::string& json, bool failed, const std::string& error, const std::string& script,
                     const std::string& stdOut, const std::string& stdErr) {
  std::string out = json;
  out += "\n--\n\n";
  out += failed ? "🚫" : "👉";
  out += " error:\n" + error + "\n\n";
  out += "👉 script:\n" + script + "\n\n";
  out += "👉 stdOut:\n" + stdOut + "\n\n";
  out += "👉 stdErr:\n" + stdErr;
  return out;
}

std::string transactionListing(const Transaction& t) {
  std::string json = indented(t);
  if (t.Nature == TransactionsNatures.DidExecuteShellCmds) {
    const OJson* err = detail(t, "error");
    // Only an empty string counts as success. A missing "error" is marked as failed and printed as
    // "<nil>".
    bool failed = err == nullptr || !err->is_string() || !err->get<std::string>().empty();
    return appendix(json, failed, detailText(err), detailText(detail(t, "script")), detailText(detail(t, "stdOut")),
                    detailText(detail(t, "stdErr")));
  }
  if (t.Nature == TransactionsNatures.IsApplyingPatch || t.Nature == TransactionsNatures.DidApplyPatch ||
      t.Nature == TransactionsNatures.DidFailApplyingPatch) {
    const OJson* o = detail(t, "o");
    if (o == nullptr || (o->is_string() && o->get<std::string>().empty())) return json;
    // detailText lets "o" be either a string holding JSON or a JSON object itself. A null becomes
    // "<nil>", which does not parse, so the plain listing is returned.
    OJson ack = ParseJsonOrDiscarded(detailText(o));
    if (ack.is_discarded() || !ack.is_object()) return json;
    auto text = [&](const char* key) {
      auto it = ack.find(key);
      return it != ack.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Unlike in the shell branch, a missing or non-string "error" reads as empty here and counts
    // as success.
    std::string error = text("error");
    return appendix(json, !error.empty(), error, text("script"), text("stdout"), text("stderr"));
  }
  return json;
}

}  // namespace

std::pair<std::string, Error> CodeFor(const Member& payloadMember, const std::string& lang, const std::string& typeOfObject,
                                      const std::string& objectUID, const std::string& options) {
  if (!payloadMember.IsInternal) return {"Access denied, restricted to internal users", Error()};
  // "grid" passes this check and then takes the same branches as "json".
  if (lang != "json" && lang != "grid") return {"Only json is currently supported", Error()};
  auto superAdmin = DeploymentSetting(settings::SuperAdminMid);
  // The test for an empty setting keeps a member with an empty Mid from matching it; with no
  // setting, nobody sees the hidden values.
  bool revealed = superAdmin.has_value() && !superAdmin->empty() && payloadMember.Mid == *superAdmin;
  AccountsDataStorage& registry = SharedAccountStorage();

  if (typeOfObject == "List") {
    auto [list, err] = SharedListsStorage().GetListVariant(objectUID, "n");
    if (err) return {plainErrorJson(), Error()};
    return {indented(list), Error()};
  }
  if (typeOfObject == "Group") {
    auto [group, err] = registry.GetGroup(objectUID);
    if (err) return {plainErrorJson(), Error()};
    return {indented(group), Error()};
  }
  if (typeOfObject == "Track") {
    auto [list, err] = SharedListsStorage().GetListVariant(objectUID, "o");
    if (err) return {plainErrorJson(), Error()};
    int64_t position = 0;
    // For a track, objectUID names the list and options holds the key into its Tracks, written as
    // a decimal number.
    if (!readInt(options, position)) return {numberErrorJson(options), Error()};
    auto it = list.Tracks.find(position);
    if (it == list.Tracks.end()) return {"\"Track not found\"", Error()};
    return {indented(SharedTracksStorage().TrackAndMetadataFrom(it->second)), Error()};
  }
  if (typeOfObject == "Device") {
    // Here options is the group id and objectUID the device id.
    auto [device, err] = registry.GetDevice(GidDid{options, objectUID});
    if (err) return {plainErrorJson(), Error()};
    return {indented(device), Error()};
  }
  if (typeOfObject == "Member") {
    // The split is at the last dash, so "g-1-m2" gives group "g-1" and member "m2". Without a dash
    // the whole text is the group id and the member id stays empty.
    size_t dash = objectUID.rfind('-');
    GidMid ids{dash == std::string::npos ? objectUID : objectUID.substr(0, dash),
               dash == std::string::npos ? std::string() : objectUID.substr(dash + 1)};
    auto [member, err] = registry.GetMember(ids);
    if (err) return {plainErrorJson(), Error()};
    // The row of stars has a fixed length, so it does not tell how long the key is.
    if (!revealed) member.Key = "**********";
    return {indented(member), Error()};
  }
  if (typeOfObject == "Account") {
    auto [account, err] = registry.GetAccount(objectUID);
    if (err) return {plainErrorJson(), Error()};
    return {indented(account), Error()};
  }
  if (typeOfObject == "Program") {
    auto [group, err] = registry.GetGroup(objectUID);
    if (err) return {plainErrorJson(), Error()};
    // The program id comes from a record: it must stay below the programs folder.
    std::string path = RepositoryPath + "/stocks/programs" + group.ProgramId;
    auto [safePath, pathErr] = JoinUnder(RepositoryPath + "/stocks/programs", group.ProgramId);
    if (pathErr) return {plainErrorJson(), Error()};
    auto [text, readErr] = FS().ReadFile(safePath);
    // The error text shows the plainly joined path, while the read itself used safePath.
    if (readErr) return {fileErrorJson(path, readErr), Error()};
    return {text, Error()};
  }
  if (typeOfObject == "Ensemble") {
    auto [ensemble, err] = registry.GetEnsemble(options, objectUID);
    if (err) return {plainErrorJson(), Error()};
    return {indented(ensemble), Error()};
  }
  if (typeOfObject == "LastProof") {
    auto [device, err] = registry.GetDevice(NewGidDidFromString(objectUID));
    if (err) return {plainErrorJson(), Error()};
    // The device comes from objectUID, which carries both of its ids, and options names the
    // proof's category.
    Proof proof = device.LastProofInCategory(options);
    if (proof.IsVoid()) return {"void proof", Error()};
    if (!revealed) proof.Token.clear();
    return {indented(proof), Error()};
  }
  if (typeOfObject == "Transaction") {
    Transaction t = SharedTransactionStorage().TransactionWith(objectUID, options);
    // This must come before the listing, which serializes the whole record.
    if (!revealed) t.Sec.Token.clear();
    return {transactionListing(t), Error()};
  }
  // Type names are compared exactly, so "list" ends up here while "List" does not.
  return {lang + typeOfObject + objectUID + "is not supported", Error()};
}

}  // namespace zelvoh::com
