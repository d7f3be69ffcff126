#pragma once
// The model almost every member page renders: the message-page fields, the signed-in
// member and the member the page is about, their group, devices and account name, the
// lists the member may validate, and the methods templates call to read values from
// the model, the request and the template-context cookie.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "com/accounts/account.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/shared_records.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "com/web/page_messenger.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "tmpl/value.h"

namespace zelvoh::channel {
class Synthesis;
}
namespace zelvoh::com {
class TracksStorage;
}

namespace zelvoh::pages {

struct ValuesUserTpl {
  com::PageMessage PageMessage;
  // The page's request and answer; they live as long as the page is rendered.
  http::Request* R = nullptr;
  http::ResponseWriter* W = nullptr;
  std::string Host;
  com::Member PayloadMember;
  com::Member Member;
  bool IsGroupAdmin = false;
  std::string KeyUrl;
  com::Group Group;
  bool MayValidateContent = false;
  // The member's devices as the registry lends them, in numeric id order.
  com::RecordList<com::Device> Devices;
  com::Devices ValidationDevices;
  com::Did FirstValidationDid = com::NoUID;
  com::UrlEntries ListPlayers;
  bool InfosAreUpToDate = false;
  com::Did CurrentDid = com::NoUID;
  com::Eid CurrentEid = com::NoUID;
  std::map<std::string, std::string> KeysValues;
  std::string CookieCreationDate;
  // The readings-history page's device readings, newest week first: each week
  // {"Week", "Monday", "Count", "Readings": [{"Time", "Title", "Artist"}]}; empty elsewhere.
  nlohmann::ordered_json ReadingWeeks = nlohmann::ordered_json::array();

  // KeysValues[key] when present, else the first query value named key, else "hp",
  // "sb" or "target" from a readable template-context cookie, else "". "ss" is never
  // served from the cookie.
  std::string ValueFor(const std::string& key) const;
  // ValueFor read as a decimal 64-bit integer; -1 and the reading error otherwise.
  Result<int64_t> IntValueFor(const std::string& key) const;
  // ValueFor in lower case is "true" or "yes".
  bool BoolValueFor(const std::string& key) const;
  com::GidDid GidDid() const;
  com::GidDidMid GidDidMid() const;
  std::string GidDidMidString() const;
  Result<com::Device> Device() const;
  Result<com::Ensemble> Ensemble() const;
  // The ensembles of the member's group it administers, by external id in upper case.
  com::Ensembles Ensembles() const;

  // The fields as templates read them; the embedded message page's fields at the top
  // level, the model's own Member in place of the message page's.
  nlohmann::ordered_json Fields() const;
};

// The model as a template value: its fields, each made when a template first reads it,
// and its methods called by name.
tmpl::Value TemplateModel(ValuesUserTpl values);
// The same with more fields of the page's own (an object), read before the model's.
tmpl::Value ExtendedTemplateModel(ValuesUserTpl values, nlohmann::ordered_json extra);

// The synthesis's readings by week (Monday to Sunday, UTC, as the history's times are,
// named by ISO week), newest first, each reading with its track's title and artist.
nlohmann::ordered_json ReadingWeeksOf(const channel::Synthesis& synthesis, const com::TracksStorage& tracks);

// A member as a page may show it: its key only when it is the token's own member.
com::Member WithoutForeignKey(com::Member member, const com::TokenPayload& payload);

// Shows the message page about the context's member (its key only when it is the token's
// own) with the status.
void ShowContextMessage(http::ResponseWriter& w, http::Request& r, int status, const com::Sec& sec,
                        const std::string& locale, const std::string& title, const std::string& subtitle,
                        const std::string& message);

// "<brand> <country>" of the account, each translated into the locale.
std::string TranslatedAccountName(const com::Account& account, const std::string& locale);

// The list entries of the lists a member may validate: "/e/l/edit/<lid>?showId=false&
// variant=<variant>", the list's name, "highlightedItem" when the name in lower case
// holds "new" or "next" (else "normalItem"); sorted by name.
com::UrlEntries ListPlayerEntries(const com::Lists& lists, const std::string& variant);

// The member's own contact data are complete: on its own page first and last names
// and phone of at least two characters and an e-mail address outside mailDomain; on
// another member's page always true.
bool InfosAreUpToDate(const com::Member& payloadMember, const com::Member& member, const std::string& mailDomain);

// The page message of a page whose token member the registry lacks (the token cookie is
// then cleared) or, with requireValidMember, whose context member it lacks; nothing when
// neither is missing.
std::optional<com::PageMessage> UnknownMembersRefusal(http::ResponseWriter& w, http::Request& r, const com::Sec& sec,
                                                      const com::Member& payloadMember, const com::Member& member,
                                                      bool requireValidMember,
                                                      const com::Clock& clock = com::RealClock());

// Builds the model for a request whose context a gate has built, or the page message
// to show with 404 instead. Route parameters are not read.
std::variant<ValuesUserTpl, com::PageMessage> getValuesUserTpl(http::ResponseWriter& w, http::Request& r,
                                                               const http::Params& params, const std::string& variant,
                                                               bool requireValidMember, const com::Sec& sec,
                                                               const com::Clock& clock = com::RealClock());

// The model built, or nothing once the page message that came instead has been shown
// with 404.
std::optional<ValuesUserTpl> ModelOrNotFound(std::variant<ValuesUserTpl, com::PageMessage> built,
                                             http::ResponseWriter& w, http::Request& r);
// The model of most member pages: list variant "n", a valid member required. When a page
// message comes instead, it is shown with 404 and nothing is given.
std::optional<ValuesUserTpl> PageModelOrNotFound(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                                 const com::Sec& sec, const com::Clock& clock = com::RealClock());

// The model of a page about the member edited, whose record the token's member may edit,
// with the gate's context in sec; nothing once the gate's refusal ("Illegal Attempt" with
// 401 or 404) or the model's page message has been shown.
std::optional<ValuesUserTpl> EditableMemberModel(http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                                 const com::GidMid& edited, com::Sec& sec,
                                                 const com::Clock& clock = com::RealClock());

}  // namespace zelvoh::pages
