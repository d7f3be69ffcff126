/*
 * Answers the edit page of one list: the list is looked up first, and a missing one ends in its
 * message page before a model is built. The found list is then moved into the model, so later
 * steps must read it from there.
 */
#include "pages/list_page.h"

#include <string>
#include <utility>

#include "com/core/ids.h"
#include "com/lists/lists_storage.h"
#include "com/web/page_messages.h"
#include "com/web/request_helpers.h"
#include "pages/list_player_model.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

GuardedBody ListPage() {
  return [](http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec) {
    const Lid lid = params.ByName("Lid");
    auto [list, missing] = SharedListsStorage().GetListVariant(lid, "n");
    if (missing) {
      ShowUnexistingPlaylist(w, r, sec, lid);
      return;
    }
    // The route names no device nor member: the ids text is void.
    ValuesListPlayerTpl model =
        NewValuesListPlayerTpl(r, sec, std::move(list), "n", std::string(NoUID) + "-" + NoUID + "-" + NoUID);
    // A stored name is shown as written; the fallback title alone is translated.
    model.PageMessage.Title = model.List.Name.empty() ? Localize("List", sec.Locale) : model.List.Name;
    RespondPage(w, r, PageKind::Html,
                {"/shared/list.html", "/shared/links.html", "/u/footer.html", "/shared/logo.html"}, "list.html",
                ListPlayerTemplateModel(std::move(model)), HtmlContentType, sec.Locale);
  };
}

}  // namespace zelvoh::pages
