// Account templates: loading a template's configuration for a client to fill in, and
// creating a whole account from the filled configuration: a simulation first, in which
// every check that needs no write runs, then, when it found nothing wrong, the real run.
#include "authorities/templates.h"

#include <cctype>
#include <string>
#include <vector>

#include "authorities/estate_creation.h"
#include "authorities/handler.h"
#include "com/accounts/account_data.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/member.h"
#include "com/accounts/member_keys.h"
#include "com/core/coder.h"
#include "com/core/ids.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/public_runtime.h"
#include "com/lists/universe.h"
#include "com/web/responders.h"
#include "fleets/configuration.h"
#include "http/url.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

// The keys given to io are the names used in a template's config.json and in the JSON exchanged
// with clients, so renaming one breaks existing templates and forms.
void JsonFields(JsonIo& io, AccTplVariablesSets& v) {
  io("label", v.Label);
  io("starts", v.Starts);
  io("ends", v.Ends);
}

void JsonFields(JsonIo& io, AccTplQuantityPerSuffix& v) {
  io("country", v.Country);
  io("suffix", v.Suffix);
  io("quantity", v.Quantity);
  io("numberOfDevice", v.NumberOfDevice);
}

void JsonFields(JsonIo& io, AccTplGroup& v) {
  io("nature", v.Nature);
  // JSON object keys are strings while this map is keyed by integers: the codec converts between
  // them, and its text introduces the error for a key it refuses.
  io("quantitiesPerSuffixes", v.QuantityPerSuffixes,
     PositionKeysCodec<AccTplQuantityPerSuffix>{"invalid suffix position: "});
  io("billable", v.Billable);
  io("permissions", v.Permissions);
  io("usedToValidateContent", v.UsedToValidateContent);
}

void JsonFields(JsonIo& io, AccTplConfiguration& v) {
  io("name", v.Name);
  io("variables", v.Variables);
  io("sets", v.Sets, PositionKeysCodec<AccTplVariablesSets>{"invalid set position: "});
  io("groups", v.Groups);
}

void JsonFields(JsonIo& io, AccTplCreationReport& v) {
  io("errors", v.Errors);
  io("operations", v.Operations);
}

namespace {

constexpr const char* SecurityAlert = "Security alert! Please verify to prevent possible injections";
// Generated files are readable by the service's group only, never world-writable.
constexpr uint32_t GeneratedFileMode = 0640;
// Owner may do everything, the group may list and enter, others get nothing; used for each folder
// made on the way to an uploaded or generated file.
constexpr uint32_t GeneratedFolderMode = 0750;
// The only trees whose files the verification knows how to check.
constexpr const char* ProgramsTree = "/stocks/programs";
constexpr const char* ConfigurationsTree = "/fleets/configurations";
// Only uploaded images go here: a template file whose target falls in this tree is refused by
// generateFile.
constexpr const char* ResourcesTree = "/stocks/resources";

// The order counts: checkRequiredVariables reports the first one missing and stops there.
const char* const RequiredVariables[] = {"ACCOUNT_ID", "SHORT_BRAND_NAME", "LONG_BRAND_NAME"};

// The template's folder, or an error when the name is not a single path segment.
Result<std::string> TemplateFolder(const std::string& name) {
  // The name comes from the request and is joined straight into a path, so it is checked first. On
  // a refusal the folder is empty, and callers must test the error before they use it.
  if (Error err = CheckPathPart(name)) return {"", err};
  return {RepositoryPath + "/authorities/templates/" + name, Error()};
}

// An absent variable and one with an empty value give the same answer, so the checks for required
// variables refuse both.
std::string ValueOf(const AccTplConfiguration& c, const std::string& name) {
  auto found = c.Variables.find(name);
  return found == c.Variables.end() ? std::string() : found->second.Value;
}

bool Has(const AccTplCreationReport& report) { return !report.Errors.empty(); }

// Each blank-separated word with its first letter in capitals.
std::string CapitalisedWords(std::string text) {
  // Only the first letter after a blank changes: "acme all" becomes "Acme All", and "ACME all"
  // becomes "ACME All".
  bool start = true;
  for (char& c : text) {
    if (c == ' ') {
      start = true;
    } else {
      // toupper is undefined for negative values, which a plain char may hold for bytes past 127;
      // hence the cast to unsigned char.
      if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    }
  }
  return text;
}

// A base-10 integer of 32 bits.
bool ReadInt32(const std::string& text, int64_t& value) {
  // The value is written on success only. "2147483648", one past INT32_MAX, is refused, while "-5"
  // is accepted: callers that need a positive number test for it themselves.
  auto [v, err] = ParseInt64(text);
  if (err || v < INT32_MIN || v > INT32_MAX) return false;
  value = v;
  return true;
}

// One pass over a filled configuration, simulated or real.
class TemplateRun {
 public:
  // The run keeps references to everything but the flag, so the request, report, configuration,
  // security data and clock must outlive it.
  TemplateRun(http::Request& r, AccTplCreationReport& report, const AccTplConfiguration& c, bool simulate,
              const Sec& sec, const Clock& clock)
      : r_(r), report_(report), c_(c), simulate_(simulate), sec_(sec), clock_(clock) {}

  // The answer's status once the pass is over, with whether the report goes indented;
  // 0 for a simulation, which answers nothing.
  std::pair<int, bool> Run() {
    // Both passes take this same path, and the report steers it: each stage adds its errors, and
    // the next one starts only if the report is still empty.
    checkVariableTexts();
    if (Has(report_)) return {simulate_ ? 0 : 412, false};
    // The real run checks again, under the creation lock, what another creation may have
    // made since the simulation: it writes nothing when the account now exists.
    if (!simulate_) {
      checkRequiredVariables();
      if (Has(report_)) return {412, false};
    }
    // In a simulation this comes before the check of required variables, so that one answer can
    // list image errors and a missing variable together.
    for (const auto& [name, variable] : c_.Variables) {
      if (variable.Type == "image") handleImageVariable(name, variable);
    }
    // The entities cannot be made without these: a simulation says so before anything
    // is generated.
    if (simulate_) checkRequiredVariables();
    if (Has(report_)) return {simulate_ ? 0 : 412, false};
    auto [folder, folderErr] = TemplateFolder(c_.Name);
    const std::string repository = folder + "/repository";
    // The folder is an empty string when the name was refused, so the error is tested before the
    // path is looked up.
    if (folderErr || !FS().Exists(repository, true)) {
      report_.Errors["template"] = "unexisting template repository";
      return {simulate_ ? 0 : 417, false};
    }
    generate(repository);
    if (simulate_) return {0, false};
    // Accounts, groups and members are made last, and only when every template file was written
    // and verified without an error.
    if (!Has(report_)) createEntities();
    return {Has(report_) ? 417 : 201, true};
  }

 private:
  // The report is answered: its texts name files from the repository root.
  void fail(const std::string& key, const std::string& message) {
    // Errors is a map: a second failure under the same key replaces the first, so keys carry the
    // variable, file or id concerned.
    report_.Errors[key] = RepositoryRelativeText(message);
  }

  // Variables are written into programs, configurations and paths, whose lines a line
  // break or another control character would change: such a variable is refused before
  // anything is written.
  void checkVariableTexts() {
    constexpr const char* refusal = "Line breaks and control characters are not allowed";
    for (const auto& [name, variable] : c_.Variables) {
      bool held = HoldsControlCharacter(name) || HoldsControlCharacter(variable.Value);
      // Once one text of the variable is found at fault the others are not looked at: a variable
      // gets one refusal here, however many of its texts hold such characters.
      for (const auto& [key, value] : variable.Metadata) held = held || HoldsControlCharacter(value);
      if (held) fail("invalid." + name, refusal);
      if (variable.Type == "string+label" && HoldsControlCharacter(variable.Label)) {
        fail("invalid." + name + "_LABEL", refusal);
      }
    }
  }

  // Called by both passes, at different points. It returns early when later checks would have
  // nothing sound to build on, and otherwise goes on to gather as many errors as it can.
  void checkRequiredVariables() {
    for (const char* name : RequiredVariables) {
      if (ValueOf(c_, name).empty()) {
        fail(std::string("missing.") + name, "Missing variable");
        return;
      }
    }
    // The account id names the account's folder and, with each suffix, its groups' folders.
    // Ids are joined by "-" in routes ("gid-did-mid"), so the account id and the suffixes
    // may not hold one.
    const std::string accTid = ValueOf(c_, "ACCOUNT_ID");
    // The group ids checked below start with this id, so a bad one ends the checks, whereas a bad
    // brand name is noted and the checks go on.
    if (Error err = CheckNewIdName(accTid)) return fail("invalid.ACCOUNT_ID", err.Text());
    // The short brand name names the program's and the universe's folders.
    if (Error err = CheckIdName(ValueOf(c_, "SHORT_BRAND_NAME"))) fail("invalid.SHORT_BRAND_NAME", err.Text());
    // The creation replaces the registry's copy of the account and rewrites its record:
    // over an existing account, its groups and records would be lost.
    if (!SharedAccountStorage().GetAccount(accTid).second) {
      return fail("ACCOUNT_ID.pre-exists", "The account " + accTid + " already exists");
    }
    for (const auto& group : c_.Groups) {
      for (const auto& [index, entry] : group.QuantityPerSuffixes) {
        // The suffix is tested as part of the group id it will make: account "acme" and suffix
        // "fr" give "acme.fr". A bad suffix used by several groups is reported once, since the key
        // is the same.
        if (Error err = CheckNewIdName(accTid + "." + entry.Suffix)) fail("invalid.suffix." + entry.Suffix, err.Text());
      }
    }
  }

  // Checks the declared path, then the declared size, and only then turns to the uploaded file.
  // The first failure ends the work on this variable, but Run goes on with the next one.
  void handleImageVariable(const std::string& name, const AccTplVariable& variable) {
    auto pathIt = variable.Metadata.find("relativePath");
    const std::string path = pathIt == variable.Metadata.end() ? std::string() : pathIt->second;
    if (path.size() <= 5) return fail(name + ".relativePath", "Invalid relative path: " + path);
    // This tests the path as the template declares it, before variables are replaced; the final
    // path is tested again in writeUploadedFile, because a variable's value can change where it
    // leads.
    if (!path.starts_with(ResourcesTree)) {
      return fail(name + ".relativePath", "Invalid relative path: " + path + " must start by /stocks/resources");
    }
    const std::string replaced = ReplaceVariables(path, c_.Variables);
    auto sizeIt = variable.Metadata.find("size");
    const std::string size = sizeIt == variable.Metadata.end() ? std::string() : sizeIt->second;
    // "300X200" gives width 300 and height 200. With a small "x" there is a single part, and the
    // size is refused.
    const auto parts = SplitString(size, "X");
    int64_t width = 0, height = 0;
    if (sizeIt == variable.Metadata.end() || parts.size() != 2 || !ReadInt32(parts[0], width) ||
        !ReadInt32(parts[1], height)) {
      return fail(name + ".size", "Invalid size: " + size);
    }
    // A size such as "0X0" is valid but asks for no file: the variable then passes without an
    // upload or an error.
    if (width > 0 && height > 0) writeUploadedFile(name, replaced);
  }

  void writeUploadedFile(const std::string& name, const std::string& relativePath) {
    // The form field that carries the file has the variable's own name.
    auto [file, missing] = r_.FormFileFor(name);
    if (missing || file == nullptr) return fail(name + ".file", "file is missing");
    // Unescaping comes after the replacement, so escapes inside a variable's value are decoded
    // too.
    auto [decoded, escapeErr] = http::PathUnescape(relativePath);
    if (escapeErr) {
      return fail(name + ".file.escape", "Error while escaping  " + relativePath + " Error:" + escapeErr.Text());
    }
    // The check is made again on the decoded text: "%0A" passes checkVariableTexts as three
    // ordinary characters and becomes a line break only here.
    if (HoldsControlCharacter(decoded)) return fail(name + ".relativePath", "Invalid relative path: " + relativePath);
    auto [destination, joinErr] = JoinUnder(RepositoryPath, decoded);
    // The resources folder itself is refused as well as anything outside it, since the destination
    // must be a file below it.
    if (joinErr || !IsInside(destination, RepositoryPath + ResourcesTree) ||
        destination == CleanPath(RepositoryPath + ResourcesTree)) {
      return fail(name + ".relativePath",
                  "Invalid relative path: " + relativePath + " must start by /stocks/resources");
    }
    // The path is looked for both as a file and as a folder, so an upload replaces nothing that is
    // already there.
    if (FS().Exists(destination, false) || FS().Exists(destination, true)) {
      return fail(name + ".file.pre-exists", "We creation of " + destination + " is not permitted");
    }
    // Everything above only reads, so a simulation finds the same errors as the real run up to
    // this point.
    if (simulate_) return;
    // Cutting at the last slash gives the parent folder: for ".../resources/acme/logo.png" it
    // makes ".../resources/acme".
    Error err = FS().MkdirAll(destination.substr(0, destination.rfind('/')), GeneratedFolderMode);
    if (err) return fail(name + ".file.creation", "Error while Creating  " + destination + " Error:" + err.Text());
    auto [content, readErr] = file->ReadAll();
    // A failed read skips the write, and either error is then reported the same way below.
    err = readErr ? readErr : WriteFileAtomically(destination, content, GeneratedFileMode);
    if (err) return fail(name + ".file.copy", "Error while copying " + destination + " Error:" + err.Text());
    report_.Operations[RepositoryRelativeText(destination)] = "Successfully uploaded.";
  }

  // Walks the template's tree and hands each file to generateFile. The callback always answers
  // success, so one refused file does not stop the walk and the report can list several.
  void generate(const std::string& repository) {
    // A failure of the walk itself leaves what it reached.
    (void)IterateInFolder(
        repository,
        [&](int, int, const std::string& path) {
          // What is left after the repository prefix keeps its leading slash:
          // ".../repository/stocks/programs/a" gives "/stocks/programs/a", which is the file's
          // place in the real repository.
          generateFile(path, path.substr(repository.size()));
          return Error();
        },
        true, true);
  }

  void generateFile(const std::string& source, const std::string& rel) {
    // Variables are replaced in the path as well as in the content, so one template file lands in
    // a different folder for each brand or account.
    const std::string targetRel = ReplaceVariables(rel, c_.Variables);
    // Checked before anything is written: a target must stay in the trees whose files
    // the verification checks.
    auto [target, joinErr] = JoinUnder(RepositoryPath, targetRel);
    if (joinErr || !(IsInside(target, RepositoryPath + ProgramsTree) ||
                     IsInside(target, RepositoryPath + ConfigurationsTree))) {
      return fail("unknown.filepath:" + targetRel, SecurityAlert);
    }
    // The source is read in a simulation too, so that an unreadable template file is found before
    // anything is written.
    auto [content, readErr] = FS().ReadFile(source);
    if (readErr) return fail("read:" + rel, readErr.Text());
    const std::string replaced = ReplaceVariables(content, c_.Variables);
    if (!simulate_) {
      if (Error err = FS().MkdirAll(target.substr(0, target.rfind('/')), GeneratedFolderMode)) {
        return fail("write:" + rel, err.Text());
      }
    }
    if (FS().Exists(target, false) || FS().Exists(target, true)) return fail(rel + ".file.pre-exists", target);
    if (simulate_) return;
    if (Error err = WriteFileAtomically(target, replaced, GeneratedFileMode)) return fail("write:" + rel, err.Text());
    // Named from the repository root: the report never shows the server's folders.
    report_.Operations[RepositoryRelativeText(target)] = "Successfully generated.";
    // Verification reads the file back from the disk, so it can only follow the write: parsing
    // errors appear in the real run, not in the simulation.
    verifyFile(target);
  }

  void verifyFile(const std::string& path) {
    // Relies on the path starting with RepositoryPath, which holds because generateFile built the
    // target under it.
    const std::string rel = path.substr(RepositoryPath.size());
    if (rel.starts_with("/stocks/programs/")) {
      if (Error err = SharedPublicRuntime().ParseMainProgramFile(RepositoryPath, path)) {
        fail("program.parsing:" + rel, err.Text());
        // A program that does not parse is taken away again. A failed removal gets its own key, so
        // it does not hide the parsing error.
        if (Error removal = FS().Remove(path)) fail("post.program.parsing.os.Remove:" + rel, removal.Text());
      }
    } else if (rel.starts_with("/fleets/configuration")) {
      // The decoded object is thrown away: decoding it is the whole test.
      fleets::Configuration configuration;
      auto [bytes, readErr] = FS().ReadFile(path);
      Error err = readErr ? readErr : DecodeJson(bytes, configuration);
      if (err) {
        fail("configuration.parsing:" + rel, err.Text());
        if (Error removal = FS().Remove(path)) fail("post.configuration.parsing.os.Remove:" + rel, removal.Text());
      }
    } else {
      // generateFile lets through only the two trees handled above, so a tree added there needs a
      // branch here too.
      fail("unknown.filepath:" + rel, SecurityAlert);
    }
  }

  // Writes records from the bottom up: devices, then the ensemble listing them, then its member,
  // then the group listing the members. The account is written once empty at the start and again
  // at the end with its group ids.
  void createEntities() {
    for (const char* name : RequiredVariables) {
      if (ValueOf(c_, name).empty()) return fail(std::string("missing.") + name, "Missing variable");
    }
    const std::string A = ValueOf(c_, "ACCOUNT_ID");
    const std::string S = ValueOf(c_, "SHORT_BRAND_NAME");
    const std::string L = ValueOf(c_, "LONG_BRAND_NAME");
    // Read before the account's first write, so that a missing setting stops the creation with no
    // account made.
    auto [mailDomain, domainErr] = RequiredDeploymentSetting(settings::MailDomain);
    if (domainErr) return fail("mail.domain", domainErr.Text());
    const std::string prefix = sec_.ReqAccPrefix();
    // Device ids are built from the new account's prefix, while members and ensembles are given
    // the requester's.
    const std::string devicePrefix = AccTidPrefix(A);
    const Mid requester = sec_.Payload.Mid;
    auto& registry = SharedAccountStorage();

    Account account;
    account.AccTid = A;
    account.Brand = S;
    account.Name = L;
    account.Creator = requester;
    account.CreationTime = InUTC(clock_.Now()).Instant;
    // A failure stops the creation: what was made before it is an account that loads
    // (its record is written right after its tree), and nothing is made after it.
    if (Error err = registry.CreateFilesTree(A, false)) return fail("account.filesTree." + A, err.Text());
    // The registry first holds the account without groups; the last step replaces this with the
    // complete data.
    AccountData data;
    data.Account = account;
    registry.StoreAccountData(data);
    if (Error err = registry.CommitAccount(account, DurableCoder)) return fail("account1." + A, err.Text());

    // Every group of the account runs the same program: brand "acme" gives "/acme/main.grid".
    const std::string programId = "/" + S + "/main.grid";
    std::vector<Group> groups;
    std::vector<Ensemble> ensembles;
    std::vector<Member> members;
    std::vector<Device> devices;
    for (const auto& tplGroup : c_.Groups) {
      for (const auto& [index, entry] : tplGroup.QuantityPerSuffixes) {
        Group group;
        group.Name = tplGroup.Nature;
        group.Gid = A + "." + entry.Suffix;
        group.AccTid = A;
        group.ProgramId = programId;
        // This changes the local account only; the stored record learns of the groups at the
        // second CommitAccount.
        account.GroupsIds.push_back(group.Gid);
        // A quantity of zero or less makes no member, yet the group is still created and
        // committed.
        for (int64_t i = 0; i < entry.Quantity; ++i) {
          auto [member, memberErr] = NewMember(group.Gid, i, "", prefix, requester, clock_);
          if (memberErr) return fail("member." + group.Gid + "." + std::to_string(i), memberErr.Text());
          member.Permissions = tplGroup.Permissions;
          member.Email = Email{member.Mid + "@" + mailDomain};
          group.MembersIds.push_back(member.Mid);

          Ensemble ensemble = NewEnsemble(prefix, group.Gid);
          ensemble.Virtual = false;
          ensemble.TimeOffset = Nanoseconds(0);
          ensemble.Locale = "fr_FR";
          ensemble.AdminIds = JsonList<Mid>{member.Mid};
          for (int64_t j = 0; j < entry.NumberOfDevice; ++j) {
            Device device = NewDevice(ensemble.Eid, group.Gid, NewUID(devicePrefix), member.Mid);
            // Copies just the Billable part of the device, leaving the ids set by NewDevice as
            // they are.
            static_cast<Billable&>(device) = tplGroup.Billable;
            device.UsedToValidateContent = tplGroup.UsedToValidateContent;
            // The first device is "a1" and the following ones count from two: three devices give
            // "a1", "v2" and "v3".
            const std::string actor = j == 0 ? "a1" : "v" + std::to_string(j + 1);
            ensemble.DidByActor[actor] = device.Did;
            ensemble.DevicesIds.push_back(device.Did);
            // With no device in the entry, the loop does not run and no main device is set here.
            if (j == 0) ensemble.MainDid = device.Did;
            if (Error err = registry.CommitDevice(device, DurableCoder)) return fail("device." + device.Did, err.Text());
            devices.push_back(device);
          }
          if (Error err = registry.CommitEnsemble(ensemble, DurableCoder)) {
            return fail("ensemble." + ensemble.Eid, err.Text());
          }
          ensembles.push_back(ensemble);
          const bool multiAdmin = member.HasPermission(rights::MultiAccountAdmin);
          if (multiAdmin) group.AdminIds.push_back(member.Mid);
          if (Error err = registry.CommitMember(member, DurableCoder)) return fail("member." + member.Mid, err.Text());
          members.push_back(member);
          // A position is kept rather than a pointer, because the vector may move its members as
          // it grows. After the fourth push the size is 4 and the position 3.
          if (multiAdmin) multiAdminIndexes_.push_back(members.size() - 1);
        }
        // The group waits for the end of the member loop, when its lists of members and
        // administrators are complete.
        if (Error err = registry.CommitGroup(group, DurableCoder)) return fail("group." + group.Gid, err.Text());
        groups.push_back(group);
      }
    }

    Universe universe;
    // Brand "acme" gives the name "Acme All" and the path "/acme/all.json"; the universe lists
    // every group just made.
    universe.Name = CapitalisedWords(S + " All");
    universe.RelativePath = "/" + S + "/all.json";
    for (const auto& group : groups) universe.Groups.push_back(group.Gid);
    if (Error err = SharedUniversesStorage().Commit(universe)) {
      return fail("universe." + universe.RelativePath, err.Text());
    }

    for (size_t i : multiAdminIndexes_) {
      // A reference, so that the path also reaches the copy in the vector, from which the
      // registry's data is built below. These members are committed a second time, once the
      // universe they point to exists.
      Member& member = members[i];
      member.UniverseRelativePath = universe.RelativePath;
      if (Error err = registry.CommitMember(member, DurableCoder)) {
        return fail("member.multiAdmin." + member.Mid, err.Text());
      }
    }
    if (Error err = registry.CommitAccount(account, DurableCoder)) return fail("account2." + A, err.Text());

    // Built from the objects in memory, which must therefore match what was committed: a change
    // made after a commit needs another commit.
    auto [loaded, dataErr] = NewAccountDataFrom(account, groups, ensembles, members, devices);
    if (dataErr) return fail("account.data." + A, dataErr.Text());
    registry.StoreAccountData(loaded);
  }

  http::Request& r_;
  AccTplCreationReport& report_;
  const AccTplConfiguration& c_;
  const bool simulate_;
  const Sec& sec_;
  const Clock& clock_;
  // Positions in the members vector of createEntities, meaningful only during that call; a run
  // makes it at most once.
  std::vector<size_t> multiAdminIndexes_;
};

}  // namespace

void Handler::loadAccountTemplate(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                  const Sec&) {
  auto [folder, nameErr] = TemplateFolder(params.ByName("TemplateName"));
  const std::string path = folder + "/config.json";
  // A refused name and an absent template get the same 404 answer. The name's error is tested
  // first, since the path is meaningless without a folder.
  if (nameErr || !FS().Exists(path, false)) {
    RespondMessage(w, r, "configuration not found", 404);
    return;
  }
  AccTplConfiguration configuration;
  if (Error err = LoadFromJsonFile(configuration, path)) {
    RespondErrorAsAMessage(w, r, WithPrefix("error on configuration loading:", err), 412);
    return;
  }
  // The name comes from the route, whatever the file says: it returns with the filled form, and
  // the creation uses it to find the template's repository.
  configuration.Name = params.ByName("TemplateName");
  const TimePoint now = clock_.Now();
  // Ten characters are the length of a date such as "2026-12-14": the time of day is dropped.
  const std::string today = InUTC(now).DateTimeString().substr(0, 10);
  for (auto& group : configuration.Groups) {
    // Billing starts from the moment of loading, in nanoseconds since the clock's epoch. These are
    // starting values: the creation uses what the client sends back.
    group.Billable.BirthTimeStamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    group.Billable.StartOfBilling = today;
  }
  RespondIndentedJsonEncodedObject(w, r, configuration, 200);
}

void Handler::createAccountFromConfiguredTemplate(http::ResponseWriter& w, http::Request& r, const http::Params&,
                                                  const Sec& sec) {
  AccTplCreationReport report;
  AccTplConfiguration configuration;
  if (Error err = DecodeJson(r.FormValue("configuration"), configuration)) {
    report.Errors["json"] = err.Text();
    RespondJsonEncodedObject(w, r, report, 412);
    return;
  }
  AccTplVariable date;
  date.Value = InUTC(clock_.Now()).DateTimeString();
  // Replaces a DATE sent by the client. It is set once, before both passes, so that paths and
  // contents holding it are the same in the simulation and in the real run.
  configuration.Variables["DATE"] = date;

  // The returned status means nothing for a simulation: the report alone tells whether to go on.
  TemplateRun(r, report, configuration, true, sec, clock_).Run();
  if (Has(report)) {
    RespondJsonEncodedObject(w, r, report, 412);
    return;
  }
  // From the real run's check that the account is missing to its last write.
  std::lock_guard creating(EstateCreationLock());
  // A fresh report for the real run, whose checks are made again under the lock and may find
  // errors the simulation did not.
  AccTplCreationReport real;
  auto [status, indented] = TemplateRun(r, real, configuration, false, sec, clock_).Run();
  // The indented form goes with a run that reached the generation of files, whether it ended in
  // 201 or 417; earlier refusals are answered compactly.
  if (indented) {
    RespondIndentedJsonEncodedObject(w, r, real, status);
  } else {
    RespondJsonEncodedObject(w, r, real, status);
  }
}

}  // namespace zelvoh::authorities
