/*
 * Checks the template engine by parsing short texts into a Template, executing them against one
 * JSON model and comparing the output or a part of the error. The table of cases serves two tests:
 * one compares it with the expected output in Text mode, the other runs it in Html mode and
 * compares the ways of handing over the model with each other. A new row must therefore hold in
 * both. The remaining tests cover what a table of single texts cannot: the nesting bound, the
 * search for function calls, output left behind by an error, files that change on disk, and one
 * parsed set shared by threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tmpl/template.h"

namespace zelvoh::tmpl {
namespace {

// A handle with a field and two methods, as the service's shared handle is reached.
class Shop final : public Object {
 public:
  // Fields and methods both arrive here by name. A piped value counts as an argument, so
  // "{{.User.Name | (Shop).Greet}}" reaches Greet with one argument, just as "{{(Shop).Greet
  // .User.Name}}" does.
  std::pair<Value, Error> Call(std::string_view name, Args args) override {
    if (name == "Name") return {Value(Json("Le Zinc")), Error()};
    if (name == "Greet") {
      if (args.size() != 1) return {Value(), Error("Greet wants one argument")};
      return {Value(Json("hello " + Text(args[0]))), Error()};
    }
    // A record rather than a text, so that a template can go on into its fields, as in
    // "(Shop).Device.Name". Ranging over it is expected to give Did before Name, the order of the
    // keys and not the order written here.
    if (name == "Device") return {Value(Json{{"Name", "desk"}, {"Did", "d1"}}), Error()};
    // The engine puts "error calling Nope: " before this text; the case "unknown method" expects
    // both halves.
    return {Value(), Errorf("no method {}", name)};
  }
};

// Builds a new map on each call, so a test that adds a function does not change what another test
// sees.
std::shared_ptr<FuncMap> testFuncs() {
  auto f = std::make_shared<FuncMap>();
  f->Add("Upper", [](Args a) -> Result {
    // ToString refuses a value that is not a string instead of converting it; the case "wrong
    // argument type" relies on this with "{{Upper 3}}".
    auto [s, err] = ToString(a[0]);
    if (err) return {Value(), err};
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {Value(Json(s)), Error()};
  });
  // Adds up any number of integers, and the result can be an argument again: "Sum (Sum 1 2) 4" is
  // 3 + 4 = 7. The first value that is not an integer ends it with that error.
  f->Add("Sum", [](Args a) -> Result {
    long long total = 0;
    for (const auto& v : a) {
      auto [n, err] = ToInt(v);
      if (err) return {Value(), err};
      total += n;
    }
    return {Value(Json(total)), Error()};
  });
  // Takes arguments without looking at them, so it can also stand in the middle of a pipeline and
  // show that the stage after it does not run.
  f->Add("Fail", [](Args) -> Result { return {Value(), Error("it broke")}; });
  f->Add("Shop", [](Args) -> Result { return {Value(std::make_shared<Shop>()), Error()}; });
  f->Add("Trusted", [](Args a) -> Result { return {Value::Html(Text(a[0])), Error()}; });
  return f;
}

// A row with an error text expects failure, and its want is then not compared; a row without one
// must succeed and match want exactly.
struct Case {
  const char* name;
  const char* text;
  const char* want;        // output when no error is expected
  const char* error = "";  // a part of the expected error
};

// Holds one value of each kind that counts as false (false, empty text, null, empty array) beside
// the true ones. Prices names tea before coffee, so a range in key order can be told from one in
// written order. The tests lend this object to the engine by reference, so it has to outlive each
// render. Changing a value here changes the expected output of many rows.
const Json model = Json::parse(R"({
  "Title": "Shop", "Count": 3, "Ratio": 1.5, "On": true, "Off": false, "Empty": "", "None": null,
  "Items": ["a", "b", "c"], "NoItems": [],
  "Prices": {"tea": 2, "coffee": 1},
  "User": {"Name": "Ann", "Address": {"City": "Lyon"}, "Tags": ["x", "y"]},
  "Rows": [{"N": "one", "V": 1}, {"N": "two", "V": 2}]
})");

// Positions in the expected errors are line and column, both counted from 1. An unclosed action is
// reported at its braces: in "line2 {{ .Title" they stand at column 7, hence "t:2:7". An execution
// error is reported at the expression inside: after two blanks and two braces, Upper stands at
// column 5, hence "t:2:5". Logic functions return one of their arguments rather than a boolean, so
// "or .Off .Empty .Count" prints 3. A quoted character prints its code, 97 for 'a'. Whole floats
// switch to an exponent at 1e21.
const Case cases[] = {
    // actions and fields
    {"text", "plain", "plain"},
    {"field", "{{.Title}}", "Shop"},
    {"nested", "{{.User.Address.City}}", "Lyon"},
    {"number", "{{.Count}} {{.Ratio}}", "3 1.5"},
    {"bools", "{{.On}} {{.Off}}", "true false"},
    {"missing field is empty", "[{{.Nope}}]", "[]"},
    {"missing nested is empty", "[{{.User.Nope.Deeper}}]", "[]"},
    {"field of a number", "{{.Count.X}}", "", "can't evaluate field X in type int"},
    {"dot", "{{with .User}}{{.Name}}{{end}}", "Ann"},
    {"constants", "{{\"q\\\"s\"}} {{`raw\\n`}} {{42}} {{-7}} {{0x10}} {{1.25}} {{true}} {{'a'}}", "q\"s raw\\n 42 -7 16 1.25 true 97"},
    {"comment", "a{{/* nothing */}}b", "ab"},
    // pipelines and functions
    {"function", "{{Upper .Title}}", "SHOP"},
    {"pipeline", "{{.Title | Upper}}", "SHOP"},
    {"pipeline chain", "{{.Title | printf \"%s!\" | Upper}}", "SHOP!"},
    {"blank separated args", "{{Sum 1 2 .Count}}", "6"},
    {"parenthesised", "{{Sum (Sum 1 2) 4}}", "7"},
    {"function error stops", "a{{Fail}}b", "", "error calling Fail: it broke"},
    {"error in a pipeline stops", "{{.Title | Fail | Upper}}", "", "error calling Fail"},
    {"wrong argument type", "{{Upper 3}}", "", "expected a string"},
    {"method on a handle", "{{(Shop).Greet .User.Name}}", "hello Ann"},
    {"handle field", "{{(Shop).Name}}", "Le Zinc"},
    {"handle record field", "{{(Shop).Device.Name}}", "desk"},
    {"piped into a method", "{{.User.Name | (Shop).Greet}}", "hello Ann"},
    {"unknown method", "{{(Shop).Nope}}", "", "error calling Nope: no method Nope"},
    {"argument to a field", "{{.User.Name 3}}", "", "Name is not a method but has arguments"},
    // variables
    {"variable", "{{$x := .Title}}{{$x}}", "Shop"},
    {"assignment", "{{$x := 1}}{{if .On}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"root variable", "{{with .User}}{{$.Title}}{{end}}", "Shop"},
    {"variable field", "{{$u := .User}}{{$u.Address.City}}", "Lyon"},
    {"variable scope ends", "{{if .On}}{{$y := 1}}{{end}}{{$y}}", "", "undefined variable \"$y\""},
    // conditionals
    {"if", "{{if .On}}yes{{end}}", "yes"},
    {"if else", "{{if .Off}}yes{{else}}no{{end}}", "no"},
    {"else if chain", "{{if .Off}}1{{else if .Empty}}2{{else if .Count}}3{{else}}4{{end}}", "3"},
    {"else if chain to else", "{{if .Off}}1{{else if .None}}2{{else}}4{{end}}", "4"},
    {"else with", "{{with .None}}1{{else with .User}}{{.Name}}{{end}}", "Ann"},
    {"truth of empties", "{{if .NoItems}}x{{end}}{{if .Empty}}x{{end}}{{if .None}}x{{end}}{{if 0}}x{{end}}-", "-"},
    {"and or not", "{{and .On .Title}} {{or .Off .Empty .Count}} {{not .On}} {{and .Off .Fail}}", "Shop 3 false false"},
    {"comparisons", "{{eq .Count 3}} {{eq .Title \"x\" \"Shop\"}} {{ne .Count 2}} {{lt 1 2.5}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}",
     "true true true true true true false"},
    {"eq null", "{{eq .None nil}} {{eq .Nope .None}}", "true true"},
    {"incompatible comparison", "{{lt .Title 3}}", "", "incompatible types for comparison"},
    // range
    {"range array", "{{range .Items}}<{{.}}>{{end}}", "<a><b><c>"},
    {"range index and value", "{{range $i, $v := .Items}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
    {"range one variable is the element", "{{range $v := .Items}}{{$v}}{{end}}", "abc"},
    {"range object sorted by key", "{{range $k, $v := .Prices}}{{$k}}:{{$v}} {{end}}", "coffee:1 tea:2 "},
    {"range else", "{{range .NoItems}}x{{else}}none{{end}}", "none"},
    {"range null", "{{range .None}}x{{else}}none{{end}}", "none"},
    {"range records", "{{range .Rows}}{{.N}}{{.V}};{{end}}", "one1;two2;"},
    {"range keeps $", "{{range .Items}}{{$.Title}}{{end}}", "ShopShopShop"},
    {"break continue", "{{range .Items}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
    {"range over a text", "{{range .Title}}x{{end}}", "", "range can't iterate over string"},
    {"range over a function result", "{{range $i, $c := (Shop).Device}}{{$i}}{{end}}", "DidName"},
    // trim markers
    {"trim both", "a  {{- .Title -}}  b", "aShopb"},
    {"trim newlines", "<ul>\n  {{- range .Items}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
     "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
    {"minus number is not a trim", "{{-3}}", "-3"},
    {"whole floats print without exponent below 1e21", "{{12409100000000000000.0}} {{-1e20}} {{3.0}} {{1.5}} {{1e21}}",
     "12409100000000000000 -100000000000000000000 3 1.5 1e+21"},
    {"trimmed comment", "a {{- /* c */ -}} b", "ab"},
    // define, template, block
    {"define and template", "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\" .Title}}", "[Shop]"},
    {"template without data", "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\"}}", "[]"},
    {"template scope", "{{define \"d\"}}{{$.Name}}{{end}}{{template \"d\" .User}}", "Ann"},
    {"template sees no caller variable", "{{define \"d\"}}{{$x}}{{end}}{{$x := 1}}{{template \"d\"}}", "", "undefined variable \"$x\""},
    {"block", "{{block \"b\" .User}}{{.Name}}{{end}}!", "Ann!"},
    {"missing template", "{{template \"nope\"}}", "", "no such template \"nope\""},
    {"recursion is bounded", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", "", "exceeded maximum template depth"},
    // built-ins
    {"len", "{{len .Items}} {{len .Title}} {{len .Prices}}", "3 4 2"},
    {"len of a number", "{{len .Count}}", "", "len of type int"},
    {"index", "{{index .Items 1}} {{index .Prices \"tea\"}} {{index .User \"Tags\" 0}}", "b 2 x"},
    {"index out of range", "{{index .Items 5}}", "", "index out of range: 5"},
    {"print", "{{print 1 2 \"a\" \"b\" 3}}|{{println .Title 1}}", "1 2ab3|Shop 1\n"},
    {"printf", "{{printf \"%d|%5.2f|%-4s|%q|%v|%03d|%x|%t\" 7 3.14159 \"ab\" \"q\" .Items 5 255 true}}",
     "7| 3.14|ab  |\"q\"|[\"a\",\"b\",\"c\"]|005|ff|true"},
    {"html js urlquery", "{{html \"<a&b>\"}} {{js \"it's\"}} {{urlquery \"a b&c\"}}", "&lt;a&amp;b&gt; it\\u0027s a+b%26c"},
    // parse errors
    {"unclosed action reports its line", "line1\nline2 {{ .Title", "", "template: t:2:7: unclosed action"},
    {"unclosed if", "{{if .On}}x", "", "template: t:1:1: unexpected EOF: {{if}} is not closed by {{end}}"},
    {"stray end", "x{{end}}", "", "unexpected {{end}}"},
    {"unknown function", "{{Nope 1}}", "", "function \"Nope\" not defined"},
    {"unterminated string", "{{\"abc}}", "", "unterminated quoted string"},
    {"break outside range", "{{break}}", "", "{{break}} outside {{range}}"},
    {"unclosed paren", "{{(Upper .Title}}", "", "unclosed left paren"},
    {"execution error names the place", "ok\n  {{Upper .Count}}", "", "template: t:2:5: executing \"t\" at <Upper>"},
};

TEST(TemplateEngine, ConformanceTable) {
  auto funcs = testFuncs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each row keeps a template defined in one row, such as "d", out of the next.
    // Errors name the parsed text "t", not the set "tpl".
    Template t("tpl", Template::Mode::Text, funcs);
    auto perr = t.Parse("t", c.text);
    std::string out;
    // The expected error may come from either stage: a parse error is taken as it is, and only a
    // text that parsed is executed.
    Error err = perr;
    if (!perr) err = t.ExecuteTemplate(out, "t", Value::Ref(model));
    if (*c.error != '\0') {
      EXPECT_TRUE(err) << "output: " << out;
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out, c.want);
    }
  }
}

// A model the caller owns renders as a borrowed one does, whichever way it is handed
// over; so do fields and elements of values that functions return.
TEST(TemplateEngine, OwnedModelsRenderAsBorrowedOnes) {
  auto funcs = std::make_shared<FuncMap>(*testFuncs());
  // Returns a fresh copy of the model on each call, which no one but the engine holds. A field or
  // element taken from it must stay valid although the call's result was only a temporary.
  funcs->Add("Model", [](Args) -> Result { return {Value(Json(model)), Error()}; });
  struct viaFunction {
    const char* text;
    const char* want;
  };
  // Each text reaches into the returned copy by another road: a field chain, a range, a variable,
  // a with, a template call. The row with $kept is the strictest, as it reads the last element
  // after the range has ended and must still find "two". An empty want marks the row that has to
  // fail.
  const viaFunction derived[] = {
      {"{{(Model).User.Address.City}}", "Lyon"},
      {"{{range (Model).Rows}}{{.N}}{{.V}};{{end}}", "one1;two2;"},
      {"{{range $i, $r := (Model).Rows}}{{$i}}{{$r.N}}{{end}}", "0one1two"},
      {"{{$kept := \"\"}}{{range (Model).Rows}}{{$kept = .}}{{end}}{{$kept.N}}", "two"},
      {"{{with (Model).User}}{{$a := .Address}}{{$a.City}}{{end}}", "Lyon"},
      {"{{define \"d\"}}{{.N}}{{end}}{{range (Model).Rows}}{{template \"d\" .}}{{end}}", "onetwo"},
      {"{{(Model).Count.X}}", ""},
  };
  for (const auto& d : derived) {
    SCOPED_TRACE(d.text);
    Template t("tpl", Template::Mode::Text, funcs);
    ASSERT_FALSE(t.Parse("t", d.text));
    std::string out;
    // The data is an empty value, so whatever is printed can only have come from Model.
    Error err = t.ExecuteTemplate(out, "t", Value());
    if (*d.want == '\0') {
      EXPECT_NE(err.Text().find("can't evaluate field X in type int"), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out, d.want);
    }
  }
  // The same table again, now in Html mode. Its want column was written for Text mode, so the
  // three renders are compared with each other instead. Rows that do not parse have nothing to
  // execute and are passed over; rows that fail while executing must leave the same partial output
  // and the same error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t("tpl", Template::Mode::Html, funcs);
    if (t.Parse("t", c.text)) continue;
    std::string borrowed, owned, json;
    Error errBorrowed = t.ExecuteTemplate(borrowed, "t", Value::Ref(model));
    Error errOwned = t.ExecuteTemplate(owned, "t", Value(Json(model)));
    Error errJson = t.ExecuteTemplate(json, "t", model);
    EXPECT_EQ(owned, borrowed);
    EXPECT_EQ(json, borrowed);
    EXPECT_EQ(errOwned.Text(), errBorrowed.Text());
    EXPECT_EQ(errJson.Text(), errBorrowed.Text());
  }
}

TEST(TemplateEngine, DeepNestingIsAnErrorNotACrash) {
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Five ways to nest: parentheses, if, range, an else-if chain, whose links count as levels
  // although the text closes them with a single end, and with. The last one has 101 levels, one
  // more than the bound, and so pins the bound itself; the others go far beyond it, where
  // unbounded recursion could exhaust the stack. The error must come from Parse, before anything
  // is executed.
  const std::string texts[] = {
      "{{" + repeat("(", 10000) + "1" + repeat(")", 10000) + "}}",
      repeat("{{if 1}}", 10000) + repeat("{{end}}", 10000),
      repeat("{{range .Items}}", 10000) + repeat("{{end}}", 10000),
      "{{if 1}}" + repeat("{{else if 1}}", 10000) + "{{end}}",
      repeat("{{with 1}}", 101) + repeat("{{end}}", 101),
  };
  for (const auto& text : texts) {
    Template t("tpl", Template::Mode::Html, testFuncs());
    Error err = t.Parse("t", text);
    ASSERT_TRUE(err) << text.substr(0, 40);
    EXPECT_NE(err.Text().find("nesting deeper than 100 levels"), std::string::npos) << err.Text();
  }
  // What real templates nest stays well inside the bound.
  Template t("tpl", Template::Mode::Text, testFuncs());
  // 50 conditionals around 40 parentheses make 90 levels even when counted together, still below
  // 100.
  ASSERT_FALSE(t.Parse("t", repeat("{{if 1}}", 50) + "{{" + repeat("(", 40) + "1" + repeat(")", 40) + "}}" +
                                repeat("{{end}}", 50)));
  std::string out;
  ASSERT_FALSE(t.ExecuteTemplate(out, "t", Value::Ref(model)));
  EXPECT_EQ(out, "1");
}

TEST(TemplateEngine, CallsFunctionFindsACallWhereverItSits) {
  struct Row {
    const char* text;
    bool callsUpper;
  };
  // The rows that expect true hide the call in a pipeline, in an argument inside an else branch,
  // and in a defined template that nothing invokes. The last row has the same word as plain text,
  // as a string constant and as a field name, none of which is a call. Nothing is executed here:
  // the answer comes from the parsed text alone.
  const std::vector<Row> rows = {
      {"{{Upper .}}", true},
      {"{{. | Upper}}", true},
      {"{{if 1}}{{else}}{{$x := (Sum 1 (Upper \"2\"))}}{{end}}", true},
      {"{{define \"inner\"}}{{range .}}{{with Upper .}}{{end}}{{end}}{{end}}", true},
      {"Upper {{\"Upper\"}} {{.Upper}} {{Sum 1 2}}", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Template t("tpl", Template::Mode::Text, testFuncs());
    ASSERT_FALSE(t.Parse("t", row.text));
    EXPECT_EQ(t.CallsFunction("Upper"), row.callsUpper);
  }
}

TEST(TemplateEngine, FunctionErrorStopsBeforeTheRest) {
  Template t("tpl", Template::Mode::Text, testFuncs());
  ASSERT_FALSE(t.Parse("t", "before {{Fail}} after"));
  std::string out;
  auto err = t.ExecuteTemplate(out, "t", Value());
  ASSERT_TRUE(err);
  // What was written before the error stays in the output, so a caller must look at the error
  // before using the text.
  EXPECT_EQ(out, "before ");
  // Column 10 is where Fail begins: "before " takes 7 columns and the braces two more.
  EXPECT_EQ(err.Text(), "template: t:1:10: executing \"t\" at <Fail>: error calling Fail: it broke");
}

TEST(TemplateEngine, FilesAreFoundByBaseNameAndReReadWhenChanged) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tmpl-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "shared");
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
  };
  write(dir / "page.html", "<p>{{template \"links\" .}}</p>");
  write(dir / "shared" / "links.html", "{{define \"links\"}}{{.Title}}{{end}}");
  auto funcs = testFuncs();
  // Builds a new set on each call, as a set is not expected to follow later changes to its files.
  // The page is given first although it calls a template from the second file, so the name must be
  // resolved after both are read. The second file lies in a subfolder but is known as "links.html"
  // alone.
  auto render = [&]() {
    Template t("tpl", Template::Mode::Html, funcs);
    auto err = t.ParseFiles({(dir / "page.html").string(), (dir / "shared" / "links.html").string()});
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(t.Has("links.html"));
    std::string out;
    err = t.ExecuteTemplate(out, "page.html", Value::Ref(model));
    EXPECT_FALSE(err) << err.Text();
    return out;
  };
  EXPECT_EQ(render(), "<p>Shop</p>");
  EXPECT_EQ(render(), "<p>Shop</p>");
  // A change on disk (other size) is seen by the next set.
  write(dir / "shared" / "links.html", "{{define \"links\"}}{{.User.Name}}!{{end}}");
  // The new text is five characters longer than the old one, so the change shows in the file's
  // size even if both writes carry the same time.
  EXPECT_EQ(render(), "<p>Ann!</p>");

  Template missing("tpl", Template::Mode::Html, funcs);
  auto err = missing.ParseFiles({(dir / "nope.html").string()});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nope.html"), std::string::npos);

  // The if opens at the start of the second line and is never closed, hence "2:1". The error gives
  // the file's base name, not its path.
  write(dir / "bad.html", "<p>\n{{if .On}}\n");
  Template bad("tpl", Template::Mode::Html, funcs);
  err = bad.ParseFiles({(dir / "bad.html").string()});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("template: bad.html:2:1:"), std::string::npos) << err.Text();
  std::filesystem::remove_all(dir);
}

TEST(TemplateEngine, OneParsedSetRendersOnManyThreads) {
  // Parsed once, before the threads start, and not rendered until they run, so the first
  // executions of the set may overlap too. Each thread has its own output string; the set, its
  // functions and the model are shared.
  Template t("tpl", Template::Mode::Html, testFuncs());
  ASSERT_FALSE(t.Parse("t", "<a href=\"/x?{{.Title}}\" title={{.User.Name}}>{{range .Items}}<b>{{.}}</b>{{end}}</a>"));
  const std::string want = "<a href=\"/x?Shop\" title=Ann><b>a</b><b>b</b><b>c</b></a>";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        std::string out;
        // An error and a wrong output both count. The threads only add to the counter, and the
        // check follows once they are joined, over 4 times 200 renders.
        if (t.ExecuteTemplate(out, "t", Value::Ref(model)) || out != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelvoh::tmpl
