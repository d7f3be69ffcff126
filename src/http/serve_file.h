#pragma once
// File and content serving: content type from the name or the first bytes (unless the
// handler set one), "Content-Length", "Last-Modified", conditional requests and single
// byte ranges (206, or 416 for a range outside the content).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/path_text.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace zelvoh::http {

// A request path holding a ".." segment (HasDotDotSegment) is answered "invalid URL path"
// (400) before any file is looked at; true when it was.
bool RefusedDotDotPath(ResponseWriter& w, const Request& r);

// Serves the file at `path`: 404 when missing (a folder counts as missing), 403 when
// unreadable, 400 for a request path holding a ".." segment.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// As ServeFile (the same 400 for a ".." request path), for a file the caller opened (the
// descriptor is taken over and closed);
// a negative `fd` answers as ServeFile does for the open's `openErrno` (a link refused
// by a confined open, ELOOP or EXDEV, is 403).
void ServeOpenedFile(ResponseWriter& w, Request& r, const std::string& path, int fd, int openErrno);

// Marks the answer as a stored file that must never act as a page of this origin:
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox"; a file
// served after it whose type is markup or script (IsActiveContentType) goes out as an
// attachment.
void MarkInertFile(ResponseWriter& w);

// Serves bytes held in memory; `name` gives the content type by its extension and
// `modified` the "Last-Modified" value (none for the Unix epoch).
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::chrono::system_clock::time_point modified,
                  std::string_view content);

// As above, for content shared by several answers: it is sent a piece at a time as the
// peer takes it, with no thread waiting and no copy beyond the piece under way, and is
// kept alive until the answer ends.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::chrono::system_clock::time_point modified,
                  std::shared_ptr<const std::string> content);

// Serves `size` bytes made on demand: `fill` writes the bytes from `offset` into `out`
// and must give the same bytes for the same offset every time, so that ranges agree
// with whole answers. The content is made and sent piece by piece, never held whole.
void ServeGenerated(ResponseWriter& w, Request& r, std::string_view name,
                    std::chrono::system_clock::time_point modified, uint64_t size,
                    const std::function<void(uint64_t offset, std::span<char> out)>& fill);

}  // namespace zelvoh::http
