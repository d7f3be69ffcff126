/*
 * Builds the model behind the member pages and the object through which templates read it.
 * getValuesUserTpl resolves the token's member and the requested one, and gives either a filled
 * ValuesUserTpl or a message page, which ModelOrNotFound shows as a 404. TemplateModel then wraps
 * the values so that each field is turned into JSON only when a template asks for it, and
 * ExtendedTemplateModel puts a page's extra fields in front. Pages that edit a member enter
 * through EditableMemberModel, which runs the access gate first and builds the model from the
 * identity the gate returns.
 */
#include "pages/values_user_tpl.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <optional>
#include <charconv>
#include <fmt/format.h>

#include "channel/synthesis.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/core/locale.h"
#include "com/core/settings.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/core/utf8.h"
#include "com/lists/dependencies_manager.h"
#include "com/lists/tracks_storage.h"
#include "com/lists/universe.h"
#include "com/web/access_gates.h"
#include "com/web/cookies.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/templates.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

constexpr std::chrono::seconds kKeyUrlValidity{300};
constexpr std::string_view kTplContextCookie = "zelvo-tpl-cxt";


// Starts from an explicit array, so an empty list reaches the template as [] and not as null.
nlohmann::ordered_json EntriesJson(const UrlEntries& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["Url"] = e.Url;
    entry["Name"] = e.Name;
    entry["Class"] = e.Class;
    out.push_back(std::move(entry));
  }
  return out;
}

template <typename T>
nlohmann::ordered_json RecordsJson(const std::vector<T>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(OrderedJsonOf(record));
  return out;
}

using FieldMaker = nlohmann::ordered_json (*)(const ValuesUserTpl&);
// make is a plain function pointer, so the lambdas of the table can capture nothing: whatever a
// field needs must come from the ValuesUserTpl it is given.
struct OwnField {
  std::string_view name;
  FieldMaker make;
};

// The model's own fields in the order templates see them, after the message page's
// fields; its Member stands for the message page's.
const OwnField kOwnFields[] = {
    {"Host", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.Host); }},
    {"PayloadMember", [](const ValuesUserTpl& v) { return OrderedJsonOf(v.PayloadMember); }},
    {"Member", [](const ValuesUserTpl& v) { return OrderedJsonOf(v.Member); }},
    {"IsGroupAdmin", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.IsGroupAdmin); }},
    {"KeyUrl", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.KeyUrl); }},
    {"Group", [](const ValuesUserTpl& v) { return OrderedJsonOf(v.Group); }},
    {"MayValidateContent", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.MayValidateContent); }},
    {"Devices", [](const ValuesUserTpl& v) { return v.Devices.Json(); }},
    {"ValidationDevices", [](const ValuesUserTpl& v) { return RecordsJson(v.ValidationDevices); }},
    {"FirstValidationDid", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.FirstValidationDid); }},
    {"ListPlayers", [](const ValuesUserTpl& v) { return EntriesJson(v.ListPlayers); }},
    {"InfosAreUpToDate", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.InfosAreUpToDate); }},
    {"CurrentDid", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.CurrentDid); }},
    {"CurrentEid", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.CurrentEid); }},
    {"KeysValues",
     [](const ValuesUserTpl& v) {
       nlohmann::ordered_json keys = nlohmann::ordered_json::object();
       for (const auto& [k, value] : v.KeysValues) keys[k] = value;
       return keys;
     }},
    {"CookieCreationDate", [](const ValuesUserTpl& v) { return nlohmann::ordered_json(v.CookieCreationDate); }},
    {"ReadingWeeks", [](const ValuesUserTpl& v) { return v.ReadingWeeks; }},
};
// Sizes the cache of ModelHandle, so a row added to the table gets its slot without another
// change.
constexpr size_t kOwnFieldCount = std::size(kOwnFields);

// The model seen by a template: each field made at its first reading and kept for the
// next, the registry's lent lists read in place; its methods on the model.
class ModelHandle final : public tmpl::Object {
 public:
  explicit ModelHandle(ValuesUserTpl values) : values_(std::move(values)) {}

  // Methods are tested by name before fields, so a field named like one of them would be hidden.
  // The three methods that read a key want exactly one argument. A name that is neither a method
  // nor a field gives an error, not an empty value.
  std::pair<tmpl::Value, Error> Call(std::string_view name, tmpl::Args args) override {
    if (name == "ValueFor") {
      auto [key, err] = keyArg(name, args);
      if (err) return {tmpl::Value(), err};
      return {tmpl::Value(tmpl::Json(values_.ValueFor(key))), Error()};
    }
    if (name == "IntValueFor") {
      auto [key, err] = keyArg(name, args);
      if (err) return {tmpl::Value(), err};
      auto [n, readErr] = values_.IntValueFor(key);
      return {tmpl::Value(tmpl::Json(n)), readErr};
    }
    if (name == "BoolValueFor") {
      auto [key, err] = keyArg(name, args);
      if (err) return {tmpl::Value(), err};
      return {tmpl::Value(tmpl::Json(values_.BoolValueFor(key))), Error()};
    }
    if (name == "GidDid") return {tmpl::Value(OrderedJsonOf(values_.GidDid())), Error()};
    if (name == "GidDidMid") return {tmpl::Value(OrderedJsonOf(values_.GidDidMid())), Error()};
    if (name == "GidDidMidString") return {tmpl::Value(tmpl::Json(values_.GidDidMidString())), Error()};
    if (name == "Device") {
      auto [device, err] = values_.Device();
      return {tmpl::Value(OrderedJsonOf(device)), err};
    }
    if (name == "Ensemble") {
      auto [ensemble, err] = values_.Ensemble();
      return {tmpl::Value(OrderedJsonOf(ensemble)), err};
    }
    if (name == "Ensembles") return {tmpl::Value(RecordsJson(values_.Ensembles())), Error()};
    // The template gets a reference to JSON kept by this handle or by the lent device list, not a
    // copy. It is valid only while the handle lives, and a kept value must not be replaced once
    // handed out.
    if (const nlohmann::ordered_json* field = this->field(name)) return {tmpl::Value::Ref(*field), Error()};
    return {tmpl::Value(), Error("can't evaluate field " + std::string(name) + " in type ValuesUserTpl")};
  }

 private:
  static Result<std::string> keyArg(std::string_view name, tmpl::Args args) {
    if (args.size() != 1) return {std::string(), Error("wrong number of args for " + std::string(name) + ": want 1")};
    return tmpl::ToString(args[0]);
  }

  // The field's value, made now when it was not yet; null when the model has no such field.
  const nlohmann::ordered_json* field(std::string_view name) {
    for (size_t i = 0; i < kOwnFieldCount; ++i) {
      if (kOwnFields[i].name != name) continue;
      // The devices' JSON is kept by the registry's lent list, which this model holds.
      if (name == "Devices") return &values_.Devices.Json();
      // An empty optional means not made yet; a field whose JSON is null still counts as made and
      // is not built again.
      if (!own_[i]) own_[i] = kOwnFields[i].make(values_);
      return &*own_[i];
    }
    for (const auto& [made, value] : message_) {
      if (made == name) return &value;
    }
    auto value = PageMessageField(values_.PageMessage, name);
    if (!value) return nullptr;
    return &message_.emplace_back(std::string(name), std::move(*value)).second;
  }

  // Const, since the JSON made from it is kept: a later change here would not show in fields
  // already read.
  const ValuesUserTpl values_;
  std::array<std::optional<nlohmann::ordered_json>, kOwnFieldCount> own_;
  // The message page's fields read so far (a deque keeps them in place as it grows).
  std::deque<std::pair<std::string, nlohmann::ordered_json>> message_;
};

}  // namespace

// Looks in KeysValues, then in the query, then in the context cookie, and the first that has the
// key wins. So a token in the query cannot replace the one getValuesUserTpl stored, and
// ?variant=a&variant=b gives a. A key present in the query with an empty value gives an empty text
// without trying the cookie, which knows only hp, sb and target. Without a request, only
// KeysValues is read.
std::string ValuesUserTpl::ValueFor(const std::string& key) const {
  if (auto kept = KeysValues.find(key); kept != KeysValues.end()) return kept->second;
  if (R != nullptr) {
    if (const auto* values = R->Query().All(key); values != nullptr && !values->empty()) return values->front();
    TplInternalCxtCookie context;
    if (!PlaceJsonEncodedCookieValueIn(*R, kTplContextCookie, context)) {
      if (key == "hp") return context.Hp ? "true" : "false";
      if (key == "sb") return context.Sb ? "true" : "false";
      if (key == "target") return context.Target;
    }
  }
  return "";
}

// The whole text must be a decimal number that fits 64 bits: 12 and -3 are read, while an empty
// text, 12a or an overflow gives -1 with an error. As -1 is also a valid reading, callers must
// test the error. from_chars takes no leading plus, so it is stepped over first and +12 gives 12.
Result<int64_t> ValuesUserTpl::IntValueFor(const std::string& key) const {
  std::string text = ValueFor(key);
  int64_t n = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && *begin == '+') ++begin;
  auto [at, ec] = std::from_chars(begin, end, n);
  if (text.empty() || ec != std::errc() || at != end) {
    return {-1, Error("strconv.ParseInt: parsing \"" + text + "\": invalid syntax")};
  }
  return {n, Error()};
}

// Yes, TRUE and true are true in any letter case; anything else is false, including 1, on and a
// key that is not found.
bool ValuesUserTpl::BoolValueFor(const std::string& key) const {
  std::string value = ToLowerAscii(ValueFor(key));
  return value == "true" || value == "yes";
}

// The identifiers and lookups below join Member with CurrentDid or CurrentEid, which
// getValuesUserTpl does not fill. A page that needs them must set them before TemplateModel takes
// the values, as the handle holds them const.
GidDid ValuesUserTpl::GidDid() const { return {Member.Gid, CurrentDid}; }

GidDidMid ValuesUserTpl::GidDidMid() const { return {Member.Gid, CurrentDid, Member.Mid}; }

std::string ValuesUserTpl::GidDidMidString() const { return Member.Gid + "-" + CurrentDid + "-" + Member.Mid; }

// On an error the NoDevice placeholder goes back with it, so a template still has a record to
// read.
Result<com::Device> ValuesUserTpl::Device() const {
  auto [device, err] = SharedAccountStorage().GetDevice(GidDid());
  if (err) return {NoDevice(), err};
  return {device, Error()};
}

Result<com::Ensemble> ValuesUserTpl::Ensemble() const {
  return SharedAccountStorage().GetEnsemble(Member.Gid, CurrentEid);
}

Ensembles ValuesUserTpl::Ensembles() const {
  com::Ensembles ensembles = SharedAccountStorage().SearchEnsemblesFor(Member.Mid, Member.Gid);
  // Compares without regard to case; being stable, the sort keeps the registry's order between ids
  // such as a1 and A1.
  std::stable_sort(ensembles.begin(), ensembles.end(), [](const com::Ensemble& a, const com::Ensemble& b) {
    return UpperString(a.ExternalId) < UpperString(b.ExternalId);
  });
  return ensembles;
}

nlohmann::ordered_json ValuesUserTpl::Fields() const {
  nlohmann::ordered_json j = PageMessageModel(PageMessage);
  // An ordered object keeps a key at its first place, so assigning over the message page's Member
  // would leave it there. Erasing it lets the model's own Member come in at its place in the
  // table.
  j.erase("Member");
  for (const auto& field : kOwnFields) j[std::string(field.name)] = field.make(*this);
  return j;
}

// The synthesis's readings by week (Monday to Sunday, UTC, as the history's times are),
// newest first.
nlohmann::ordered_json ReadingWeeksOf(const channel::Synthesis& synthesis, const TracksStorage& tracks) {
  nlohmann::ordered_json weeks = nlohmann::ordered_json::array();
  // Relies on the history being in time order: a reading is compared with the last week opened
  // only, so a reading out of order would open the same week a second time.
  for (const auto& reading : synthesis.History(SynthesisMaxHistorySize)) {
    auto [at, err] = ParseDateTimeText(reading.Value);
    // A reading whose time cannot be parsed is left out of both the list and the count.
    if (err) continue;
    const auto day = std::chrono::floor<std::chrono::days>(at);
    // Weekday subtraction gives 0 to 6 days, so Sunday goes back 6 and Monday stays. For Sunday 3
    // January 2021 the Monday is 28 December 2020 and the Thursday 31 December 2020, which is 365
    // days after 1 January: 365 / 7 + 1 is 53, and the label is 2020-W53 although the reading is
    // from 2021.
    const std::chrono::sys_days monday = day - (std::chrono::weekday(day) - std::chrono::Monday);
    // The ISO week: that of its Thursday, numbered in the Thursday's year.
    const std::chrono::year_month_day thursday{monday + std::chrono::days(3)};
    const std::chrono::sys_days yearStart{thursday.year() / std::chrono::January / 1};
    const int number = static_cast<int>((std::chrono::sys_days(thursday) - yearStart).count() / 7 + 1);
    const std::string week = fmt::format("{}-W{:02d}", static_cast<int>(thursday.year()), number);
    if (weeks.empty() || weeks.back()["Week"] != week) {
      const std::chrono::year_month_day first{monday};
      weeks.push_back({{"Week", week},
                       {"Monday", fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(first.year()),
                                              static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()))},
                       {"Count", 0},
                       {"Readings", nlohmann::ordered_json::array()}});
    }
    const Track track = tracks.TrackWith(reading.UID);
    auto& current = weeks.back();
    current["Count"] = current["Count"].get<int64_t>() + 1;
    // A track with an empty first line is shown by its uid, so each reading counted also has a
    // title.
    current["Readings"].push_back({{"Time", reading.Value},
                                   {"Title", track.Line1.empty() ? reading.UID : track.Line1},
                                   {"Artist", track.Line2}});
  }
  return weeks;
}

tmpl::Value TemplateModel(ValuesUserTpl values) {
  return tmpl::Value(std::shared_ptr<tmpl::Object>(std::make_shared<ModelHandle>(std::move(values))));
}

namespace {

// The member page model with more fields of its own, read first.
class ModelWithFields final : public tmpl::Object {
 public:
  ModelWithFields(ValuesUserTpl values, nlohmann::ordered_json extra)
      : user_(TemplateModel(std::move(values))), extra_(std::move(extra)) {}

  std::pair<tmpl::Value, Error> Call(std::string_view name, tmpl::Args args) override {
    // An extra field wins over a field or method of the same name in the member model; other names
    // go to the wrapped handle with their arguments.
    if (auto field = extra_.find(std::string(name)); field != extra_.end()) return {tmpl::Value::Ref(*field), Error()};
    return user_.object()->Call(name, args);
  }

 private:
  tmpl::Value user_;
  const nlohmann::ordered_json extra_;
};

}  // namespace

tmpl::Value ExtendedTemplateModel(ValuesUserTpl values, nlohmann::ordered_json extra) {
  return tmpl::Value(std::shared_ptr<tmpl::Object>(std::make_shared<ModelWithFields>(std::move(values), std::move(extra))));
}

// The key stays only when both gid and mid are those of the token and the mid is a real one. The
// last test matters when token and member both carry the no-uid value: they would match although
// no member stands behind them. The member is taken by value, so the caller's record keeps its
// key.
com::Member WithoutForeignKey(com::Member member, const TokenPayload& payload) {
  if (member.Gid != payload.Gid || member.Mid != payload.Mid || IsNoUID(member.Mid)) member.Key.clear();
  return member;
}

void ShowContextMessage(http::ResponseWriter& w, http::Request& r, int status, const Sec& sec,
                        const std::string& locale, const std::string& title, const std::string& subtitle,
                        const std::string& message) {
  // The texts are translation keys: the page speaks the locale it is shown in.
  PageMessage page = NewPageMessage(r, locale, Localize(title, locale), Localize(subtitle, locale),
                                    Localize(message, locale), WithoutForeignKey(sec.Member(), sec.Payload));
  SharedPageMessenger().DisplayPageMessage(w, r, status, page);
}

std::string TranslatedAccountName(const Account& account, const std::string& locale) {
  return fmt::format("{} {}", Localize(account.Brand, locale), Localize(account.Country, locale));
}

// The match ignores case and may fall anywhere in the name: Next week and Renewals are both
// highlighted. The sort comes last, so the order of the lists does not decide that of the entries.
UrlEntries ListPlayerEntries(const Lists& lists, const std::string& variant) {
  UrlEntries entries;
  for (const auto& list : lists) {
    std::string lower = ToLowerAscii(list.Name);
    bool highlighted = lower.find("new") != std::string::npos || lower.find("next") != std::string::npos;
    entries.push_back({"/e/l/edit/" + list.Lid + "?showId=false&variant=" + variant, list.Name,
                       highlighted ? "highlightedItem" : "normalItem"});
  }
  SortUrlEntries(entries);
  return entries;
}

// Answers true for another member's page, since the question is put only to members about
// themselves. On one's own page, both names and the phone need at least two characters and the
// email must not be a service address.
bool InfosAreUpToDate(const com::Member& payloadMember, const com::Member& member, const std::string& mailDomain) {
  if (payloadMember.Mid != member.Mid) return true;
  // An empty domain turns this test off. The @ in the suffix makes the whole domain match, so a
  // subdomain does not count.
  bool serviceAddress = !mailDomain.empty() && HasSuffix(member.Email.value, "@" + mailDomain);
  // Counted in characters: one accented letter is two bytes but no name.
  auto complete = [](std::string_view text) { return DecodeRunes(text).size() >= 2; };
  return complete(member.FirstName) && complete(member.LastName) && !serviceAddress && complete(member.Phone.value);
}

// Only builds the message; showing it is left to the caller. The token's member is checked first,
// as without it the other check means little.
std::optional<PageMessage> UnknownMembersRefusal(http::ResponseWriter& w, http::Request& r, const Sec& sec,
                                                 const com::Member& payloadMember, const com::Member& member,
                                                 bool requireValidMember, const Clock& clock) {
  if (IsNoUID(payloadMember.Gid) && IsNoUID(payloadMember.Mid)) {
    // A lifetime of minus one second makes the browser drop the token cookie. It is set here,
    // before the caller writes the page, because cookies travel in the response headers.
    SetCookieValue(w, r, TokenCookieName, "", -std::chrono::seconds(1), clock);
    return NewPageMessage(r, sec.Locale, Localize("Payload Member not found!", sec.Locale),
                          ReplaceAll(Localize("The member %s is not available", sec.Locale), "%s",
                                     sec.Payload.Gid + "-" + sec.Payload.Mid),
                          Localize("Please contact the support team.", sec.Locale), payloadMember);
  }
  if (requireValidMember && IsNoUID(member.Gid) && IsNoUID(member.Mid)) {
    return NewPageMessage(r, sec.Locale, Localize("Member not found!", sec.Locale),
                          ReplaceAll(Localize("The member %s is not available", sec.Locale), "%s",
                                     sec.ReqGid + "-" + sec.ReqMid),
                          Localize("Please contact the support team.", sec.Locale), member);
  }
  return std::nullopt;
}

std::variant<ValuesUserTpl, PageMessage> getValuesUserTpl(http::ResponseWriter& w, http::Request& r,
                                                          const http::Params&, const std::string& variant,
                                                          bool requireValidMember, const Sec& sec,
                                                          const Clock& clock) {
  com::Member payloadMember = sec.PayloadMember();
  com::Member member = sec.Member();
  if (auto refusal = UnknownMembersRefusal(w, r, sec, payloadMember, member, requireValidMember, clock)) {
    return std::move(*refusal);
  }
  // Reached with an unknown member only when requireValidMember is false. Taking the gid from the
  // request lets the group, account and device lookups below work for a member that does not
  // exist.
  if (IsNoUID(member.Gid) && IsNoUID(member.Mid)) member.Gid = sec.ReqGid;
  auto& registry = SharedAccountStorage();
  ValuesUserTpl v;
  if (auto [group, err] = registry.GetGroup(member.Gid); !err) v.Group = std::move(group);

  std::string host = FullHostFrom(r);
  v.PageMessage.L = sec.Locale;
  v.PageMessage.H = host;
  v.PageMessage.Connected = true;
  v.PageMessage.Links = GetLinks(member, sec.Locale);
  if (auto [account, err] = registry.GetAccount(AccTidOf(member.Gid)); err) {
    v.PageMessage.AccountName = "no name";
  } else {
    v.PageMessage.AccountName = TranslatedAccountName(account, sec.Locale);
  }
  // Two cases show the universe's name instead of the account's: the token's member is a
  // multi-account administrator on exactly /e/u, or the requested member is one and is not
  // internal. Both read the universe of the requested member, and the account name stays when that
  // gives NoUniverse.
  if ((payloadMember.HasPermission("multiAccountAdmin") && r.Path == "/e/u") ||
      (member.HasPermission("multiAccountAdmin") && !member.IsInternal)) {
    Universe universe = SharedUniversesStorage().UniverseFor(member.UniverseRelativePath);
    if (universe.RelativePath != NoUniverse().RelativePath) {
      v.PageMessage.AccountName = Localize(universe.Name, sec.Locale);
    }
  }
  // Comes after the refusals, so an unknown member is not recorded, but before the lists are read:
  // a visit counts even when that reading fails.
  SharedMembersActivitiesStorage().StoreActivityForMember(payloadMember, sec);

  // Plain pointers to the current request and response: the model must not be used after them, as
  // ValueFor reads the query and cookies through R.
  v.R = &r;
  v.W = &w;
  v.Host = host;
  v.IsGroupAdmin = v.Group.AdminIds.Contains(member.Mid);
  v.MayValidateContent = member.MayValidateContent();
  v.Devices = registry.SharedDevicesOf(member.GidMid());
  // The key page link only on the member's own page: nobody is handed another's key.
  bool ownPage = member.Gid == sec.Payload.Gid && member.Mid == sec.Payload.Mid;
  if (ownPage) v.KeyUrl = member.EphemeralKeyPageLink(host, kKeyUrlValidity, clock);
  if (v.MayValidateContent) {
    auto [lists, err] = SharedDependenciesManager().ListsForGid(v.Group.Gid);
    if (err) {
      return NewPageMessage(r, sec.Locale, Localize("Unexpected error", sec.Locale), err.Text(),
                            Localize("Please contact the support team", sec.Locale), member);
    }
    v.ListPlayers = ListPlayerEntries(lists, variant);
  }
  // Must stay above the two moves below, which empty payloadMember and member; the member is moved
  // last because the steps before still read it.
  v.InfosAreUpToDate = InfosAreUpToDate(payloadMember, member, DeploymentSettingOr(settings::MailDomain, ""));
  v.PayloadMember = std::move(payloadMember);
  v.KeysValues["token"] = sec.Token;
  v.CookieCreationDate = sec.Payload.CreationTimeString();
  v.Member = WithoutForeignKey(std::move(member), sec.Payload);
  return v;
}

std::optional<ValuesUserTpl> ModelOrNotFound(std::variant<ValuesUserTpl, PageMessage> built, http::ResponseWriter& w,
                                             http::Request& r) {
  // Each refusal gets status 404, also when reading the lists failed. An empty result tells the
  // caller that the response is written.
  if (auto* message = std::get_if<PageMessage>(&built)) {
    SharedPageMessenger().DisplayPageMessage(w, r, 404, *message);
    return std::nullopt;
  }
  return std::get<ValuesUserTpl>(std::move(built));
}

// Asks for an existing member, so an unknown one ends in a 404, and passes n as the variant that
// the player links carry.
std::optional<ValuesUserTpl> PageModelOrNotFound(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                                 const Sec& sec, const Clock& clock) {
  return ModelOrNotFound(getValuesUserTpl(w, r, params, "n", true, sec, clock), w, r);
}

namespace {

// The refusal page of the member pages that check who may edit the member: the gate's
// status, 401 or 404.
bool RefusedEditor(http::ResponseWriter& w, http::Request& r, const GateVerdict& verdict) {
  // Passing needs both status 200 and no error. An error that comes with status 200 is shown as
  // 401, so a refusal never goes out as a success.
  if (!verdict.err && verdict.status == 200) return false;
  ShowContextMessage(w, r, verdict.status == 200 ? 401 : verdict.status, verdict.sec, verdict.sec.Locale,
                     "Illegal Attempt", "Security alert", "Please report to the support");
  return true;
}

}  // namespace

// The gate decides who may edit before the model is built. sec is an output: it is replaced by the
// gate's only when the gate passes, and the caller should go on with that one. It may be set
// although the result is empty, when the model itself is refused.
std::optional<ValuesUserTpl> EditableMemberModel(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                                 const GidMid& edited, Sec& sec, const Clock& clock) {
  GateVerdict verdict = MemberCanEditMemberWithMid(w, r, params, edited.Gid, edited.Mid);
  if (RefusedEditor(w, r, verdict)) return std::nullopt;
  sec = verdict.sec;
  return PageModelOrNotFound(w, r, params, sec, clock);
}

}  // namespace zelvoh::pages
