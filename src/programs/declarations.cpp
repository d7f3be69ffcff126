// The readers of declaration lines: lists, actors, dosages and doses, sequences and
// their items, channel headers. Columns are 1-based byte positions in the line's
// filtered text.
#include <cctype>

#include "com/core/locale.h"
#include "com/core/strings.h"
#include "com/core/times.h"
#include "com/lists/lists_storage.h"
#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which bytes above 127 become where char is signed.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The layer of an actor type word; none for another word.
std::optional<com::Layer> layerOfType(std::string_view type) {
  if (type == "audio") return com::Layers.Audio;
  if (type == "video") return com::Layers.Video;
  if (type == "images") return com::Layers.Images;
  if (type == "web") return com::Layers.Web;
  if (type == "data") return com::Layers.Data;
  if (type == "x") return com::Layers.X;
  return std::nullopt;
}

// n * 100 / m as fixed-width integers do it: the product wraps, and the one quotient
// that overflows (the smallest value over -1) wraps too instead of trapping.
int64_t percentOf(int64_t n, int64_t m) {
  // The multiplication comes before the division so that the fraction survives: 3/4 gives 300 / 4
  // = 75, and 1/3 gives 33, truncated toward zero. The caller must rule out m == 0.
  const auto product = static_cast<int64_t>(static_cast<uint64_t>(n) * 100u);
  if (m == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(product));
  return product / m;
}

// A dosage or sequence of a header, named and stored under its name; nullptr when the
// name is taken, and the record stays where it is, unnamed (the lines that follow are
// read into it and dropped with it).
template <typename Record, typename SetName>
Record* storeUnlessTaken(std::map<std::string, Record>& table, const std::string& name, Record& fresh,
                         SetName setName) {
  // The name is tested before the record is touched, so on nullptr the caller still owns an intact
  // fresh record. On success fresh has been moved from, and the pointer returned leads into a
  // std::map, whose elements stay put when later names are inserted.
  if (table.count(name) != 0) return nullptr;
  setName(fresh);
  return &(table[name] = std::move(fresh));
}

}  // namespace

void Parser::parseChannel(const parserLineRef& line, const std::string&, Channel& channel) {
  // "a<b<c" gives the cid "a" and the parents "b" and "c" in written order; a line without "<"
  // leaves the channel without parents.
  auto parts = com::SplitString(line->FilteredString, "<");
  channel.cid = parts[0];
  channel.parents.assign(parts.begin() + 1, parts.end());
}

// Reads "name=[locale:path,...]". A wrong number of equal signs ends the reading before anything
// is stored, while a bad item is reported and skipped so that the items after it are still read.
void Parser::parseListsDeclaration(const parserLineRef& line, const std::string& path) {
  const std::string& text = line->FilteredString;
  const auto parts = com::SplitString(text, "=");
  if (parts.size() == 1) {
    critical(path, line, "No equal sign found: A list should be composed of \"variableName=value\".");
    return;
  }
  if (parts.size() > 2) {
    // The column of the second equal sign: in "a=b=c" it is 1 + 1 + 2 = 4.
    const uint64_t at = parts[0].size() + parts[1].size() + 2;
    critical(path, line, "Multiple equal signs.", at, at + 1);
    return;
  }
  const std::string& name = parts[0];
  if (Program->localizedLists.count(name) != 0) critical(path, line, "Duplicated list");
  // The entry exists from here on, even if its items fail, so a later dose or sequence item naming
  // it is not reported as undeclared as well. A duplicated name reuses the entry already there:
  // new locales are added and a repeated locale takes the later path.
  auto& declared = Program->localizedLists[name];

  const auto items = com::SplitString(com::TrimAny(parts[1], "[]"), ",");
  bool hasJoker = false;
  uint64_t before = 0;  // the lengths of the items before this one
  for (const auto& item : items) {
    const auto pieces = com::SplitString(item, ":");
    if (pieces.size() != 2) {
      const uint64_t at = name.size() + 1 + before + 3;
      critical(path, line, "Incorrect \"key:value\" syntax", at, at);
      // Advanced here too, because the continue skips the addition below and later columns would
      // otherwise ignore this item.
      before += item.size();
      continue;
    }
    before += item.size();
    const com::Locale& locale = pieces[0];
    const std::string& listPath = pieces[1];
    // Noted before the path is examined, so a joker whose list fails to load draws the message
    // about its list and not also the one about a missing joker.
    if (locale == "*") hasJoker = true;
    if (!com::IsValidLocale(locale)) {
      critical(path, line, "Invalid locale:  " + locale + "\n", text.find(locale) + 1, 1);
      continue;
    }
    // Stored before the list is loaded. When loading fails, the locale stays declared with no
    // entry for its path in Program->lists, and parseDose and parseSequenceItem then attach a null
    // list to it.
    declared[locale] = listPath;
    const uint64_t at = parts[1].size() + 1;
    // Only a path of four parts, as in "a/b/c/d", is looked up in the storage.
    if (com::SplitString(listPath, "/").size() == 4) {
      auto [list, err] = lists_->ListFromRelativePath(listPath);
      if (err) {
        critical(path, line, name + "\": " + err.Text(), at, at);
      } else {
        // Keyed by path and not by variable name, so two variables that name the same path find
        // the same record.
        Program->lists[listPath] = std::make_shared<const com::List>(std::move(list));
      }
    } else {
      critical(path, line, "Invalid list relative com.FPath for \"" + name + "\": " + locale + ": " + listPath, at, at);
    }
  }
  if (!hasJoker)
    critical(path, line, "Every list declaration must contain a least a joker locale: \"*:<listPath>\"\n",
             name.size() + 3, 1);
}

void Parser::parseActor(const parserLineRef& line, const std::string& path) {
  // The whole line is lowered, identifier included, so "A1=Audio" and "a1=audio" declare the same
  // actor and the second is a duplicate.
  const auto parts = com::SplitString(lowerASCII(line->FilteredString), "=");
  if (parts.size() == 1) {
    critical(path, line, "No equal sign found: A list should be composed of \"actor=actorType\".");
    return;
  }
  if (parts.size() > 2) {
    const uint64_t at = parts[0].size() + parts[1].size() + 2;
    critical(path, line, "Multiple equal signs.", at, at);
    return;
  }
  const std::string& id = parts[0];
  if (id.size() != 2) {
    critical(path, line, "Invalid actor identification. Correct examples: \"a1\",\"v2\",\"x3\"...", 2, 2);
    return;
  }
  const auto layer = layerOfType(parts[1]);
  if (!layer) {
    critical(path, line, "Invalid actor type. Acceptable values: \"audio\",\"video\",\"images\",\"data\",\"x\"", 4,
             4);
    return;
  }
  // The first declaration wins: the return leaves the actor already stored as it was.
  if (Program->actors.count(id) != 0) {
    critical(path, line, "Duplicated actor identifier.", 2, 2);
    return;
  }
  Program->actors[id] = std::make_shared<const Actor>(Actor{id, *layer});
}

// The caller must read the dose lines that follow into the record returned and not into the one it
// passed: after a successful store the latter has been moved from. For a duplicate the two are the
// same record, which stays outside the table.
Dosage* Parser::parseDosage(const parserLineRef& line, const std::string& path, Dosage& dosage) {
  const std::string& name = line->FilteredString;
  if (auto* stored = storeUnlessTaken(Program->dosages, name, dosage, [&](Dosage& d) { d.name = name; }))
    return stored;
  critical(path, line, "Duplicated dosage: \"" + name + "\"", 2, 2);
  return &dosage;
}

// Reads "(30/100)lounge" as the fraction "30/100" and the name "lounge". Errors in the numbers are
// reported and the reading goes on, so one line can give several messages; a malformed shape or an
// undeclared list ends it without adding a dose.
void Parser::parseDose(const parserLineRef& line, const std::string& path, Dosage& dosage) {
  const auto parts = com::SplitString(com::TrimAny(line->FilteredString, "("), ")");
  if (parts.size() != 2) {
    critical(path, line, "Syntax error. Valid example: \"(30/100) name_of_the_list\"", 2, 2);
    return;
  }
  const std::string& name = parts[1];
  std::string listsName = name;
  if (name.empty()) {
    // The column of the closing parenthesis: for "(30/100)" it is 6 + 2 = 8.
    const uint64_t at = parts[0].size() + 2;
    critical(path, line, "List name is void", at, at);
    listsName = "undefined";
  }
  const auto fraction = com::SplitString(parts[0], "/");
  if (fraction.size() != 2) {
    critical(path, line, "The dosage should be a percentage like: \"(75/100)\"", 2, 2);
    return;
  }
  const std::string& nText = fraction[0];
  const std::string& mText = fraction[1];
  auto [n, nErr] = com::ParseInt64(nText);
  if (nErr) {
    const uint64_t at = nText.size() + 2;
    critical(path, line, "\"" + nText + ".\" is invalid", at, at);
    // Zero stands in for an unreadable number, so the code below has a defined value and takes its
    // zero branch.
    n = 0;
  }
  auto [m, mErr] = com::ParseInt64(mText);
  if (mErr) {
    const uint64_t at = nText.size() + mText.size() + 3;
    critical(path, line, "\"" + mText + ".\" is invalid", at, at);
    m = 0;
  }
  // Stays 0 when either number is 0, which also keeps a zero divisor away from percentOf. The
  // column is that of the slash, 2 + 2 = 4 in "(30/100)".
  int64_t percent = 0;
  const uint64_t at = nText.size() + 2;
  if (n == 0) {
    critical(path, line, "percent can't be set to 0", at, at);
  } else if (m == 0) {
    critical(path, line, "max val (<percent>/<maxVal>) can't be set to 0", at, at);
  } else {
    percent = percentOf(n, m);
  }

  // Looks only at the lists declared so far, so a list's declaration has to be read before the
  // doses that use it.
  auto declared = Program->localizedLists.find(name);
  if (declared == Program->localizedLists.end()) {
    const uint64_t col = name.size() + 1;
    critical(path, line, "Undeclared list: " + name, col, col);
    return;
  }
  Dose dose{percent, listsName, {}};
  for (const auto& [locale, listPath] : declared->second) {
    auto loaded = Program->lists.find(listPath);
    // Each declared locale keeps its key even when its list did not load; the null is refused
    // later, when Dosage::eventsPayLoad asks for that locale.
    dose.lists[locale] = loaded == Program->lists.end() ? nullptr : loaded->second;
  }
  dosage.doses.push_back(std::move(dose));
}

// Same contract as parseDosage: the item lines go into the record returned, which for a duplicate
// is the caller's own and never enters the table.
Sequence* Parser::parseSequence(const parserLineRef& line, const std::string& path, Sequence& sequence) {
  const std::string& name = line->FilteredString;
  if (auto* stored = storeUnlessTaken(Program->sequences, name, sequence, [&](Sequence& s) { s.Name = name; }))
    return stored;
  critical(path, line, "Duplicated sequence: \"" + name + "\"", 2, 2);
  return &sequence;
}

void Parser::parseSequenceItem(const parserLineRef& line, const std::string& path, Sequence& sequence) {
  const auto parts = com::SplitString(line->FilteredString, " ");
  if (parts.size() != 2) {
    critical(path, line, "Invalid sequence item. Correct syntax is: \"<number <nameOfListame>\"", 2, 2);
    return;
  }
  auto [number, err] = com::ParseInt64(parts[0]);
  if (err) {
    critical(path, line, "Sequence item must start with a number. ", 0, 0);
    number = 0;
  }
  const std::string& name = parts[1];
  auto declared = Program->localizedLists.find(name);
  if (declared == Program->localizedLists.end()) {
    const uint64_t col = name.size() + 1;
    critical(path, line, "Undeclared list: " + name, col, col);
    return;
  }
  for (const auto& [locale, listPath] : declared->second) {
    auto loaded = Program->lists.find(listPath);
    // Taken before the insertion below makes the map grow, so the keys run 0, 1, 2 in the order in
    // which the items are added.
    const int position = static_cast<int>(sequence.Items.size());
    sequence.Items[position] =
        SequenceItem{number, loaded == Program->lists.end() ? nullptr : loaded->second};
  }
}

}  // namespace zelvoh::programs
