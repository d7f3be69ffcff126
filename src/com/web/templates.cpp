/*
 * Supplies the templates with the functions they call, the files they are read from and a few
 * helpers for cookies, dates and ids. The functions stand in two tables, HTML and text, filled by
 * the same code; a function gets its arguments as a list and answers a value or an error. Through
 * the function Shared a template gets a handle, whose Call picks a method by name and reads the
 * shared stores, turning records into JSON. Tables, handle and file source are each made once, on
 * first use, and then shared by the templates.
 */
#include "com/web/templates.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/member_links.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/presets.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/time_text.h"
#include "com/core/times.h"
#include "com/core/version.h"
#include "com/lists/lists_storage.h"
#include "com/lists/transactions_storage.h"
#include "com/lists/universe.h"
#include "com/web/code_for.h"
#include "com/web/health_reports.h"
#include "com/web/member_mails.h"
#include "com/web/qr.h"

namespace zelvoh::com {

using tmpl::Args;
using tmpl::Json;
using tmpl::Value;
using Answer = tmpl::Result;

void JsonFields(JsonIo& io, JsCookie& v) {
  io("name", v.Name);
  io("value", v.Value);
  io("days", v.Days);
}

// The ordered JSON type keeps the members in the order written here, so equal contexts give the
// same text and the same cookie value.
void to_json(nlohmann::ordered_json& j, const TplInternalCxtCookie& c) {
  j = nlohmann::ordered_json{{"hp", c.Hp}, {"sb", c.Sb}, {"ss", c.Ss}, {"target", c.Target}};
}

// Reads leniently: a member that is absent or of another type leaves the field of c as it was, and
// a JSON value that is no object changes nothing.
void from_json(const nlohmann::ordered_json& j, TplInternalCxtCookie& c) {
  if (!j.is_object()) return;
  if (auto it = j.find("hp"); it != j.end() && it->is_boolean()) c.Hp = it->get<bool>();
  if (auto it = j.find("sb"); it != j.end() && it->is_boolean()) c.Sb = it->get<bool>();
  if (auto it = j.find("ss"); it != j.end() && it->is_boolean()) c.Ss = it->get<bool>();
  if (auto it = j.find("target"); it != j.end() && it->is_string()) c.Target = it->get<std::string>();
}

namespace {

Answer ok(Json j) { return {Value(std::move(j)), Error()}; }
Answer fail(std::string text) { return {Value(), Error(std::move(text))}; }

// The count must match exactly. With n = 2 and one argument the error reads "wants 2 arguments,
// got 1"; an empty Error means the count is right.
Error wantArgs(Args a, size_t n) {
  if (a.size() == n) return {};
  return Errorf("wants {} argument{}, got {}", n, n == 1 ? "" : "s", a.size());
}

// A text argument; an identifier written as a record's text.
std::pair<std::string, Error> textArg(const Value& v) {
  // Nothing is converted: a number or a null is refused, not written out as text.
  if (!v.IsObject() && v.json().is_string()) return {v.json().get<std::string>(), Error()};
  return {std::string(), Errorf("expected a text, got {}", tmpl::TypeName(v))};
}

// A gid-did or gid-mid pair: the record's JSON or its "gid-xid" text.
std::pair<std::pair<std::string, std::string>, Error> pairArg(const Value& v, const char* second) {
  // The object form needs both members as texts; otherwise the value falls through to the error at
  // the end.
  const Json& j = v.json();
  if (v.IsJson() && j.is_object()) {
    auto g = j.find("gid");
    auto x = j.find(second);
    if (g != j.end() && x != j.end() && g->is_string() && x->is_string())
      return {{g->get<std::string>(), x->get<std::string>()}, Error()};
  }
  if (v.IsJson() && j.is_string()) {
    // The group id holds dots, never "-"; the last "-" separates the second id.
    const auto& s = j.get_ref<const std::string&>();
    // With "a.b-c" the split gives "a.b" and "c". A text without "-" is refused, but one that ends
    // in "-" passes with an empty second id.
    size_t dash = s.rfind('-');
    if (dash != std::string::npos) return {{s.substr(0, dash), s.substr(dash + 1)}, Error()};
  }
  return {{}, Errorf("expected a gid-{} pair, got {}", second, tmpl::TypeName(v))};
}

// A text that does not parse and a value that is no text give the same error, which names the type
// and not the parser's reason.
std::pair<TimePoint, Error> instantArg(const Value& v) {
  const Json& j = v.json();
  if (v.IsJson() && j.is_string()) {
    auto [t, err] = ParseRFC3339(j.get_ref<const std::string&>());
    if (!err) return {t, Error()};
  }
  return {TimePoint(), Errorf("expected an instant, got {}", tmpl::TypeName(v))};
}

// A record handed to a function as its JSON (a member, a member activity).
template <typename Record>
std::pair<Record, Error> recordArg(const Value& v, const char* what) {
  const Json& json = v.json();
  if (!v.IsJson() || !json.is_object()) return {Record(), Errorf("expected a {}, got {}", what, tmpl::TypeName(v))};
  Record record;
  try {
    // The conversion may throw on a member of the wrong type; the exception becomes an ordinary
    // error here so that it does not pass through the template engine.
    from_json(json, record);
  } catch (const std::exception& ex) {
    return {Record(), Error(ex.what())};
  }
  return {std::move(record), Error()};
}

// Builds a function that sums or multiplies any number of arguments, each converted by read. For 3
// and 4 the sum runs 0, 3, 7 and the product 1, 3, 12. The first argument that does not convert
// ends the run with its error.
template <typename Num, typename Read>
tmpl::Func fold(Read read, bool multiply) {
  return [read, multiply](Args a) -> Answer {
    // Without arguments a product gives 0 too, not the 1 it would start from.
    if (a.empty()) return ok(Json(Num(0)));
    Num acc = multiply ? Num(1) : Num(0);
    for (const auto& v : a) {
      auto [n, err] = read(v);
      if (err) return {Value(), err};
      // Whole numbers stop at the ends of their range, since signed overflow is undefined in C++;
      // floating-point numbers need no such care.
      if constexpr (std::is_integral_v<Num>) {
        acc = multiply ? SaturatedProduct(acc, n) : SaturatedSum(acc, n);
      } else {
        acc = multiply ? acc * static_cast<Num>(n) : acc + static_cast<Num>(n);
      }
    }
    return ok(Json(acc));
  };
}

// What a sortable list holds: its elements sort by their own order.
enum class SortKind { Number, Text, Link, Proximity, Revision };

// The tests run in order, so an object that has a numeric proximityPercentage counts as a list
// difference even when it also has Url and Name.
std::optional<SortKind> sortKindOf(const Json& x) {
  if (x.is_number()) return SortKind::Number;
  if (x.is_string()) return SortKind::Text;
  if (!x.is_object()) return std::nullopt;
  auto text = [&x](const char* key) {
    auto it = x.find(key);
    return it != x.end() && it->is_string();
  };
  if (auto it = x.find("proximityPercentage"); it != x.end() && it->is_number()) return SortKind::Proximity;
  if (text("absolutePath") && text("time")) return SortKind::Revision;
  if (text("Url") && text("Name")) return SortKind::Link;
  return std::nullopt;
}

// Numbers ascending, texts byte-wise, page links by name (as SortUrlEntries), list
// differences by proximity (as ListsDiffs) and list revisions by instant (as
// ArchivedLists); equal keys keep their order.
Answer sortedList(const Json& list) {
  // Returned before front() is called, which an empty array does not allow.
  if (list.empty()) return ok(list);
  const auto kind = sortKindOf(list.front());
  // A list has one kind, so one key field varies while the others keep their defaults and compare
  // equal. The element points into the given list, which has to outlive the sort; values are
  // copied only into the result.
  struct Keyed {
    double number = 0;
    int64_t instant = 0;
    std::string text;
    const Json* element = nullptr;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  for (const Json& x : list) {
    // The first element sets the kind and the others must share it. The test of kind itself is
    // needed because two unknown kinds would compare equal and slip through.
    if (!kind || sortKindOf(x) != kind) return fail("expected a list of numbers, texts, links, list differences or list revisions");
    Keyed k;
    k.element = &x;
    switch (*kind) {
      // Whole numbers are compared as doubles, so beyond 2^53 two close ones may count as equal
      // and keep their order.
      case SortKind::Number: k.number = x.get<double>(); break;
      case SortKind::Text: k.text = x.get<std::string>(); break;
      case SortKind::Link: k.text = x["Name"].get<std::string>(); break;
      case SortKind::Proximity: k.number = x["proximityPercentage"].get<double>(); break;
      case SortKind::Revision: {
        auto [t, err] = ParseRFC3339(x["time"].get_ref<const std::string&>());
        if (err) return fail(err.Text());
        k.instant = t.time_since_epoch().count();
        break;
      }
    }
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    return std::tie(x.number, x.instant, x.text) < std::tie(y.number, y.instant, y.text);
  });
  Json sorted = Json::array();
  for (const Keyed& k : keyed) sorted.push_back(*k.element);
  return ok(std::move(sorted));
}

// The quotient is cut towards zero: -7 by 2 gives -3. A zero divisor answers -1 instead of an
// error, which a template cannot tell from a true quotient of -1.
Answer divideIntegers(Args a) {
  if (auto e = wantArgs(a, 2)) return {Value(), e};
  auto [x, e1] = tmpl::ToInt(a[0]);
  auto [y, e2] = tmpl::ToInt(a[1]);
  if (e1) return {Value(), e1};
  if (e2) return {Value(), e2};
  if (y == 0) return ok(Json(-1));
  // The true quotient is one above the largest 64-bit integer, and computing it is undefined in
  // C++ and traps on common processors, so it is kept out of the division below.
  if (x == INT64_MIN && y == -1) return ok(Json(static_cast<int64_t>(INT64_MIN)));
  return ok(Json(static_cast<int64_t>(x / y)));
}

std::string versionText() {
  const Version& v = CurrentVersion;
  return fmt::format("v.{}.{}.{}-{}", v.Major, v.Minor, v.Revision, v.Variant);
}

// Takes the file name without its last extension: "a/b/c.d.mp3" gives "c.d". Cutting the folders
// first keeps a dot in a folder's name from being taken for the extension, and both kinds of slash
// count as separators.
std::string trackUid(const std::string& access) {
  size_t sep = access.find_last_of("/\\");
  std::string last = sep == std::string::npos ? access : access.substr(sep + 1);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? last : last.substr(0, dot);
}

// An object handle has no JSON form and is written "{}". So is a value whose dump throws, as it
// does on a text that is not valid UTF-8.
std::string jsonText(const Value& v) {
  if (v.IsObject()) return "{}";
  try {
    return v.json().dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

// Fills in the functions that both tables share. Arguments are checked before any work is done,
// and an error goes back to the engine in the second half of the answer.
void addCommon(tmpl::FuncMap& f) {
  auto readInt = [](const Value& v) { return tmpl::ToInt(v); };
  auto readFloat = [](const Value& v) { return tmpl::ToFloat(v); };
  // Answers the handle as an object and not as JSON, so that a template can go on to call methods
  // on it.
  f.Add("Shared", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 0)) return {Value(), e};
    return {Value(SharedTemplateHandle()), Error()};
  });
  f.Add("Sort", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    const Json& j = a[0].json();
    if (!a[0].IsJson() || !j.is_array()) return fail(fmt::format("expected a list, got {}", tmpl::TypeName(a[0])));
    return sortedList(j);
  });
  // At the largest 64-bit integer the result stays where it is; it does not wrap to a negative
  // number. Decrement does the same at the lower end.
  f.Add("Increment", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [n, err] = tmpl::ToInt(a[0]);
    if (err) return {Value(), err};
    return ok(Json(SaturatedSum(n, 1)));
  });
  f.Add("Decrement", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [n, err] = tmpl::ToInt(a[0]);
    if (err) return {Value(), err};
    return ok(Json(SaturatedSum(n, -1)));
  });
  // The Integers and Ints64 names do the same work on 64-bit numbers; both have to stay registered
  // for the templates that use either.
  f.Add("AddIntegers", fold<int64_t>(readInt, false));
  f.Add("MultiplyIntegers", fold<int64_t>(readInt, true));
  f.Add("DivideIntegers", divideIntegers);
  f.Add("AddInts64", fold<int64_t>(readInt, false));
  f.Add("MultiplyInts64", fold<int64_t>(readInt, true));
  f.Add("DivideInts64", divideIntegers);
  f.Add("AddFloats64", fold<double>(readFloat, false));
  f.Add("MultiplyFloats64", fold<double>(readFloat, true));
  // A zero divisor gives -1.0, as in the whole-number division, so no infinity or NaN arises from
  // dividing by zero.
  f.Add("DivideFloats64", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 2)) return {Value(), e};
    auto [x, e1] = tmpl::ToFloat(a[0]);
    auto [y, e2] = tmpl::ToFloat(a[1]);
    if (e1) return {Value(), e1};
    if (e2) return {Value(), e2};
    return ok(Json(y == 0 ? -1.0 : x / y));
  });
  f.Add("RoundFloat64", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [x, err] = tmpl::ToFloat(a[0]);
    if (err) return {Value(), err};
    return ok(Json(std::round(x)));  // halves away from zero
  });
  // Counts the arguments themselves and does not look inside them: a single list given as one
  // argument counts 1.
  f.Add("Len", [](Args a) -> Answer { return ok(Json(static_cast<int64_t>(a.size()))); });
  // A null counts as a map without entries and gives 0; any other value that is no object is an
  // error.
  f.Add("LenStringMap", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    const Json& j = a[0].json();
    if (a[0].IsJson() && j.is_null()) return ok(Json(0));
    if (!a[0].IsJson() || !j.is_object()) return fail(fmt::format("expected a map, got {}", tmpl::TypeName(a[0])));
    return ok(Json(static_cast<int64_t>(j.size())));
  });
  // One function under two names: LocEsc gives the same value as Loc.
  auto loc = [](Args a) -> Answer {
    if (auto e = wantArgs(a, 2)) return {Value(), e};
    auto [key, e1] = textArg(a[0]);
    auto [locale, e2] = textArg(a[1]);
    if (e1) return {Value(), e1};
    if (e2) return {Value(), e2};
    return ok(Json(Localize(key, locale)));
  };
  f.Add("Loc", loc);
  f.Add("LocEsc", loc);
  // Writes the arguments on one line, separated by blanks, and answers an empty text so that the
  // call leaves nothing in the page.
  f.Add("Log", [](Args a) -> Answer {
    std::string line;
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) line += ' ';
      tmpl::AppendText(line, a[i]);
    }
    LogLine(line);
    return ok(Json(""));
  });
  // A member without a Permissions array simply lacks the permission; only a value that is no
  // object is an error. The names are compared exactly, case included.
  f.Add("HasPermission", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 2)) return {Value(), e};
    auto [permissionArg, err] = textArg(a[1]);
    if (err) return {Value(), err};
    const std::string& permission = permissionArg;  // a lambda may not capture a structured binding under clang
    const Json& member = a[0].json();
    if (!a[0].IsJson() || !member.is_object()) return fail(fmt::format("expected a member, got {}", tmpl::TypeName(a[0])));
    auto it = member.find("Permissions");
    bool has = it != member.end() && it->is_array() &&
               std::any_of(it->begin(), it->end(), [&](const Json& p) { return p.is_string() && p.get_ref<const std::string&>() == permission; });
    return ok(Json(has));
  });
  // A track without a text under "access" gives an empty uid, not an error.
  f.Add("TrackUid", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    const Json& track = a[0].json();
    if (!a[0].IsJson() || !track.is_object()) return fail(fmt::format("expected a track, got {}", tmpl::TypeName(a[0])));
    auto it = track.find("access");
    return ok(Json(trackUid(it != track.end() && it->is_string() ? it->get<std::string>() : std::string())));
  });
  // Shown in Paris time, whereas the two functions below, which take numbers, show the local time
  // of the process.
  f.Add("TimeToString", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [t, err] = instantArg(a[0]);
    if (err) return {Value(), err};
    return ok(Json(ParisTime(t).DateTimeString()));
  });
  f.Add("TimeInt64ToString", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [s, err] = tmpl::ToInt(a[0]);
    if (err) return {Value(), err};
    return ok(Json(InLocal(SaturatedUnixSeconds(s)).DateTimeString()));
  });
  // The nanoseconds are cut to whole seconds before the conversion: 1500000000 becomes second 1.
  // The division cuts towards zero, so an instant less than a second before 1970 shows as second
  // 0.
  f.Add("TimeInt64NanoToString", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [ns, err] = tmpl::ToInt(a[0]);
    if (err) return {Value(), err};
    return ok(Json(InLocal(SaturatedUnixSeconds(ns / 1000000000)).DateTimeString()));
  });
  f.Add("Crc32", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [token, err] = textArg(a[0]);
    if (err) return {Value(), err};
    return ok(Json(static_cast<uint64_t>(ChecksumIEEE(token))));
  });
  f.Add("Version", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 0)) return {Value(), e};
    return ok(Json(versionText()));
  });
  // "fr_FR" gives "fr"; a locale without "_" is returned whole, because substr then takes
  // everything.
  f.Add("LangCode", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [locale, err] = textArg(a[0]);
    if (err) return {Value(), err};
    return ok(Json(locale.substr(0, locale.find('_'))));
  });
  // True whatever it is given; the arguments are not even counted.
  f.Add("ZohoIsEnabled", [](Args) -> Answer { return ok(Json(true)); });
  // Hands the text back unchanged; its use is the check, since anything but a text is an error.
  f.Add("UID", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [text, err] = textArg(a[0]);
    if (err) return {Value(), err};
    return ok(Json(text));
  });
  f.Add("JSON", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    return ok(Json(jsonText(a[0])));
  });
  // A text that does not decode fails the call with the decoder's error, so the template gets no
  // partial value.
  f.Add("Atob", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [text, err] = textArg(a[0]);
    if (err) return {Value(), err};
    auto [decoded, derr] = Atob(text);
    if (derr) return {Value(), derr};
    return ok(Json(decoded));
  });
  f.Add("Btoa", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [text, err] = textArg(a[0]);
    if (err) return {Value(), err};
    return ok(Json(Btoa(text)));
  });
  // Encodes the same text that JSON would give, so a value that cannot be written is encoded as
  // "{}".
  f.Add("BtoAJson", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    return ok(Json(Btoa(jsonText(a[0]))));
  });
  f.Add("ActivityIsRecent", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [activity, err] = recordArg<MemberActivity>(a[0], "member activity");
    if (err) return {Value(), err};
    return ok(Json(activity.IsRecent()));
  });
  f.Add("ActivityServerTime", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 1)) return {Value(), e};
    auto [activity, err] = recordArg<MemberActivity>(a[0], "member activity");
    if (err) return {Value(), err};
    return ok(Json(RFC3339NanoLocal(activity.LastTs)));
  });
  // Takes five texts and then a number of seconds. The texts are gathered in the order
  // NewActivationWithCoder expects, so their order in the template matters, and the first one that
  // is no text ends the call.
  f.Add("Activation", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 6)) return {Value(), e};
    std::string ids[5];
    for (size_t i = 0; i < 5; ++i) {
      auto [text, err] = textArg(a[i]);
      if (err) return {Value(), err};
      ids[i] = std::move(text);
    }
    auto [seconds, err] = tmpl::ToInt(a[5]);
    if (err) return {Value(), err};
    // Like the member's own activation texts, an unknown member gives the lookup's
    // error text rather than credentials of nobody.
    auto [activation, aerr] = NewActivationWithCoder(ids[0], ids[1], ids[2], ids[3], ids[4],
                                                     SaturatedSeconds(seconds), DurableCoder);
    return ok(Json(aerr ? aerr.Text() : activation.Base64String()));
  });
  // The arguments are the member, the host, the seconds and the locale, in that order. The member
  // arrives as JSON and is rebuilt as a record first, because the link is made from the record and
  // its gid-mid text.
  f.Add("AutoConnection", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 4)) return {Value(), e};
    auto [member, merr] = recordArg<Member>(a[0], "member");
    if (merr) return {Value(), merr};
    auto [fullHost, herr] = textArg(a[1]);
    if (herr) return {Value(), herr};
    auto [seconds, serr] = tmpl::ToInt(a[2]);
    if (serr) return {Value(), serr};
    auto [locale, lerr] = textArg(a[3]);
    if (lerr) return {Value(), lerr};
    return ok(Json(AutoConnectPageLink(member, fullHost, "", member.GidMidString(), SaturatedSeconds(seconds),
                                       false, true, locale)));
  });
  f.Add("ConnectionForm", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 2)) return {Value(), e};
    auto [member, merr] = recordArg<Member>(a[0], "member");
    if (merr) return {Value(), merr};
    auto [fullHost, err] = textArg(a[1]);
    if (err) return {Value(), err};
    return ok(Json(ConnectionPageLink(member, fullHost, "")));
  });
  // The host argument stays for the templates that pass it; the image is in the page.
  f.Add("QR", [](Args a) -> Answer {
    if (auto e = wantArgs(a, 2)) return {Value(), e};
    // The value is not used further, but it still has to be a text or the call fails.
    if (auto [fullHost, err] = textArg(a[0]); err) return {Value(), err};
    auto [payload, perr] = textArg(a[1]);
    if (perr) return {Value(), perr};
    return ok(Json(CreateQRCodeImageFromBase64(payload)));
  });
}

// NoEscape is put in the HTML table only, so the text table has no function of that name. The
// table is returned as const and is not changed after this.
std::shared_ptr<const tmpl::FuncMap> makeTable(bool html) {
  auto f = std::make_shared<tmpl::FuncMap>();
  addCommon(*f);
  if (html) {
    f->Add("NoEscape", [](Args a) -> Answer {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      // Marks the argument's text as HTML already, so it is up to the template to pass only markup
      // fit for the page.
      return {Value::Html(tmpl::Text(a[0])), Error()};
    });
  }
  return f;
}

// The Shared handle: its fields and methods as templates call them.
class SharedHandle final : public tmpl::Object {
 public:
  // Compares the name with each method in turn and converts the arguments as that method needs.
  // Methods that take nothing, such as DateLayout, Version or AllLists, do not look at their
  // arguments, so extra ones are ignored there. A name that matches nothing ends in an error at
  // the bottom.
  std::pair<Value, Error> Call(std::string_view name, Args a) override {
    if (name == "DateLayout") return ok(Json(std::string(DateLayout)));
    if (name == "Version") {
      nlohmann::ordered_json v;
      to_json(v, CurrentVersion);
      return ok(std::move(v));
    }
    if (name == "AllLists") return records(SharedListsStorage().AllLists({"n"}));
    if (name == "AllTransactionForMember") {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      // Either form of the pair will do: the object that GidMid makes or its "gid-mid" text.
      auto [ids, err] = pairArg(a[0], "mid");
      if (err) return {Value(), err};
      return records(AllTransactionForMember(ids.first, ids.second));
    }
    if (name == "TransactionsInitiatedBy") {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      auto [mid, err] = textArg(a[0]);
      if (err) return {Value(), err};
      return records(TransactionsInitiatedBy(mid));
    }
    if (name == "TransactionsOn") {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      auto [uid, err] = textArg(a[0]);
      if (err) return {Value(), err};
      return records(TransactionsOn(uid));
    }
    if (name == "AllUniverses") {
      // The sort works on a local copy and leaves the store's own order alone. Names are compared
      // byte by byte, and universes with the same name keep their order.
      auto universes = SharedUniversesStorage().Universes();
      std::stable_sort(universes.begin(), universes.end(), [](const Universe& x, const Universe& y) { return x.Name < y.Name; });
      return records(universes);
    }
    if (name == "CodeFor") return codeFor(a);
    if (name == "FloatToMoneyString") {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      auto [x, err] = tmpl::ToFloat(a[0]);
      if (err) return {Value(), err};
      // Always two decimals and no currency sign: 3 gives "3.00".
      return ok(Json(fmt::format("{:.2f}", x)));
    }
    if (name == "GetDevice") {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      auto [ids, err] = pairArg(a[0], "did");
      if (err) return {Value(), err};
      auto [device, lookupErr] = SharedAccountStorage().GetDevice(GidDid{ids.first, ids.second});
      // A failed lookup gives a default Device and no error, so the page still renders, with empty
      // fields; GetEnsemble does the same.
      return {ModelOf(lookupErr ? Device{} : device), Error()};
    }
    if (name == "GetEnsemble") {
      if (auto e = wantArgs(a, 2)) return {Value(), e};
      auto [gid, e1] = textArg(a[0]);
      auto [eid, e2] = textArg(a[1]);
      if (e1) return {Value(), e1};
      if (e2) return {Value(), e2};
      auto [ensemble, lookupErr] = SharedAccountStorage().GetEnsemble(gid, eid);
      return {ModelOf(lookupErr ? Ensemble{} : ensemble), Error()};
    }
    if (name == "GetTplInternalCxtCookie") {
      if (auto e = wantArgs(a, 4)) return {Value(), e};
      auto [target, err] = textArg(a[3]);
      if (err) return {Value(), err};
      // Only real JSON booleans pass; 0, 1 or "true" are refused, since get<bool>() below throws
      // on another type.
      for (int i = 0; i < 3; ++i)
        if (!a[i].IsJson() || !a[i].json().is_boolean()) return fail("expected three bools and a text");
      return {ModelOf(GetTplInternalCxtCookie(a[0].json().get<bool>(), a[1].json().get<bool>(), a[2].json().get<bool>(), target)),
              Error()};
    }
    // The two names differ only in the key of the second id. The object made here has the form
    // that pairArg reads, so it can be passed on to GetDevice or AllTransactionForMember.
    if (name == "GidDid" || name == "GidMid") {
      if (auto e = wantArgs(a, 2)) return {Value(), e};
      auto [gid, e1] = textArg(a[0]);
      auto [other, e2] = textArg(a[1]);
      if (e1) return {Value(), e1};
      if (e2) return {Value(), e2};
      return ok(Json{{"gid", gid}, {name == "GidDid" ? "did" : "mid", other}});
    }
    if (name == "NewUID") {
      if (auto e = wantArgs(a, 1)) return {Value(), e};
      auto [host, err] = textArg(a[0]);
      if (err) return {Value(), err};
      return ok(Json(NewUIDForHost(host)));
    }
    if (name == "NewUIDWithoutPrefix") return ok(Json(NewUID("")));
    if (name == "ParisTimeString") return ok(Json(ParisTime(std::chrono::system_clock::now()).DateTimeString()));
    if (name == "ShiftDateString") {
      if (auto e = wantArgs(a, 2)) return {Value(), e};
      auto [text, e1] = textArg(a[0]);
      auto [hours, e2] = tmpl::ToFloat(a[1]);
      if (e1) return {Value(), e1};
      if (e2) return {Value(), e2};
      return ok(Json(ShiftDateString(text, hours)));
    }
    if (name == "Presets") return records(LoadPresets());
    if (name == "Report") {
      if (auto e = wantArgs(a, 2)) return {Value(), e};
      auto [locale, e1] = textArg(a[0]);
      auto [target, e2] = textArg(a[1]);
      if (e1) return {Value(), e1};
      if (e2) return {Value(), e2};
      // Unlike the device and ensemble lookups, a failure here is passed on and fails the call.
      auto [report, err] = SharedHealthReports().LastHourReport(locale, target);
      if (err) return {Value(), err};
      return ok(std::move(report));
    }
    // These names get a message of their own, which tells a template's writer that the store
    // exists but is not handed out, where an unknown name is merely reported as missing.
    static constexpr std::string_view stores[] = {"TimeShiftsStorage", "FactsStorage", "AccountsDataStorage", "ListsStorage",
                                                  "TracksStorage", "MembersActivitiesStorage", "DependenciesManager",
                                                  "TransactionsStorage"};
    for (auto s : stores)
      if (name == s) return fail(fmt::format("{} is reached through the handle's methods only", name));
    return fail(fmt::format("Shared has no method {}", name));
  }

 private:
  // The records as a JSON array, each in its own key order.
  template <typename Records>
  static Answer records(const Records& list) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Json all = Json::array();
    for (const auto& t : list) all.push_back(OrderedJsonOf(t));
    return ok(std::move(all));
  }

  // Wants the member and four texts, which are passed to CodeFor in the order given. All of them
  // are converted before the call, so a wrong argument stops it before anything is asked for.
  static Answer codeFor(Args a) {
    if (auto e = wantArgs(a, 5)) return {Value(), e};
    const Json& member = a[0].json();
    if (!a[0].IsJson() || !member.is_object()) return fail(fmt::format("expected a member, got {}", tmpl::TypeName(a[0])));
    Member requester;
    try {
      from_json(member, requester);
    } catch (const std::exception& e) {
      return fail(fmt::format("expected a member: {}", e.what()));
    }
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
      auto [t, err] = textArg(a[i + 1]);
      if (err) return {Value(), err};
      texts[i] = std::move(t);
    }
    auto [listing, err] = CodeFor(requester, texts[0], texts[1], texts[2], texts[3]);
    if (err) return {Value(), err};
    return ok(Json(listing));
  }
};

// Template files are opened beneath the repository like every repository file; one
// whose link leads out of it reads as a missing file.
class RepositoryFiles final : public tmpl::FileSource {
 public:
  std::pair<std::string, Error> Read(const std::string& path) override {
    // The file is opened first and read through that handle, so what is read is the file that the
    // opening accepted.
    auto [file, err] = FS().Open(path);
    if (err) return {std::string(), asMissing(path, err)};
    return file.ReadAll();
  }
  // A stamp only tells whether the file changed since it was read: one status call, at
  // every page for every file, where opening beneath takes five. What it stamps is never
  // read but by Read, beneath the repository; a file that cannot be stamped gives the
  // error its opening gives.
  std::pair<std::string, Error> Stamp(const std::string& path) override {
    if (auto [info, err] = FS().Stat(path); !err) return {stampOf(info), Error()};
    // Reached when the status by path failed. If the opening works after all, the stamp is taken
    // from the open file; otherwise the caller gets the same error as from Read.
    auto [file, openErr] = FS().Open(path);
    if (openErr) return {std::string(), asMissing(path, openErr)};
    auto [info, err] = file.Stat();
    if (err) return {std::string(), err};
    return {stampOf(info), Error()};
  }

 private:
  // The parts are joined with ":" and are meant to be compared for equality only, not for order.
  static std::string stampOf(const FileInfo& info) {
    // Size and modification time alone miss a file rewritten in place by a tool that
    // puts the old time back; its change time moves all the same, a replaced file's inode too.
    return fmt::format("{}:{}:{}:{}", info.Size, info.ModTime.time_since_epoch().count(), info.Inode,
                       info.ChangeTime.time_since_epoch().count());
  }
  // An error stays as it is when the file is missing or when its path resolves inside the
  // repository, a lack of rights for instance. What is left is a path that leads outside, reported
  // as ENOENT so that it looks like any missing file.
  static Error asMissing(const std::string& path, const Error& err) {
    if (IsNotExist(err) || StoredPathResolvesInside(path, RepositoryPath)) return err;
    return OsError("open", path, ENOENT);
  }
};

}  // namespace

// Built at the first call; C++ guarantees that concurrent first calls build it once. The reference
// stays valid while the process runs, so templates can share the one table.
const std::shared_ptr<const tmpl::FuncMap>& HTMLFunctions() {
  static const auto table = makeTable(true);
  return table;
}

const std::shared_ptr<const tmpl::FuncMap>& TextFunctions() {
  static const auto table = makeTable(false);
  return table;
}

tmpl::Template HTMLTemplate() { return tmpl::Template("tpl", tmpl::Template::Mode::Html, HTMLFunctions()); }
tmpl::Template TextTemplate() { return tmpl::Template("tpl", tmpl::Template::Mode::Text, TextFunctions()); }

tmpl::FileSource& RepositoryTemplateFiles() {
  static RepositoryFiles files;
  return files;
}

// "a.html" and "/a.html" give the same path, because the slash is added only when it is not there.
// The test for an empty text comes first since r[0] is read after it.
std::vector<std::string> TemplatePaths(const std::vector<std::string>& relative) {
  std::vector<std::string> paths;
  paths.reserve(relative.size());
  for (const auto& r : relative) paths.push_back(TemplatesPath + (r.empty() || r[0] != '/' ? "/" : "") + r);
  return paths;
}

// One handle serves every template. It has no fields of its own, so renderings that run at the
// same time share no state through it.
std::shared_ptr<tmpl::Object> SharedTemplateHandle() {
  static const std::shared_ptr<tmpl::Object> handle = std::make_shared<SharedHandle>();
  return handle;
}

// The context is written as JSON and then as two hex digits per byte, so the value holds no quote,
// comma or blank that a cookie could not carry: a text starting with {" starts with 7b22. If the
// JSON cannot be written, for instance because target is not valid UTF-8, the fault is logged and
// the cookie is returned with an empty value.
JsCookie GetTplInternalCxtCookie(bool hp, bool sb, bool ss, const std::string& target) {
  JsCookie cookie{"zelvo-tpl-cxt", "", 365};
  try {
    nlohmann::ordered_json j;
    to_json(j, TplInternalCxtCookie{hp, sb, ss, target});
    std::string text = j.dump();
    std::string hex;
    hex.reserve(text.size() * 2);
    // The loop variable is unsigned because a byte above 127 could otherwise be negative and be
    // written with a minus sign, breaking the two digits per byte.
    for (unsigned char c : text) hex += fmt::format("{:02x}", c);
    cookie.Value = std::move(hex);
  } catch (const std::exception& e) {
    LogLine(std::string("Error on SetTplInternalCxtCookie: ") + e.what());
  }
  return cookie;
}

// Moves a date text by a number of hours, which may be negative or fractional: 1.5 becomes
// 5400000000000 nanoseconds. A text that does not parse is returned unchanged; otherwise the
// result is written in UTC.
std::string ShiftDateString(const std::string& text, double hours) {
  auto [t, err] = ParseDateTimeText(text);
  if (err) return text;
  // Held at the ends of the range of instants, whatever the shift (an infinite one included).
  const double shift = std::trunc(hours * 3600000000000.0);
  // 2^63 is exact as a double, while the largest 64-bit integer is not and would round up to it.
  // That is why the upper comparisons exclude the limit and the lower ones include it. In hours
  // the limit is about 2.56 million.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // NaN has to leave here: it fails every comparison below and would reach the last cast, where
  // converting it is undefined. The date is then written unshifted.
  if (std::isnan(shift)) return InUTC(t).DateTimeString();
  if (shift >= -limit && shift < limit) {
    return InUTC(SaturatedShift(t, Nanoseconds(static_cast<int64_t>(shift)))).DateTimeString();
  }
  // A step beyond 64 bits: only its sign and size matter, at a double's precision.
  const double target = static_cast<double>(t.time_since_epoch().count()) + shift;
  // A shift beyond 64 bits can still land in range when the date lies far on the other side of
  // 1970, so the sum is tested and not the shift. Only a sum within the limits is cast.
  const TimePoint end = target >= limit    ? TimePoint::max()
                        : target < -limit ? TimePoint::min()
                                          : TimePoint(TimePoint::duration(static_cast<int64_t>(target)));
  return InUTC(end).DateTimeString();
}

// Makes a uid prefixed with the first label of the host. Each piece is cut once, in the order
// listed: "localhost:8080" becomes ":8080", then "8080". The schemes must go before ":", or they
// would no longer be found whole. A host without a dot is used entire.
UID NewUIDForHost(std::string_view host) {
  std::string rest(host);
  for (std::string_view cut : {"http://", "https://", "localhost", ":"}) {
    size_t at = rest.find(cut);
    if (at != std::string::npos) rest.erase(at, cut.size());
  }
  return NewUID(rest.substr(0, rest.find('.')));
}

}  // namespace zelvoh::com
