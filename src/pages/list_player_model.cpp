/*
 * Gathers the request, its context and one list into a ValuesListPlayerTpl, then wraps it as an
 * object that templates read by name. The wrapper takes its JSON copy of the fields when it is
 * made, so a title or other value must be set before ListPlayerTemplateModel is called. Query
 * flags are instead read through the request pointer at the time of the call.
 */
#include "pages/list_player_model.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "com/accounts/account_storage.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "com/web/templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

class ListPlayerModelHandle final : public tmpl::Object {
 public:
  // The fields are built from values_, as the argument has already been moved from; values_ must
  // therefore stay declared before fields_.
  explicit ListPlayerModelHandle(ValuesListPlayerTpl values) : values_(std::move(values)), fields_(values_.Fields()) {}

  std::pair<tmpl::Value, Error> Call(std::string_view name, tmpl::Args args) override {
    if (name == "BoolValueFor") {
      if (args.size() != 1) return {tmpl::Value(), Error("wrong number of args for BoolValueFor: want 1")};
      auto [key, err] = tmpl::ToString(args[0]);
      if (err) return {tmpl::Value(), err};
      return {tmpl::Value(tmpl::Json(values_.BoolValueFor(key))), Error()};
    }
    if (auto field = fields_.find(std::string(name)); field != fields_.end()) {
      return {tmpl::Value::Ref(*field), Error()};
    }
    // An unknown name is an error and not a blank, so a misspelt field in a template shows up.
    return {tmpl::Value(), Error("can't evaluate field " + std::string(name) + " in type ValuesListPlayerTpl")};
  }

 private:
  ValuesListPlayerTpl values_;
  const nlohmann::ordered_json fields_;
};

}  // namespace

bool ValuesListPlayerTpl::BoolValueFor(const std::string& key) const {
  if (R == nullptr) return false;
  // Only the first value counts: "?a=true&a=false" is true, while "?a=1" and a missing key are
  // false.
  const auto* values = R->Query().All(key);
  return values != nullptr && !values->empty() && values->front() == "true";
}

nlohmann::ordered_json ValuesListPlayerTpl::Fields() const {
  nlohmann::ordered_json j = PageMessageModel(PageMessage);
  // An ordered object keeps an existing key in its old place; removing it first lets the model's
  // own Member follow PayloadMember.
  j.erase("Member");
  j["Gid"] = Gid;
  j["Did"] = Did;
  j["List"] = OrderedJsonOf(List);
  j["PayloadMember"] = OrderedJsonOf(PayloadMember);
  j["Member"] = OrderedJsonOf(Member);
  j["Variant"] = Variant;
  j["GidDidMidString"] = GidDidMidString;
  return j;
}

ValuesListPlayerTpl NewValuesListPlayerTpl(http::Request& r, const Sec& sec, com::List list, std::string variant,
                                           std::string gidDidMidString) {
  ValuesListPlayerTpl v;
  v.PageMessage.L = sec.Locale;
  v.PageMessage.H = FullHostFrom(r);
  v.PageMessage.Connected = true;
  if (auto [account, err] = SharedAccountStorage().GetAccount(AccTidOf(sec.ReqGid)); err) {
    v.PageMessage.AccountName = "no name";
  } else {
    v.PageMessage.AccountName = fmt::format("{} {}", account.Brand, account.Country);
  }
  // Taken once, because both the links and the model's Member are made from it.
  const com::Member member = sec.Member();
  v.PageMessage.Links = GetLinks(member, LocaleFromRequest(r));
  v.R = &r;
  v.Gid = sec.ReqGid;
  v.Did = sec.ReqDid;
  v.List = std::move(list);
  v.PayloadMember = WithoutForeignKey(sec.PayloadMember(), sec.Payload);
  v.Member = WithoutForeignKey(member, sec.Payload);
  v.Variant = std::move(variant);
  v.GidDidMidString = std::move(gidDidMidString);
  return v;
}

tmpl::Value ListPlayerTemplateModel(ValuesListPlayerTpl values) {
  return tmpl::Value(std::shared_ptr<tmpl::Object>(std::make_shared<ListPlayerModelHandle>(std::move(values))));
}

void ShowUnexistingPlaylist(http::ResponseWriter& w, http::Request& r, const Sec& sec, const Lid& lid) {
  ShowContextMessage(w, r, 200, sec, LocaleFromRequest(r), "Unexisting Playlist", "Unexisting Playlist", lid);
}

}  // namespace zelvoh::pages
