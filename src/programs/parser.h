#pragma once
// The parser of schedule programs: reads a main file and the files it includes into one
// Program, line by line. A line is classified by its first bytes and its section, its
// text filtered, and the line readers fill the program; every problem found becomes an
// issue on its line in the report of the file being read, so a parse never fails for
// what a file says. Only an unreadable main file is an error.
//
//   auto parser = NewParser(RepositoryPath, pid);
//   if (auto err = parser.ParseFromFile(path)) ...;
//   if (!parser.ProgramIsValid()) log(parser.TextualRepresentation(true, false));
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/ids.h"
#include "programs/parser_line.h"
#include "programs/parsing_report.h"
#include "programs/program.h"
#include "programs/virtual_files.h"

namespace zelvoh::com {
class ListsStorage;
}

namespace zelvoh::programs {

// The section headers, "#unknown" first (the section a file starts in).
struct sectionNames {
  std::string unknown = "#unknown";
  std::string lists = "#lists:";
  std::string actors = "#actors:";
  std::string dosage = "#dosage:";
  std::string sequence = "#sequence:";
  std::string channel = "#channel:";
};
extern const sectionNames sn;

// The natures the compact report leaves out.
bool NotInCompactRep(const lineNature& nature);

class Parser {
 public:
  // The longest chain of files including one another.
  static constexpr size_t MaxIncludeDepth = 64;

  // Lists are looked up in the given store (the process-wide one by default).
  Parser(std::string repositoryPath, com::Pid pid, com::ListsStorage* lists = nullptr);

  // Reads the main file through the process-wide file system and parses it with its
  // includes; the read error when it cannot be read.
  Error ParseFromFile(const std::string& mainPath);
  // Parses one file's content. refs: includes are taken from its references (never from
  // disk); none: from disk, inside the repository's programs folder.
  Error ParseBytes(const std::string& b, const std::string& fp, const programs::VirtualFiles* refs);

  // No file has an error in its report and no line stayed unknown.
  bool ProgramIsValid() const;
  // The text report of the parse: every file in parsing order with its lines and their
  // issues; compact shows only unknown lines and lines with critical issues; describe
  // adds a summary of the program's structure.
  std::string TextualRepresentation(bool compact, bool describe) const;

  // Adds the issue to the report of the file at path, unless its line holds the same one.
  void appendIssue(issue i, const std::string& path);
  bool hasParsedPath(const std::string& path) const;

  std::string repositoryPath;
  com::TimePoint startTime{};
  std::map<std::string, ParsingReport> Report;
  std::shared_ptr<programs::Program> Program;
  std::optional<programs::VirtualFiles> VirtualFiles;  // set after a parse from memory

  // Called with each line before it is read; tests make it throw to reach the failure path.
  std::function<void(const parserLine&)> beforeReadingLine;
  // Channels on single lines of parents share what they inherit (see
  // inheritAlongSingleLines); tests turn it off to compare with lists built channel by
  // channel.
  bool shareInheritedSelectors = true;

 private:
  struct fileState;

  void readLines(fileState& file, const programs::VirtualFiles* refs);
  void classify(fileState& file, const parserLineRef& line, std::string_view raw);
  void include(fileState& file, const parserLineRef& line, const programs::VirtualFiles* refs);
  std::string programsFolder() const;
  void critical(const std::string& path, const parserLineRef& line, std::string description, uint64_t sPos = 1,
                uint64_t ePos = 1);

  // Declaration readers.
  void parseChannel(const parserLineRef& line, const std::string& path, Channel& channel);
  void parseListsDeclaration(const parserLineRef& line, const std::string& path);
  void parseActor(const parserLineRef& line, const std::string& path);
  Dosage* parseDosage(const parserLineRef& line, const std::string& path, Dosage& dosage);
  void parseDose(const parserLineRef& line, const std::string& path, Dosage& dosage);
  Sequence* parseSequence(const parserLineRef& line, const std::string& path, Sequence& sequence);
  void parseSequenceItem(const parserLineRef& line, const std::string& path, Sequence& sequence);

  // Channel lines.
  void parseSelector(const parserLineRef& line, const std::string& path, Selector& selector);
  void parseAction(const parserLineRef& line, const std::string& path, Selector& selector);

  // The end of a file: selectors sorted, inherited, and the whole program checked.
  void endOfFile(const std::string& path);
  // What the passes of one end of file read of a selector, resolved once per record.
  struct selectorFacts {
    startKey start;
    uint32_t reference = 0;    // 0 without one, else the number of its text
    uint32_t constraints = 0;  // selectors with equal constraints share it, from 1
    bool actorsServed = true;  // each actor has one action
    bool actionsValid = true;  // every action's keys, object and channel are known
  };
  // Numbers every selector the channels hold and resolves its facts, reading the
  // records in the order they lie in memory. True when no channel's list is a share.
  bool resolveSelectors();
  const selectorFacts& factsAt(uint32_t number) const;
  // The issues of one selector's actions, reported under *path, or only told when path
  // is null: true when there is one.
  bool actorIssuesOf(const Selector& selector, const std::string* path, const std::string& everyActor);
  bool actionIssuesOf(const Selector& selector, const std::string* path);
  void injectInheritedSelectors(const std::string& path);
  // What one inheritance run keeps (defined with it).
  struct inheritanceRun;
  // False when the walk met a cycle. The channel is given by its place in channelOrder_.
  bool addParentSelectors(uint32_t place, const std::string& path, inheritanceRun& run);
  void reportMissingParent(const Channel& channel, const com::Cid& parentId, const std::string& path);
  // The inheritance and the selector checks at once when every channel has at most one
  // parent, the parents form no loop, no selector stands in two channels' lists yet and
  // the selectors' starts compare as an order: then each channel's list is its line of
  // ancestors' selectors in one order for the whole program, resolved once and shared.
  // False, having changed nothing, when the program is not of that shape.
  bool inheritAlongSingleLines(const std::string& path);
  std::string everyActorText() const;
  // The issue of a selector that others in its channel equal.
  static std::string undecidableText(uint32_t others, const std::string& cid, uint64_t otherLine);
  // Every channel's selectors in their order.
  void sortChannels();
  // The selectors in the order they first appear in the channels.
  void numberChannels();
  void verifyTheSemantics(const std::string& path);
  void areTheActionsExhaustive(const std::string& path);
  bool validateTheKeysOf(const Action& action, const std::string* path);
  void areActionsValid(const std::string& path);
  void areTheSelectorsExclusive(const std::string& path, std::set<const parserLine*>& reported);
  void areSelectorRefVariablesUnique(const std::string& path, std::set<const parserLine*>& reported);
  void areDosagesConsistent(const std::string& path);
  void areSequencesValid(const std::string& path);
  void preventDosageListSequenceNameCollision(const std::string& path);

  com::ListsStorage* lists_;
  std::vector<fileState*> chain_;  // the files being read, the main file first
  std::vector<selectorFacts> facts_;  // by selector number
  // The records by selector number, as resolveSelectors found them in the channels' lists.
  std::vector<const Selector*> records_;
  // The channels in the program's order, walked by every pass of one end of file.
  std::vector<std::pair<const com::Cid*, Channel*>> channelOrder_;
  // Each channel's selector numbers, in the order of channelOrder_ and of its list, kept
  // along the sorts and the inheritance; after the inheritance, the selectors in the
  // order they first appear.
  std::vector<std::vector<uint32_t>> channelNumbers_;
  std::vector<std::pair<const Selector*, uint32_t>> firstSeen_;  // with their numbers
};

Parser NewParser(const std::string& repositoryPath, const com::Pid& pid, com::ListsStorage* lists = nullptr);

}  // namespace zelvoh::programs
