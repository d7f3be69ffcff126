/*
 * Builds page messages and renders templates into answers. The error and 404 shortcuts make a
 * PageMessage and hand it to the shared messenger, while WriteMessagePage turns such a page into
 * HTML through PageMessageModel. Template answers are rendered into a string first, and the
 * response is touched only once that has succeeded. DisplayFailure logs the details and passes on
 * to DisplayError, which holds the special case for a write that found no room.
 */
#include "com/web/page_messages.h"

#include <algorithm>

#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/core/storage.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"
#include "com/web/responders.h"
#include "com/web/templates.h"

namespace zelvoh::com {

// The host and the connection state come from the request, the rest from the arguments.
// AccountName and FooterNotes keep their defaults, so a caller that needs them sets them on the
// returned page.
PageMessage NewPageMessage(http::Request& r, const std::string& locale, const std::string& title,
                           const std::string& subtitle, const std::string& message, const Member& member) {
  PageMessage page;
  page.L = locale;
  page.H = FullHostFrom(r);
  page.Member = member;
  page.Connected = RequestIsConnected(r);
  // Error texts become page messages: they name files from the repository root.
  page.Title = RepositoryRelativeText(title);
  page.Subtitle = RepositoryRelativeText(subtitle);
  page.Message = RepositoryRelativeText(message);
  page.Links = GetLinks(member, locale);
  return page;
}

UrlEntries GetLinks(const Member& member, const std::string& locale) {
  UrlEntries links{{"#top", Localize("Top of the page", locale), ""}};
  bool monitors = std::find(member.Permissions.begin(), member.Permissions.end(), "canMonitorMembersActivities") !=
                  member.Permissions.end();
  // A member without either right gets one link, a monitor who is not internal gets two, and an
  // internal member gets four.
  if (monitors || member.IsInternal) {
    links.push_back({"/e/activities/all", Localize("Monitor user's activities", locale), ""});
  }
  // The journal and the anomalies are for staff only: a monitor is not led to a refusal.
  if (member.IsInternal) {
    links.push_back({"/e/admin/transactions", Localize("Transactions", locale), ""});
    links.push_back({"/e/admin/anomalies", Localize("Anomalies", locale), ""});
  }
  return links;
}

void SortUrlEntries(UrlEntries& entries) {
  // Entries with equal names keep their earlier order. Bytes are compared, so "Zoo" comes before
  // "apple".
  std::stable_sort(entries.begin(), entries.end(), [](const UrlEntry& a, const UrlEntry& b) { return a.Name < b.Name; });
}

void DisplayError(http::ResponseWriter& w, http::Request& r, const Error& err, int status, const std::string& locale) {
  if (IsNoRoomFailure(err, status)) {
    // The room guard's words in the page's (as a plain text, drawn as any reason); the step
    // and the disk's figures to the log.
    LogNoRoomFailure(r, err);
    // The new error replaces both the text and the caller's status, which is why the original is
    // logged first. The recursion ends only because this error with NoRoomStatus must not count as
    // a no-room failure again; keep that true when changing either.
    DisplayError(w, r, Error(NoRoomAnswerOf(err).Text()), NoRoomStatus, locale);
    return;
  }
  // The reason in the page's words, as a message answer gives it.
  PageMessage page = NewPageMessage(r, locale, Localize("Error", locale), "",
                                    Localize(AnswerText(r, err.Text(), status), locale), NoBody());
  SharedPageMessenger().DisplayPageMessage(w, r, status, page);
}

void DisplayFailure(http::ResponseWriter& w, http::Request& r, std::string_view logPrefix, const Error& err, int status,
                    const std::string& locale) {
  // Logged before the error is swapped for the general message. A no-room error is passed on
  // unchanged, because DisplayError repeats the same test on it to choose its answer.
  LogJoined(logPrefix, err.Text());
  // A write that found no room says so, as the room guard does; any other failure is
  // told in general words.
  DisplayError(w, r, IsNoRoomFailure(err, status) ? err : Error(std::string(PageFailureMessage)), status,
               locale);
}

void Display404(http::ResponseWriter& w, http::Request& r, const std::string& locale) {
  PageMessage page = NewPageMessage(r, locale, Localize("4O4", locale), Localize("Page not found", locale),
                                    Localize("This is not a valid page", locale), NoBody());
  SharedPageMessenger().DisplayPageMessage(w, r, 404, page);
}

namespace {

using PageMessageMaker = nlohmann::ordered_json (*)(const PageMessage&);
struct PageMessageFieldMaker {
  std::string_view name;
  PageMessageMaker make;
};
// The one list of model fields, read by both PageMessageModel and PageMessageField, so a row added
// here shows up in both. The row order is also the key order of the model, as ordered_json keeps
// insertion order.
const PageMessageFieldMaker kPageMessageFields[] = {
    {"L", [](const PageMessage& p) { return nlohmann::ordered_json(p.L); }},
    {"H", [](const PageMessage& p) { return nlohmann::ordered_json(p.H); }},
    {"Member",
     [](const PageMessage& p) {
       nlohmann::ordered_json member;
       to_json(member, p.Member);
       return member;
     }},
    {"Connected", [](const PageMessage& p) { return nlohmann::ordered_json(p.Connected); }},
    {"Title", [](const PageMessage& p) { return nlohmann::ordered_json(p.Title); }},
    {"Subtitle", [](const PageMessage& p) { return nlohmann::ordered_json(p.Subtitle); }},
    {"Message", [](const PageMessage& p) { return nlohmann::ordered_json(p.Message); }},
    {"AccountName", [](const PageMessage& p) { return nlohmann::ordered_json(p.AccountName); }},
    {"FooterNotes", [](const PageMessage& p) { return nlohmann::ordered_json(p.FooterNotes); }},
    {"Links",
     [](const PageMessage& p) {
       // Made an array explicitly: a page without links gives [] and not null.
       nlohmann::ordered_json links = nlohmann::ordered_json::array();
       for (const auto& l : p.Links) links.push_back({{"Url", l.Url}, {"Name", l.Name}, {"Class", l.Class}});
       return links;
     }},
};

}  // namespace

nlohmann::ordered_json PageMessageModel(const PageMessage& page) {
  nlohmann::ordered_json model = nlohmann::ordered_json::object();
  for (const auto& field : kPageMessageFields) model[std::string(field.name)] = field.make(page);
  return model;
}

std::optional<nlohmann::ordered_json> PageMessageField(const PageMessage& page, std::string_view name) {
  for (const auto& field : kPageMessageFields) {
    // Only the matching maker runs, so asking for "Title" builds neither the member nor the links.
    if (field.name == name) return field.make(page);
  }
  return std::nullopt;
}

// Parsing adds the files to the caller's set, which is therefore changed even when the execution
// then fails.
std::pair<std::string, Error> RenderTemplate(tmpl::Template& set, const std::vector<std::string>& files,
                                             const std::string& name, const tmpl::Value& model) {
  if (auto err = set.ParseFiles(TemplatePaths(files), RepositoryTemplateFiles())) return {std::string(), err};
  std::string out;
  // Output written before the failure is dropped, so the caller gets either a whole text or an
  // error with an empty one.
  if (auto err = set.ExecuteTemplate(out, name, model)) return {std::string(), err};
  return {std::move(out), Error()};
}

void RespondTemplate(http::ResponseWriter& w, http::Request& r, tmpl::Template& set,
                     const std::vector<std::string>& files, const std::string& name, const tmpl::Value& model,
                     const std::string& contentType, const std::string& locale) {
  // Only the parsing is handled here; execution and its failure belong to RespondParsedTemplate,
  // which answers with the same 417.
  if (auto err = set.ParseFiles(TemplatePaths(files), RepositoryTemplateFiles())) {
    DisplayFailure(w, r, "ERROR: ", err, 417, locale);
    return;
  }
  RespondParsedTemplate(w, r, set, name, model, contentType, locale);
}

void RespondParsedTemplate(http::ResponseWriter& w, http::Request& r, const tmpl::Template& set,
                           const std::string& name, const tmpl::Value& model, const std::string& contentType,
                           const std::string& locale, int status) {
  std::string body;
  // Nothing has been written to the response yet, so the error page can still set its own status
  // and headers. The status argument is used on success only.
  if (auto err = set.ExecuteTemplate(body, name, model)) {
    DisplayFailure(w, r, "ERROR: ", err, 417, locale);
    return;
  }
  // The header has to be set before WriteHeader, since HTTP sends header fields ahead of the body.
  w.Header().Set("Content-Type", contentType);
  w.WriteHeader(status);
  w.Write(body);
}

void WriteMessagePage(http::ResponseWriter& w, int status, const PageMessage& page) {
  auto set = HTMLTemplate();
  // RenderTemplate is used here rather than RespondTemplate, whose failure path asks the messenger
  // for another message page; a broken message template could then lead back to itself.
  auto [html, err] = RenderTemplate(set, MessagePageFiles(), "message.html", tmpl::Value(PageMessageModel(page)));
  if (!err) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    w.Write(html);
    return;
  }
  Log("ERROR: ", err.Text());
  // The fallback needs no template. Title "Error", no subtitle and message "Disk" give two lines,
  // "Error" and "Disk".
  std::string body = page.Title + "\n";
  if (!page.Subtitle.empty()) body += page.Subtitle + "\n";
  body += page.Message + "\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // The texts are not escaped for HTML here, so the browser is told to keep to plain text and not
  // guess another type from the content.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

const std::vector<std::string>& MessagePageFiles() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid. The first file supplies the "message.html" that WriteMessagePage executes by name.
  static const std::vector<std::string> files{"/message.html", "/shared/links.html", "/u/footer.html",
                                              "/shared/chat-widget.html"};
  return files;
}

}  // namespace zelvoh::com
