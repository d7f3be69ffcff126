/*
 * Checks what a client receives from the responders and what goes to the log instead. A request
 * and a ResponseRecorder are passed to a responder, then the status, headers and body are read
 * back. Error answers go through several changes on the way: repository paths are shortened,
 * storage failures get their own status and words, and a page of the same site reads them in its
 * language. Origin lists, the repository path, the page messenger and the translations are shared
 * by the process, so tests set them up first, and restore them or use names of their own. Warnings
 * limited by client or origin also carry over between tests.
 */
#include "com/web/responders.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "com/core/clock.h"
#include "com/core/file_system.h"
#include "com/core/locale.h"
#include "com/core/once_per_period.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/version.h"
#include "com/web/page_messages.h"
#include "http/response_recorder.h"
#include "test_support.h"
#include "web_support.h"

namespace zelvoh::com {
namespace {

using nlohmann::ordered_json;
using testing::LogCapture;
using testing::OriginListsFixture;

// Without an Origin header the origin is taken from the host, and localhost is local whatever the
// lists hold. Such a request therefore adds no origin warning to the log, which the tests that
// count log lines rely on.
http::Request LocalRequest(std::string_view target = "/x") {
  auto r = http::Request::New("GET", target);
  r.Host = "localhost:8972";
  return r;
}

TEST(Responders, MessageBodyIsTheFixedFormWithAJsonString) {
  EXPECT_EQ(MessageBody("plain text"), "{\"message\": \"plain text\" }");
  std::string tricky = "say \"hi\" \\ to Zoë, 東京\n\ttab\x01";
  std::string body = MessageBody(tricky);
  // Parsing the body back proves the escaping both ways: the text returns unchanged, and a quote
  // inside it cannot end the string early and add a second key.
  auto parsed = ordered_json::parse(body);
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed["message"], tricky);
  // Letters outside ASCII stay as they are; only quotes, backslashes and controls are escaped.
  EXPECT_NE(body.find("Zoë, 東京"), std::string::npos);
  EXPECT_NE(body.find("\\\"hi\\\""), std::string::npos);
  // Bytes that are not UTF-8 still give a body that parses.
  EXPECT_NO_THROW(ordered_json::parse(MessageBody("bad \xff byte")));
}

TEST(Responders, RespondMessageWritesHeadersStatusAndBody) {
  OriginListsFixture lists("", "example.com");
  http::ResponseRecorder w;
  auto r = LocalRequest();
  RespondMessage(w, r, "nope", 403);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "{\"message\": \"nope\" }");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), "http://localhost:8972");

  http::ResponseRecorder e;
  RespondErrorAsAMessage(e, r, Error("member is deactivated"), 401);
  EXPECT_EQ(e.Code(), 401);
  EXPECT_EQ(e.Body(), "{\"message\": \"member is deactivated\" }");
}

// Every way an error becomes an answer names files from the repository root; the log
// keeps the text as it was.
TEST(Responders, AnswersNameFilesFromTheRepositoryRoot) {
  OriginListsFixture lists("", "");
  const std::string saved = RepositoryPath;
  RepositoryPath = "/srv/zelvoh-answers/repo";
  // Holds a reference, so the saved path must be declared before it and thus be destroyed after
  // it. Restoring in a destructor also covers an early exit, such as a parse that throws.
  struct Restore {
    const std::string& saved;
    ~Restore() { RepositoryPath = saved; }
  } restore{saved};
  auto r = LocalRequest();
  const std::string raw = "stat /srv/zelvoh-answers/repo/stocks/catalogs/c/n/x.mp3: no such file or directory";
  const std::string shown = "stat /stocks/catalogs/c/n/x.mp3: no such file or directory";
  LogCapture capture;
  auto messageOf = [](const http::ResponseRecorder& w) { return ordered_json::parse(w.Body())["message"]; };
  http::ResponseRecorder message;
  RespondMessage(message, r, raw, 417);
  EXPECT_EQ(messageOf(message), shown);
  http::ResponseRecorder error;
  RespondErrorAsAMessage(error, r, Error(raw), 417);
  EXPECT_EQ(messageOf(error), shown);
  http::ResponseRecorder repository;
  RespondMessage(repository, r, raw, 412);
  EXPECT_EQ(messageOf(repository), shown);
  http::ResponseRecorder encoded;
  // A plain string is a JSON value too, so the encoder has to shorten paths as the message
  // responders do.
  RespondJsonEncodedObject(encoded, r, raw, 404);
  EXPECT_EQ(ordered_json::parse(encoded.Body()), shown);
  // The folder itself, and a folder that only begins with the same letters.
  http::ResponseRecorder others;
  // The root alone turns into "/", so "repo:" leaves "/:". In "repository" the match ends in the
  // middle of a name, and the path stays as it is.
  RespondMessage(others, r, "open /srv/zelvoh-answers/repo: denied; /srv/zelvoh-answers/repository/x", 417);
  EXPECT_EQ(messageOf(others), "open /: denied; /srv/zelvoh-answers/repository/x");
  PageMessage page = NewPageMessage(r, "en_US", "t", "", raw, NoBody());
  EXPECT_EQ(page.Message, shown);
  // The log may hold other lines as well, so the search asks only that one of them carries the
  // full path.
  bool logged = false;
  for (const auto& line : capture.Lines()) logged = logged || line.find(raw) != std::string::npos;
  EXPECT_TRUE(logged);
}

// The shipped translations under locales of these tests' own ("qf_FR" speaks the shipped
// French), so that the answers of other tests keep their texts.
void LoadShippedTranslations() {
  // The static initializer runs the lambda once, however many tests call this function. A second
  // run would fail, as copy_file throws when the target already exists.
  static const bool loaded = [] {
    static zelvoh::testing::TempDir folder;
    const std::string shipped = std::string(ZELVOH_SOURCE_DIR) + "/seed/repository/stocks/locales/main_";
    // Writing std::pair on the first entry gives the list its element type; bare braces throughout
    // would leave the compiler nothing to deduce it from.
    for (const auto& [own, shippedLocale] : {std::pair{"qf_FR", "fr_FR"}, {"qi_IT", "it_IT"}, {"qe_ES", "es_ES"}}) {
      std::filesystem::copy_file(shipped + shippedLocale + ".strings",
                                 folder.Path() + "/main_" + std::string(own) + ".strings");
    }
    Loc().LoadFromStringsFiles({"main"}, {"qf_FR", "qi_IT", "qe_ES"}, folder.Path());
    return true;
  }();
  (void)loaded;
}

// A server message reaches a page's script in the page's language (the request's locale:
// its query, else its cookie) when a page of this site sent the request and the
// translations hold the text; other clients read it as the route gives it. A no-room
// error never shows its disk figures: they go to the log.
TEST(Responders, MessagesSpeakTheLanguageOfThePageThatAsked) {
  OriginListsFixture lists("", "");
  LoadShippedTranslations();
  // Built from the same constants as the storage layer's words, with the disk figures as the last
  // part. The rows marked NoRoom expect that part to be missing from the answer.
  const std::string full = std::string(NoRoomText) + ": " + std::string(NoRoomFullReason) +
                           ": 4096 bytes free on the repository's disk, below its floor of 10485760";
  const std::string unwritable =
      std::string(NoRoomText) + ": " + std::string(NoRoomUnwritableReason) + ": read-only file system";
  struct Case {
    const char* name;
    std::string message;
    std::string site;    // "Sec-Fetch-Site", none when empty
    std::string cookie;  // the "locale" cookie
    std::string query;   // the "locale" query value
    std::string shown;
    ErrorCause cause = ErrorCause::Other;  // the storage layer's mark of the failure answered
  };
  // Three things decide the text. The locale comes from the query, then the cookie. Only
  // "same-origin", in whatever letter case, asks for a translation; "same-site", "cross-site" or
  // no header leaves the route's text. The cause then outranks the message: a rename error marked
  // NoRoom reads as a full disk, while the same words without the mark pass through unchanged.
  const Case cases[] = {
      {"sign-in refused, French page", "Invalid key", "same-origin", "qf_FR", "", "Clé invalide"},
      {"sign-in refused, the query names the page's language", "Invalid key", "same-origin", "qf_FR", "qi_IT",
       "Chiave non valida"},
      {"write budget spent, Spanish page", "Too many writes, retry later", "same-origin", "qe_ES", "",
       "Demasiadas escrituras, inténtelo de nuevo más tarde"},
      {"write budget spent, the header's case", "Too many writes, retry later", "Same-Origin", "qi_IT", "",
       "Troppi salvataggi, riprovi più tardi"},
      {"disk below its floor, French page", full, "same-origin", "qf_FR", "",
       "Rien ne peut être enregistré pour le moment : le disque est plein.", ErrorCause::NoRoom},
      {"repository read-only, Italian page", unwritable, "same-origin", "", "qi_IT",
       "Al momento non è possibile salvare nulla: l'archivio non è scrivibile.", ErrorCause::Unwritable},
      {"a disk found full on the way, French page", "rename /r/.l.json.tmp1-1 /r/l.json: no space left on device",
       "same-origin", "qf_FR", "", "Rien ne peut être enregistré pour le moment : le disque est plein.",
       ErrorCause::NoRoom},
      {"a message without translation stays", "invalid GidMid: NoUID-M", "same-origin", "qf_FR", "",
       "invalid GidMid: NoUID-M"},
      {"a player or a tool reads the route's text", "Invalid key", "", "qf_FR", "qf_FR", "Invalid key"},
      {"a page of another site reads the route's text", "Invalid key", "cross-site", "qf_FR", "", "Invalid key"},
      {"a page of the same site on another port too", "Too many writes, retry later", "same-site", "qe_ES", "",
       "Too many writes, retry later"},
      {"a tool never reads the disk's figures", full, "", "", "", "insufficient storage: the disk is full",
       ErrorCause::NoRoom},
      {"nor the step that met the floor", "addPackage: tar.Untar" + full, "", "", "",
       "insufficient storage: the disk is full", ErrorCause::NoRoom},
      {"the words without the mark are a message like any", "Endpoints \"/x: no space left on device/\" are disabled",
       "same-origin", "qf_FR", "", "Endpoints \"/x: no space left on device/\" are disabled"},
  };
  int client = 0;
  for (const auto& c : cases) {
    auto r = LocalRequest(c.query.empty() ? "/authorities/connect" : "/authorities/connect?locale=" + c.query);
    // An empty column means that the header is not sent at all, which is how a player or a tool
    // appears here.
    if (!c.site.empty()) r.Header.Set("Sec-Fetch-Site", c.site);
    if (!c.cookie.empty()) r.Header.Set("Cookie", "locale=" + c.cookie);
    // Each case from a client of its own: a client's repeated refusals are logged once a minute.
    r.RemoteAddr = "192.0.2." + std::to_string(++client) + ":4000";
    LogCapture capture;
    http::ResponseRecorder w;
    // A marked failure is answered as the room guard answers, whatever status the route gave.
    const Error err(c.message, c.cause);
    RespondErrorAsAMessage(w, r, err, 417);
    // The route's 417 survives only for unmarked errors. Taking the expectation from IsNoRoomError
    // keeps it in step with the mark, so a new row needs no status column.
    EXPECT_EQ(w.Code(), IsNoRoomError(err) ? NoRoomStatus : 417) << c.name;
    EXPECT_EQ(ordered_json::parse(w.Body())["message"], c.shown) << c.name;
    // What was left out is in the log, whole.
    if (c.message.find("bytes free") != std::string::npos) {
      EXPECT_EQ(w.Body().find("bytes free"), std::string::npos) << c.name;
      bool logged = false;
      for (const auto& line : capture.Lines()) logged = logged || line.find("4096 bytes free") != std::string::npos;
      EXPECT_TRUE(logged) << c.name;
    }
  }
}

// A message page says the same: a no-room error in the page's words, without figures.
TEST(Responders, ErrorPagesGiveTheReasonInThePagesWordsWithoutFigures) {
  LoadShippedTranslations();
  // Stands in for the real page writer: it keeps the page it is handed and writes the status it is
  // given, so the test sees both as DisplayError decided them.
  struct Recording final : PageMessenger {
    PageMessage shown;
    void ContextJs(http::ResponseWriter&, http::Request&, const http::Params&) override {}
    void CookiesConsent(http::ResponseWriter&, http::Request&, const http::Params&) override {}
    void DisplayPageMessage(http::ResponseWriter& w, http::Request&, int status, const PageMessage& page) override {
      shown = page;
      w.WriteHeader(status);
    }
  };
  // The messenger is shared through a plain pointer, so the object is static and outlives the test
  // body. Restore then sets the pointer back to null, so that later tests do not reach this
  // recording.
  static Recording recording;
  SetSharedPageMessenger(&recording);
  struct Restore {
    ~Restore() { SetSharedPageMessenger(nullptr); }
  } restore;
  auto r = LocalRequest("/e/u");
  LogCapture capture;
  http::ResponseRecorder w;
  // The language is passed as an argument here, and the request carries neither a locale nor a
  // "Sec-Fetch-Site" header. The 417 handed over has to come out as 507 because of the NoRoom
  // mark.
  DisplayError(w, r,
               Error(std::string(NoRoomText) + ": " + std::string(NoRoomFullReason) + ": 4096 bytes free",
                     ErrorCause::NoRoom),
               417, "qe_ES");
  EXPECT_EQ(w.Code(), 507);
  EXPECT_EQ(recording.shown.Message, "No se puede guardar nada por el momento: el disco está lleno.");
  bool logged = false;
  for (const auto& line : capture.Lines()) logged = logged || line.find("4096 bytes free") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(Responders, JsonObjectsCompactIndentedAndUnencodable) {
  OriginListsFixture lists("", "");
  auto r = LocalRequest();
  // ordered_json keeps the order of insertion, so "b" must come out before "a"; the plain json
  // type would sort the keys and change both expected bodies.
  ordered_json value = {{"b", 1}, {"a", {{"c", "x"}}}, {"l", ordered_json::array()}};

  http::ResponseRecorder compact;
  RespondJsonEncodedObject(compact, r, value, 201);
  EXPECT_EQ(compact.Code(), 201);
  EXPECT_EQ(compact.Body(), R"({"b":1,"a":{"c":"x"},"l":[]})");
  EXPECT_EQ(compact.SentHeader().Get("Content-Type"), "application/json");

  http::ResponseRecorder indented;
  RespondIndentedJsonEncodedObject(indented, r, value, 200);
  EXPECT_EQ(indented.Body(), "{\n\t\"b\": 1,\n\t\"a\": {\n\t\t\"c\": \"x\"\n\t},\n\t\"l\": []\n}");

  // The JSON library writes NaN and infinity as null without complaint, so the responder has to
  // look for them itself. The bad number sits in an array inside the object, which shows that the
  // search goes below the top level. The requested 200 gives way to 412.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    http::ResponseRecorder w;
    ordered_json unencodable = {{"ok", 1}, {"deep", {1.5, bad}}};
    RespondJsonEncodedObject(w, r, unencodable, 200);
    EXPECT_EQ(w.Code(), 412);
    auto message = ordered_json::parse(w.Body())["message"].get<std::string>();
    EXPECT_EQ(message.rfind("Serialization error: ", 0), 0u) << message;
  }
  http::ResponseRecorder w;
  RespondIndentedJsonEncodedObject(w, r, ordered_json{{"x", -std::numeric_limits<double>::infinity()}}, 201);
  EXPECT_EQ(w.Code(), 412);
  // Pins the whole text once, including how negative infinity is spelled; the loop above compares
  // only the beginning.
  EXPECT_EQ(w.Body(), "{\"message\": \"Serialization error: json: unsupported value: -Inf\" }");
}

TEST(Responders, CrossOriginDecision) {
  OriginListsFixture lists("devbox", "example.com");
  struct {
    std::string origin, host;
    bool tls;
    std::string allowed;  // "" when none is written
    bool credentials;     // the member's cookie may go with it
  } cases[] = {
      {"", "localhost:8972", false, "http://localhost:8972", true},
      {"https://localhost:8972", "localhost:8972", true, "http://localhost:8972", true},
      {"http://localhost:3000", "localhost:8972", false, "http://localhost:3000", false},
      {"http://127.0.0.1:8972", "localhost:8972", false, "", false},
      {"http://devbox:3000", "api.example.com", true, "http://devbox:3000", true},
      {"app://-", "localhost:8972", false, "http://app://-", false},
      {"file://", "localhost:8972", false, "http://file://", false},
      {"https://player.example.com", "api.example.com", true, "https://player.example.com", true},
      {"http://player.example.com", "api.example.com", false, "https://player.example.com", true},
      {"https://evil.org", "api.example.com", true, "", false},
      {"https://example.com.evil.org", "api.example.com", true, "", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    http::ResponseRecorder w;
    auto r = http::Request::New("GET", "/p/q");
    r.Host = c.host;
    r.Tls = c.tls;
    if (!c.origin.empty()) r.Header.Set("Origin", c.origin);
    RespondStatus(w, r, 204);
    const auto& h = w.SentHeader();
    EXPECT_EQ(w.Code(), 204);
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    // A refusal leaves out the whole group of headers, yet the request is still answered 204. The
    // refused rows use different origins because a repeated one would write no second warning, so
    // a new refused row needs an origin of its own.
    if (c.allowed.empty()) {
      EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
      EXPECT_FALSE(h.Has("Access-Control-Allow-Methods"));
      EXPECT_FALSE(h.Has("Access-Control-Allow-Headers"));
      ASSERT_EQ(log.Lines().size(), 1u);
      std::string origin = c.origin.substr(c.origin.find("://") + 3);
      EXPECT_EQ(log.Lines()[0], "[WARNING] Un-certified origin: " + origin + " for " + c.host +
                                    "/p/q local: false electron: false");
    } else {
      // Comparing with "true" first lets an absent header count as no credentials, the same as any
      // other value.
      EXPECT_EQ(h.Get("Access-Control-Allow-Credentials") == "true", c.credentials) << c.origin;
      EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "DELETE, PUT, POST, GET, OPTIONS");
      EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
                "Content-Type, Cache-Control, Content-Verb, Authorization, AuthorizationCiphered, Respond, Invoke");
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

TEST(Responders, UncertifiedOriginLineHidesATokenInThePath) {
  OriginListsFixture lists("devbox", "example.com");
  // The path segment has to look like a token to be hidden. The rest of the path stays in the
  // line, so the log still tells which route was called.
  std::string token(96, 'c');
  LogCapture log;
  http::ResponseRecorder w;
  auto r = http::Request::New("POST", "/update/g-d-m/" + token);
  r.Host = "127.0.0.1:8973";
  // An origin of its own: each is warned about once an hour in the process.
  r.Header.Set("Origin", "https://token-path.evil.org");
  RespondStatus(w, r, 204);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].find(token), std::string::npos) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("/update/g-d-m/<token>"), std::string::npos) << log.Lines()[0];
}

// A page of one origin makes many requests: the warning is written for the first only,
// and for each other origin once.
TEST(Responders, UncertifiedOriginIsWarnedAboutOnceAnHour) {
  OriginListsFixture lists("devbox", "example.com");
  LogCapture log;
  // The two origins alternate, so remembering only the last one seen would give five lines instead
  // of two. They appear in no other test here, since an earlier warning within the hour would
  // silence them.
  for (const char* origin : {"https://repeated.evil.org", "https://repeated.evil.org", "http://127.0.0.2:9000",
                             "https://repeated.evil.org", "http://127.0.0.2:9000"}) {
    http::ResponseRecorder w;
    auto r = http::Request::New("GET", "/p/q");
    r.Host = "api.example.com";
    r.Header.Set("Origin", origin);
    RespondStatus(w, r, 204);
    // The limit touches the log alone; a repeated request is answered like the first.
    EXPECT_EQ(w.Code(), 204);
  }
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find("Un-certified origin: repeated.evil.org for"), std::string::npos) << log.Lines()[0];
  EXPECT_NE(log.Lines()[1].find("Un-certified origin: 127.0.0.2:9000 for"), std::string::npos) << log.Lines()[1];
}

TEST(OncePerPeriod, LetsAKeyThroughOncePerPeriodAndBoundsItsMemory) {
  ManualClock clock;
  // One hour and room for two keys. "a" and "b" fill it, so "c" is refused although it was never
  // seen before.
  OncePerPeriod once(clock, std::chrono::hours(1), 2);
  EXPECT_TRUE(once.First("a"));
  EXPECT_FALSE(once.First("a"));
  EXPECT_TRUE(once.First("b"));
  // Full: a third key waits for room, which an expired key gives back.
  EXPECT_FALSE(once.First("c"));
  clock.Advance(std::chrono::minutes(59));
  // A refused call must not start the period again: "a" is turned away at 59 minutes and still
  // passes at 60, counted from its first success.
  EXPECT_FALSE(once.First("a"));
  EXPECT_FALSE(once.First("c"));
  // The period ends at exactly one hour. "a" and "b" have both expired by then, so "a" enters
  // again and "c" finds room; its second call is refused as a repeat.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(once.First("a"));
  EXPECT_TRUE(once.First("c"));
  EXPECT_FALSE(once.First("c"));
}

TEST(Responders, PreflightHandlers) {
  OriginListsFixture lists("", "example.com");
  LogCapture log;
  http::Params none;
  {
    http::ResponseRecorder w;
    auto r = LocalRequest();
    AllowCors(w, r, none);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), "http://localhost:8972");
  }
  for (std::string origin : {"http://localhost:1", "https://evil.org"}) {
    http::ResponseRecorder w;
    auto r = LocalRequest();
    r.Header.Set("Origin", origin);
    AllowCorsForSSE(w, r, none);
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Headers"),
              "Content-Type, Cache-Control, Content-Verb, Authorization, Pragma");
  }
}

TEST(Responders, WipeOutCacheHeaderAndReachable) {
  OriginListsFixture lists("", "");
  http::ResponseRecorder w;
  auto r = LocalRequest();
  // With these headers left in place, a later step could answer 304 without a body. Removing them
  // from the request forces a full answer. Range is no validator and stays.
  r.Header.Set("If-None-Match", "\"abc\"");
  r.Header.Set("If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT");
  r.Header.Set("If-Range", "");
  r.Header.Set("Range", "bytes=0-1");
  Reachable(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  for (const auto& name : ValidatorHeaders()) {
    if (name != "If-Range") { EXPECT_FALSE(r.Header.Has(name)) << name; }
  }
  EXPECT_TRUE(r.Header.Has("If-Range"));  // an empty value is left alone
  EXPECT_EQ(r.Header.Get("Range"), "bytes=0-1");
  const auto& h = w.SentHeader();
  EXPECT_EQ(h.Get("Cache-Control"), "no-cache, private, max-age=0");
  EXPECT_EQ(h.Get("Pragma"), "no-cache");
  EXPECT_EQ(h.Get("X-Accel-Expires"), "0");
  // The date is the epoch written in local time, so west of Greenwich it falls on the last day of
  // 1969.
  std::string expires = h.Get("Expires");
  EXPECT_TRUE(expires.find("1970") != std::string::npos || expires.find("1969") != std::string::npos) << expires;
  // The parser expects GMT, so the last word, the local zone, is replaced before parsing. Only the
  // form of the date is checked, not the instant.
  EXPECT_TRUE(http::ParseHttpDate(expires.substr(0, expires.rfind(' ')) + " GMT")) << expires;
}

TEST(Responders, AddCacheControlKeepsWholeSeconds) {
  using namespace std::chrono;
  struct {
    nanoseconds lifetime;
    std::string value;
  } cases[] = {
      {nanoseconds(1), "public, max-age=0"},     {milliseconds(1900), "public, max-age=1"},
      {milliseconds(59900), "public, max-age=59"}, {hours(24), "public, max-age=86400"},
      {hours(24 * 365), "public, max-age=31536000"},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    auto r = LocalRequest();
    // A header is already set, and comparing the list of values shows that it is replaced: a
    // second value beside "no-cache" would fail.
    w.Header().Set("Cache-Control", "no-cache, private, max-age=0");
    // Fractions of a second are cut off, not rounded: 1900 ms gives 1 and 59900 ms gives 59.
    AddCacheControl(w, r, c.lifetime);
    EXPECT_EQ(w.Header().Values("Cache-Control"), std::vector<std::string>{c.value});
  }
}

TEST(Responders, FileFromBytesAndInvalidGidDid) {
  OriginListsFixture lists("", "");
  auto r = LocalRequest("/fleets/x/bad-id");
  {
    http::ResponseRecorder w;
    std::string content(200000, 'z');
    std::istringstream in(content);
    RespondFileFromBytes(w, r, in, "text/csv", int64_t(content.size()), 201, "list export.csv");
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Body(), content);
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), "200000");
    EXPECT_EQ(w.SentHeader().Get("Content-Disposition"), "attachment; filename=list export.csv");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/csv");
  }
  {
    http::ResponseRecorder w;
    RespondInvalidGidDid(w, r, " simple invalidity");
    EXPECT_EQ(w.Code(), 403);
    // Two blanks stand before "simple" because the message puts one after the path and the given
    // reason begins with another.
    EXPECT_EQ(w.Body(), "{\"message\": \"Invalid Group and/or Device id /fleets/x/bad-id  simple invalidity\" }");
  }
}

TEST(Responders, AttachmentNamesStandAsTheyAreUnlessAControlByteWouldReachTheHeader) {
  OriginListsFixture lists("", "");
  struct Row {
    std::string name, disposition;
  };
  // A line break in a name would end the header and start a new one. Such a name is sent twice: in
  // "filename" the CR, LF, colon, blank and equals sign each become "_", and in "filename*" they
  // are percent-encoded, so the real name survives. Blanks and letters outside ASCII do not
  // trigger this by themselves.
  const std::vector<Row> rows = {
      {"list export.csv", "attachment; filename=list export.csv"},
      {"Zoë.tar", "attachment; filename=Zoë.tar"},
      {"a\r\nSet-Cookie: x=1", "attachment; filename=\"a__Set-Cookie__x_1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {std::string("del\x7f"), "attachment; filename=\"del_\"; filename*=UTF-8''del%7F"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AttachmentDisposition(row.name), row.disposition);
    http::ResponseRecorder set;
    // The setter and the file responder must give the same value as the function called directly,
    // so a name cannot take a way around the encoding.
    SetAttachmentName(set, row.name);
    EXPECT_EQ(set.Header().Get("Content-Disposition"), row.disposition);
    http::ResponseRecorder sent;
    auto r = LocalRequest();
    std::istringstream in("x");
    RespondFileFromBytes(sent, r, in, "text/plain", 1, 200, row.name);
    EXPECT_EQ(sent.SentHeader().Get("Content-Disposition"), row.disposition);
  }
}

TEST(Responders, CopyUploadWritesHeldAndSpooledUploadsWhole) {
  testing::TempDir dir;
  const std::string big = std::string(200000, 'q') + "end";
  http::FormFile held;
  held.Content = "held bytes";
  http::FormFile spooled;
  spooled.TempPath = dir.Write("spool", big);
  http::FormFile gone;
  gone.TempPath = dir / "missing";
  // An upload lies either in memory, in Content, or in a file named by TempPath. Both kinds have
  // to arrive complete, and the "end" after the long run would be missing from a copy cut short.
  for (const auto& [upload, expected] : std::vector<std::pair<http::FormFile, std::string>>{
           {held, "held bytes"}, {spooled, big}}) {
    auto [file, err] = FS().Create(dir / "out");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(CopyUpload(upload, file));
    // Assigning an empty File lets go of the open one before its content is read back.
    file = File();
    EXPECT_EQ(testing::ReadRaw(dir / "out"), expected);
  }
  auto [file, err] = FS().Create(dir / "out");
  ASSERT_FALSE(err) << err.Text();
  Error missing = CopyUpload(gone, file);
  ASSERT_TRUE(missing);
  // The error has to name the spool file that could not be read, not the target.
  EXPECT_NE(missing.Text().find(dir / "missing"), std::string::npos) << missing.Text();
}

TEST(Responders, BodyCopyFailureIsLogged) {
  OriginListsFixture lists("", "");
  LogCapture log;
  http::ResponseRecorder w;
  // Makes the body write fail, so the count in the log line is 0. The status can no longer tell
  // the client anything, which leaves the log as the only trace.
  w.SetClientGone();
  auto r = LocalRequest();
  RespondBytes(w, r, "data", "text/plain", 200);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("Body copy did fail. Nb Of bytes:  0 Error: ", 0), 0u) << log.Lines()[0];
}

TEST(Responders, GetVersion) {
  OriginListsFixture lists("", "");
  http::ResponseRecorder w;
  auto r = LocalRequest();
  http::Params none;
  GetVersionHandler(w, r, none);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"version\":\"" + CurrentVersion.String() + "\"}");
  EXPECT_FALSE(w.SentHeader().Has("Cache-Control"));
}

// A rename the system refuses for want of room (a folder that must grow a block on a full
// disk) carries the no-room mark as every other system error does, and is answered 507
// with the room guard's words. The kernel is made to refuse every rename with ENOSPC in a
// child process of its own, by a seccomp filter: no disk can be made to do so reliably.
TEST(Responders, ARenameThatFindsNoRoomIsAnswered507) {
  testing::TempDir dir;
  const std::string from = dir.Write("a.json", "{}");
  const std::string to = dir / "b.json";
  OriginListsFixture lists("", "");
  auto r = LocalRequest();
  // A seccomp filter cannot be taken off again, so it is set in a child and the parent keeps its
  // renames. The source file is written before the fork, ahead of the filter.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number and compares it with the three renames. A jump counts from the
    // following instruction, so 3, 2 and 1 all land on the last one, which returns ENOSPC; other
    // calls fall through to ALLOW. An added comparison has to raise the offsets above it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // A process without privileges may install a filter only after giving up new ones, so the
    // order of the two calls matters.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(100);
    // Test failures recorded in the child would not reach the parent, so each check sets one bit
    // of the exit code. The child leaves by _exit, which runs no destructors, so the folder it
    // shares with the parent is not removed under it.
    int failed = 0;
    FileSystem plain;
    const Error renamed = plain.Rename(from, to);
    // The refused rename left both names as they were, so the same pair can be used again.
    const Error placed = plain.RenameNoReplace(from, to);
    if (!IsNoRoomError(renamed)) failed |= 1;
    if (!IsNoRoomError(placed)) failed |= 2;
    http::ResponseRecorder w;
    RespondErrorAsAMessage(w, r, renamed, 417);
    if (w.Code() != 507) failed |= 4;
    // The answer must hold the room guard's words and must not hold the folder that the system
    // error names.
    if (w.Body().find(NoRoomText) == std::string::npos || w.Body().find(dir.Path()) != std::string::npos) failed |= 8;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // This has to come before the bit checks: 100 contains the bit for 4 and would be reported as a
  // wrong status. The four bits add up to 15 at most, so a failed check cannot be mistaken for it.
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter can be set here";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "Rename lost the mark";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "RenameNoReplace lost the mark";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "not answered 507";
  EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "not the room guard's words, or a path shown";
}

}  // namespace
}  // namespace zelvoh::com
