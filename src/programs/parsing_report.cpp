#include "programs/parsing_report.h"

#include <fmt/format.h>

namespace zelvoh::programs {

namespace {

// The line an issue is about, written whole, or null.
struct LineCodec {
  com::OJson Write(const parserLineRef& line) const { return line ? com::OJson(*line) : com::OJson(nullptr); }
  void Read(const com::OJson& j, parserLineRef& line, std::string_view) const {
    line = std::make_shared<parserLine>(j.get<parserLine>());
  }
};

// The report's issues as one array, lines in order.
struct IssuesCodec {
  com::OJson Write(const std::vector<std::pair<parserLineRef, std::vector<issue>>>& issues) const {
    com::OJson out = com::OJson::array();
    for (const auto& [line, list] : issues)
      for (const auto& i : list) out.push_back(com::OJson(i));
    return out;
  }
  void Read(const com::OJson& j, std::vector<std::pair<parserLineRef, std::vector<issue>>>& issues,
            std::string_view key) const {
    if (!j.is_array()) throw com::OJson::type_error::create(302, "expected an array for " + std::string(key), &j);
    ParsingReport report;
    for (const auto& e : j) report.Append(e.get<issue>());
    issues = std::move(report.Issues);
  }
};

const std::string issueIndent(19, ' ');

}  // namespace

void JsonFields(com::JsonIo& io, issue& v) {
  io("critical", v.critical);
  io("parserLine", v.line, LineCodec{});
  io("sPos", v.sPos);
  io("ePos", v.ePos);
  io("description", v.description);
}

void JsonFields(com::JsonIo& io, ParsingReport& v) { io("issues", v.Issues, IssuesCodec{}); }

const addressTable& ParsingReport::index() const {
  if (index_.size() != Issues.size()) {
    index_.clear();
    for (size_t k = 0; k < Issues.size(); k++) index_.Emplace(Issues[k].first.get(), static_cast<uint32_t>(k));
  }
  return index_;
}

bool ParsingReport::Append(issue i) {
  (void)index();  // brought up to date before it is added to
  const auto [at, added] = index_.Emplace(i.line.get(), static_cast<uint32_t>(Issues.size()));
  if (!added) {
    auto& list = Issues[at].second;
    for (const auto& known : list)
      if (known.sPos == i.sPos && known.ePos == i.ePos && known.description == i.description) return false;
    list.push_back(std::move(i));
    return true;
  }
  parserLineRef line = i.line;
  // Moved in: a braced list would copy the issue and its text.
  std::vector<issue> list;
  list.push_back(std::move(i));
  Issues.emplace_back(std::move(line), std::move(list));
  return true;
}

const std::vector<issue>* ParsingReport::IssuesOf(const parserLineRef& line) const {
  const uint32_t at = index().Find(line.get());
  return at == addressTable::none ? nullptr : &Issues[at].second;
}

::zelvoh::Error ParsingReport::Error() const {
  if (Issues.empty() && PanicString.empty()) return {};
  std::string text = fmt::format("Issues: {}\n", Issues.size());
  for (const auto& [line, list] : Issues)
    for (const auto& i : list)
      if (i.critical)
        text += fmt::format("parserLine:{} Chars[{}:{}] {}\n", line ? line->Nb : 0, i.sPos, i.ePos, i.description);
  return ::zelvoh::Error(std::move(text));
}

bool ParsingReport::ContainsCriticalIssues() const {
  if (!PanicString.empty()) return true;
  for (const auto& [line, list] : Issues)
    for (const auto& i : list)
      if (i.critical) return true;
  return false;
}

bool ParsingReport::lineContainsIssues(const parserLineRef& line, bool critical) const {
  if (const auto* list = IssuesOf(line))
    for (const auto& i : *list)
      if (i.critical == critical) return true;
  return false;
}

std::string ParsingReport::issueTextFor(const parserLineRef& line) const {
  const auto* list = IssuesOf(line);
  if (list == nullptr || list->empty()) return {};
  std::string out;
  for (const auto& i : *list) {
    out += "\n" + issueIndent + "|";
    out.append(i.sPos, '_');  // the arrow stands under column sPos
    out += "\u2b06\n" + issueIndent + "| " + i.description;
  }
  out += "\n";
  return out;
}

}  // namespace zelvoh::programs
