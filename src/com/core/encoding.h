#pragma once
// Text forms of bytes: hexadecimal, base64 (RFC 4648, standard alphabet, padded) and
// the percent-encoding of URL query components.
#include <string>
#include <string_view>

#include "com/core/error.h"

namespace zelvoh::com {

// Byte strings travel as std::string.
using Bytes = std::string;

std::string HexEncode(std::string_view bytes);  // lower case
// Either case; fails on an odd length or a character that is not a hex digit.
Result<Bytes> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
Result<Bytes> Base64Decode(std::string_view text);
// Either alphabet: the standard one or the URL-safe one ("-" and "_" for "+" and "/"),
// with or without its "=" padding.
Result<Bytes> Base64DecodeAnyAlphabet(std::string_view text);

// Every byte other than an ASCII letter or digit, "-", "_", "." and "~" as "%XX"
// (upper-case hex); a blank as "+".
std::string QueryEscape(std::string_view text);
// "+" becomes a blank and "%XX" its byte; a malformed escape is an error.
Result<std::string> QueryUnescape(std::string_view text);

// The browser-safe text form used in cookies, templates and preferences: the text
// query-escaped with blanks as "%20", then base64.
std::string Btoa(std::string_view text);
// The reverse. Not base64: the input itself and the error; a bad escape: "" and the error.
Result<std::string> Atob(std::string_view text);

}  // namespace zelvoh::com
