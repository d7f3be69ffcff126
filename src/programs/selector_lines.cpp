// The readers of a channel's lines: a selector line ("$ref = days weekday dates times {")
// and its action lines ("aid->verb(key:value,...)"). Columns are 1-based byte positions
// in the line's filtered text; R is the reference's length, F1 to F4 the fields'.
#include <charconv>
#include <functional>

#include "com/core/strings.h"
#include "programs/parser.h"

namespace zelvoh::programs {

namespace {

// A day of the month as an unsigned 8-bit decimal: 0 when it does not read, 255 when
// it reads beyond 8 bits.
std::pair<uint8_t, bool> dayFrom(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {0, false};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return {255, false};
  return {static_cast<uint8_t>(value), true};
}

struct rangeTexts {
  const char* invalidMin;
  const char* invalidMax;
  const char* superiorPrefix;
  uint64_t failureShift;  // added to the columns of an end that does not read
  const char* invalidForm;
};

const rangeTexts dateTexts{"Invalid min date range: ", "Invalid max date range: ", "Date: ", 2,
                           "Date range is invalid. The correct syntax is \"YYYY/MM/DD>YYYY/MM/DD\" or \"*\""};
const rangeTexts timeTexts{"Invalid min time range: ", "Invalid max time range: ", "", 4,
                           "Range is invalid. The correct syntax is \"HH:MM:SS>HH:MM:SS\" or \"*\" or "
                           "\"HH:10:SS>HH:20:SS\""};

// A date or time range field: "*" gives `any`; two ends give the range as read, even
// when an end does not read or comes after the other; anything else the empty range.
// `before` is the column just before the field.
template <typename Range, typename End>
Range readRange(const std::string& field, const Range& any, Result<End> (*read)(std::string_view), uint64_t before,
                uint64_t formColumn, const rangeTexts& texts,
                const std::function<void(std::string, uint64_t)>& raise) {
  if (field == "*") return any;
  const auto ends = com::SplitString(field, ">");
  if (ends.size() != 2) {
    raise(texts.invalidForm, formColumn);
    return Range{};
  }
  const uint64_t l0 = ends[0].size(), l1 = ends[1].size();
  auto [min, minErr] = read(ends[0]);
  if (minErr) raise(texts.invalidMin + minErr.Text(), before + l0 / 2 + texts.failureShift);
  auto [max, maxErr] = read(ends[1]);
  if (maxErr) raise(texts.invalidMax + maxErr.Text(), before + l0 + l1 / 2 + texts.failureShift);
  if (min.superiorTo(max))
    raise(texts.superiorPrefix + min.String() + " is superior to " + max.String(), before + l0 + l1 / 2);
  return Range{min, max};
}

}  // namespace

void Parser::parseSelector(const parserLineRef& line, const std::string& path, Selector& selector) {
  auto raise = [&](std::string description, uint64_t at) { critical(path, line, std::move(description), at, at); };
  // Fields start empty and only what reads fills them: a line that does not read must not
  // equal a valid "* * * *" beside it.
  selector.RangeDaysInMonth = rangeDaysInMonth{0, 0};
  selector.WeekDay.clear();
  selector.DateRange = pseudoDateRange{};
  selector.TimeRange = pseudoTimeRange{};
  const auto parts = com::SplitString(line->FilteredString, "=");
  uint64_t R = 0;
  std::string text = parts[0];
  if (parts.size() == 2) {
    const std::string reference = com::TrimSpace(parts[0]);
    R = reference.size();
    if (!com::HasPrefix(reference, "$"))
      critical(path, line, "Invalid Reference. Correct syntax: \"$varName=...\"", R, 1);
    selector.Reference = com::TrimAny(reference, "$");
    text = parts[1];
  }

  const auto fields = com::SplitString(text, " ");
  if (fields.size() != 4) {
    critical(path, line, "Syntax Error. The number of fields is not correct.");
    return;
  }
  const uint64_t F1 = fields[0].size(), F2 = fields[1].size(), F3 = fields[2].size();

  // Days of the month.
  selector.RangeDaysInMonth = rangeDaysInMonth{};
  if (fields[0] != "*") {
    const auto ab = com::SplitString(com::TrimAny(fields[0], "[]"), ":");
    if (ab.size() == 2) {
      const std::string &aText = ab[0], &bText = ab[1];
      auto [a, aRead] = dayFrom(aText);
      auto [b, bRead] = dayFrom(bText);
      if (!aRead || a < 1 || a > 31) {
        const uint64_t at = R + aText.size() + 1;
        critical(path, line, aText + " is not valid.", at, at);
      }
      if (!bRead || b < 1 || b > 31) {
        const uint64_t at = R + aText.size() + bText.size() + 1;
        critical(path, line, bText + " is not valid.", at, at);
      }
      if (b < a) {
        const uint64_t at = R + aText.size();
        critical(path, line, "The min value should be smaller than the max.", at, at);
      } else {
        selector.RangeDaysInMonth = rangeDaysInMonth{a, b};
      }
    } else {
      critical(path, line,
               "Syntax Error. Should be for example \"[4:8]\" or \"* \" to designate all the days.", R + 2, R + 2);
    }
  }

  // Weekday.
  if (stringIsAValidWeekDay(fields[1])) {
    selector.WeekDay = fields[1];
  } else {
    selector.WeekDay.clear();
    const uint64_t at = R + F1 + F2;
    critical(path, line, "Invalid. Possible values: \"*\", \"mon\", \"tue\", \"wed\", \"thu\", \"fri\", \"sat\", \"sun\"",
             at, at);
  }

  // Date and time ranges: "*" or two ends joined by ">".
  const uint64_t formColumn = R + F1 + F2 + F3 + 2;
  selector.DateRange = readRange(fields[2], anyPseudoDateRange, pseudoDateFromString, R + F1 + F2, formColumn,
                                 dateTexts, raise);
  selector.TimeRange = readRange(fields[3], AnyPseudoTimeRange, pseudoTimeFromString, R + F1 + F2 + F3, formColumn,
                                 timeTexts, raise);
}

void Parser::parseAction(const parserLineRef& line, const std::string& path, Selector& selector) {
  const auto parts = com::SplitString(line->FilteredString, "->");
  if (parts.size() == 1) {
    critical(path, line, "No \"->\" sign found: A list should be composed of \"actor->action(...)\".");
    return;
  }
  const uint64_t A = parts[0].size();
  if (parts.size() > 2) {
    const uint64_t at = A + parts[1].size() + 2;
    critical(path, line, "Multiple arrows signs.", at, at);
    return;
  }
  if (A != 2) {
    critical(path, line, "Invalid actor identification. Correct examples: \"a1\",\"v2\",\"x3\"...", 2, 2);
    return;
  }
  ActorRef actor = Program->actorWith(parts[0]);  // as written: "A1" is not "a1"
  if (!actor) {
    critical(path, line, "Undeclared actor. actors must be declared before their usage!", 2, 2);
    return;
  }
  const std::string& act = parts[1];
  const verb v = verbFromActString(act);
  if (v == actionVerbs.undefined) {
    critical(path, line, "Unsupported action. Valid verb list is: \"idle\", \"play\", \"use\", \"pause\"", A + 3,
             A + 3);
    return;
  }

  Action action;
  action.actionLine = line;
  action.actor = actor;
  action.verb = v;
  const pKeys accepted = keysOf(v);
  if (v == actionVerbs.play || v == actionVerbs.use) {
    const std::string parameters = com::TrimAny(std::string_view(act).substr(v.size() + 1), ")");
    for (const auto& part : com::SplitString(parameters, ",")) {
      const auto pair = com::SplitString(part, ":");
      if (pair.size() != 2) {
        critical(path, line, "Action parameters and values must be separated by \":\"", 5, 5);
      } else if (!accepted.contains(pair[0])) {
        critical(path, line, pair[0] + " is not a valid parameter name", 5, 5);
      } else if (action.params.count(pair[0]) != 0) {
        critical(path, line, "Invalid signature: " + pair[0] + " as been declared multiple time.", 5, 5);
      } else {
        action.params[pair[0]] = pair[1];
        action.order[static_cast<int64_t>(action.order.size())] = pair[0];
      }
    }
  }
  const auto defaults = defaultValuesForKeys(v);
  for (const auto& key : accepted) {
    if (action.params.count(key) != 0) continue;
    if (key == mandatoryKeyOf(v)) {
      critical(path, line, "Invalid signature mandatory parameter: " + key + " is missing.", 5, 5);
    } else if (auto d = defaults.find(key); d != defaults.end()) {
      action.params[key] = d->second;
    }
  }
  selector.Actions.push_back(std::move(action));
}

}  // namespace zelvoh::programs
