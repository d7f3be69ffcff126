/*
 * Checks a command-line parser whose options write straight into variables of the caller. Declare
 * registers the same text, number and boolean options for each case; Parse then fills the Options
 * and returns an outcome, a message and the words left over. One table holds accepted forms,
 * another holds errors and help, and the last test fixes the usage text.
 */
#include <gtest/gtest.h>

#include "com/core/flags.h"

using zelvoh::com::FlagSet;

namespace {

// The starting values of conf and port differ from the declared defaults, so the row without
// arguments proves that the defaults are written.
struct Options {
  std::string conf;
  uint64_t port = 0;
  bool offLine = false;
};

// The set is given the addresses of the fields of o, so o must stay alive and in place until Parse
// is done.
FlagSet Declare(Options& o) {
  FlagSet flags("zelvoh");
  flags.String("conf", "/home/zelvo/src/conf", "conf folder", &o.conf);
  flags.Uint("port", 8972, "the port", &o.port);
  flags.Bool("off-line", false, "runs off line.", &o.offLine);
  return flags;
}

TEST(FlagSet, ParsesTheAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    uint64_t port;
    bool offLine;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/home/zelvo/src/conf", 8972, false, {}},
      {{"-port", "9000"}, "/home/zelvo/src/conf", 9000, false, {}},
      {{"--port", "9000"}, "/home/zelvo/src/conf", 9000, false, {}},
      {{"-port=9000", "--conf=/x"}, "/x", 9000, false, {}},
      {{"-off-line"}, "/home/zelvo/src/conf", 8972, true, {}},
      {{"--off-line=false"}, "/home/zelvo/src/conf", 8972, false, {}},
      // A boolean takes its value only after "=": the next word stops the parse.
      {{"-off-line", "false", "-port", "1"}, "/home/zelvo/src/conf", 8972, true, {"false", "-port", "1"}},
      // Parsing stops at the first word that is not an option.
      {{"helper", "-port", "9000"}, "/home/zelvo/src/conf", 8972, false, {"helper", "-port", "9000"}},
      {{"-port", "1", "--", "-port", "2"}, "/home/zelvo/src/conf", 1, false, {"-port", "2"}},
      {{"-", "-port", "2"}, "/home/zelvo/src/conf", 8972, false, {"-", "-port", "2"}},
      // A value may itself begin with a dash.
      {{"-conf", "-odd"}, "-odd", 8972, false, {}},
  };
  // The leftover words are compared too: "--" is swallowed, while a lone "-" stays as the first of
  // them.
  for (const auto& c : cases) {
    Options o;
    auto flags = Declare(o);
    auto parsed = flags.Parse(c.args);
    EXPECT_EQ(parsed.outcome, FlagSet::Outcome::Ok);
    EXPECT_EQ(o.conf, c.conf);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.offLine, c.offLine);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

TEST(FlagSet, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-port", "x9"}, FlagSet::Outcome::Failed, "invalid value \"x9\" for flag -port: parse error"},
      {{"-port="}, FlagSet::Outcome::Failed, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999999"}, FlagSet::Outcome::Failed,
       "invalid value \"99999999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, FlagSet::Outcome::Failed, "flag needs an argument: -port"},
      {{"-unknown=1"}, FlagSet::Outcome::Failed, "flag provided but not defined: -unknown"},
      {{"---port"}, FlagSet::Outcome::Failed, "bad flag syntax: ---port"},
      {{"-=x"}, FlagSet::Outcome::Failed, "bad flag syntax: -=x"},
  };
  // "-port=" has a value, the empty one, and fails as a number; "-port" at the end has none and
  // gets another message. Digits too large for uint64_t are told apart from text that is no
  // number.
  for (const auto& c : cases) {
    Options o;
    auto flags = Declare(o);
    auto parsed = flags.Parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(parsed.message, c.message);
  }
}

TEST(FlagSet, UsageListsEveryOptionWithItsDefault) {
  Options o;
  auto flags = Declare(o);
  // Options are listed by name and not as declared, so "off-line" comes before "port". A text
  // default is quoted, and the false boolean shows neither type nor default.
  EXPECT_EQ(flags.Usage(),
            "Usage of zelvoh:\n"
            "  -conf string\n    \tconf folder (default \"/home/zelvo/src/conf\")\n"
            "  -off-line\n    \truns off line.\n"
            "  -port uint\n    \tthe port (default 8972)\n");
}

}  // namespace
