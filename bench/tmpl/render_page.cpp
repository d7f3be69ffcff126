// Renders a page-sized HTML template (a 200-row table, a conditional and two function
// calls per row, every value escaped for its place) 10,000 times on one thread, and
// counts the bytes a render allocates; then the same page of 200 and 1,000 rows with the
// model borrowed, handed over as the caller's JSON, and held by a value the caller owns.
// bench/tmpl/run.sh runs Jinja2 on the same pages and data beside it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/tmpl/allocation_count.h"
#include "tmpl/template.h"

namespace zelvoh::tmpl {
namespace {

// The same data as jinja_page.py builds.
Json pageData(int count = 200) {
  Json rows = Json::array();
  const char* cities[] = {"lyon", "paris", "nantes", "lille", "dijon"};
  for (int i = 0; i < count; ++i) {
    rows.push_back(Json{{"Id", fmt::format("0.acc.d{}", i)},
                        {"Name", fmt::format("Shop {} & Co <{}>", i, i % 7)},
                        {"City", cities[i % 5]},
                        {"Price", i * 1.25},
                        {"Active", i % 3 == 0}});
  }
  return Json{{"Title", "Devices \"of\" the week"}, {"Rows", std::move(rows)}};
}

std::shared_ptr<FuncMap> pageFuncs() {
  auto f = std::make_shared<FuncMap>();
  f->Add("Upper", [](Args a) -> Result {
    std::string s = a[0].json().get<std::string>();
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {Value(Json(std::move(s))), Error()};
  });
  f->Add("Money", [](Args a) -> Result { return {Value(Json(fmt::format("{:.2f}", a[0].json().get<double>()))), Error()}; });
  return f;
}

std::string pageText() {
  std::ifstream in(std::string(ZELVOH_BENCH_DIR) + "/page.html");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_RenderPage(benchmark::State& state) {
  Template t("tpl", Template::Mode::Html, pageFuncs());
  if (auto err = t.Parse("page.html", pageText())) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const Json data = pageData();
  const bool freshOutput = state.range(0) == 1;
  std::string reused;
  size_t outputBytes = 0;
  size_t before = testing::AllocatedOnThisThread();
  for (auto _ : state) {
    if (freshOutput) {
      std::string out;
      auto err = t.ExecuteTemplate(out, "page.html", Value::Ref(data));
      outputBytes = out.size();
      benchmark::DoNotOptimize(out.data());
    } else {
      reused.clear();
      auto err = t.ExecuteTemplate(reused, "page.html", Value::Ref(data));
      outputBytes = reused.size();
      benchmark::DoNotOptimize(reused.data());
    }
  }
  size_t allocated = testing::AllocatedOnThisThread() - before;
  double perRender = static_cast<double>(allocated) / static_cast<double>(state.iterations());
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["output_bytes"] = static_cast<double>(outputBytes);
  state.counters["alloc_bytes"] = perRender;
  state.counters["alloc/output"] = perRender / static_cast<double>(outputBytes);
}
// 0: the output buffer is kept between renders (the engine's own allocations);
// 1: a fresh output string per render, grown as it fills.
BENCHMARK(BM_RenderPage)->Arg(0)->Arg(1)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// The page of range(0) rows, the model handed over as range(1) says: 0 borrowed
// (Value::Ref), 1 the caller's JSON, 2 a value owning the model, made once and kept.
void BM_RenderPageModel(benchmark::State& state) {
  Template t("tpl", Template::Mode::Html, pageFuncs());
  if (auto err = t.Parse("page.html", pageText())) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const Json data = pageData(static_cast<int>(state.range(0)));
  const Value owned{Json(data)};
  const int64_t how = state.range(1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    Error err = how == 0 ? t.ExecuteTemplate(out, "page.html", Value::Ref(data))
                : how == 1 ? t.ExecuteTemplate(out, "page.html", data)
                           : t.ExecuteTemplate(out, "page.html", owned);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["output_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderPageModel)
    ->ArgsProduct({{200, 1000}, {0, 1, 2}})
    ->ArgNames({"rows", "model"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvoh::tmpl

BENCHMARK_MAIN();
