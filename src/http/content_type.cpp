/*
 * Gives a media type from a file extension or from the first bytes of a content, and tells whether
 * a type is one a browser would run or render. The functions share no changeable state, only
 * constants and small byte helpers, so they can be called in any order. The sniffer is a chain of
 * tests where the first hit answers: markup after leading blanks, then signatures counted from
 * byte 0, then a scan for binary bytes. Name and content can give different strings for one
 * format: gzip is "application/gzip" by extension and "application/x-gzip" by content.
 */
#include "http/content_type.h"

#include <array>
#include <cstring>
#include <utility>

namespace zelvoh::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative value, which a byte such as 0xC3
  // becomes where char is signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys are lower case and carry the dot, because TypeByExtension lowers its argument and then
// compares whole strings. A key with a capital would never match, and a lookup of "mp3" without
// the dot finds nothing.
constexpr std::pair<const char*, const char*> kTypes[] = {
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool whitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and 0x1B (escape) count as text, and so does
// everything from 0x20 up, the bytes of UTF-8 sequences included.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag: case-insensitive name followed by a blank or ">".
bool htmlSignature(std::string_view data, const char* tag) {
  size_t n = std::strlen(tag);
  // One byte more than the tag is required, as data[n] is read below. That end byte also keeps
  // "<B" from matching "<BODY>", which has its own entry in the list.
  if (data.size() < n + 1) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = data[i];
    unsigned char t = tag[i];
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
    // capital, so "<", "!" and "1" must match exactly and tags have to be passed in capitals.
    if (t >= 'A' && t <= 'Z') c = c & 0xDF;
    if (c != t) return false;
  }
  unsigned char end = data[n];
  return end == ' ' || end == '>';
}

// Each data byte is cut down by its mask byte before it is compared. The mask is indexed up to the
// pattern's length without a check, so it must be at least as long as the pattern.
bool masked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool mp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                     (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // The box must lie within the bytes given, which DetectContentType cuts to 512, so a longer one
  // is not recognised. A size of 0 passes here but leaves the loop nothing to read, and the answer
  // is false.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, and three are compared, so "mp41" and "mp42" both fit. Offset 12
  // is passed over because it holds the minor version, not a brand: a box of 24 bytes is read at
  // 8, 16 and 20.
  for (size_t st = 8; st + 3 <= boxSize && st + 3 <= data.size(); st += 4) {
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string TypeByExtension(std::string_view extension) {
  std::string ext = lower(extension);
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Only the HTML and XML tests look past leading blanks; the later signatures use `data` itself.
  // Content of blanks alone leaves `text` empty, which no tag matches.
  size_t first = 0;
  while (first < data.size() && whitespace(data[first])) ++first;
  std::string_view text = data.substr(first);
  for (const char* tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
                          "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (htmlSignature(text, tag)) return "text/html; charset=utf-8";
  }
  // rfind with position 0 can match only at the start, so it is a prefix test that does not search
  // the rest. Unlike the HTML tags, this one is case-sensitive.
  if (text.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  if (data.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (data.rfind("%!PS-Adobe-", 0) == 0) return "application/postscript";
  // Markup was tested before the byte order marks, and a mark is not a blank, so "<html>" behind a
  // mark comes out as plain text.
  if (data.rfind(std::string_view("\xFE\xFF", 2), 0) == 0) return "text/plain; charset=utf-16be";
  if (data.rfind(std::string_view("\xFF\xFE", 2), 0) == 0) return "text/plain; charset=utf-16le";
  if (data.rfind("\xEF\xBB\xBF", 0) == 0) return "text/plain; charset=utf-8";
  // The length is given because the literal starts with NUL: read as a C string it would be empty,
  // and an empty prefix matches any content.
  if (data.rfind(std::string_view("\x00\x00\x01\x00", 4), 0) == 0) return "image/x-icon";
  if (data.rfind(std::string_view("\x00\x00\x02\x00", 4), 0) == 0) return "image/x-icon";
  if (data.rfind("BM", 0) == 0) return "image/bmp";
  if (data.rfind("GIF87a", 0) == 0 || data.rfind("GIF89a", 0) == 0) return "image/gif";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00WEBPVP")) {
    return "image/webp";
  }
  if (data.rfind("\x89PNG\x0D\x0A\x1A\x0A", 0) == 0) return "image/png";
  if (data.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "FORM\x00\x00\x00\x00" "AIFF")) {
    return "audio/aiff";
  }
  if (data.rfind("ID3", 0) == 0) return "audio/mpeg";
  if (data.rfind(std::string_view("OggS\x00", 5), 0) == 0) return "application/ogg";
  if (masked(data, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "MThd\x00\x00\x00\x06")) return "audio/midi";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00" "AVI ")) {
    return "video/avi";
  }
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00WAVE")) {
    return "audio/wave";
  }
  if (mp4(data)) return "video/mp4";
  if (data.rfind("\x1A\x45\xDF\xA3", 0) == 0) return "video/webm";
  if (data.rfind("wOFF", 0) == 0) return "font/woff";
  if (data.rfind("wOF2", 0) == 0) return "font/woff2";
  if (data.rfind(std::string_view("\x1F\x8B\x08", 3), 0) == 0) return "application/x-gzip";
  if (data.rfind(std::string_view("PK\x03\x04", 4), 0) == 0) return "application/zip";
  if (data.rfind("Rar!\x1A\x07", 0) == 0) return "application/x-rar-compressed";
  if (data.rfind(std::string_view("\x00\x61\x73\x6D", 4), 0) == 0) return "application/wasm";
  // One binary byte within the first 512 makes the content an octet-stream. Otherwise it is called
  // text, which covers empty content too, and bytes from 0x80 up, whose UTF-8 is not checked.
  for (unsigned char c : data) {
    if (binaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool IsActiveContentType(std::string_view type) {
  // Without a ";" find returns npos and substr keeps the whole type. " Text/HTML ; charset=utf-8"
  // becomes " text/html " here and "text/html" once both ends are trimmed.
  std::string media = lower(type.substr(0, type.find(';')));
  while (!media.empty() && whitespace(static_cast<unsigned char>(media.back()))) media.pop_back();
  while (!media.empty() && whitespace(static_cast<unsigned char>(media.front()))) media.erase(0, 1);
  // "text/xml" and "application/xml" have to be named here, since they end in "/xml" and the
  // "+xml" test below would miss them.
  if (media == "text/html" || media == "application/xhtml+xml" || media == "text/xml" || media == "application/xml" ||
      media == "text/xsl" || media == "application/xslt+xml") {
    return true;
  }
  // Every XML dialect ("image/svg+xml", "application/rss+xml") can carry script or markup.
  if (media.size() > 4 && media.compare(media.size() - 4, 4, "+xml") == 0) return true;
  // An empty type, or one on neither list, ends here as false, so a further script type counts as
  // active only once it is added.
  return media == "text/javascript" || media == "application/javascript" || media == "application/ecmascript" ||
         media == "text/ecmascript" || media == "application/x-javascript";
}

}  // namespace zelvoh::http
