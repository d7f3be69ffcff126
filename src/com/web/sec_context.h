#pragma once
// Building a request's security context: the member token opened with the key sets,
// the ids the route names (the token's own filling the gaps when no other member is
// named), and where the request comes from. The accessors of Sec that read the
// registry are defined beside it.
#include <functional>
#include <string_view>

#include "com/accounts/member.h"
#include "com/core/error.h"
#include "com/core/sec.h"
#include "http/request.h"
#include "http/router.h"

namespace zelvoh::com {

// Refusals of ExtractSec besides a token that does not open.
extern const Error ErrDeactivated;  // "member is deactivated"
extern const Error ErrBlocked;      // "member is blocked"
extern const Error ErrCrossSiteCookie;  // "cross-site request refused": a page of another site acted with the cookie

// The context of a request that has none: locale "fr_FR", every id "NoUID".
const Sec& NoSec();

// A rule run last on the finished context; an error refuses the request.
using SecCheck = std::function<Error(http::Request&, const Sec&)>;

// The context of the request. A token that is missing or does not open gives NoSec and
// "invalid Token. Error:" + the reason. A deactivated or blocked member of the token
// gives the finished context and ErrDeactivated or ErrBlocked, without running check;
// otherwise the finished context and check's verdict.
Result<Sec> ExtractSec(http::Request& r, const http::Params& params, const SecCheck& check);
// ExtractSec with a check that accepts everything.
Result<Sec> ExtractAllSecWithoutControl(http::Request& r, const http::Params& params);

// The member a token of the request's head alone (header, query or cookie; never the
// body) opens for, as the gates take it: its error when the token does not open, is the
// cookie of another site's action, or its member is unknown, deactivated or blocked. What
// is decided of a caller before its body is read.
Result<com::Member> MemberAdmittedAtHead(const http::Request& r);

// title client externalId gid mid ensemble -> method url ("ensemble" is a blank and the
// name of the requested device's ensemble, or nothing).
void LogRequestWithSec(http::Request& r, std::string_view title, const Sec& sec);

}  // namespace zelvoh::com
