#pragma once
// Content types from file names and from the first bytes of a content.
#include <string>
#include <string_view>

namespace zelvoh::http {

// ".mp3" -> "audio/mpeg"; "" when the extension (dot included, any case) is unknown.
std::string TypeByExtension(std::string_view extension);
// A type a browser would run or render as a page on the answering origin: HTML, XHTML,
// XML and its dialects (SVG included) and script types; parameters and case ignored.
bool IsActiveContentType(std::string_view type);
// The type of a content from at most its first 512 bytes, after the web's sniffing
// rules; "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);

}  // namespace zelvoh::http
