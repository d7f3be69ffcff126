#pragma once
// The public guide for replacing an appliance, one step at a time: opened without
// signing in from the links of the printed stickers, it renders the guide written for
// the appliance's system image, records the visit in the journal and mails the member
// its auto-connection link.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "com/accounts/account.h"
#include "com/accounts/contact.h"
#include "com/accounts/device.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/core/clock.h"
#include "com/core/error.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "tmpl/value.h"

namespace zelvoh::pages {

// The page model of the guide and the object of the visit's transaction.
struct Guide {
  std::string L;  // the route's locale, unchecked
  std::string U;  // the request URL as received (path and query)
  com::Sec Sec;   // as the request's token gives it, unchecked
  Error SecError;
  com::Account Account;
  com::Member Member;
  com::Group Group;
  com::Device Device;
  std::string Description;
  std::string IsoName;
  std::string Step;
  // A mail with the member's sign-in link is sent on this visit.
  bool MailAttempted = false;

  // "<gid>-<did>-<mid>" of the group, the device and the member.
  std::string UIDString() const;
  // "Guide-<image>-<step>".
  std::string TypeString() const;
  // U with every occurrence of L replaced by the locale.
  std::string LocalizedUrl(const std::string& locale) const;
};

// The guide's fields and its three operations as templates call them.
tmpl::Value GuideModel(Guide guide);

// The image whose guide is shown when an image has none of its own.
inline constexpr const char* FallbackGuideImage = "zelvoos-k7box-fr";
// The image whose visits mail nothing.
inline constexpr const char* GenericGuideImage = "zelvoos-generic-fr";

// The guide file's name for the image: "replace-appliance-<image>.html", the
// fallback's when the image names no file of the templates folder's "guides".
std::string GuideFileName(const std::string& isoName);

// Hands out at most one mail per member per hour.
class GuideMailLimiter {
 public:
  explicit GuideMailLimiter(const com::Clock& clock) : clock_(clock) {}
  // True, and the member's hour begins, when no mail went to it in the last hour.
  bool TryTake(const std::string& gidMid);
  // Gives back the hour taken for a mail that did not go out.
  void Release(const std::string& gidMid);

 private:
  const com::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, com::TimePoint> last_;
  size_t pruneAt_ = 1024;
};

// GET "/public/appliance/:IsoName/:Step/:Gid-Did-Mid/:Locale", without any gate.
// The resolver judges the member's address before a mail is sent.
http::Handle PublicApplianceGuide(const com::Clock& clock, const com::MxResolver& resolver);

}  // namespace zelvoh::pages
