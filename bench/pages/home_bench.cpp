// The member's home page ("/e/u": u/index.html with its partials, 20 devices, 10 lists)
// on the callers' path, one thread:
// - BM_HomeRender: the parsed set rendered over the model's fields lent as JSON (the
//   engine alone);
// - BM_HomeModelAndRender: the model built as the route builds it from the request's
//   context, handed to the template as the route hands it, and rendered;
// - BM_HomeRoute: the whole answer of the member-pages handler to the request (token,
//   gate, model, template set by file stamp, render, headers).
// With ZELVOH_HOME_DUMP=<folder> it first writes the page and the model's fields there
// ("page.html", "model.json") for jinja_home.py, which renders the same page with Jinja2.
//   home_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

#include "com/core/token.h"
#include "com/web/sec_context.h"
#include "com/web/templates.h"
#include "bench_repository.h"
#include "home_records.h"
#include "http/request.h"
#include "http/response_recorder.h"
#include "pages/handler.h"
#include "pages/page_templates.h"
#include "pages/values_user_tpl.h"

using namespace zelvoh;

namespace {

const std::vector<std::string> kHomeFiles{"/u/index.html",       "/shared/apps-list.html",   "/shared/links.html",
                                          "/u/footer.html",      "/shared/chat-widget.html", "/shared/logo.html"};

struct HomeSetup {
  std::filesystem::path repository;
  std::string token;
  std::shared_ptr<pages::Handler> handler;

  HomeSetup() {
    repository = bench::PagesBenchRepository("zelvoh-home-bench", ZELVOH_TEMPLATES_DIR);
    if (std::string err = bench::StoreHomeRecords(bench::NewHomeRecords()); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    token = com::NewToken(com::GidMid{"0.bench.g1", "N"});
    handler = pages::NewHandler();
  }
  ~HomeSetup() { std::filesystem::remove_all(repository); }

  http::Request NewRequest() const {
    http::Request r = http::Request::New("GET", "/e/u");
    r.Host = "127.0.0.1:8972";
    r.Header.Set("Cookie", "zelvo-token=" + token);
    return r;
  }
};

HomeSetup& Setup() {
  static HomeSetup setup;
  return setup;
}

// The model of the route, built for the request, with what the route adds.
std::optional<pages::ValuesUserTpl> RouteModel(http::ResponseWriter& w, http::Request& r) {
  http::Params params;
  auto [sec, err] = com::ExtractAllSecWithoutControl(r, params);
  if (err) return std::nullopt;
  auto built = pages::getValuesUserTpl(w, r, params, "n", true, sec);
  auto* values = std::get_if<pages::ValuesUserTpl>(&built);
  if (values == nullptr) return std::nullopt;
  values->PageMessage.FooterNotes.push_back("Those playlists are extracted from the grid program: 0.bench.p1");
  values->PageMessage.Title = "Your page";
  return std::move(*values);
}

void BM_HomeRender(benchmark::State& state) {
  http::Request r = Setup().NewRequest();
  http::ResponseRecorder w;
  auto model = RouteModel(w, r);
  if (!model) return state.SkipWithError("no model");
  const tmpl::Json fields = model->Fields();
  const tmpl::Template set = pages::ParsedPage(pages::PageKind::Html, kHomeFiles);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto err = set.ExecuteTemplate(out, "index.html", tmpl::Value::Ref(fields))) {
      return state.SkipWithError(err.Text().c_str());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_HomeRender)->Unit(benchmark::kMicrosecond);

void BM_HomeModelAndRender(benchmark::State& state) {
  HomeSetup& setup = Setup();
  const tmpl::Template set = pages::ParsedPage(pages::PageKind::Html, kHomeFiles);
  std::string out;
  for (auto _ : state) {
    http::Request r = setup.NewRequest();
    http::ResponseRecorder w;
    auto model = RouteModel(w, r);
    if (!model) return state.SkipWithError("no model");
    out.clear();
    if (auto err = set.ExecuteTemplate(out, "index.html", pages::TemplateModel(std::move(*model)))) {
      return state.SkipWithError(err.Text().c_str());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_HomeModelAndRender)->Unit(benchmark::kMicrosecond);

void BM_HomeRoute(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request r = Setup().NewRequest();
    http::ResponseRecorder w;
    Setup().handler->ServeHTTP(w, r);
    if (w.Code() != 200) return state.SkipWithError(("status " + std::to_string(w.Code())).c_str());
    bytes = w.Body().size();
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HomeRoute)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* dump = std::getenv("ZELVOH_HOME_DUMP")) {
    http::Request r = Setup().NewRequest();
    http::ResponseRecorder w;
    Setup().handler->ServeHTTP(w, r);
    std::ofstream(std::filesystem::path(dump) / "page.html") << w.Body();
    http::Request again = Setup().NewRequest();
    auto model = RouteModel(w, again);
    if (!model) return 1;
    std::ofstream(std::filesystem::path(dump) / "model.json") << model->Fields().dump();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
