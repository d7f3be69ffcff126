#include "pages/quotes.h"

#include <cmath>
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
  // "inf" and "nan" read as numbers, but a quote of them means nothing: they take the default.
  auto number = [&r](const char* key, double fallback) {
    const double value = FloatFrom(r, key, fallback).first;
    return std::isfinite(value) ? value : fallback;
  };
  q.NbOfDevices = IntFrom(r, "nbOfDevices", defaults.NbOfDevices).first;
  q.NumberOfTailoredPlaylists = number("numberOfTailoredPlaylists", defaults.NumberOfTailoredPlaylists);
  q.NumberOfPaidStudies = number("numberOfPaidStudies", defaults.NumberOfPaidStudies);
  q.NumberOfPaidPlaylists = number("numberOfPaidPlaylists", defaults.NumberOfPaidPlaylists);
  q.HoursPerStudy = number("hoursPerStudy", defaults.HoursPerStudy);
  q.HoursPerPlaylist = number("hoursPerPlaylist", defaults.HoursPerPlaylist);
  q.MonthlyPlatformFee = number("monthlyPlatformFee", defaults.MonthlyPlatformFee);
  q.OtherSubscriptionsPerMonth = number("otherSubscriptionsPerMonth", defaults.OtherSubscriptionsPerMonth);
  q.IssueSetupFees = BoolFrom(r, "issueSetupFees");
  q.StaggeringInMonth = number("staggeringInMonth", defaults.StaggeringInMonth);
  // Fees spread over no month would show infinite amounts.
  if (!(q.StaggeringInMonth > 0)) q.StaggeringInMonth = defaults.StaggeringInMonth;
  q.Currency = StringFrom(r, "currency", defaults.Currency);
  q.RatePerHour = number("ratePerHour", defaults.RatePerHour);
  q.MinRatio = number("minRatio", defaults.MinRatio);
  q.AverageRatio = number("averageRatio", defaults.AverageRatio);
  q.MaxRatio = number("maxRatio", defaults.MaxRatio);
  q.RightsPercentage = number("rightsPercentage", defaults.RightsPercentage);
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
