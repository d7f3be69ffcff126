#pragma once
// Command-line options: "-name value", "--name value", "-name=value", "--name=value";
// a boolean option alone means true and takes a value only after "=". Parsing stops
// at the first argument that is not an option ("--" is consumed and stops too).
#include <cstdint>
#include <string>
#include <vector>

namespace zelvoh::com {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  void String(const std::string& name, const std::string& fallback, const std::string& usage, std::string* target);
  void Uint(const std::string& name, uint64_t fallback, const std::string& usage, uint64_t* target);
  void Bool(const std::string& name, bool fallback, const std::string& usage, bool* target);

  enum class Outcome { Ok, Help, Failed };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string message;             // the parser's error when Failed
    std::vector<std::string> rest;   // arguments after the stop
  };
  // Sets the targets of the options met; the others keep their defaults.
  Parsed Parse(const std::vector<std::string>& args);
  // The usage listing, options sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { String, Uint, Bool };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string fallback;
    void* target;
  };
  const Flag* Find(const std::string& name) const;
  std::string Set(const Flag& flag, const std::string& value) const;

  std::string programName_;
  std::vector<Flag> flags_;
};

}  // namespace zelvoh::com
