// A model the caller owns is walked in place: reaching a large part of it again and
// again (fields, index, len, variables, with, range) allocates no more than rendering a
// borrowed model does, and never a copy of that part.
#include <gtest/gtest.h>

#include <string>

#include "allocation_count.h"
#include "tmpl/template.h"

namespace zelvoh::tmpl {
namespace {

constexpr int kBigElements = 20000;  // one copy of Big is far over the bounds below

Json bigModel() {
  Json big = Json::array();
  for (int i = 0; i < kBigElements; i++) big.push_back(i);
  Json idx = Json::array();
  for (int i = 0; i < 50; i++) idx.push_back(i);
  return Json{{"Idx", std::move(idx)},
              {"Big", big},
              {"Nest", Json{{"Inner", Json{{"Leaf", "x"}, {"Bulk", big}}}, {"Other", big}}}};
}

size_t bytesOfRender(const Template& t, const Value& model, std::string& out) {
  out.clear();
  const size_t before = testing::AllocatedOnThisThread();
  const Error err = t.ExecuteTemplate(out, "t", model);
  const size_t allocated = testing::AllocatedOnThisThread() - before;
  EXPECT_FALSE(err) << err.Text();
  return allocated;
}

TEST(TemplateModelCopies, OwnedModelsAreWalkedInPlace) {
  const char* texts[] = {
      "{{range .Idx}}{{len $.Big}}{{end}}",
      "{{range .Idx}}{{index $.Big 7}}{{end}}",
      "{{range .Idx}}{{$.Nest.Inner.Leaf}}{{end}}",
      "{{range .Idx}}{{with $.Nest}}{{with .Inner}}{{.Leaf}}{{len .Bulk}}{{end}}{{end}}{{end}}",
      "{{range .Idx}}{{$b := $.Big}}{{$n := $.Nest}}{{len $b}}{{$n.Inner.Leaf}}{{end}}",
      "{{$last := 0}}{{range $i, $v := .Big}}{{$last = $v}}{{end}}{{$last}}",
      "{{range .Nest.Other}}{{end}}{{range $k, $v := .Nest}}{{$k}}{{end}}",
  };
  const Json model = bigModel();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Template t("tpl", Template::Mode::Html, std::make_shared<FuncMap>());
    ASSERT_FALSE(t.Parse("t", text));
    std::string borrowedOut, ownedOut;
    bytesOfRender(t, Value::Ref(model), borrowedOut);  // sizes the output once
    const size_t borrowed = bytesOfRender(t, Value::Ref(model), borrowedOut);
    const Value owned{Json(model)};
    const size_t ownedBytes = bytesOfRender(t, owned, ownedOut);
    EXPECT_EQ(ownedOut, borrowedOut);
    EXPECT_LE(ownedBytes, borrowed + 1024);
    EXPECT_LT(ownedBytes, size_t{64} * 1024);
  }
}

}  // namespace
}  // namespace zelvoh::tmpl
