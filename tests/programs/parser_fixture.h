#pragma once
// A parser over a temporary repository with three stored lists (L1, L2 and L3 at
// "/lists/o/<id>.json", three tracks each), and readers of its issues and lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "com/lists/lists_storage.h"
#include "programs/parser.h"
#include "support/temp_dir.h"

namespace zelvoh::programs {

inline const std::string nbsp = "\u00a0";

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* lid : {"L1", "L2", "L3"}) {
      com::List list;
      list.Lid = lid;
      list.Access = std::string("/lists/o/") + lid + ".json";
      list.Name = lid;
      for (int i = 0; i < 3; i++) {
        com::ListTrack t;
        t.Access = "/cat/o/" + std::string(lid) + std::to_string(i) + ".mp3";
        list.Tracks[i] = t;
        list.AllTracks[i] = t;
      }
      store.StoreList(list);
    }
  }

  Parser Parse(const std::string& text, const std::string& path = "/p/main.grid") {
    Parser parser = NewParser(tmp.Path(), "pid", &store);
    EXPECT_FALSE(parser.ParseBytes(text, path, nullptr));
    return parser;
  }

  // "sPos:description" of each issue of line nb of the file, in the report of `report`.
  static std::vector<std::string> IssuesOn(const Parser& parser, const std::string& path, uint64_t nb,
                                           std::string report = "") {
    if (report.empty()) report = path;
    std::vector<std::string> out;
    auto found = parser.Report.find(report);
    if (found == parser.Report.end()) return out;
    for (const auto& [line, list] : found->second.Issues)
      if (line->Nb == nb && parser.Program->lines.at(path).Contains(line))
        for (const auto& i : list) out.push_back(std::to_string(i.sPos) + ":" + i.description);
    return out;
  }

  static parserLineRef Line(const Parser& parser, const std::string& path, uint64_t nb) {
    return parser.Program->lines.at(path).at(nb - 1);
  }

  void WriteFile(const std::string& relative, const std::string& text) {
    const auto path = std::filesystem::path(tmp.Path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  testing::TempDir tmp;
  com::ListsStorage store;
};

// The selectors each channel ends with, in order ("$ref@path:line"), and each file's
// error text.
inline std::string SelectorsDigest(const Parser& parser) {
  std::string out;
  for (const auto& [cid, channel] : parser.Program->channels) {
    out += "channel " + cid + ":";
    for (const auto& s : channel.selectors) {
      out += " ";
      if (!s->Reference.empty()) out += "$" + s->Reference;
      out += "@" + s->SourcePath + ":" + std::to_string(s->SelectorLine ? s->SelectorLine->Nb : 0);
    }
    out += "\n";
  }
  for (const auto& [path, report] : parser.Report)
    out += "error of " + path + ":\n" + (report.Error() ? report.Error().Text() : std::string("none\n"));
  return out;
}

}  // namespace zelvoh::programs
