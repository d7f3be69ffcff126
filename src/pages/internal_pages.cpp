/*
 * Answers the staff routes by building the member page model, changing a few of its values and
 * rendering a set of templates. InternalGatedPage runs the internal gate itself on each request,
 * while the GuardedBody makers return bodies that are handed a Sec already worked out. The two
 * tracks pages need extra template data, so they call RespondPage themselves; the other model
 * pages go through RenderStaffPage. Values must be set before the model is moved into its template
 * value. The page closures hold the clock by reference, so it must outlive them.
 */
#include "pages/internal_pages.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/accounts/device_states.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/accounts/synthesis.h"
#include "com/core/encoding.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/responders.h"
#include "com/web/templates.h"
#include "http/content_type.h"
#include "http/host_port.h"
#include "http/work_pool.h"
#include "pages/page_refusals.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

// The page's own template comes first, then the three shared ones, then the extras. The anomalies
// page, with one extra, therefore parses five files.
std::vector<std::string> StaffPageFiles(std::string first, std::vector<std::string> more = {}) {
  std::vector<std::string> files{std::move(first), "/shared/links.html", "/u/footer.html", "/shared/logo.html"};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// Builds the member page model, lets the page change it and renders it; a model that
// cannot be built shows its page message with 404.
void RenderStaffPage(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                     const Clock& clock, bool requireValidMember, const std::vector<std::string>& files,
                     const std::string& name, const std::function<void(ValuesUserTpl&)>& change) {
  std::optional<ValuesUserTpl> model =
      ModelOrNotFound(getValuesUserTpl(w, r, params, "n", requireValidMember, sec, clock), w, r);
  // ModelOrNotFound has already written the answer here, so nothing more may be sent.
  if (!model) return;
  // The page's change runs synchronously, before the model is moved away, so callers may capture
  // their locals by reference.
  change(*model);
  RespondPage(w, r, PageKind::Html, files, name, TemplateModel(std::move(*model)), HtmlContentType, sec.Locale);
}

// The title is translated once, when the closure is made, and kept by value, so the closure does
// not depend on the locale string staying alive.
std::function<void(ValuesUserTpl&)> Titled(std::string title, const std::string& locale) {
  return [title = Localize(title, locale)](ValuesUserTpl& model) { model.PageMessage.Title = title; };
}

// The track page's model: the member page model with a list and a position in it.
class TrackModel final : public tmpl::Object {
 public:
  TrackModel(ValuesUserTpl values, const List& list, int64_t idx)
      : user_(TemplateModel(std::move(values))), list_(list), listJson_(OrderedJsonOf(list)), idx_(idx) {}

  // The three names of the track page are answered first and everything else is forwarded with its
  // arguments to the wrapped member model, so the template sees one object. A name known to both
  // is taken from here.
  std::pair<tmpl::Value, Error> Call(std::string_view name, tmpl::Args args) override {
    if (name == "List") return {tmpl::Value::Ref(listJson_), Error()};
    if (name == "Idx") return {tmpl::Value(tmpl::Json(idx_)), Error()};
    if (name == "Track") return {ModelOf(Track()), Error()};
    return user_.object()->Call(name, args);
  }

  // The list track at the position, or an empty one.
  ListTrack Track() const {
    // Looking up with find leaves the list as it is when the position is absent: position 7 in a
    // list holding 1 to 3 gives a blank ListTrack.
    if (auto found = list_.AllTracks.find(idx_); found != list_.AllTracks.end()) return found->second;
    return ListTrack{};
  }

 private:
  tmpl::Value user_;
  List list_;
  // Serialized once in the constructor, so repeated reads of List by the template do not convert
  // the list again.
  nlohmann::ordered_json listJson_;
  int64_t idx_;
};

// The lists the member may edit (every list for staff), each linked to its edit page,
// by name.
UrlEntries EditableListEntries(const Member& member) {
  ListsStorage& store = SharedListsStorage();
  Lists lists;
  if (member.IsInternal) {
    lists = store.AllLists({"n"});
  } else {
    for (const Lid& lid : member.EditableLidS()) {
      // An id whose variant cannot be read is skipped, so one bad id does not cost the member the
      // other links.
      if (auto [list, err] = store.GetListVariant(lid, "n"); !err) lists.push_back(std::move(list));
    }
  }
  UrlEntries entries;
  for (const auto& list : lists) {
    // A list without a name is shown by its id: Lid "L1" with an empty name gives the text "L1"
    // and the link "/e/l/edit/L1".
    entries.push_back({"/e/l/edit/" + list.Lid, list.Name.empty() ? list.Lid : list.Name, "normalItem"});
  }
  SortUrlEntries(entries);
  return entries;
}

// The tracks of every list inserted less than the days before now, newest first.
nlohmann::ordered_json TracksYoungerThan(int64_t days, const Clock& clock) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  SharedListsStorage().ForEachList([&](const List& list) {
    for (const auto& [rank, track] : list.Tracks) {
      if (!track.YoungerThan(days, clock)) continue;
      // One row is made for each place in a list, so a track held by two lists appears twice, each
      // time with that list's id and rank.
      out.push_back({{"lid", list.Lid},
                     {"list", list.Name},
                     {"rank", rank},
                     {"line1", track.Line1},
                     {"line2", track.Line2},
                     {"insertionDate", InUTC(track.InsertionDate).DateTimeString()},
                     {"at", UnixSeconds(track.InsertionDate)}});
    }
  });
  // Rows are compared by the numeric "at" and not by the date text. The sort is stable, so rows
  // inserted in the same second keep the order in which the lists were walked.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a["at"].template get<int64_t>() > b["at"].template get<int64_t>(); });
  return out;
}

// These routes carry no Sec, so the locale is taken from the request itself.
void RespondInternalMessage(http::ResponseWriter& w, http::Request& r, const std::string& message) {
  PageMessage page = NewPageMessage(r, LocaleFromRequest(r), "Admin", "Internal", message, NoBody());
  SharedPageMessenger().DisplayPageMessage(w, r, 200, page);
}

// Every device of every loaded account with a live channel whose synthesis does not
// know the volume is asked for its state; nothing waits for the answers.
void ProbePlayersOfUnknownVolume() {
  DispatcherMonitor& monitor = SharedDispatcherMonitor();
  for (const Device& device : SharedAccountStorage().GetAllDevices()) {
    // Testing the connection first spares reading the facts of devices that could not be asked
    // anyway.
    if (!monitor.DeviceIsConnectedToDispatcher(device)) continue;
    Synthesis synthesis =
        SharedFactsStorage().SynthesisFor(device.Gid, device.Did, SynthesisDepth, SynthesisMaxHistorySize, false);
    // A CurrentVolume of -1 is how the synthesis marks a volume it does not know; a volume of 0 is
    // known and sends no question.
    if (synthesis.CurrentVolume == -1) monitor.AskForPlayerState(device);
  }
}

}  // namespace

// The title stays untranslated in the page description, because one description serves requests in
// different locales and Titled translates it each time.
InternalPage BatchPage() { return {"CSV Imports", StaffPageFiles("/admin/batch.html"), "batch.html"}; }
InternalPage TransactionsPage() {
  return {"Transactions", StaffPageFiles("/admin/transactions.html"), "transactions.html"};
}
// The last value sets ProbePlayers, which the other three builders leave false. The table template
// is an extra file parsed along with the page.
InternalPage AnomaliesPage() {
  return {"Anomalies", StaffPageFiles("/admin/anomalies.html", {"/admin/anomalies_table.html"}), "anomalies.html",
          true};
}
InternalPage UniversesPage() { return {"Universes", StaffPageFiles("/admin/universes.html"), "universes.html"}; }

// The handler owns its page description but keeps just a reference to the clock and a plain
// pointer to the pool, so both must live as long as the route.
http::Handle InternalGatedPage(InternalPage page, const Clock& clock, http::WorkPool* probing) {
  return [page = std::move(page), &clock, probing](http::ResponseWriter& w, http::Request& r,
                                                   const http::Params& params) {
    GateVerdict verdict = MemberIsInternal(w, r, params);
    if (verdict.err) {
      // The status comes from the verdict because the gate's refusals do not share one code.
      ShowContextMessage(w, r, verdict.status, verdict.sec, verdict.sec.Locale, "Illegal Attempt", "Security alert",
                         "Please report to the support");
      return;
    }
    // The closure has its own copies of params and sec, while w, r, page and clock are references
    // that must stay valid until the rendering is done.
    auto render = [&w, &r, &page, &clock, params, sec = verdict.sec] {
      if (page.ProbePlayers) ProbePlayersOfUnknownVolume();
      RenderStaffPage(w, r, params, sec, clock, true, page.Files, page.Name, Titled(page.Title, sec.Locale));
    };
    // The probe reads the facts of every connected device, from disk when they are not held.
    if (page.ProbePlayers && probing) {
      http::RunOn(*probing, w, r, render);
    } else {
      // Without a pool, a probing page asks its players on the calling thread before it renders;
      // other pages do not use the pool even when one is given.
      render();
    }
  };
}

GuardedBody ListsPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    RenderStaffPage(w, r, params, sec, clock, true,
                    StaffPageFiles("/shared/lists.html", {"/shared/lists-block.html"}), "lists.html",
                    [&sec](ValuesUserTpl& model) {
                      model.PageMessage.Title = Localize("Lists", sec.Locale);
                      // The links follow the rights of the token's member, whichever member the
                      // model describes.
                      model.ListPlayers = EditableListEntries(sec.PayloadMember());
                    });
  };
}

GuardedBody CreateAccountPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    Member payloadMember = sec.PayloadMember();
    // The check is made in the body so that the refusal can name the member. The ids replace "%s"
    // after translation, which lets each language place them: Gid "12" and Mid "3" read "12-3".
    if (!payloadMember.IsInternal) {
      PageMessage refusal = NewPageMessage(
          r, sec.Locale, Localize("Unauthorized!", sec.Locale),
          ReplaceAll(Localize("The member %s is not internal", sec.Locale), "%s",
                     payloadMember.Gid + "-" + payloadMember.Mid),
          Localize("Please contact the support team.", sec.Locale), WithoutForeignKey(payloadMember, sec.Payload));
      SharedPageMessenger().DisplayPageMessage(w, r, 417, refusal);
      return;
    }
    RenderStaffPage(w, r, params, sec, clock, true, StaffPageFiles("/admin/create_account.html"),
                    "create_account.html", Titled("Create a New Account", sec.Locale));
  };
}

GuardedBody SendCommandPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    if (!sec.PayloadMember().IsInternal) {
      ShowPageRefusal(w, r, params, 403);
      return;
    }
    RenderStaffPage(w, r, params, sec, clock, true, StaffPageFiles("/admin/send_command.html"), "send_command.html",
                    [&sec](ValuesUserTpl& model) {
                      model.CurrentDid = sec.ReqDid;
                      // The route names no ensemble: the device's own is shown.
                      model.CurrentEid = sec.ReqEid;
                      // The Eid of the request set above remains when the device is not found.
                      if (auto [device, missing] = SharedAccountStorage().GetDeviceOfGroup(sec.ReqGidDid()); !missing) {
                        model.CurrentEid = device.Eid;
                      }
                      // The runes a command line may begin with, for the page to check each line.
                      std::string layers;
                      for (Layer layer : {Layers.Audio, Layers.Video, Layers.Images, Layers.Web, Layers.Data, Layers.X}) {
                        // The runes are joined without a separator, in the order of the braces, so
                        // the page receives one string to search.
                        layers += LayerString(layer);
                      }
                      model.KeysValues["layers"] = layers;
                      model.PageMessage.Title = Localize("Send a command", sec.Locale);
                    });
  };
}

GuardedBody CodePage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    RenderStaffPage(w, r, params, sec, clock, true, StaffPageFiles("/shared/code.html"), "code.html",
                    [&params, &sec](ValuesUserTpl& model) {
                      model.PageMessage.Title = Localize("Code", sec.Locale);
                      // The route's segments are handed on as given; finding the object they name
                      // is left to the page.
                      model.KeysValues["language"] = params.ByName("Language");
                      model.KeysValues["type"] = params.ByName("TypeOfObject");
                      model.KeysValues["uid"] = params.ByName("UID");
                      model.KeysValues["options"] = params.ByName("Options");
                    });
  };
}

GuardedBody TracksPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    std::optional<ValuesUserTpl> model =
        ModelOrNotFound(getValuesUserTpl(w, r, params, "n", false, sec, clock), w, r);
    if (!model) return;
    // The text of the route is kept for the page before it is parsed, so the page can show what
    // was asked for even when the number used differs.
    model->KeysValues["maxAge"] = params.ByName("MaxAge");
    model->PageMessage.Title = Localize("Tracks", sec.Locale);
    auto [days, daysErr] = ParseInt64(params.ByName("MaxAge"));
    // An age that is no number or is negative counts as 0: both "abc" and "-3" give 0 days instead
    // of a refusal.
    if (daysErr || days < 0) days = 0;
    RespondPage(w, r, PageKind::Html, StaffPageFiles("/admin/tracks.html"), "tracks.html",
                ExtendedTemplateModel(std::move(*model), {{"Tracks", TracksYoungerThan(days, clock)}}),
                HtmlContentType, sec.Locale);
  };
}

GuardedBody TrackPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    auto [rank, rankErr] = ParseInt64(params.ByName("Rank"));
    // A rank that does not parse is refused with 412 before a model is built. One that parses but
    // is not in the list goes on, and TrackModel answers it with an empty track.
    if (rankErr) {
      Log("track page: " + rankErr.Text());
      ShowPageRefusal(w, r, params, 412);
      return;
    }
    std::optional<ValuesUserTpl> built = ModelOrNotFound(getValuesUserTpl(w, r, params, "n", false, sec, clock), w, r);
    if (!built) return;
    built->PageMessage.Title = Localize("Track", sec.Locale);
    // An unknown list is the store's placeholder: the page shows an empty track.
    List list = SharedListsStorage().GetListVariant(params.ByName("Lid"), "n").first;
    auto model = std::make_shared<TrackModel>(std::move(*built), list, rank);
    RespondPage(w, r, PageKind::Html, StaffPageFiles("/shared/track.html"), "track.html",
                tmpl::Value(std::shared_ptr<tmpl::Object>(std::move(model))), HtmlContentType, sec.Locale);
  };
}

bool TokenMemberIsInternal(const Sec& sec) { return sec.PayloadMember().IsInternal; }

void internalIndex(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  RespondInternalMessage(w, r, "Hello world");
}

// The Gid of the route is not read, so the message is the same for each package.
void internalPackage(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  RespondInternalMessage(w, r, "Packages");
}

void echo(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  // Any bytes a visitor sends come back as a page of this origin: only the local mail
  // preview may use it, and whatever it shows runs in a sandbox.
  if (!http::IsLoopbackAddress(ClientAddress(r.RemoteAddr)) || !http::IsLoopbackHost(http::HostOf(r.Host))) {
    Display404(w, r, LocaleFromRequest(r));
    return;
  }
  // Set before the first answer below, so the error messages are sandboxed as well as the decoded
  // content.
  w.Header().Set("Content-Security-Policy", "sandbox");
  // The segment may use the URL-safe alphabet, whose "_" survives the router where a
  // "/" does not. Bytes that sniff as an image, a PDF or other binary come back as they
  // are; a text is query-unescaped as the program's own links write it.
  auto [bytes, err] = Base64DecodeAnyAlphabet(params.ByName("Base64"));
  if (err) {
    RespondErrorAsAMessage(w, r, err, 417);
    return;
  }
  const std::string type = http::DetectContentType(bytes);
  // This is a "starts with" test: "image/png" is sent untouched, while "text/plain; charset=utf-8"
  // goes on to be unescaped.
  if (type.rfind("text/", 0) != 0) {
    RespondBytes(w, r, bytes, type, 200);
    return;
  }
  auto [text, unescapeErr] = QueryUnescape(bytes);
  if (unescapeErr) {
    RespondErrorAsAMessage(w, r, unescapeErr, 417);
    return;
  }
  // The type is sniffed again because unescaping can change it: "%3Chtml%3E" looks like plain text
  // until it becomes "<html>".
  RespondBytes(w, r, text, http::DetectContentType(text), 200);
}

}  // namespace zelvoh::pages
