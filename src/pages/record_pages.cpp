#include "pages/record_pages.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "com/accounts/account_storage.h"
#include "com/accounts/device.h"
#include "com/core/ids.h"
#include "com/core/locale.h"
#include "com/core/log.h"
#include "com/web/page_messages.h"
#include "com/web/responders.h"
#include "com/web/templates.h"
#include "pages/page_refusals.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

namespace {

// The files of a record page: its own, then the shared pieces every record page parses.
std::vector<std::string> RecordPageFiles(std::vector<std::string> own, std::vector<std::string> beforeFooter = {}) {
  own.push_back("/shared/links.html");
  own.insert(own.end(), beforeFooter.begin(), beforeFooter.end());
  own.push_back("/u/footer.html");
  own.push_back("/shared/logo.html");
  return own;
}

// The member page model with the device the page looked up in place of its own lookup.
// The device goes whole to the page's script, so the token its player reported with its
// proof is left out.
class RecordDeviceModel final : public tmpl::Object {
 public:
  RecordDeviceModel(ValuesUserTpl values, Device device) : user_(TemplateModel(std::move(values))) {
    device.CurrentProof.Token.clear();
    to_json(deviceJson_, device);
  }

  std::pair<tmpl::Value, Error> Call(std::string_view name, tmpl::Args args) override {
    if (name == "Device") return {tmpl::Value::Ref(deviceJson_), Error()};
    return user_.object()->Call(name, args);
  }

 private:
  tmpl::Value user_;
  nlohmann::ordered_json deviceJson_;
};

void RenderRecordPage(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& files,
                      const std::string& name, tmpl::Value model, const Sec& sec) {
  RespondPage(w, r, PageKind::Html, files, name, model, HtmlContentType, sec.Locale);
}

tmpl::Value WithDevice(ValuesUserTpl values, const Device& device) {
  return tmpl::Value(std::shared_ptr<tmpl::Object>(std::make_shared<RecordDeviceModel>(std::move(values), device)));
}

// The device the "Gid-Did-Mid" segment names by its group and device ids.
Result<Device> RouteDevice(const http::Params& params) {
  const GidDidMid ids = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
  return SharedAccountStorage().GetDeviceOfGroup(GidDid{ids.Gid, ids.Did});
}

}  // namespace

nlohmann::ordered_json ValuesAccountTpl::Fields() const {
  nlohmann::ordered_json j = PageMessageModel(PageMessage);
  j["PayloadMember"] = OrderedJsonOf(PayloadMember);
  j["Account"] = OrderedJsonOf(Account);
  j["AccountName"] = AccountName;
  j["GidDidMidString"] = GidDidMidString;
  return j;
}

bool MayOpenRouteAccount(const Sec& sec) {
  auto [account, err] = SharedAccountStorage().GetAccount(sec.ReqAcctId);
  if (err) return false;
  const Member member = sec.PayloadMember();
  return member.IsInternal || member.IsNamedIn(account.AdminIds, account.AccTid);
}

bool MayEditContextGroup(const Sec& sec) {
  auto [group, err] = SharedAccountStorage().GetGroup(sec.ReqGid);
  return !err && sec.PayloadMember().CanEditGroup(group);
}

bool MaySaveGroup(const Member& member) { return member.IsInternal; }

bool MayEditContextEnsemble(const Sec& sec) {
  auto [ensemble, err] = SharedAccountStorage().GetEnsemble(sec.ReqGid, sec.ReqEid);
  return !err && sec.PayloadMember().CanEditEnsemble(ensemble);
}

GuardedBody EditAccountPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    const Member payloadMember = sec.PayloadMember();
    if (auto refusal = UnknownMembersRefusal(w, r, sec, payloadMember, sec.Member(), true, clock)) {
      SharedPageMessenger().DisplayPageMessage(w, r, 404, *refusal);
      return;
    }
    ValuesAccountTpl model;
    model.PageMessage.L = sec.Locale;
    model.PayloadMember = WithoutForeignKey(payloadMember, sec.Payload);
    model.GidDidMidString = sec.Payload.Gid + "-" + NoUID + "-" + sec.Payload.Mid;
    const AccTid accTid = params.ByName("AccTid");
    auto [account, missing] = SharedAccountStorage().GetAccount(accTid);
    if (missing) {
      ShowContextMessage(w, r, 404, sec, sec.Locale, "Account not found!",
                         "The Account " + accTid + " is not available",
                         "Please contact the support team.");
      return;
    }
    model.Account = account;
    model.AccountName = TranslatedAccountName(account, sec.Locale);
    model.PageMessage.Title = Localize("Account", sec.Locale);
    RespondPage(w, r, PageKind::Html, RecordPageFiles({"/u/account.html"}), "account.html", tmpl::Value(model.Fields()),
                HtmlContentType, sec.Locale);
  };
}

GuardedBody EditGroupPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    const GidMid ids = NewGidMidFromString(params.ByName("Gid-Mid"));
    if (IsNoUID(ids.Gid)) {
      Logf("invalid GidMid: {}-{}", ids.Gid, ids.Mid);
      ShowPageRefusal(w, r, params, 412);
      return;
    }
    auto built = getValuesUserTpl(w, r, params, "n", false, sec, clock);
    std::optional<ValuesUserTpl> model = ModelOrNotFound(std::move(built), w, r);
    if (!model) return;
    // The gate judged the context's group, which a segment that does not split into two
    // ids leaves at the token's own: the page shows no other.
    auto [group, missing] = SharedAccountStorage().GetGroup(ids.Gid);
    if (missing || ids.Gid != sec.ReqGid) {
      Logf("invalid group: {}-{}", ids.Gid, ids.Mid);
      ShowPageRefusal(w, r, params, 412);
      return;
    }
    model->Group = group;
    // The form is offered only to whom its save answers; the others read the group.
    model->KeysValues["maySave"] = MaySaveGroup(sec.PayloadMember()) ? "true" : "false";
    model->PageMessage.Title = Localize("Group", sec.Locale);
    RenderRecordPage(w, r, RecordPageFiles({"/u/group.html", "/shared/group_tracks.html"}), "group.html",
                     TemplateModel(std::move(*model)), sec);
  };
}

GuardedBody EditEnsemblePage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    std::optional<ValuesUserTpl> model = PageModelOrNotFound(w, r, params, sec, clock);
    if (!model) return;
    model->PageMessage.Title = Localize("Site", sec.Locale);
    model->CurrentEid = params.ByName("Eid");
    RenderRecordPage(w, r, RecordPageFiles({"/u/ensemble.html"}), "ensemble.html", TemplateModel(std::move(*model)),
                     sec);
  };
}

http::Handle EditDevicePage(Handler& pages, const Clock& clock) {
  return [&pages, &clock](http::ResponseWriter& w, http::Request& r, const http::Params& params) {
    auto [device, missing] = RouteDevice(params);
    const bool found = !missing;
    auto mayEdit = [&device = device, found](const Sec& sec) {
      return found && sec.PayloadMember().CanEditDevice(device);
    };
    auto body = [&device = device, &clock](http::ResponseWriter& w, http::Request& r, const http::Params& params,
                                           const Sec& sec) {
      std::optional<ValuesUserTpl> model = PageModelOrNotFound(w, r, params, sec, clock);
      if (!model) return;
      model->CurrentDid = device.Did;
      model->CurrentEid = device.Eid;
      model->PageMessage.Title = Localize("Device", sec.Locale);
      RenderRecordPage(w, r, RecordPageFiles({"/u/device.html", "/u/device_block.html"}, {"/admin/ipstack_data.html"}),
                       "device.html", WithDevice(std::move(*model), device), sec);
    };
    pages.ConnectionControl(w, r, params, body, mayEdit);
  };
}

http::Handle ProofPage(const Clock& clock) {
  return [&clock](http::ResponseWriter& w, http::Request& r, const http::Params& params) {
    const GidDidMid ids = NewGidDidMidFromString(params.ByName("Gid-Did-Mid"));
    Sec sec;
    std::optional<ValuesUserTpl> model = EditableMemberModel(w, r, params, GidMid{ids.Gid, ids.Mid}, sec, clock);
    if (!model) return;
    auto [device, missing] = RouteDevice(params);
    if (missing) {
      ShowContextMessage(w, r, 404, sec, sec.Locale, "Unexpected error", missing.Text(),
                         "Please contact the support team");
      return;
    }
    model->CurrentDid = device.Did;
    model->CurrentEid = device.Eid;
    model->KeysValues["categoryOfProof"] = params.ByName("Category");
    model->PageMessage.Title = Localize("System informations", sec.Locale);
    RenderRecordPage(w, r, RecordPageFiles({"/admin/proof.html"}), "proof.html", WithDevice(std::move(*model), device),
                     sec);
  };
}

}  // namespace zelvoh::pages
