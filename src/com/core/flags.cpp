/*
 * Turns an argument list into typed variables owned by the caller, and renders the matching usage
 * text. Registering an option writes its default through the target pointer at once and keeps that
 * pointer untyped beside a kind tag; parsing finds the option by name, settles its value text and
 * converts it by that tag. Options must therefore be registered before the parse, and their
 * targets must outlive it. Values are stored as they are met, so a failure leaves the earlier ones
 * set.
 */
#include "com/core/flags.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zelvoh::com {

void FlagSet::String(const std::string& name, const std::string& fallback, const std::string& usage,
                     std::string* target) {
  *target = fallback;
  flags_.push_back({name, Kind::String, usage, fallback, target});
}

void FlagSet::Uint(const std::string& name, uint64_t fallback, const std::string& usage, uint64_t* target) {
  *target = fallback;
  flags_.push_back({name, Kind::Uint, usage, std::to_string(fallback), target});
}

void FlagSet::Bool(const std::string& name, bool fallback, const std::string& usage, bool* target) {
  *target = fallback;
  flags_.push_back({name, Kind::Bool, usage, fallback ? "true" : "false", target});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
// Three answers, 1 and 0 for the accepted spellings and -1 for everything else, so that Set can
// tell a wrong word from false.
int ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return 1;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return 0;
  return -1;
}
}  // namespace

// Returns the error text, empty on success.
std::string FlagSet::Set(const Flag& flag, const std::string& value) const {
  switch (flag.kind) {
    case Kind::String:
      *static_cast<std::string*>(flag.target) = value;
      return "";
    case Kind::Uint: {
      uint64_t v = 0;
      // For "12x" the conversion succeeds but stops at "x", so the comparison of ptr with the end
      // is what rejects it. The target is written only after these checks and keeps its value on
      // an error.
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return fmt::format("invalid value \"{}\" for flag -{}: {}", value, flag.name,
                           ec == std::errc::result_out_of_range ? "value out of range" : "parse error");
      }
      *static_cast<uint64_t*>(flag.target) = v;
      return "";
    }
    case Kind::Bool: {
      int b = ParseBool(value);
      if (b < 0) return fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, flag.name);
      *static_cast<bool*>(flag.target) = b == 1;
      return "";
    }
  }
  return "";
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed out;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A lone "-" is a plain argument: it ends the loop and stays first in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.outcome = Outcome::Failed;
      out.message = "bad flag syntax: " + arg;
      return out;
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives the value "b=c". "-a=" counts as having an empty
    // value, which only a string option accepts.
    if (auto eq = name.find('='); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = Find(name);
    // The lookup comes first, so a registered "h" or "help" takes precedence over the built-in
    // help.
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = Outcome::Help;
        return out;
      }
      out.outcome = Outcome::Failed;
      out.message = "flag provided but not defined: -" + name;
      return out;
    }
    if (flag->kind == Kind::Bool && !hasValue) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        out.outcome = Outcome::Failed;
        out.message = "flag needs an argument: -" + name;
        return out;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; moving i
      // keeps it from being parsed as an option.
      value = args[++i];
    }
    if (auto err = Set(*flag, value); !err.empty()) {
      out.outcome = Outcome::Failed;
      out.message = err;
      return out;
    }
  }
  // For {"-v", "--", "a"} with a boolean v, i is 2 here and rest becomes {"a"}.
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", programName_);
  for (const Flag* f : sorted) {
    const char* type = f->kind == Kind::String ? " string" : f->kind == Kind::Uint ? " uint" : "";
    out += fmt::format("  -{}{}\n    \t{}", f->name, type, f->usage);
    if (f->kind == Kind::String && !f->fallback.empty()) out += fmt::format(" (default \"{}\")", f->fallback);
    if (f->kind == Kind::Uint && f->fallback != "0") out += fmt::format(" (default {})", f->fallback);
    if (f->kind == Kind::Bool && f->fallback == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace zelvoh::com
