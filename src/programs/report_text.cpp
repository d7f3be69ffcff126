// The text report of a parse: each file with its lines, a marker per line and the
// issues drawn under the lines they concern; optionally a summary of the program.
#include <fmt/format.h>

#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

// The first match wins, from worst to mildest: a line of unknown nature that also has issues shows
// X or W, and ? is left for one without any.
std::string markerFor(const parserLineRef& line, const ParsingReport& report) {
  if (report.lineContainsIssues(line, true)) return "X";
  if (report.IssuesOf(line) != nullptr) return "W\ufe0f";
  if (line->Nature == ln.unknown) return "?";
  return "|";
}

// The maps iterate in key order, so the same program gives the same text each time. The list count
// is of variables, not locales: one list declared for two locales counts once.
std::string structureOf(const Program& program) {
  std::string out = "--------------------\nSructure:\n--------------------\n";
  out += fmt::format("\n#Actors: {}\n", program.actors.size());
  for (const auto& [id, actor] : program.actors) out += "- " + id + "\n";

  out += fmt::format("\n#Lists: {}\n", program.localizedLists.size());
  for (const auto& [name, locales] : program.localizedLists) {
    out += "- " + name + ":\n";
    for (const auto& [locale, path] : locales) {
      // localizedLists holds what was declared and lists what loaded, so the path joins the two.
      auto loaded = program.lists.find(path);
      if (loaded != program.lists.end() && loaded->second) {
        out += fmt::format("\t- locale({}) {} {} track(s)\n", locale, loaded->second->Lid,
                           loaded->second->Tracks.size());
      } else {
        // The declaration names a list that did not load: its path, and that it is missing.
        out += fmt::format("\t- locale({}) {} not loaded\n", locale, path);
      }
    }
  }

  out += fmt::format("\n#Dosages: {}\n", program.dosages.size());
  for (const auto& [name, dosage] : program.dosages) out += fmt::format("- {} {} dose(s)\n", name, dosage.doses.size());

  out += fmt::format("\n#Channels: {}\n", program.channels.size());
  for (const auto& [cid, channel] : program.channels)
    out += fmt::format("- {} {} selector(s)\n", cid, channel.selectors.size());

  // "items(s)" as staff tools have always compared it.
  out += fmt::format("\n#Sequences: {}\n", program.sequences.size());
  for (const auto& [name, sequence] : program.sequences)
    out += fmt::format("- {} {} items(s)\n", name, sequence.Items.size());
  return out + "\n";
}

}  // namespace

// Files come in parsingOrder, the main file first. Program must be set, as it is read throughout;
// compact limits the lines shown and describe adds the summary at the end.
std::string Parser::TextualRepresentation(bool compact, bool describe) const {
  // A lasting empty report for files that have none, so the reference below stays valid.
  static const ParsingReport noReport;
  std::string out = "\n";
  for (const auto& [order, path] : Program->parsingOrder) {
    auto found = Report.find(path);
    const ParsingReport& report = found == Report.end() ? noReport : found->second;
    // Written ahead of the file's heading, and also when the failure left the file without lines.
    if (!report.PanicString.empty())
      out += "\U0001F9E8 PANIC when parsing " + path + "\n\U0001F4A3 " + report.PanicString + "\n";

    auto linesOf = Program->lines.find(path);
    const size_t count = linesOf == Program->lines.end() ? 0 : linesOf->second.size();
    out += fmt::format("file://{}\nParserLine(s): {}\nIssue(s): {}\n\n", path, count, report.Issues.size());
    if (linesOf == Program->lines.end()) continue;

    auto source = Program->sources.find(path);
    for (const auto& line : linesOf->second) {
      // Lines of unknown nature are shown in both modes. Otherwise compact keeps a line only when
      // it has a critical issue and its nature is not excluded, so a line with mere warnings is
      // dropped.
      const bool shown = line->Nature == ln.unknown || !compact ||
                         (!NotInCompactRep(line->Nature) && report.lineContainsIssues(line, true));
      if (!shown) continue;
      std::string text = line->FilteredString;
      // A line of unknown nature is quoted from the source as written, when the source is kept.
      // SPos must lie within that source, since substr throws beyond its end.
      if (line->Nature == ln.unknown && source != Program->sources.end())
        text = source->second.substr(line->SPos, line->EPos - line->SPos);
      out += line->String() + " " + markerFor(line, report) + " " + text + report.issueTextFor(line) + "\n";
    }
  }
  if (describe) out += structureOf(*Program);
  return out;
}

}  // namespace zelvoh::programs
