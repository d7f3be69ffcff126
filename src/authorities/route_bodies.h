#pragma once
// The most body bytes each kind of route of the administration API reads, declared with
// the route: a larger body is refused before it is stored or its gate runs.
#include <cstdint>

namespace zelvoh::authorities {

// A sign-in form: ids, a key, a token and the caller's own description.
inline constexpr uint64_t SignInBodyLimit = 64ull << 10;
// One member record, its preferences included.
inline constexpr uint64_t MemberBodyLimit = 256ull << 10;
// One account, group, ensemble or device record, or one preference value.
inline constexpr uint64_t RecordBodyLimit = 256ull << 10;
// The whole blocking filter.
inline constexpr uint64_t FilterBodyLimit = 1ull << 20;
// A mailing's list of addresses or member ids.
inline constexpr uint64_t AddressListBodyLimit = 1ull << 20;
// An association record: a prefix, an external id, a code and an actor id.
inline constexpr uint64_t AssociationBodyLimit = 4ull << 10;
// A universe: its name, path and group ids.
inline constexpr uint64_t UniverseBodyLimit = 1ull << 20;
// A filled template configuration and the pictures it asks for.
inline constexpr uint64_t TemplateFormBodyLimit = 32ull << 20;

}  // namespace zelvoh::authorities
