#include "pages/quotes.h"

#include <optional>

#include "com/core/locale.h"
#include "com/core/utils.h"
#include "com/web/page_messages.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

namespace zelvoh::pages {

using namespace zelvoh::com;

channel::QuoteModel QuoteFromQuery(const http::Request& r) {
  const channel::QuoteModel defaults = channel::DefaultQuoteModel();
  channel::QuoteModel q = defaults;
  q.NbOfDevices = IntFrom(r, "nbOfDevices", defaults.NbOfDevices).first;
  q.NumberOfTailoredPlaylists = FloatFrom(r, "numberOfTailoredPlaylists", defaults.NumberOfTailoredPlaylists).first;
  q.NumberOfPaidStudies = FloatFrom(r, "numberOfPaidStudies", defaults.NumberOfPaidStudies).first;
  q.NumberOfPaidPlaylists = FloatFrom(r, "numberOfPaidPlaylists", defaults.NumberOfPaidPlaylists).first;
  q.HoursPerStudy = FloatFrom(r, "hoursPerStudy", defaults.HoursPerStudy).first;
  q.HoursPerPlaylist = FloatFrom(r, "hoursPerPlaylist", defaults.HoursPerPlaylist).first;
  q.MonthlyPlatformFee = FloatFrom(r, "monthlyPlatformFee", defaults.MonthlyPlatformFee).first;
  q.OtherSubscriptionsPerMonth = FloatFrom(r, "otherSubscriptionsPerMonth", defaults.OtherSubscriptionsPerMonth).first;
  q.IssueSetupFees = BoolFrom(r, "issueSetupFees");
  q.StaggeringInMonth = FloatFrom(r, "staggeringInMonth", defaults.StaggeringInMonth).first;
  // Fees spread over no month would show infinite amounts.
  if (!(q.StaggeringInMonth > 0)) q.StaggeringInMonth = defaults.StaggeringInMonth;
  q.Currency = StringFrom(r, "currency", defaults.Currency);
  q.RatePerHour = FloatFrom(r, "ratePerHour", defaults.RatePerHour).first;
  q.MinRatio = FloatFrom(r, "minRatio", defaults.MinRatio).first;
  q.AverageRatio = FloatFrom(r, "averageRatio", defaults.AverageRatio).first;
  q.MaxRatio = FloatFrom(r, "maxRatio", defaults.MaxRatio).first;
  q.RightsPercentage = FloatFrom(r, "rightsPercentage", defaults.RightsPercentage).first;
  q.Compute();
  return q;
}

void SimulateQuote(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                   const Clock& clock) {
  std::optional<ValuesUserTpl> built = PageModelOrNotFound(w, r, params, sec, clock);
  if (!built) return;
  ValuesUserTpl values = std::move(*built);
  values.PageMessage.FooterNotes.push_back(Localize("Those fields cannot be edited", sec.Locale));
  nlohmann::ordered_json model = values.Fields();
  nlohmann::ordered_json quote;
  to_json(quote, QuoteFromQuery(r));
  for (auto& [key, value] : quote.items()) model[key] = value;
  RespondPage(w, r, PageKind::Html,
              {"/admin/quote_simulation.html", "/shared/links.html", "/u/footer.html", "/shared/logo.html"},
              "quote_simulation.html", tmpl::Value(std::move(model)), HtmlContentType, sec.Locale);
}

void Suggestion(http::ResponseWriter& w, http::Request& r, const http::Params& params, const Sec& sec,
                const Clock& clock) {
  std::optional<ValuesUserTpl> built = PageModelOrNotFound(w, r, params, sec, clock);
  if (!built) return;
  ValuesUserTpl values = std::move(*built);
  values.CurrentDid = sec.ReqDid;
  values.CurrentEid = sec.ReqEid;
  RespondPage(w, r, PageKind::Html, {"/u/suggestion.html", "/shared/links.html", "/shared/logo.html"},
              "suggestion.html", TemplateModel(std::move(values)), HtmlContentType, sec.Locale);
}

}  // namespace zelvoh::pages
