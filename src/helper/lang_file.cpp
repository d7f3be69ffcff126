// The player's interface texts built into the program, answered when the repository holds
// no "static/assets/lang/app-lang.json". Each value is the UTF-8 text percent-encoded
// (letters, digits, "-" and "." kept) and then in standard base64. The full set of texts
// is a deployment asset placed in the repository.
#include "helper/lang_file.h"

namespace zelvoh::helper {

// Hands out a fixed JSON text compiled into the program, so the player's interface has words even
// on an empty repository. Helper::serveLangFile asks for it on each request it cannot serve from
// disk: when the repository's own file is absent, and also when that file's path resolves outside
// the repository. Nothing is parsed or checked on the way, so the bytes below go out as they stand
// with status 200 and type application/json, and a stray comma here would reach the client as
// broken JSON.
std::string_view LangBytes() {
  // The raw literal takes tabs, line breaks and quotes as written, starting at the opening brace
  // with no line break before it, and ends only at the closing parenthesis followed by LANG and a
  // quote, so that sequence must not occur in the text. The length is counted at compile time up
  // to the first null character. Every locale carries the same ten keys; keep them aligned when
  // adding one. A new value must be percent-encoded before base64: a space becomes %20 first, and
  // a reader undoes the two steps in reverse.
  static constexpr std::string_view bytes = R"LANG({
	"ar_SA": {
		"Actions": "JUQ4JUE1JUQ4JUFDJUQ4JUIxJUQ4JUE3JUQ4JUExJUQ4JUE3JUQ4JUFB",
		"Cancel": "JUQ4JUE1JUQ5JTg0JUQ4JUJBJUQ4JUE3JUQ4JUEx",
		"Close": "JUQ4JUE1JUQ4JUJBJUQ5JTg0JUQ4JUE3JUQ5JTgy",
		"Loading": "JUQ4JUFDJUQ4JUE3JUQ4JUIxJTIwJUQ4JUE3JUQ5JTg0JUQ4JUFBJUQ4JUFEJUQ5JTg1JUQ5JThBJUQ5JTg0",
		"Next": "JUQ4JUE3JUQ5JTg0JUQ4JUFBJUQ4JUE3JUQ5JTg0JUQ5JThB",
		"Off-line": "JUQ4JUJBJUQ5JThBJUQ4JUIxJTIwJUQ5JTg1JUQ4JUFBJUQ4JUI1JUQ5JTg0",
		"Pause": "JUQ4JUE1JUQ5JThBJUQ5JTgyJUQ4JUE3JUQ5JTgxJTIwJUQ5JTg1JUQ4JUE0JUQ5JTgyJUQ4JUFB",
		"Play": "JUQ4JUFBJUQ4JUI0JUQ4JUJBJUQ5JThBJUQ5JTg0",
		"Settings": "JUQ4JUE3JUQ5JTg0JUQ4JUE1JUQ4JUI5JUQ4JUFGJUQ4JUE3JUQ4JUFGJUQ4JUE3JUQ4JUFB",
		"Volume": "JUQ5JTg1JUQ4JUIzJUQ4JUFBJUQ5JTg4JUQ5JTg5JTIwJUQ4JUE3JUQ5JTg0JUQ4JUI1JUQ5JTg4JUQ4JUFB"
	},
	"de_DE": {
		"Actions": "QWt0aW9uZW4=",
		"Cancel": "QWJicmVjaGVu",
		"Close": "U2NobGllJUMzJTlGZW4=",
		"Loading": "V2lyZCUyMGdlbGFkZW4=",
		"Next": "V2VpdGVy",
		"Off-line": "T2ZmbGluZQ==",
		"Pause": "UGF1c2U=",
		"Play": "QWJzcGllbGVu",
		"Settings": "RWluc3RlbGx1bmdlbg==",
		"Volume": "TGF1dHN0JUMzJUE0cmtl"
	},
	"en_US": {
		"Actions": "QWN0aW9ucw==",
		"Cancel": "Q2FuY2Vs",
		"Close": "Q2xvc2U=",
		"Loading": "TG9hZGluZw==",
		"Next": "TmV4dA==",
		"Off-line": "T2ZmLWxpbmU=",
		"Pause": "UGF1c2U=",
		"Play": "UGxheQ==",
		"Settings": "U2V0dGluZ3M=",
		"Volume": "Vm9sdW1l"
	},
	"es_ES": {
		"Actions": "QWNjaW9uZXM=",
		"Cancel": "Q2FuY2VsYXI=",
		"Close": "Q2VycmFy",
		"Loading": "Q2FyZ2FuZG8=",
		"Next": "U2lndWllbnRl",
		"Off-line": "U2luJTIwY29uZXhpJUMzJUIzbg==",
		"Pause": "UGF1c2E=",
		"Play": "UmVwcm9kdWNpcg==",
		"Settings": "QWp1c3Rlcw==",
		"Volume": "Vm9sdW1lbg=="
	},
	"fr_FR": {
		"Actions": "QWN0aW9ucw==",
		"Cancel": "QW5udWxlcg==",
		"Close": "RmVybWVy",
		"Loading": "Q2hhcmdlbWVudA==",
		"Next": "U3VpdmFudA==",
		"Off-line": "SG9ycyUyMGxpZ25l",
		"Pause": "UGF1c2U=",
		"Play": "TGVjdHVyZQ==",
		"Settings": "UiVDMyVBOWdsYWdlcw==",
		"Volume": "Vm9sdW1l"
	},
	"it_IT": {
		"Actions": "QXppb25p",
		"Cancel": "QW5udWxsYQ==",
		"Close": "Q2hpdWRp",
		"Loading": "Q2FyaWNhbWVudG8=",
		"Next": "QXZhbnRp",
		"Off-line": "T2ZmbGluZQ==",
		"Pause": "UGF1c2E=",
		"Play": "Umlwcm9kdWNp",
		"Settings": "SW1wb3N0YXppb25p",
		"Volume": "Vm9sdW1l"
	},
	"ja_JP": {
		"Actions": "JUUzJTgyJUEyJUUzJTgyJUFGJUUzJTgyJUI3JUUzJTgzJUE3JUUzJTgzJUIz",
		"Cancel": "JUUzJTgyJUFEJUUzJTgzJUEzJUUzJTgzJUIzJUUzJTgyJUJCJUUzJTgzJUFC",
		"Close": "JUU5JTk2JTg5JUUzJTgxJTk4JUUzJTgyJThC",
		"Loading": "JUU4JUFBJUFEJUUzJTgxJUJGJUU4JUJFJUJDJUUzJTgxJUJGJUU0JUI4JUFE",
		"Next": "JUU2JUFDJUExJUUzJTgxJUI4",
		"Off-line": "JUUzJTgyJUFBJUUzJTgzJTk1JUUzJTgzJUE5JUUzJTgyJUE0JUUzJTgzJUIz",
		"Pause": "JUU0JUI4JTgwJUU2JTk5JTgyJUU1JTgxJTlDJUU2JUFEJUEy",
		"Play": "JUU1JTg2JThEJUU3JTk0JTlG",
		"Settings": "JUU4JUE4JUFEJUU1JUFFJTlB",
		"Volume": "JUU5JTlGJUIzJUU5JTg3JThG"
	},
	"ko_KR": {
		"Actions": "JUVDJTlFJTkxJUVDJTk3JTg1",
		"Cancel": "JUVDJUI3JUE4JUVDJTg2JThD",
		"Close": "JUVCJThCJUFCJUVBJUI4JUIw",
		"Loading": "JUVCJUExJTlDJUVCJTkzJTlDJTIwJUVDJUE0JTkx",
		"Next": "JUVCJThCJUE0JUVDJTlEJThD",
		"Off-line": "JUVDJTk4JUE0JUVEJTk0JTg0JUVCJTlEJUJDJUVDJTlEJUI4",
		"Pause": "JUVDJTlEJUJDJUVDJThCJTlDJTIwJUVDJUEwJTk1JUVDJUE3JTgw",
		"Play": "JUVDJTlFJUFDJUVDJTgzJTlE",
		"Settings": "JUVDJTg0JUE0JUVDJUEwJTk1",
		"Volume": "JUVCJUIzJUJDJUVCJUE1JUE4"
	},
	"pt_PT": {
		"Actions": "QSVDMyVBNyVDMyVCNWVz",
		"Cancel": "Q2FuY2VsYXI=",
		"Close": "RmVjaGFy",
		"Loading": "QSUyMGNhcnJlZ2Fy",
		"Next": "U2VndWludGU=",
		"Off-line": "T2ZmbGluZQ==",
		"Pause": "UGF1c2E=",
		"Play": "UmVwcm9kdXppcg==",
		"Settings": "RGVmaW5pJUMzJUE3JUMzJUI1ZXM=",
		"Volume": "Vm9sdW1l"
	},
	"ru_RU": {
		"Actions": "JUQwJTk0JUQwJUI1JUQwJUI5JUQxJTgxJUQxJTgyJUQwJUIyJUQwJUI4JUQxJThG",
		"Cancel": "JUQwJTlFJUQxJTgyJUQwJUJDJUQwJUI1JUQwJUJEJUQwJUIw",
		"Close": "JUQwJTk3JUQwJUIwJUQwJUJBJUQxJTgwJUQxJThCJUQxJTgyJUQxJThD",
		"Loading": "JUQwJTk3JUQwJUIwJUQwJUIzJUQxJTgwJUQxJTgzJUQwJUI3JUQwJUJBJUQwJUIw",
		"Next": "JUQwJTk0JUQwJUIwJUQwJUJCJUQwJUI1JUQwJUI1",
		"Off-line": "JUQwJTlFJUQxJTg0JUQwJUJCJUQwJUIwJUQwJUI5JUQwJUJE",
		"Pause": "JUQwJTlGJUQwJUIwJUQxJTgzJUQwJUI3JUQwJUIw",
		"Play": "JUQwJTkyJUQwJUJFJUQxJTgxJUQwJUJGJUQxJTgwJUQwJUJFJUQwJUI4JUQwJUI3JUQwJUIyJUQwJUI1JUQxJTgxJUQxJTgyJUQwJUI4",
		"Settings": "JUQwJTlEJUQwJUIwJUQxJTgxJUQxJTgyJUQxJTgwJUQwJUJFJUQwJUI5JUQwJUJBJUQwJUI4",
		"Volume": "JUQwJTkzJUQxJTgwJUQwJUJFJUQwJUJDJUQwJUJBJUQwJUJFJUQxJTgxJUQxJTgyJUQxJThD"
	},
	"zh_CN": {
		"Actions": "JUU2JTkzJThEJUU0JUJEJTlD",
		"Cancel": "JUU1JThGJTk2JUU2JUI2JTg4",
		"Close": "JUU1JTg1JUIzJUU5JTk3JUFE",
		"Loading": "JUU1JThBJUEwJUU4JUJEJUJEJUU0JUI4JUFE",
		"Next": "JUU0JUI4JThCJUU0JUI4JTgwJUU5JUE2JTk2",
		"Off-line": "JUU3JUE2JUJCJUU3JUJBJUJG",
		"Pause": "JUU2JTlBJTgyJUU1JTgxJTlD",
		"Play": "JUU2JTkyJUFEJUU2JTk0JUJF",
		"Settings": "JUU4JUFFJUJFJUU3JUJEJUFF",
		"Volume": "JUU5JTlGJUIzJUU5JTg3JThG"
	}
})LANG";
  // Only a pointer and a length are returned; the text is not copied. The view stays valid after
  // the call because the literal lives as long as the program, so a response may still be sending
  // it once the handler has returned. As the view is a compile-time constant that nothing
  // modifies, requests on several threads can call this at once without a lock.
  return bytes;
}

}  // namespace zelvoh::helper
