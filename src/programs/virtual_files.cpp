/*
 * Maps in-memory program files to and from JSON, nesting each file's record inside the map of
 * references and passing its content through a base64 codec so that arbitrary bytes survive as
 * JSON text.
 */
#include "programs/virtual_files.h"

#include "com/core/encoding.h"

namespace zelvoh::programs {

namespace {

// Bytes as standard padded base64 text.
struct Base64Codec {
  com::OJson Write(const std::string& bytes) const { return com::OJson(com::Base64Encode(bytes)); }
  void Read(const com::OJson& j, std::string& bytes, std::string_view key) const {
    // A non-string value and undecodable text both raise type_error 302, and the target keeps its
    // old content.
    if (!j.is_string()) throw com::OJson::type_error::create(302, "expected base64 text for " + std::string(key), &j);
    auto [decoded, err] = com::Base64Decode(j.get_ref<const std::string&>());
    if (err) throw com::OJson::type_error::create(302, err.Text(), &j);
    bytes.assign(decoded.begin(), decoded.end());
  }
};

}  // namespace

void JsonFields(com::JsonIo& io, FileRef& v) {
  io("bytes", v.Bytes, Base64Codec{});
  io("url", v.URL);
  io("suffix", v.Suffix);
  io("uid", v.Uid);
}

void JsonFields(com::JsonIo& io, VirtualFiles& v) {
  io("references", v.References);
  io("mainPath", v.MainPath);
}

}  // namespace zelvoh::programs
