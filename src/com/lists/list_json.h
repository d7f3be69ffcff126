#pragma once
// The direct paths behind DecodeJson and CompactJson of a List (list.h): list files and
// list bodies hold tens of thousands of tracks, and a document of them costs dozens of
// allocations per track. The text is the one the record's JsonFields declares, byte
// for byte; anything the direct reader does not read exactly as the document reader
// would (a key in another letter case, an unknown or repeated key, a number with a
// fraction, a malformed text...) goes to the document reader, which also gives the
// errors.
#include <string>
#include <string_view>

#include "com/lists/list.h"

namespace zelvoh::com {

// False when the text needs the document path; list is then left half read.
bool DecodeListDirectly(std::string_view text, List& list);
// False when a text of the list needs the document path (not valid UTF-8); out is then
// left as it was.
bool EncodeListDirectly(const List& list, std::string& out);
// The same text in two parts written apart: the head (the id, access, name and own
// tracks), then the tail (every field after them) appended to it. When both give true,
// head and tail together are EncodeListDirectly's text of a list that has the head's
// first four fields and the tail's others; on false out is left as it was.
bool EncodeListHeadDirectly(const List& list, std::string& out);
bool EncodeListTailDirectly(const List& list, std::string& out);

}  // namespace zelvoh::com
