#pragma once
// A set of templates parsed from files or texts, executed over a model value.
//
//   tmpl::Template t("tpl", tmpl::Template::Mode::Html, funcs);
//   if (auto err = t.ParseFiles({dir + "/message.html", dir + "/shared/links.html"})) ...
//   std::string out;
//   if (auto err = t.ExecuteTemplate(out, "message.html", tmpl::Value::Ref(model))) ...
//
// HTML templates escape every inserted value for the place it lands in; text templates
// insert values as they are. Parsed files are kept per path and reused until the file
// changes on disk, so a set costs a stat per file once the files have been read.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tmpl/parse.h"
#include "tmpl/value.h"

namespace zelvoh::tmpl {

// Where template files come from; the default reads the disk.
class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual std::pair<std::string, Error> Read(const std::string& path) = 0;
  // A text that changes whenever the file does (size and modification time).
  virtual std::pair<std::string, Error> Stamp(const std::string& path) = 0;
};
FileSource& DiskFiles();

class Template {
 public:
  enum class Mode { Html, Text };

  Template(std::string name, Mode mode, std::shared_ptr<const FuncMap> funcs);

  const std::string& Name() const { return name_; }
  Mode mode() const { return mode_; }
  const FuncMap& Funcs() const { return *funcs_; }

  // Parses each file into the set: its body under the file's base name, its defines
  // under their names (a later definition replaces an earlier one).
  Error ParseFiles(const std::vector<std::string>& paths, FileSource& source = DiskFiles());
  // Parses a text as the template of the given name.
  Error Parse(const std::string& name, const std::string& text);

  bool Has(std::string_view name) const;
  // Renders the named template; on an error what was written so far is in out, and
  // the error names the file, line and column and what was being evaluated.
  Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;
  // The same over a JSON model, borrowed for the render rather than copied.
  Error ExecuteTemplate(std::string& out, std::string_view name, const Json& data) const;

  // The trees by name (executor).
  const Tree* Find(std::string_view name) const;
  // Whether any template of the set calls the function of that name.
  bool CallsFunction(std::string_view name) const;

 private:
  void add(const std::shared_ptr<ParsedFile>& file);

  std::string name_;
  Mode mode_;
  std::shared_ptr<const FuncMap> funcs_;
  std::vector<std::shared_ptr<ParsedFile>> files_;  // keeps the trees and their file names alive
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees_;
};

}  // namespace zelvoh::tmpl
