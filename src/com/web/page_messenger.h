#pragma once
// The slot through which every message page of the program is drawn. The member web
// pages fill it while the handlers are built; until then it holds a default that
// renders the templates folder's "message.html" (plain text when that fails, logged
// as "ERROR: ", a blank and the error).
#include <string>
#include <vector>

#include "com/accounts/member.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::com {

// What every page model starts with: its locale and the request's full host.
struct Values {
  std::string L;
  std::string H;
};

struct UrlEntry {
  std::string Url;
  std::string Name;
  std::string Class;
};
using UrlEntries = std::vector<UrlEntry>;

// A page that only tells the visitor something.
struct PageMessage : Values {
  com::Member Member;
  bool Connected = false;
  std::string Title;
  std::string Subtitle;
  std::string Message;
  std::string AccountName;
  std::vector<std::string> FooterNotes;
  UrlEntries Links;
};

class PageMessenger {
 public:
  virtual ~PageMessenger() = default;
  virtual void ContextJs(http::ResponseWriter& w, http::Request& r, const http::Params& params) = 0;
  virtual void CookiesConsent(http::ResponseWriter& w, http::Request& r, const http::Params& params) = 0;
  // Writes the status, then the rendered page.
  virtual void DisplayPageMessage(http::ResponseWriter& w, http::Request& r, int status, const PageMessage& page) = 0;
};

// The installed messenger, or the plain-text default.
PageMessenger& SharedPageMessenger();
// Installs a messenger that lives until the process ends; nullptr restores the default.
void SetSharedPageMessenger(PageMessenger* messenger);
// Restores the default when messenger is the one installed (a messenger that goes away).
void ReleaseSharedPageMessenger(PageMessenger* messenger);

}  // namespace zelvoh::com
