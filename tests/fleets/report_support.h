#pragma once
// What report routes need in tests: mail settings pointing at an SMTP server on loopback,
// the attachments that server received, and the files a route stored.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/smtp_capture.h"
#include "com/core/encoding.h"
#include "com/core/settings.h"
#include "com/web/mail.h"
#include "support/temp_dir.h"

namespace zelvoh::fleets::testing {

// A configuration folder whose "recipients.json" holds the given text, and the support
// mail account on the capture; both are restored when it goes.
class MailSettings {
 public:
  MailSettings(const zelvoh::testing::SmtpCapture& smtp, const std::string& recipients) : saved_(com::ConfPath) {
    com::ConfPath = conf_.Path();
    std::ofstream(conf_ / "recipients.json") << recipients;
    com::SetDeploymentSettingOverride(com::mailsettings::SupportEmail, "support@example.com");
    com::SetDeploymentSettingOverride(com::mailsettings::SupportPassword, "s3cret-pass");
    com::SetDeploymentSettingOverride(com::mailsettings::SmtpHost, smtp.Address());
  }
  ~MailSettings() {
    for (auto name : {com::mailsettings::SmtpHost, com::mailsettings::SupportEmail, com::mailsettings::SupportPassword})
      com::SetDeploymentSettingOverride(name, std::nullopt);
    com::ConfPath = saved_;
  }
  MailSettings(const MailSettings&) = delete;
  MailSettings& operator=(const MailSettings&) = delete;

 private:
  zelvoh::testing::TempDir conf_;
  std::string saved_;
};

// The content of the first attachment whose file name begins with the prefix; empty
// when there is none.
inline std::string AttachmentNamed(const std::string& data, const std::string& prefix) {
  auto name = data.find("filename=\"" + prefix);
  if (name == std::string::npos) return {};
  auto begin = data.find("\r\n\r\n", name);
  if (begin == std::string::npos) return {};
  begin += 4;
  auto end = data.find("\r\n--", begin);
  std::string encoded;
  for (char c : data.substr(begin, end - begin)) {
    if (c != '\r' && c != '\n') encoded.push_back(c);
  }
  return com::Base64Decode(encoded).first;
}

// The attachment's file name that begins with the prefix.
inline std::string AttachmentName(const std::string& data, const std::string& prefix) {
  auto name = data.find("filename=\"" + prefix);
  if (name == std::string::npos) return {};
  name += 10;
  return data.substr(name, data.find('"', name) - name);
}

// The regular files below a folder, relative to it; none when it does not exist.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& root) {
  std::vector<std::string> found;
  if (!std::filesystem::exists(root)) return found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) found.push_back(std::filesystem::relative(e.path(), root).string());
  return found;
}

}  // namespace zelvoh::fleets::testing
