#pragma once
// Showing a URL in a local web browser (development hosts preview their mails there).
#include <chrono>
#include <string>
#include <vector>

namespace zelvoh::com::browser {

// The candidate commands, in the order tried: $BROWSER when set and not empty, the
// system's URL opener, then "chrome", "google-chrome", "chromium" and "firefox".
std::vector<std::vector<std::string>> Commands();

// Starts each candidate with the URL as its last argument (an argument vector, never a
// shell) until one is still running after timeOut or has ended with success.
bool Open(const std::string& url, std::chrono::milliseconds timeOut);

}  // namespace zelvoh::com::browser
