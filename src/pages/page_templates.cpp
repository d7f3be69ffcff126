#include "pages/page_templates.h"

#include "com/web/page_messages.h"
#include "com/web/templates.h"

namespace zelvoh::pages {

namespace {
thread_local http::WorkPool* drawingPoolOfThisThread = nullptr;
}  // namespace

DrawingPoolScope::DrawingPoolScope(http::WorkPool& pool) : previous_(drawingPoolOfThisThread) {
  drawingPoolOfThisThread = &pool;
}

DrawingPoolScope::~DrawingPoolScope() { drawingPoolOfThisThread = previous_; }

const std::vector<std::string>& PagePartials() {
  static const std::vector<std::string> partials{"/shared/links.html", "/u/footer.html", "/shared/logo.html",
                                                 "/shared/chat-widget.html"};
  return partials;
}

std::vector<std::string> WithPartials(std::vector<std::string> files) {
  files.insert(files.end(), PagePartials().begin(), PagePartials().end());
  return files;
}

tmpl::Template ParsedPage(PageKind kind, const std::vector<std::string>& files) {
  tmpl::Template set = kind == PageKind::Html ? com::HTMLTemplate() : com::TextTemplate();
  if (auto err = set.ParseFiles(com::TemplatePaths(files), com::RepositoryTemplateFiles())) {
    throw TemplateFilesFailure(err.Text());
  }
  return set;
}

void RespondPage(http::ResponseWriter& w, http::Request& r, PageKind kind, const std::vector<std::string>& files,
                 const std::string& name, const tmpl::Value& model, const std::string& contentType,
                 const std::string& locale, int status) {
  tmpl::Template set = ParsedPage(kind, files);
  if (drawingPoolOfThisThread != nullptr && set.CallsFunction("QR")) {
    // The model outlives this call there: a borrowed one is copied.
    tmpl::Value kept = model.borrowed() ? tmpl::Value(tmpl::Json(model.json())) : model;
    http::RunOn(*drawingPoolOfThisThread, w, r,
                [&w, &r, set = std::move(set), name, kept = std::move(kept), contentType, locale, status] {
                  com::RespondParsedTemplate(w, r, set, name, kept, contentType, locale, status);
                });
    return;
  }
  com::RespondParsedTemplate(w, r, set, name, model, contentType, locale, status);
}

}  // namespace zelvoh::pages
