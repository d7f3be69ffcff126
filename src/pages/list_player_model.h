#pragma once
// The model of the pages that show one track list (the list player and the list page):
// the message-page fields, the request, the context's ids, the list variant shown and
// the two members, plus one method templates call to read a flag from the query.
#include <string>

#include <nlohmann/json.hpp>

#include "com/accounts/member.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "com/lists/list.h"
#include "com/web/page_messenger.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "tmpl/value.h"

namespace zelvoh::pages {

struct ValuesListPlayerTpl {
  com::PageMessage PageMessage;
  // The page's request; it lives as long as the page is rendered.
  const http::Request* R = nullptr;
  com::Gid Gid = com::NoUID;
  com::Did Did = com::NoUID;
  com::List List;
  com::Member PayloadMember;
  com::Member Member;
  std::string Variant;
  std::string GidDidMidString;

  // The query gives the key and its first value is exactly "true".
  bool BoolValueFor(const std::string& key) const;
  // The fields as templates read them: the message page's at the top level, the model's
  // own Member in place of the message page's.
  nlohmann::ordered_json Fields() const;
};

// The model for the request and its context: locale and full host, "Connected", the
// account name of the context's group ("<brand> <country>", "no name" without an
// account), the links for the request's locale, the context's ids, and the two members
// with no key but the token member's own.
ValuesListPlayerTpl NewValuesListPlayerTpl(http::Request& r, const com::Sec& sec, com::List list,
                                           std::string variant, std::string gidDidMidString);

// The model as a template value: its fields, and BoolValueFor called by name.
tmpl::Value ListPlayerTemplateModel(ValuesListPlayerTpl values);

// The answer of a list page for a list that does not exist: a message page with 200.
void ShowUnexistingPlaylist(http::ResponseWriter& w, http::Request& r, const com::Sec& sec, const com::Lid& lid);

}  // namespace zelvoh::pages
