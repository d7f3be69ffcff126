#pragma once
// How a member page renders: a fresh template set per request, its files parsed from the
// templates folder once and reused while their size, modification time, inode and change time stay the
// same. Files that cannot be read or parsed are a fault of the
// deployment, raised past the page for the router's guard to log; a template that fails
// while it runs is the page's own error page (417).
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/work_pool.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace zelvoh::pages {

struct TemplateFilesFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class PageKind { Html, Script };

// The type every HTML page is answered with.
inline constexpr const char* HtmlContentType = "text/html; charset=utf-8";

// The partials most pages are parsed with.
const std::vector<std::string>& PagePartials();
// files + PagePartials().
std::vector<std::string> WithPartials(std::vector<std::string> files);

// A new set of the kind with the files parsed; throws TemplateFilesFailure.
tmpl::Template ParsedPage(PageKind kind, const std::vector<std::string>& files);

// While it lives, a page this thread renders whose templates draw QR images (encoding and
// compressing) is rendered on the pool instead, and answered from
// there: the pages' handler sets it around the requests its I/O thread runs.
class DrawingPoolScope {
 public:
  explicit DrawingPoolScope(http::WorkPool& pool);
  ~DrawingPoolScope();
  DrawingPoolScope(const DrawingPoolScope&) = delete;
  DrawingPoolScope& operator=(const DrawingPoolScope&) = delete;

 private:
  http::WorkPool* previous_;
};

// Parses the files, renders the named template whole and answers it with 200 and the
// content type (with status, for a page that shows a refusal); an execution failure
// answers the error page with 417 in the locale.
void RespondPage(http::ResponseWriter& w, http::Request& r, PageKind kind, const std::vector<std::string>& files,
                 const std::string& name, const tmpl::Value& model, const std::string& contentType,
                 const std::string& locale, int status = 200);

}  // namespace zelvoh::pages
