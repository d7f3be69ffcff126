#pragma once
// Message pages: the page model, its links, and the two shortcuts every subsystem uses
// to answer a browser with an error page through the page messenger. Also the one way
// pages render a template: fully into memory first, so a template error answers an
// error page and never half a page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/accounts/member.h"
#include "com/core/error.h"
#include "com/web/page_messenger.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "tmpl/template.h"

namespace zelvoh::com {

PageMessage NewPageMessage(http::Request& r, const std::string& locale, const std::string& title,
                           const std::string& subtitle, const std::string& message, const Member& member);
// "#top", the activities for a member who is internal or may monitor activities, then
// the staff pages for an internal member.
UrlEntries GetLinks(const Member& member, const std::string& locale);
// By Name, byte order.
void SortUrlEntries(UrlEntries& entries);

// The error page with the given status: title "Error", the error's text translated.
void DisplayError(http::ResponseWriter& w, http::Request& r, const Error& err, int status, const std::string& locale);
// The error page for a page that could not be built: the error itself (file paths,
// template places) goes to the log after the prefix, the visitor reads only the plain
// PageFailureMessage.
inline constexpr std::string_view PageFailureMessage = "This page cannot be shown at the moment";
void DisplayFailure(http::ResponseWriter& w, http::Request& r, std::string_view logPrefix, const Error& err, int status,
                    const std::string& locale);
// The 404 page.
void Display404(http::ResponseWriter& w, http::Request& r, const std::string& locale);

// The template model of a page message: L, H, Member, Connected, Title, Subtitle,
// Message, AccountName, FooterNotes, Links.
nlohmann::ordered_json PageMessageModel(const PageMessage& page);
// One field of that model, made alone for a model that makes its fields as they are read;
// nothing for a name the model lacks.
std::optional<nlohmann::ordered_json> PageMessageField(const PageMessage& page, std::string_view name);

// Parses the files (relative to the templates folder) into the set and renders the
// named template with the model; the error names the file, line and column.
std::pair<std::string, Error> RenderTemplate(tmpl::Template& set, const std::vector<std::string>& files,
                                             const std::string& name, const tmpl::Value& model);

// Renders and answers 200 with the content type; a template that fails is logged
// ("ERROR: " and the error) and answered with the plain error page, status 417.
void RespondTemplate(http::ResponseWriter& w, http::Request& r, tmpl::Template& set,
                     const std::vector<std::string>& files, const std::string& name, const tmpl::Value& model,
                     const std::string& contentType, const std::string& locale);
// The same for a set whose files are already parsed: only its execution can fail here.
// A page that shows a refusal is answered with its own status.
void RespondParsedTemplate(http::ResponseWriter& w, http::Request& r, const tmpl::Template& set,
                           const std::string& name, const tmpl::Value& model, const std::string& contentType,
                           const std::string& locale, int status = 200);

// The message page rendered whole from the templates folder, then the status and the
// page; a page that cannot be rendered is logged ("ERROR: ", a blank, the error) and
// answered with the same status and a short plain text, never half a page.
void WriteMessagePage(http::ResponseWriter& w, int status, const PageMessage& page);

// The files the message page is parsed with, relative to the templates folder.
const std::vector<std::string>& MessagePageFiles();

}  // namespace zelvoh::com
