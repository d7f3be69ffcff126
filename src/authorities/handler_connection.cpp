// Member sessions: sign-in with a key or from ciphered credentials, sign-out, token
// renewal and the check of a token against ciphered credentials. A sign-in is only its
// token: besides it the server keeps the member's activity, its identification flag and
// the journal.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authorities/handler.h"
#include "com/accounts/account_storage.h"
#include "com/accounts/activities.h"
#include "com/accounts/contact.h"
#include "com/accounts/member.h"
#include "com/accounts/member_links.h"
#include "com/core/credentials.h"
#include "com/core/log.h"
#include "com/core/strings.h"
#include "com/core/token.h"
#include "com/lists/transactions_storage.h"
#include "com/web/cookies.h"
#include "com/web/refusal_log.h"
#include "com/web/request_helpers.h"
#include "com/web/request_log.h"
#include "com/web/responders.h"
#include "com/web/sec_context.h"
#include "com/web/write_budget.h"
#include "http/host_port.h"
#include "http/work_pool.h"

namespace zelvoh::authorities {

using namespace zelvoh::com;

namespace {

// Every sign-in with a key is recorded in this locale.
constexpr const char* ConnectLocale = "fr_FR";

std::string TrimmedFormValue(http::Request& r, const std::string& key) { return TrimSpace(r.FormValue(key)); }

// A form that could not be read whole is refused rather than read in part.
bool RefusedForm(http::ResponseWriter& w, http::Request& r) {
  r.ParseForm();
  if (!r.BodyError()) return false;
  RespondErrorAsAMessage(w, r, r.BodyError(), 400);
  return true;
}

// The details of a sign-in or sign-out transaction. The journal keeps no bearer token.
void AddSessionDetails(Transaction& t, const Sec& sec, const Member& member) {
  Sec recorded = sec;
  recorded.Token.clear();
  t.DefineObject(member);
  t.AddDetail("sec", recorded);
  t.AddDetail("member", member);
  t.AddDetail("memberLink", member.PageLink());
}

}  // namespace

void Handler::connect(http::ResponseWriter& w, http::Request& r, const http::Params&) {
  WriteAllowCrossOriginHeaders(w, r);
  if (RefusedForm(w, r)) return;
  // A sign-in writes the journal and may write the member durably: off the I/O thread.
  http::RunOn(signIns_, w, r, [this, &w, &r] {
    GidMid who = NewGidMidFromString(r.FormValue("gid-mid"));
    if (IsNoUID(who.Mid)) {
      const std::string gid = TrimmedFormValue(r, "gid");
      const std::string mid = TrimmedFormValue(r, "mid");
      const std::string email = TrimmedFormValue(r, "email");
      const std::string phone = TrimmedFormValue(r, "phone");
      if (!gid.empty()) who.Gid = gid;
      if (!mid.empty()) {
        who.Mid = mid;
      } else if (!email.empty()) {
        who.Mid = SharedAccountStorage().MidFromEmailInGid(Email{email}, who.Gid);
      } else if (!phone.empty()) {
        who.Mid = SharedAccountStorage().MidFromPhoneInGid(Phone{phone}, who.Gid);
      }
    }
    // A key in the URL would stay in logs and histories: only the body's counts.
    const std::string key = TrimSpace(r.PostFormValue("key"));
    if (key.empty()) {
      RespondMessage(w, r, "No key", 403);
      return;
    }
    const std::string address = ClientAddress(r.RemoteAddr);
    // From here on the stored member's own ids count, never the text the client wrote: a
    // group spelled otherwise is another member, which does not exist.
    auto [member, missing] = SharedAccountStorage().GetMember(who);
    if (missing || member.Gid != who.Gid) {
      RespondMessage(w, r, "Invalid member", 403);
      return;
    }
    const std::string attempt = AttemptLimiter::Key(member.Gid + "-" + member.Mid, address);
    if (RefusedWhileLockedOut(limiter_, w, r, attempt)) return;
    if (!limiter_.Check(attempt, key, member.Key)) {
      RespondMessage(w, r, "Invalid key", 403);
      return;
    }
    // Each sign-in is stored: it is written within the budget of the member it names.
    if (RefusedBeyondSignInBudget(w, r, member)) return;
    onConnectionSuccess(w, r, member.Gid, member.Mid, ConnectLocale, r.Header.Get("User-Agent"), address,
                        FullHostFrom(r));
  });
}

void Handler::autoConnect(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  WriteAllowCrossOriginHeaders(w, r);
  if (RefusedForm(w, r)) return;
  // A sign-in writes the journal and may write the member durably: off the I/O thread.
  http::RunOn(signIns_, w, r, [this, &w, &r, params] {
    // The current sign-in, when the request carries one, is replaced only when asked to
    // or when it was itself made by replication.
    std::optional<Member> previous;
    if (auto [sec, err] = ExtractAllSecWithoutControl(r, params); !err) {
      Member current = sec.PayloadMember();
      if (params.ByName("Replace") != "true" && !current.HasBeenAutoReplicated) {
        RespondMessage(w, r, "Session replacement is not allowed", 403);
        return;
      }
      previous = current;
    }

    const std::string ciphered = ReplaceAll(r.Header.Get("AuthorizationCiphered"), "Bearer ", "");
    auto [credentials, credentialsErr] = CredentialsFrom(ciphered, clock_);
    if (credentialsErr == ErrStTooLate) {
      RespondErrorAsAMessage(w, r, credentialsErr, 410);
      return;
    }
    if (credentialsErr) {
      RespondMessage(w, r, "Invalid credentials", 403);
      return;
    }
    const std::string address = ClientAddress(r.RemoteAddr);
    const std::string attempt = AttemptLimiter::Key(credentials.Gid + "-" + credentials.Mid, address);
    if (RefusedWhileLockedOut(limiter_, w, r, attempt)) return;

    {
      std::lock_guard rotation(keyRotation_);
      auto [member, missing] = SharedAccountStorage().GetMember(GidMid{credentials.Gid, credentials.Mid});
      if (previous) {
        const Member& newcomer = missing ? NoBody() : member;
        if (newcomer.GetLevel(NoUID) < previous->GetLevel(NoUID) && !previous->HasBeenAutoReplicated) {
          RespondMessage(w, r, "attempt to shouldReplace a member with higher level.", 406);
          return;
        }
      }
      if (missing || member.Gid != credentials.Gid) {
        RespondMessage(w, r, "Invalid member", 403);
        return;
      }
      if (!limiter_.Check(attempt, credentials.Key, member.Key)) {
        RespondMessage(w, r, "Invalid key", 403);
        return;
      }
      // Refused before the key turns, so that the credentials still serve later.
      if (RefusedBeyondSignInBudget(w, r, member)) return;
      // A new key makes these credentials serve once.
      // Only the key changes: an edit stored since the member was read stays.
      if (!member.DontResetTheKeyAutomatically) {
        auto rotation = [](Member& stored) {
          if (!stored.DontResetTheKeyAutomatically) stored.ResetKey();
        };
        if (SharedAccountStorage().UpdateMember(member.GidMid(), rotation, DurableCoder)) {
          RespondMessage(w, r, "Member commit did fail. Please contact the support", 403);
          return;
        }
      }
    }

    // The member pages call this route from this machine and pass on their own caller's
    // description; any other client is described by its own request.
    const bool fromMemberPages = http::IsLoopbackAddress(address);
    auto passedOn = [&](const char* key, std::string own) {
      if (!fromMemberPages) return own;
      std::string given = r.FormValue(key);
      return given.empty() ? own : given;
    };
    std::string locale = r.FormValue("locale");
    if (locale.empty()) locale = LocaleFromRequest(r);
    const std::string userAgent = passedOn("userAgent", r.Header.Get("User-Agent"));
    const std::string remoteAddr = passedOn("remoteAddr", address);
    const std::string host = passedOn("host", FullHostFrom(r));
    onConnectionSuccess(w, r, credentials.Gid, credentials.Mid, locale, userAgent, remoteAddr, host);
  });
}

void Handler::disconnect(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  WriteAllowCrossOriginHeaders(w, r);
  // The sign-out is journalled: off the I/O thread too.
  http::RunOn(signIns_, w, r, [this, &w, &r, params] { disconnectNow(w, r, params); });
}

void Handler::disconnectNow(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [sec, err] = ExtractAllSecWithoutControl(r, params);
  // Already expired: the browser drops it, also when the sign-out is not journalled.
  SetCookieValue(w, r, TokenCookieName, "", Nanoseconds(-1), clock_);
  // Ends after the answer is written.
  std::optional<TransactionScope> transaction;
  // A page or a script signing out in a loop: its lines once a minute.
  if (err) {
    LogRefusal(r, 200,
               fmt::format("Anonymous disconnection ip: {} userAgent: {} locale: {}", sec.RemoteAddr, sec.UserAgent,
                           sec.Locale));
  } else {
    // A sign-out is journalled for the member of its token, within that member's budget.
    if (RefusedBeyondSignInBudget(w, r, sec.PayloadMember())) return;
    transaction.emplace(SharedTransactionStorage(), TransactionsNatures.DidDisconnect, sec);
    AddSessionDetails(**transaction, sec, sec.Member());
    LogRefusal(r, 200,
               fmt::format("Disconnection of {} ip: {} userAgent: {} locale: {}",
                           DescribeIdentification(sec.ReqGid + "-" + sec.ReqDid + "-" + sec.ReqMid, false),
                           sec.RemoteAddr, sec.UserAgent, sec.Locale));
  }
  RespondStatus(w, r, 200);
}

void Handler::refresh(http::ResponseWriter& w, http::Request& r, const http::Params&, const Sec& sec) {
  const Member member = MemberOfPayload(sec.Payload);
  if (member.Deactivated) {
    RespondStatus(w, r, 403);
    return;
  }
  const auto token = tokenOrRefusal(w, r, member.GidMid());
  if (!token) return;
  SetCookieValue(w, r, TokenCookieName, *token, TokenCookieLifetime(member), clock_);
  RespondJsonEncodedObject(w, r, TokenResponse{*token}, 200);
}

std::optional<Token> Handler::tokenOrRefusal(http::ResponseWriter& w, http::Request& r, const GidMid& gidMid) {
  SealedToken sealed = SealToken(NewTokenPayload(gidMid, clock_));
  if (sealed.EncodingError) {
    RespondMessage(w, r, "Encoding issue", 403);
    return std::nullopt;
  }
  if (sealed.EncryptionError) {
    RespondMessage(w, r, "Encryption issue", 403);
    return std::nullopt;
  }
  return sealed.Token;
}

void Handler::reflect(http::ResponseWriter& w, http::Request& r, const http::Params& params) {
  auto [sec, ignored] = ExtractAllSecWithoutControl(r, params);
  const Member member = sec.Member();
  auto [credentials, err] = CredentialsFrom(params.ByName("cipheredCredentials"), clock_);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 403);
    return;
  }
  if (member.Deactivated) {
    RespondMessage(w, r, "member is deactivated", 403);
    return;
  }
  if (credentials.Gid != member.Gid || credentials.Mid != member.Mid) {
    RespondMessage(w, r, "token and ciphered credentials are discordant", 403);
    return;
  }
  RespondIndentedJsonEncodedObject(w, r, nlohmann::ordered_json{{"sec", sec}, {"member", member}}, 200);
}

void Handler::onConnectionSuccess(http::ResponseWriter& w, http::Request& r, const Gid& gid, const Mid& mid,
                                  const std::string& locale, const std::string& userAgent,
                                  const std::string& remoteAddr, const std::string& host) {
  auto [response, err] = _onConnectionSuccess(w, r, gid, mid, locale, userAgent, remoteAddr, host);
  if (err) {
    RespondErrorAsAMessage(w, r, err, 403);
    return;
  }
  RespondJsonEncodedObject(w, r, response, 200);
}

Result<TokenResponse> Handler::_onConnectionSuccess(http::ResponseWriter& w, http::Request& r, const Gid& gid,
                                                    const Mid& mid, const std::string& locale,
                                                    const std::string& userAgent, const std::string& remoteAddr,
                                                    const std::string& host) {
  const TokenPayload payload = NewTokenPayload(GidMid{gid, mid}, clock_);
  SealedToken sealed = SealToken(payload);
  if (sealed.EncodingError) return {TokenResponse{}, WithPrefix("Payload encoding issue: ", sealed.EncodingError)};
  if (sealed.EncryptionError) {
    return {TokenResponse{}, WithPrefix("Token encryption issue: ", sealed.EncryptionError)};
  }
  AccountsDataStorage& registry = SharedAccountStorage();
  auto [member, missing] = registry.GetMember(GidMid{gid, mid});
  if (missing) {
    // Its token would open to nobody: none is issued.
    Log("ERROR: Connection success but member not found");
    return {TokenResponse{}, Error("Invalid member")};
  }

  // The activity and the journal keep the client's own texts, each within its bound.
  Sec sec = NoSec();
  sec.Token = sealed.Token;
  sec.Locale = StoredRequestText(locale);
  sec.Payload = payload;
  sec.ReqAcctId = AccTidOf(gid);
  sec.ReqGid = gid;
  sec.UserAgent = StoredRequestText(userAgent);
  sec.RemoteAddr = StoredRequestText(ClientAddress(remoteAddr));
  sec.Host = StoredRequestText(host);

  MemberActivity activity = SharedMembersActivitiesStorage().StoreActivityForMember(member, sec);
  Log("Connection success " + activity.Summary());
  // Written once, and only the flag: a member already identified is not written again.
  if (!member.HasBeenIdentified) {
    auto identified = [](Member& stored) { stored.HasBeenIdentified = true; };
    if (Error err = registry.UpdateMember(member.GidMid(), identified, DurableCoder)) {
      LogJoined("[connection] identification of ", member.GidMidString(), " not stored: ", err.Text());
    }
    member.HasBeenIdentified = true;
  }
  TransactionScope transaction(SharedTransactionStorage(), TransactionsNatures.DidConnect, sec);
  AddSessionDetails(*transaction, sec, member);
  SetCookieValue(w, r, TokenCookieName, sealed.Token, TokenCookieLifetime(member), clock_);
  return {TokenResponse{sealed.Token}, Error()};
}

}  // namespace zelvoh::authorities
