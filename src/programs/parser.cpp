#include "programs/parser.h"

#include <algorithm>
#include <filesystem>
#include <list>
#include <system_error>

#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/strings.h"
#include "com/core/utils.h"
#include "com/lists/lists_storage.h"

namespace zelvoh::programs {

const sectionNames sn;

bool NotInCompactRep(const lineNature& nature) {
  return nature == ln.void_ || nature == ln.lists || nature == ln.comment || nature == ln.actors ||
         nature == ln.selEnd;
}

// What the driver keeps while one file is read: its section and the records its next
// lines add to. Dosages and sequences refused for a duplicated name are read into a
// scratch record and dropped with it.
struct Parser::fileState {
  std::string path;
  std::string section = sn.unknown;
  Dosage* dosage = nullptr;
  Sequence* sequence = nullptr;
  Channel* channel = nullptr;
  SelectorRef selector;
  std::list<Dosage> scratchDosages;
  std::list<Sequence> scratchSequences;
  // A channel that a later header of the same id replaced while this file was its
  // current channel: the file's next selectors still go to it, not to the newcomer.
  std::list<Channel> replacedChannels;
};

namespace {

struct header {
  const std::string& name;
  const lineNature& nature;
};

// Tested in this order.
const header headers[] = {
    {sn.lists, ln.lists}, {sn.dosage, ln.dosage}, {sn.sequence, ln.sequence},
    {sn.channel, ln.channel}, {sn.actors, ln.actors},
};

const lineNature& contentNatureOf(const std::string& section, std::string_view raw) {
  if (section == sn.lists) return ln.list;
  if (section == sn.actors) return ln.actor;
  if (section == sn.dosage) return ln.dose;
  if (section == sn.sequence) return ln.sequenceItem;
  if (section == sn.channel) {
    if (raw.back() == '{') return ln.selector;
    if (raw.front() == '}') return ln.selEnd;
    return ln.selAction;
  }
  return ln.unknown;
}

bool blanksCollapse(const lineNature& nature) {
  return nature == ln.void_ || nature == ln.comment || nature == ln.selector || nature == ln.selAction ||
         nature == ln.selEnd || nature == ln.unknown || nature == ln.sequenceItem;
}

// Called from the handler of a caught failure: names the function that handles it,
// the thrower's frame being gone by then.
__attribute__((noinline)) std::string failurePlace() { return com::IdentifyPanic(); }

}  // namespace

Parser::Parser(std::string repositoryPath, com::Pid pid, com::ListsStorage* lists)
    : repositoryPath(std::move(repositoryPath)),
      Program(std::make_shared<programs::Program>()),
      lists_(lists != nullptr ? lists : &com::SharedListsStorage()) {
  Program->Pid = std::move(pid);
  Program->repositoryPath = this->repositoryPath;
}

Parser NewParser(const std::string& repositoryPath, const com::Pid& pid, com::ListsStorage* lists) {
  return Parser(repositoryPath, pid, lists);
}

Error Parser::ParseFromFile(const std::string& mainPath) {
  startTime = com::RealClock().Now();
  const auto started = std::chrono::steady_clock::now();
  auto [content, err] = com::FS().ReadFile(mainPath);
  if (err) return err;
  if (auto parseErr = ParseBytes(content, mainPath, nullptr)) return parseErr;
  Program->parsingTime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  return {};
}

bool Parser::hasParsedPath(const std::string& path) const {
  for (const auto& [order, p] : Program->parsingOrder)
    if (p == path) return true;
  return false;
}

void Parser::appendIssue(issue i, const std::string& path) { Report[path].Append(std::move(i)); }

void Parser::critical(const std::string& path, const parserLineRef& line, std::string description, uint64_t sPos,
                      uint64_t ePos) {
  appendIssue(issue{true, line, sPos, ePos, std::move(description)}, path);
}

Error Parser::ParseBytes(const std::string& b, const std::string& fp, const programs::VirtualFiles* refs) {
  // Each include is read inside the reading of its includer: a bounded chain keeps the
  // recursion, and the stack, bounded whatever the files say.
  if (chain_.size() >= MaxIncludeDepth)
    return Error("Inclusion chain deeper than " + std::to_string(MaxIncludeDepth) + " files at " + fp);
  // Only a file still being read is a cycle; one read whole already is not read again.
  for (const fileState* reading : chain_)
    if (reading->path == fp) return Error("Circular inclusion of " + fp);
  if (hasParsedPath(fp)) return {};

  fileState file;
  file.path = fp;
  chain_.push_back(&file);
  struct popOnExit {
    std::vector<fileState*>& chain;
    ~popOnExit() { chain.pop_back(); }
  } pop{chain_};

  try {
    Program->sources[fp] = b + "\n";
    Program->lines[fp] = parserLines{};
    Program->parsingOrder[static_cast<int>(Program->parsingOrder.size()) + 1] = fp;
    Report[fp] = ParsingReport{};

    const std::string& source = Program->sources[fp];
    parserLines& lines = Program->lines[fp];
    lines.reserve(static_cast<size_t>(std::count(source.begin(), source.end(), '\n')));  // no spare room
    uint64_t start = 0, nb = 0;
    for (uint64_t i = 0; i < source.size(); i++) {
      if (source[i] != '\n') continue;
      lines.push_back(std::make_shared<parserLine>(parserLine{++nb, ln.unknown, start, i, ""}));
      start = i + 1;
    }
    readLines(file, refs);
    endOfFile(fp);
  } catch (const std::exception& e) {
    Report[fp].PanicString += std::string(e.what()) + " " + failurePlace() + "\n";
  } catch (...) {
    Report[fp].PanicString += "unknown failure " + failurePlace() + "\n";
  }
  return {};
}

void Parser::readLines(fileState& file, const programs::VirtualFiles* refs) {
  const std::string& source = Program->sources[file.path];
  // An include adds entries to Program->lines, which leaves this one where it is.
  const parserLines& lines = Program->lines[file.path];
  for (const auto& line : lines) {
    if (beforeReadingLine) beforeReadingLine(*line);
    const std::string_view raw = std::string_view(source).substr(line->SPos, line->EPos - line->SPos);
    classify(file, line, raw);
    const lineNature& nature = line->Nature;
    const std::string& path = file.path;

    if (nature == ln.include) {
      include(file, line, refs);
    } else if (nature == ln.list) {
      parseListsDeclaration(line, path);
    } else if (nature == ln.actor) {
      parseActor(line, path);
    } else if (nature == ln.dosage) {
      Dosage& fresh = file.scratchDosages.emplace_back();
      fresh.dosageLine = line;
      file.dosage = parseDosage(line, path, fresh);
    } else if (nature == ln.dose) {
      parseDose(line, path, *file.dosage);
      file.dosage->dosesLines.push_back(line);
    } else if (nature == ln.sequence) {
      Sequence& fresh = file.scratchSequences.emplace_back();
      fresh.SequenceLine = line;
      file.sequence = parseSequence(line, path, fresh);
    } else if (nature == ln.sequenceItem) {
      parseSequenceItem(line, path, *file.sequence);
      file.sequence->ItemsLines.push_back(line);
    } else if (nature == ln.channel) {
      Channel fresh;
      fresh.channelLine = line;
      parseChannel(line, path, fresh);
      auto [slot, added] = Program->channels.try_emplace(fresh.cid);
      if (!added) {
        // A later header with the same id replaces the channel; files still reading
        // into the one replaced keep it.
        for (fileState* reading : chain_)
          if (reading->channel == &slot->second)
            reading->channel = &reading->replacedChannels.emplace_back(std::move(slot->second));
      }
      slot->second = std::move(fresh);
      file.channel = &slot->second;
    } else if (nature == ln.selector) {
      auto selector = std::make_shared<Selector>();
      selector->SelectorLine = line;
      selector->SourcePath = path;
      file.channel->selectors.push_back(selector);
      file.selector = selector;
      parseSelector(line, path, *selector);
    } else if (nature == ln.selAction) {
      // An action belongs to the last selector read in its file, whatever came between.
      if (!file.selector) {
        critical(path, line, "critical internal error. lastSelector is void. Bug report required.");
        continue;
      }
      // Each line is read once: only the last one added can be this one.
      if (file.selector->ActionLines.empty() || file.selector->ActionLines.back() != line)
        file.selector->ActionLines.push_back(line);
      parseAction(line, path, *file.selector);
    }
  }
}

void Parser::classify(fileState& file, const parserLineRef& line, std::string_view raw) {
  std::string text;
  lineNature nature;
  if (com::HasPrefix(raw, "include")) {
    nature = ln.include;
    text = com::ReplaceAll(raw, "include ", "");
  } else if (!raw.empty() && raw.front() == '#') {
    const std::string blankFree = com::ReplaceAll(raw, " ", "");
    const header* matched = nullptr;
    for (const auto& h : headers) {
      if (com::HasPrefix(blankFree, h.name)) {
        matched = &h;
        break;
      }
    }
    if (matched != nullptr) {
      file.section = matched->name;
      nature = matched->nature;
      text = com::ReplaceAll(blankFree, matched->name, "");
    } else {
      file.section = sn.unknown;
      nature = ln.unknown;
      text = std::string(raw);
      critical(file.path, line,
               "Section may be: \"#lists\", \"#actors\", \"#dosage\", \"#sequence\", \"#channel\".");
    }
  } else if (raw.size() >= 2 && com::HasPrefix(raw, "//")) {
    nature = ln.comment;
    text = std::string(raw);
  } else if (com::TrimAny(raw, " ").empty()) {
    nature = ln.void_;
    text = std::string(raw);
  } else {
    nature = contentNatureOf(file.section, raw);
    if (nature == ln.selector) {
      text = com::TrimSpace(com::TrimAny(raw, "{"));
    } else if (nature == ln.selEnd) {
      text = com::TrimAny(raw, "}");
    } else if (nature == ln.selAction) {
      text = com::ReplaceAll(com::TrimSpace(raw), " ", "");
    } else {
      text = std::string(raw);
    }
  }

  text = blanksCollapse(nature) ? com::SingularizeConsecutiveRune(text, U' ') : com::ReplaceAll(text, " ", "");
  if (nature == ln.selector) {
    for (const auto& [from, to] : {std::pair{" =", "="}, {"= ", "="}, {" >", ">"}, {"> ", ">"}, {"override", ""}})
      text = com::ReplaceAll(text, from, to);
    text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  }
  line->Nature = nature;
  line->FilteredString = std::move(text);
}

std::string Parser::programsFolder() const {
  // Absolute, as the include paths it is compared with: a repository given as "repo"
  // names the same folder as "./repo" or its full path.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(repositoryPath), ec);
  return com::CleanPath((ec ? std::filesystem::path(repositoryPath) : absolute).string() + "/stocks/programs");
}

void Parser::include(fileState& file, const parserLineRef& line, const programs::VirtualFiles* refs) {
  const std::string& name = line->FilteredString;
  std::string folder = com::ParentOf(file.path);
  // Files handed over in memory are named among themselves: a relative name stays
  // relative, and the process's working folder never shows in their report.
  if (refs == nullptr && (folder.empty() || folder.front() != '/')) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      critical(file.path, line, "Include fp not found " + name);
      return;
    }
    folder = (cwd / folder).string();
  }
  const std::string path = com::CleanPath(folder + "/" + name);

  if (refs != nullptr) {
    // Files handed over in memory are looked up among themselves only.
    auto found = refs->References.find(path);
    if (found == refs->References.end()) {
      critical(file.path, line, "Virtual com.FPath  not found: " + path);
      return;
    }
    if (auto err = ParseBytes(found->second.Bytes, path, refs))
      critical(file.path, line, "Failure on inclusion of virtual com.FPath: " + err.Text());
    return;
  }

  // A file on disk is read only from the repository's programs folder, so that a
  // program cannot have any other file read and echoed in its report; a link inside the
  // folder that leads out of it counts as out.
  const std::string programsRoot = programsFolder();
  if (!com::IsInside(path, programsRoot) || !com::StoredPathResolvesInside(path, programsRoot)) {
    critical(file.path, line, "Include fp not found " + name);
    return;
  }
  bool reading = false;
  for (const fileState* f : chain_) reading = reading || f->path == path;
  if (!reading && hasParsedPath(path)) return;
  auto [content, err] = com::FS().ReadFile(path);
  if (err) {
    critical(file.path, line, "Failure when reading local com.FPath: " + err.Text());
    return;
  }
  if (auto parseErr = ParseBytes(content, path, nullptr))
    critical(file.path, line, "Failure on inclusion of local com.FPath: " + parseErr.Text());
}

bool Parser::ProgramIsValid() const {
  for (const auto& [path, report] : Report)
    if (report.Error()) return false;
  for (const auto& [path, lines] : Program->lines)
    for (const auto& line : lines)
      if (line->Nature == ln.unknown) return false;
  return true;
}

}  // namespace zelvoh::programs
