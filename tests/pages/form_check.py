#!/usr/bin/env python3
"""Uses the member pages in headless Chromium as their callers would.

Usage: form_check.py <plan.json> <stored.json>  (run by the HelperFormsCheck test)

For each caller of the plan, the browser is signed in with the caller's token cookie and
opens the caller's entry pages, then the pages their links lead to. On every page it
fails on an error answer, a script or console error, a broken image, or a link answering
404 or 410. It lists the page's forms and the buttons outside them from the document, so
a new form is covered as soon as a page shows it, and finds each in FORMS and BUTTONS:
how to fill it, what the page must show once it is sent, and how to read the stored
change back: through the API, the player's event stream, or by writing to stored.json
what the test is to find in the repository once the helper has stopped. A form or button
missing from the tables fails the check, naming its page.

Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe), so
nothing but the standard library is needed. Every wait is bounded.
"""
import fcntl
import json
import os
import select
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

COOKIE = "zelvo-token"
PAGE_ROOTS = ("/e/", "/i/", "/r/", "/v/", "/c/", "/d/", "/installation/", "/activate/", "/connect/")
# Links that are checked for their answer but not opened as pages: downloads, the
# sign-out (tried once per caller, at the end) and the language switch.
NOT_OPENED = ("/e/csv/", "/e/zip/", "/disconnect", "/e/u/set/locale/")
# A bound on each caller's pages; reaching it fails the check rather than leaving pages out.
PAGES_PER_CALLER = 120


# The columns of a batch file, as headed and as its cells are named.
BATCH_HEADER = ["Country*", "Invoiced*", "External ID*", "Program*", "Description", "Brand*", "Account Label*",
                "Account ID*", "Group_Suffix*", "Nb A", "Nb V", "Locale*", "Action*", "Options*", "Status", "Logs",
                "Mid", "Eid", "Gid", "Dids", "Email", "Phone Number", "Zip Code", "Time Offset", "Parent"]
BATCH_KEYS = ["country", "invoiced", "externalid", "program", "description", "brand", "accountlabel", "accountid",
              "groupsuffix", "nba", "nbv", "locale", "action", "options", "status", "logs", "mid", "eid", "gid",
              "dids", "email", "phonenumber", "zipcode", "timeoffset", "parent"]


def batch_text(cells):
    """A batch file of one line of the cells."""
    return ";".join(BATCH_HEADER) + "\n" + ";".join(cells.get(k, "") for k in BATCH_KEYS) + "\n"


class CheckFailed(Exception):
    pass


class Browser:
    """Chromium with its DevTools protocol on fds 3 (commands) and 4 (answers)."""

    def __init__(self, chromium, profile):
        to_chrome_r, to_chrome_w = os.pipe()
        from_chrome_r, from_chrome_w = os.pipe()
        # Move the child's ends above the numbers they take in the child.
        child_in = fcntl.fcntl(to_chrome_r, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(from_chrome_w, fcntl.F_DUPFD, 10)
        os.close(to_chrome_r)
        os.close(from_chrome_w)

        def wire():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                "--window-size=1000,700", "about:blank"]
        env = {"PATH": "/usr/bin:/bin", "HOME": profile}
        self.log = open(os.path.join(profile + ".log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env,
                                     preexec_fn=wire, pass_fds=(3, 4), start_new_session=True)
        os.close(child_in)
        os.close(child_out)
        self.write_fd = to_chrome_w
        self.read_fd = from_chrome_r
        self.buffer = b""
        self.next_id = 0
        self.listeners = {}  # session id -> callable(event)
        self.answers = {}  # command id -> answer

    def close(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()
        os.close(self.write_fd)
        os.close(self.read_fd)
        self.log.close()

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CheckFailed("the browser did not answer in time")
            ready, _, _ = select.select([self.read_fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.read_fd, 1 << 16)
            if not chunk:
                raise CheckFailed("the browser ended")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def _dispatch(self, message):
        if "id" in message:
            self.answers[message["id"]] = message
            return
        listener = self.listeners.get(message.get("sessionId"))
        if listener is not None and "method" in message:
            listener(message)

    def send(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        number = self.next_id
        call = {"id": number, "method": method, "params": params or {}}
        if session:
            call["sessionId"] = session
        os.write(self.write_fd, json.dumps(call).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while number not in self.answers:
            self._dispatch(self._read_message(deadline))
        message = self.answers.pop(number)
        if "error" in message:
            raise CheckFailed(f"{method}: {message['error'].get('message')}")
        return message.get("result", {})

    def pump(self, until, timeout):
        """Handles events until until() holds; False when the time ran out."""
        deadline = time.monotonic() + timeout
        while not until():
            if time.monotonic() >= deadline:
                return False
            try:
                message = self._read_message(min(deadline, time.monotonic() + 0.1))
            except CheckFailed as e:
                if "in time" in str(e):
                    continue
                raise
            self._dispatch(message)
        return True


class Player:
    """The device's player: its event stream, read on a thread of its own."""

    def __init__(self, url):
        self.url = url
        self.events = []
        self.error = None
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            with urllib.request.urlopen(self.url, timeout=600) as stream:
                for line in stream:
                    line = line.decode("utf-8", "replace").strip()
                    if line.startswith("data:"):
                        with self.lock:
                            self.events.append(line[5:].strip())
        except Exception as e:  # the stream's end is reported by expect()
            self.error = str(e)

    def expect(self, seen, text, timeout=20):
        """An event after the first `seen` ones ending with the text reaches the player."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for event in self.events[seen:]:
                    if event.endswith(text):
                        return event
            time.sleep(0.1)
        with self.lock:
            got = self.events[seen:]
        raise CheckFailed(f"the player did not receive {text!r} (it got {got[:5]}; stream: {self.error})")


class Tab:
    """One page of a browser context of its own (its own cookie jar)."""

    def __init__(self, browser, base):
        self.browser = browser
        self.base = base
        self.context = browser.send("Target.createBrowserContext")["browserContextId"]
        target = browser.send("Target.createTarget", {"url": "about:blank", "browserContextId": self.context})
        self.session = browser.send("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})[
            "sessionId"]
        browser.listeners[self.session] = self._event
        self.problems = []
        self.inflight = {}
        self.last_activity = time.monotonic()
        self.loaded = False
        self.document_status = None
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.call(domain + ".enable")

    def call(self, method, params=None, timeout=30):
        return self.browser.send(method, params, self.session, timeout)

    def close(self):
        self.browser.send("Target.disposeBrowserContext", {"browserContextId": self.context})

    def _event(self, event):
        method, params = event["method"], event.get("params", {})
        if method == "Page.loadEventFired":
            self.loaded = True
        elif method == "Page.frameNavigated" and not params["frame"].get("parentId"):
            # The requests of the document left end without a word.
            loader = params["frame"].get("loaderId")
            self.inflight = {k: v for k, v in self.inflight.items() if v[1] == loader}
        elif method == "Network.requestWillBeSent":
            self.inflight[params["requestId"]] = (params["request"]["url"], params.get("loaderId"))
            self.last_activity = time.monotonic()
        elif method in ("Network.loadingFinished", "Network.loadingFailed"):
            self.inflight.pop(params["requestId"], None)
            self.last_activity = time.monotonic()
            if method == "Network.loadingFailed" and not params.get("canceled"):
                self.problems.append("a request failed: " + params.get("errorText", ""))
        elif method == "Network.responseReceived":
            if params.get("type") == "Document":
                self.document_status = params["response"]["status"]
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text", "")
            self.problems.append("script error: " + text)
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
            self.problems.append("console error: " + text)
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            entry = params["entry"]
            self.problems.append("console error: " + entry.get("text", "") + " " + entry.get("url", ""))
        elif method == "Page.javascriptDialogOpening":
            self.problems.append("a dialog opened: " + params.get("message", ""))
            self.call("Page.handleJavaScriptDialog", {"accept": True})

    def settle(self, timeout=20):
        """Waits for the page to load and its requests to end (half a second of quiet)."""
        ok = self.browser.pump(
            lambda: self.loaded and not self.inflight and time.monotonic() - self.last_activity > 0.5, timeout)
        if not ok:
            raise CheckFailed("the page did not settle in time (loaded: %s, waiting for %s)" %
                              (self.loaded, sorted(url for url, _ in self.inflight.values())))

    def expect_load(self):
        self.loaded = False
        self.document_status = None

    def open(self, path):
        self.expect_load()
        result = self.call("Page.navigate", {"url": self.base + path})
        if result.get("errorText"):
            raise CheckFailed("navigation failed: " + result["errorText"])
        self.settle()

    def js(self, expression, timeout=30):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout)
        if "exceptionDetails" in result:
            raise CheckFailed("script failed: " + json.dumps(result["exceptionDetails"])[:500])
        return result.get("result", {}).get("value")

    def wait_text(self, selector, timeout=20):
        """The text an element shows once it shows one."""
        text = ""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.js(f"(document.querySelector({json.dumps(selector)}) || {{}}).textContent || ''")
            if text.strip():
                return text.strip()
            self.browser.pump(lambda: False, 0.2)
        raise CheckFailed(f"{selector} shows no outcome")

    def take_problems(self):
        problems, self.problems = self.problems, []
        return problems


INVENTORY = r"""(() => {
  const describe = (e) => ({id: e.id || "", cls: e.className || "", action: (e.dataset || {}).action || "",
                            text: (e.textContent || "").trim().slice(0, 60)});
  return {
    url: location.pathname + location.search,
    title: document.title,
    forms: [...document.forms].map((f, index) => Object.assign(describe(f), {
      index, formAction: f.getAttribute("action") || "", method: (f.getAttribute("method") || "get").toLowerCase(),
      data: Object.assign({}, f.dataset),
      fields: [...f.elements].filter((e) => e.name).map((e) => ({name: e.name, type: e.type,
                                                                  readonly: e.readOnly || false, value: e.value}))})),
    buttons: [...document.querySelectorAll("button")].filter((b) => !b.form).map((b) =>
      Object.assign(describe(b), {dialog: !!b.closest("[role=dialog]")})),
    links: [...document.querySelectorAll("a[href]")].map((a) => a.href),
    images: [...document.images].map((i) => ({src: i.getAttribute("src").slice(0, 80),
                                              ok: i.complete && i.naturalWidth > 0})),
  };
})()"""


class Check:
    def __init__(self, plan):
        self.plan = plan
        self.base = plan["base"].rstrip("/")
        self.ids = plan["ids"]
        self.tokens = plan["tokens"]
        self.failures = []
        self.done = []  # what was submitted, for the log
        self.stored = []  # what the test is to find in the repository
        self.activation_links = []  # a member's auto-connection link, opened by the visitor
        self.link_statuses = {}
        self.opened = {}  # caller -> the pages it opened, in order
        self.serial = 0
        # The device's player listens once the checks that want none are done.
        self.player = None

    def listen_as_player(self):
        ids = self.plan["ids"]
        self.player = Player(f"{self.base}/fleets/subscribe/{ids['gid']}-{ids['did']}-M/p?token="
                             + urllib.parse.quote(self.tokens["member"], safe=""))

    # ---- the API, for reading changes back

    def api(self, method, path, token=None):
        request = urllib.request.Request(self.base + path, method=method)
        request.add_header("Authorization", token or self.tokens["staff"])
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")

    def api_json(self, path, token=None):
        status, text = self.api("GET", path, token)
        if status != 200:
            raise CheckFailed(f"reading back GET {path} answered {status}: {text[:300]}")
        return json.loads(text)

    def link_status(self, url, token, referer=""):
        """What the link answers, not followed: (status, Location, Content-Type, body)."""
        # A link is asked once per caller: the pages repeat their navigation links.
        if (url, token, referer) not in self.link_statuses:
            self.link_statuses[(url, token, referer)] = self._link_status(url, token, referer)
        return self.link_statuses[(url, token, referer)]

    class _NotFollowed(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    def _link_status(self, url, token, referer):
        request = urllib.request.Request(url, method="GET")
        if token:
            request.add_header("Cookie", f"{COOKIE}={token}")
        if referer:
            request.add_header("Referer", referer)
        opener = urllib.request.build_opener(self._NotFollowed)
        try:
            with opener.open(request, timeout=30) as answer:
                body = answer.read(4096).decode("utf-8", "replace")
                return answer.status, answer.headers.get("Location", ""), answer.headers.get("Content-Type", ""), body
        except urllib.error.HTTPError as e:
            body = e.read(4096).decode("utf-8", "replace")
            return e.code, e.headers.get("Location", ""), e.headers.get("Content-Type", ""), body

    # Where a redirection may lead without a word: a page that sends on to where its member
    # belongs (the home page to supervision or to a remote control, the logo to the home
    # page, a QR page to its image). Anything else sent to the site root, or a signed-in
    # member sent to the sign-in page, is a refusal the visitor cannot read.
    def link_problem(self, link, token, page=""):
        # The language switch returns to the page it was chosen on, as the browser names it.
        referer = self.base + page if page and link.startswith("/e/u/set/locale/") else ""
        status, location, content_type, body = self.link_status(self.base + link, token, referer)
        if status in (404, 410) or status in (401, 403):
            return f"link {link} answers {status}"
        if content_type.startswith("application/json") or body.lstrip().startswith("{\"message\""):
            return f"link {link} answers a raw JSON body ({status}): {body[:120]}"
        if 300 <= status < 400 and link not in ("/", "/disconnect"):
            target = urllib.parse.urlparse(urllib.parse.urljoin(self.base + link, location))
            silent = target.path in ("", "/")
            lost = token and target.path.startswith("/connect/")
            if silent or lost:
                return f"link {link} is sent on to {location} ({status}) without a word"
        if status >= 400:
            return f"link {link} answers {status}"
        return None

    def unique(self, word):
        self.serial += 1
        return f"{word}{self.serial}"

    # ---- the forms

    def fill(self, tab, form, values):
        """Types the values into the form's fields, by name."""
        tab.js(f"""(() => {{
          const form = document.forms[{form['index']}];
          const values = {json.dumps(values)};
          for (const [name, value] of Object.entries(values)) {{
            const field = form.elements[name];
            if (field.type === "checkbox") field.checked = value; else field.value = value;
            field.dispatchEvent(new Event("input", {{bubbles: true}}));
          }}
        }})()""")

    @staticmethod
    def press_submit(tab, index):
        """Presses the form's own button, as a visitor would."""
        pressed = tab.js(f"""(() => {{
          const form = document.forms[{index}];
          const button = [...form.elements].find((e) => e.type === "submit");
          if (!button) return false;
          button.click();
          return true;
        }})()""")
        if not pressed:
            raise CheckFailed("the form has no button to send it")

    def submit_in_page(self, tab, form, outcome):
        """Sends a form its page's script sends, and expects its success text."""
        self.press_submit(tab, form["index"])
        self.expect_outcome(tab, outcome)

    def expect_outcome(self, tab, outcome):
        shown = tab.wait_text(outcome)
        wanted = tab.js(f"(() => {{ const e = document.querySelector({json.dumps(outcome)});"
                        f" return e.dataset.saved || e.dataset.done || 'Saved'; }})()")
        if shown != wanted:
            raise CheckFailed(f"the page shows {shown!r} instead of {wanted!r}")
        tab.settle()

    def store(self, kind, ids, values, where):
        # A later change of the same field is the one the repository keeps.
        for earlier in self.stored:
            if earlier["kind"] == kind and earlier["ids"] == ids and isinstance(values, dict):
                for name in values:
                    earlier["values"].pop(name, None)
        self.stored.append({"kind": kind, "ids": ids, "values": values, "where": where})

    # Fields whose values are checked by what they name: a time zone and a locale the
    # system knows; a group's program must exist, and a member's new e-mail needs a mail
    # exchanger, which the off-line check cannot reach, so those keep their values.
    CHOICES = {"applianceTimezone": ("Europe/Paris", "Europe/London"), "locale": ("en_US", "fr_FR")}
    KEPT = ("programId",)

    def editable_values(self, form, caller, emails):
        values = {}
        for field in form["fields"]:
            name = field["name"]
            if field["readonly"] or field["type"] in ("hidden", "submit", "button", "file") or name in self.KEPT:
                continue
            if field["type"] == "email":
                if emails:
                    values[name] = self.unique(f"{caller}.") + "@forms.example"
            elif name in self.CHOICES:
                values[name] = next(v for v in self.CHOICES[name] if v != field["value"])
            elif name in ("phone", "phoneNumber"):
                self.serial += 1
                values[name] = f"+33 1 23 45 {self.serial:02d} 00"
            else:
                values[name] = self.unique(f"{name} by {caller} ")
        return values

    # The record each update route stores: its kind and its ids, from the route.
    RECORD_ROUTES = (("/authorities/member/", "member", "-"), ("/authorities/device/", "device", "/"),
                     ("/authorities/ensemble/", "ensemble", "/"), ("/authorities/group/", "group", None),
                     ("/authorities/account/", "account", None))

    def record_form(self, tab, form, caller, where):
        update = form["data"]["update"]
        values = self.editable_values(form, caller, emails=False)
        if not values:
            raise CheckFailed("the record form has no field to change")
        self.fill(tab, form, values)
        self.submit_in_page(tab, form, "#message")
        for prefix, kind, separator in self.RECORD_ROUTES:
            if update.startswith(prefix):
                rest = update[len(prefix):]
                if kind == "member":
                    ids = [rest[:rest.rfind("-")], rest[rest.rfind("-") + 1:]]
                else:
                    ids = rest.split(separator) if separator else [rest]
                self.store(kind, ids, values, where)
                return f"saved {sorted(values)}"
        raise CheckFailed(f"no way to read back what {update} stores")

    def identification_form(self, tab, form, caller, where):
        values = self.editable_values(form, caller, emails=True)
        self.fill(tab, form, values)
        self.submit_in_page(tab, form, "#identification-answer")
        # The confirmation is mailed; the helper keeps a copy of each mail.
        self.store("mail", [], list(values.values()), where)
        return "confirmed"

    def send_command_form(self, tab, form, caller, where):
        # A line without its layer is refused by name, and nothing reaches the player.
        seen = len(self.player.events)
        self.fill(tab, form, {"command": "x nxt\npse"})
        self.press_submit(tab, form["index"])
        said = tab.wait_text("#message")
        if "pse" not in said or said == tab.js("document.getElementById('message').dataset.saved"):
            raise CheckFailed(f"a line without its layer is answered {said!r}")
        if "x pse" not in tab.js("document.querySelector('.format').textContent"):
            raise CheckFailed("the page does not say the format of a line")
        tab.js("document.getElementById('message').textContent = ''")
        # Commands one a line, as the page asks, with and without an argument attached to
        # the code: each reaches the player, and the first to reach it since the refusal
        # is the first of these (the refused "x nxt" never went).
        commands = ["x pse", "x nxt", "x svl(35)", "x sek(10)"]
        self.fill(tab, form, {"command": "\n".join(commands)})
        self.submit_in_page(tab, form, "#message")
        got = [self.player.expect(seen, command) for command in commands]
        with self.player.lock:
            since = self.player.events[seen:]
        before = since[:next(i for i, e in enumerate(since) if e.endswith("x pse"))]
        if any(e.endswith("x nxt") for e in before):
            raise CheckFailed(f"a refused line reached the player: {before}")
        return "sent: " + ", ".join(got)

    def quote_form(self, tab, form, caller, where):
        self.fill(tab, form, {"nbOfDevices": "7"})
        tab.expect_load()
        self.press_submit(tab, form["index"])
        tab.settle()
        shown = tab.js("document.forms[0].elements.nbOfDevices.value")
        if shown != "7" or "nbOfDevices=7" not in tab.js("location.search"):
            raise CheckFailed(f"the computed quote does not carry the parameter sent ({shown!r})")
        return "computed"

    def connect_form(self, tab, form, caller, where):
        # A wrong key is refused in the page's language, and the page stays.
        self.fill(tab, form, {"key": "not-the-key"})
        tab.js("document.getElementById('message').textContent = ''")
        self.press_submit(tab, form["index"])
        said = tab.wait_text("#message")
        wanted = self.plan["pageTexts"]["Invalid key"]
        if said != wanted:
            raise CheckFailed(f"a wrong key is answered {said!r} instead of {wanted!r}")
        # The browser reports the refusal's status; nothing else may go wrong.
        refusal = "status of 403 (Forbidden) " + self.base + "/authorities/connect"
        others = [p for p in tab.take_problems() if refusal not in p]
        if others:
            raise CheckFailed("; ".join(others))
        self.fill(tab, form, {"key": self.plan["keys"]["M"]})
        tab.expect_load()
        self.press_submit(tab, form["index"])
        tab.settle()
        return self.expect_signed_in(tab)

    def activation_form(self, tab, form, caller, where):
        """The link's four digits are in the form already: sending them signs in."""
        tab.expect_load()
        self.press_submit(tab, form["index"])
        tab.settle()
        return self.expect_signed_in(tab)

    def expect_signed_in(self, tab):
        cookies = tab.call("Network.getCookies", {"urls": [self.base + "/"]})["cookies"]
        token = next((c["value"] for c in cookies if c["name"] == COOKIE and c["value"]), None)
        if not token:
            raise CheckFailed("the sign-in left no token cookie")
        if tab.document_status != 200 or tab.js("location.pathname") != "/e/u":
            raise CheckFailed(f"the sign-in lands on {tab.js('location.href')} ({tab.document_status})")
        return "signed in"

    def batch_form(self, tab, form, caller, where):
        self.serial += 1
        account = f"0.fb{self.serial}"
        label = f"Batch account {self.serial}"
        cells = {"country": "France", "invoiced": "yes", "externalid": f"FB{self.serial}",
                 "program": f"/forms{self.serial}/main.prg", "description": "Batch shop", "brand": "Brand",
                 "accountlabel": label,
                 "accountid": account, "groupsuffix": "forms", "nba": "1", "nbv": "0", "locale": "fr_FR",
                 "action": "create", "timeoffset": "1"}
        path = os.path.join(self.plan["profile"], f"batch {self.serial}.csv")
        with open(path, "w") as f:
            f.write(batch_text(cells))
        field = tab.call("Runtime.evaluate", {"expression": f"document.forms[{form['index']}].elements.uploadFile"})
        tab.call("DOM.setFileInputFiles", {"files": [path], "objectId": field["result"]["objectId"]})
        self.submit_in_page(tab, form, "#message")
        report = tab.wait_text("#batch-report")
        if "No global error!" not in report:
            raise CheckFailed("the batch report shows errors: " + report[-300:])
        self.store("account", [account], {"name": label}, where)
        return "batch run"

    # ---- the buttons outside forms

    def consent_button(self, tab, element, caller, where):
        tab.js("document.querySelector('[role=dialog] button').click()")
        cookies = tab.call("Network.getCookies", {"urls": [self.base + "/"]})["cookies"]
        if not any(c["name"] == "zelvo-cookies-consent" and c["value"] == "yes" for c in cookies):
            raise CheckFailed("the consent is not kept")
        if tab.js("!!document.querySelector('[role=dialog]')"):
            raise CheckFailed("the notice stays")
        return "consent kept"

    def template_buttons(self, tab, element, caller, where):
        """Loads the account template, fills its variables and creates the account."""
        self.serial += 1
        account = f"0.ft{self.serial}"
        tab.js("document.getElementById('template-name').value = 'forms'")
        tab.js("document.getElementById('template-load').click()")
        deadline = time.monotonic() + 20
        text = ""
        while not text and time.monotonic() < deadline:
            tab.browser.pump(lambda: False, 0.2)
            text = tab.js("document.getElementById('create-account').elements.configuration.value")
            if not text and tab.js("document.getElementById('message').textContent"):
                raise CheckFailed("loading the template shows " + tab.js(
                    "document.getElementById('message').textContent"))
        if not text:
            raise CheckFailed("the template does not load")
        config = json.loads(text)
        config["name"] = "forms"
        for name, variable in config["variables"].items():
            variable["value"] = account if name == "ACCOUNT_ID" else f"{name.lower()}{self.serial}"
        tab.js(f"document.getElementById('create-account').elements.configuration.value = "
               f"{json.dumps(json.dumps(config))}")
        self.press_submit(tab, tab.js("[...document.forms].indexOf(document.getElementById('create-account'))"))
        try:
            self.expect_outcome(tab, "#message")
        except CheckFailed as e:
            raise CheckFailed(f"{e}; report: {tab.js('document.getElementById(`create-report`).textContent')[:600]}")
        self.store("account", [account], {"accTid": account}, where)
        return "account created from the template"

    def list_buttons(self, tab, element, caller, where):
        lid = tab.js("document.getElementById('list').dataset.lid")
        before = self.api_json(f"/stocks/list/o/o/{urllib.parse.quote(lid)}")
        ranks = sorted(before.get("tracks", {}).keys(), key=int)
        name = self.unique("List name by " + caller + " ")
        tab.js(f"document.getElementById('list-name').value = {json.dumps(name)}")
        removed = None
        if ranks:
            removed = ranks[0]
            tab.js(f"document.querySelector('button.remove[data-rank=\"{removed}\"]').click()")
        tab.js("document.getElementById('save').click()")
        self.expect_outcome(tab, "#message")
        after = self.api_json(f"/stocks/list/o/o/{urllib.parse.quote(lid)}")
        if after.get("name") != name:
            raise CheckFailed(f"the list's name reads back {after.get('name')!r}, not {name!r}")
        if removed is not None and removed in after.get("tracks", {}):
            raise CheckFailed(f"track {removed} is still in the list")
        return "list saved"

    def remote_buttons(self, tab, element, caller, where):
        actions = tab.js("[...document.querySelectorAll('button[data-action]')].map(b => b.dataset.action)")
        got = []
        for action in actions:
            seen = len(self.player.events)
            tab.js("document.getElementById('remote-answer').textContent = ''")
            tab.js(f"document.querySelector('button[data-action=\"{action}\"]').click()")
            self.expect_outcome(tab, "#remote-answer")
            got.append(self.player.expect(seen, ""))
        seen = len(self.player.events)
        tab.js("document.getElementById('remote-answer').textContent = ''")
        tab.js("(() => { const v = document.getElementById('remote-volume'); v.value = 35;"
               " v.dispatchEvent(new Event('change')); })()")
        self.expect_outcome(tab, "#remote-answer")
        got.append(self.player.expect(seen, ""))
        return "remote controls sent: " + ", ".join(got)

    # Forms by id (then by action), and the buttons outside forms by id, data-action or
    # class ("dialog": the cookie notice's): each entry handles every such element of its
    # page at once.
    FORMS = {
        "record": record_form,
        "identification-form": identification_form,
        "send-command": send_command_form,
        "connect": connect_form,
        "batch-upload": batch_form,
        "create-account": template_buttons,
        "action:/e/a/simulate/quote": quote_form,
        # Forms whose action carries the page's own ids: found by the action's beginning.
        "action:/activate/auto-connect/": activation_form,
    }
    BUTTONS = {
        "dialog": consent_button,
        "template-load": template_buttons,
        "save": list_buttons,
        "class:remove": list_buttons,
        "action:play": remote_buttons,
        "action:pause": remote_buttons,
        "action:next": remote_buttons,
    }

    @staticmethod
    def form_key(form):
        if form["id"]:
            return form["id"]
        return "action:" + urllib.parse.urlparse(form["formAction"]).path

    @staticmethod
    def button_key(button):
        if button["dialog"] and not button["id"]:
            return "dialog"
        if button["id"]:
            return button["id"]
        if button["action"]:
            return "action:" + button["action"]
        return "class:" + button["cls"]

    # ---- what some pages must show

    PROOF_VIEW = r"""(() => {
      const main = document.querySelector("main");
      return {
        fields: document.querySelectorAll("section.proof table.proof-fields").length,
        records: document.querySelectorAll("table.proof-fields table.proof-record").length,
        cells: [...document.querySelectorAll("section.proof td")].map((c) => c.textContent.trim()),
        headings: [...document.querySelectorAll("section.proof th")].map((c) => c.textContent.trim()),
        text: main ? main.innerText : "",
        html: document.documentElement.outerHTML,
        pre: document.querySelectorAll("pre").length,
      };
    })()"""

    def proof_page(self, tab, path):
        """The proof shows as a table of its fields, its records as tables inside it, and no
        raw JSON: every value the device reported reads in a cell, its token nowhere."""
        proof = self.plan.get("proof")
        if not proof:
            raise CheckFailed("the plan gives no proof to find")
        seen = tab.js(self.PROOF_VIEW)
        if seen["fields"] != 1:
            raise CheckFailed(f"the proof shows {seen['fields']} tables of its fields")
        records = [k for k, v in proof.items() if isinstance(v, dict)]
        if seen["records"] != len(records):
            raise CheckFailed(f"the proof's records {records} show as {seen['records']} tables")
        if seen["pre"] or '{"' in seen["text"] or '":' in seen["text"]:
            raise CheckFailed("the proof shows raw JSON: " + seen["text"][:300])

        def leaves(value):
            if isinstance(value, dict):
                for inner in value.values():
                    yield from leaves(inner)
            elif isinstance(value, list):
                for inner in value:
                    yield from leaves(inner)
            elif value not in ("", None):
                yield value

        for key, value in proof.items():
            if key == "token":
                continue
            for leaf in leaves(value):
                if not any(str(leaf) in cell for cell in seen["cells"]):
                    raise CheckFailed(f"the proof's {key} value {leaf!r} shows in no cell")
        for record in records:
            for name in proof[record]:
                if name not in seen["headings"]:
                    raise CheckFailed(f"the proof's {record} field {name!r} has no heading")
        if proof.get("token") and proof["token"] in seen["html"]:
            raise CheckFailed("the proof page shows the player's token")
        return "proof shown as a table"

    # Checks of what a page shows, by the beginning of its path.
    PAGES = {
        "/e/d/proof/": proof_page,
    }

    # ---- what the pages show before anyone acts

    def signed_in_tab(self, browser, caller):
        """A tab of its own cookie jar (no consent, no locale), signed in as the caller."""
        tab = Tab(browser, self.base)
        token = self.tokens.get(caller)
        if token:
            tab.call("Network.setCookie", {"name": COOKIE, "value": token, "url": self.base + "/"})
        return tab

    @staticmethod
    def refusals_aside(problems, statuses):
        """The problems but the browser's report of the refusals a check asked for."""
        return [p for p in problems if not any(f"status of {status} " in p for status in statuses)]

    def unplugged_remote(self, browser):
        """With no player listening, every control of the remote page says so in the page's
        language, and none says it is done."""
        for path, wanted in self.plan["notConnected"].items():
            tab = self.signed_in_tab(browser, "member")
            try:
                tab.open(path)
                problems = tab.take_problems()
                if problems:
                    raise CheckFailed("; ".join(problems))
                done = tab.js("document.getElementById('remote-answer').dataset.done")
                if done == wanted:
                    raise CheckFailed(f"the page's success text is {done!r}")
                controls = [f"document.querySelector('button[data-action=\"{a}\"]').click()" for a in
                            tab.js("[...document.querySelectorAll('button[data-action]')].map(b => b.dataset.action)")]
                controls.append("(() => { const v = document.getElementById('remote-volume'); v.value = 35;"
                                " v.dispatchEvent(new Event('change')); })()")
                for control in controls:
                    tab.js("document.getElementById('remote-answer').textContent = ''")
                    tab.js(control)
                    said = tab.wait_text("#remote-answer")
                    if said != wanted:
                        raise CheckFailed(f"{control}: the page shows {said!r} instead of {wanted!r}")
                    tab.settle()
                problems = self.refusals_aside(tab.take_problems(), (404,))
                if problems:
                    raise CheckFailed("; ".join(problems))
                self.done.append(f"member {path}: with no player, every control says {wanted!r}")
            except CheckFailed as e:
                self.failures.append(f"member on {path} with no player: {e}")
            finally:
                tab.close()

    def site_of_players(self, players, account):
        """A new site of `players` players for the account id, made as staff through the batch
        routes: the site's group, its member and its players' ids in the site's order."""
        name = account.split(".")[-1]
        cells = {"country": "France", "invoiced": "yes", "externalid": name.upper(), "program": f"/{name}/main.prg",
                 "description": "Shop of several players", "brand": "Brand", "accountlabel": "Remote site",
                 "accountid": account, "groupsuffix": "shop", "nba": str(players), "nbv": "0", "locale": "fr_FR",
                 "action": "create", "timeoffset": "1"}
        csv = batch_text(cells).encode()
        boundary = "----remote-site-batch"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"uploadFile\"; filename=\"{name}.csv\"\r\n"
                f"Content-Type: text/csv\r\n\r\n").encode() + csv + f"\r\n--{boundary}--\r\n".encode()
        request = urllib.request.Request(self.base + f"/authorities/upload/batch/csv/{name}.csv", data=body,
                                         method="POST")
        request.add_header("Authorization", self.tokens["staff"])
        request.add_header("Content-Type", "multipart/form-data; boundary=" + boundary)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                uploaded = answer.status
        except urllib.error.HTTPError as e:
            raise CheckFailed(f"the batch upload answered {e.code}: {e.read()[:300]!r}")
        if uploaded != 201:
            raise CheckFailed(f"the batch upload answered {uploaded}")
        status, report = self.api("PUT", f"/authorities/batch/csv/{name}.csv")
        if status != 200 or "No global error!" not in report:
            raise CheckFailed(f"the batch run answered {status}: {report[-300:]}")
        # The account's snapshot: a line for each player of its member, with the site.
        lines = self.api_json(f"/authorities/snapshot/for/^{account}")["snapshots"]
        if not lines:
            raise CheckFailed("the new account's snapshot shows no player")
        ensemble, member = lines[0]["ensemble"], lines[0]["member"]
        dids = ensemble["devicesIds"]
        if len(dids) != players or sorted(dids) != sorted(line["device"]["did"] for line in lines):
            raise CheckFailed(f"the site holds {dids}")
        return member["gid"], member["mid"], dids

    def remote_on_a_site(self, browser, account, listens):
        """On a new site of three players of which only the one at index `listens` listens, a
        control on the page of a player says what became of that player: done for the
        listening one (which gets the event), not connected for the others, whichever comes
        first and whatever status the answer takes from the first player (404 when it does
        not listen, 201 when it does)."""
        where = f"player {listens + 1} of 3 listening"
        try:
            gid, mid, dids = self.site_of_players(3, account)
        except CheckFailed as e:
            self.failures.append(f"staff making a site of three players ({where}): {e}")
            return
        listening = Player(f"{self.base}/fleets/subscribe/{gid}-{dids[listens]}-{mid}/p?token="
                           + urllib.parse.quote(self.tokens["staff"], safe=""))
        # The player listens once a control of its own reaches it (201, not 205).
        deadline = time.monotonic() + 20
        while self.api("POST", f"/fleets/setVolume/{gid}-{dids[listens]}/50")[0] != 201:
            if time.monotonic() > deadline:
                self.failures.append(f"the player {dids[listens]} does not listen ({listening.error})")
                return
            time.sleep(0.2)
        texts = self.plan["pageTexts"]
        said_in = {"en_US": {True: "Done", False: "The player is not connected"},
                   "fr_FR": {True: texts["Done"], False: texts["The player is not connected"]}}
        cases = [(index, locale, said_in[locale][index == listens]) for locale in ("en_US", "fr_FR")
                 for index in range(3)]
        for index, locale, wanted in cases:
            path = f"/r/{gid}-{dids[index]}-{mid}/{locale}?locale={locale}"
            tab = self.signed_in_tab(browser, "staff")
            try:
                tab.open(path)
                seen = len(listening.events)
                tab.js("document.getElementById('remote-answer').textContent = ''")
                tab.js("document.querySelector('button[data-action=\"play\"]').click()")
                said = tab.wait_text("#remote-answer")
                if said != wanted:
                    raise CheckFailed(f"Play shows {said!r} instead of {wanted!r}")
                # Whichever page it is pressed on, the listening player of the site is told.
                listening.expect(seen, "x ply")
                tab.settle()
                problems = self.refusals_aside(tab.take_problems(), (404,))
                if problems:
                    raise CheckFailed("; ".join(problems))
                self.done.append(f"staff {path}: Play on player {index + 1} of 3, {where}, says {said!r}")
            except CheckFailed as e:
                self.failures.append(f"staff on {path} (player {index + 1} of 3, {where}): {e}")
            finally:
                tab.close()

    # What the window shows at the centre of each visible control: first as the page
    # opens, before OK, for every control whose centre is in the window (the notice's own
    # OK among them, which must be in sight); then for each control of the page once
    # scrolled to the middle of the window.
    CONTROLS_IN_SIGHT = r"""(() => {
      const dialog = document.querySelector("[role=dialog]");
      const controls = [...document.querySelectorAll("button, input[type=submit], input[type=button]")]
        .filter((c) => c.getClientRects().length && getComputedStyle(c).visibility !== "hidden");
      const named = (c) => (c.textContent || c.value || "").trim() || c.outerHTML.slice(0, 60);
      const under = (control, x, y) => {
        const hit = document.elementFromPoint(x, y);
        if (hit && control.contains(hit)) return null;
        const over = !hit ? "nothing" : (dialog && dialog.contains(hit) ? "the cookie notice" : hit.tagName);
        return named(control) + " is under " + over;
      };
      const width = document.documentElement.clientWidth, height = document.documentElement.clientHeight;
      const first = {seen: 0, covered: [], noticeInSight: false};
      for (const control of controls) {
        const box = control.getBoundingClientRect();
        const x = box.left + box.width / 2, y = box.top + box.height / 2;
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        first.seen++;
        const problem = under(control, x, y);
        if (problem) first.covered.push(problem);
        else if (dialog && dialog.contains(control)) first.noticeInSight = true;
      }
      const scrolled = {seen: 0, covered: []};
      for (const control of controls) {
        if (dialog && dialog.contains(control)) continue;
        scrolled.seen++;
        control.scrollIntoView({block: "center"});
        const box = control.getBoundingClientRect();
        const problem = under(control, box.left + box.width / 2, box.top + box.height / 2);
        if (problem) scrolled.covered.push(problem);
      }
      return {notice: !!dialog, first, scrolled};
    })()"""

    def controls_beside_notice(self, browser, opened):
        """Before OK, at each window size, the cookie notice covers no control of a page that
        shows it: the pages named in the plan, which must show it, and every page a caller
        opened."""
        pages = {caller: list(paths) for caller, paths in self.plan["noticePages"].items()}
        for caller, paths in opened.items():
            pages.setdefault(caller, [])
            pages[caller] += [p for p in paths if p not in pages[caller]]
        for caller, paths in pages.items():
            required = self.plan["noticePages"].get(caller, [])
            tab = self.signed_in_tab(browser, caller)
            try:
                for width, height in self.plan["noticeWindows"]:
                    tab.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                                    "deviceScaleFactor": 1, "mobile": False})
                    shown = 0
                    for path in paths:
                        try:
                            tab.take_problems()
                            tab.open(path)
                            seen = tab.js(self.CONTROLS_IN_SIGHT)
                            if not seen["notice"]:
                                if path in required:
                                    raise CheckFailed("the cookie notice is not shown")
                                continue
                            shown += 1
                            if not seen["first"]["noticeInSight"]:
                                raise CheckFailed("the cookie notice's OK is not in sight as the page opens")
                            if seen["first"]["covered"]:
                                raise CheckFailed("as the page opens: " + "; ".join(seen["first"]["covered"]))
                            if path in required and not seen["scrolled"]["seen"]:
                                raise CheckFailed("the page shows no button")
                            if seen["scrolled"]["covered"]:
                                raise CheckFailed("scrolled to: " + "; ".join(seen["scrolled"]["covered"]))
                            # The pages the callers opened were checked as they opened them.
                            problems = tab.take_problems()
                            if problems and path in required:
                                raise CheckFailed("; ".join(problems))
                        except CheckFailed as e:
                            self.failures.append(f"{caller} on {path} at {width}x{height}: {e}")
                    self.done.append(f"{caller} at {width}x{height}: the cookie notice covers no button of the "
                                     f"{shown} pages that show it")
            finally:
                tab.close()

    def save_in_page_language(self, browser):
        """A page opened in a language (no locale cookie) shows its saves' answers in it."""
        check = self.plan["localeSave"]
        tab = self.signed_in_tab(browser, check["caller"])
        try:
            tab.open(check["page"])
            index = tab.js("[...document.forms].indexOf(document.getElementById('record'))")
            if index < 0:
                raise CheckFailed("the page has no record form")
            self.fill(tab, {"index": index}, check["values"])
            tab.js("document.getElementById('message').textContent = ''")
            self.press_submit(tab, index)
            said = tab.wait_text("#message")
            if said != check["message"]:
                raise CheckFailed(f"the refused save shows {said!r} instead of {check['message']!r}")
            tab.settle()
            problems = self.refusals_aside(tab.take_problems(), (412,))
            if problems:
                raise CheckFailed("; ".join(problems))
            self.done.append(f"{check['caller']} {check['page']}: a refused save says {said!r}")
        except CheckFailed as e:
            self.failures.append(f"{check['caller']} on {check['page']}: {e}")
        finally:
            tab.close()

    # ---- the pages

    def check_page(self, tab, path, caller, token):
        # The page itself, as its address answers before the browser follows anything.
        problem = self.link_problem(path, token)
        if problem:
            raise CheckFailed(problem)
        tab.take_problems()
        tab.open(path)
        problems = tab.take_problems()
        if tab.document_status is not None and tab.document_status >= 400:
            problems.append(f"the page answers {tab.document_status}")
        seen = tab.js(INVENTORY)
        for image in seen["images"]:
            if not image["ok"]:
                problems.append("broken image " + image["src"])
        links = []
        for link in seen["links"]:
            if link.startswith(self.base + "/activate/") and caller == "member":
                self.activation_links.append(link[len(self.base):])
            parsed = urllib.parse.urlparse(link)
            if parsed.scheme in ("http", "https") and link.startswith(self.base):
                links.append(parsed.path + (("?" + parsed.query) if parsed.query else ""))
        for link in sorted(set(links)):
            if link == "/disconnect":
                continue
            problem = self.link_problem(link, token, path)
            if problem:
                problems.append(problem)
        if problems:
            raise CheckFailed("; ".join(problems))
        for prefix, shows in self.PAGES.items():
            if path.startswith(prefix):
                self.done.append(f"{caller} {path}: {shows(self, tab, path)}")
        def form_handler(key):
            return self.FORMS.get(key) or next(
                (h for k, h in self.FORMS.items() if k.endswith("/") and key.startswith(k)), None)

        elements = [("form", self.form_key(f), f) for f in seen["forms"]]
        elements += [("button", self.button_key(b), b) for b in seen["buttons"]]
        handled = set()
        for kind, key, element in elements:
            handler = form_handler(key) if kind == "form" else self.BUTTONS.get(key)
            if handler is None:
                said = element.get("formAction") or element.get("data") or element.get("text")
                raise CheckFailed(f"no way to use the {kind} {key!r} ({said!r})")
            if handler in handled:
                continue
            handled.add(handler)
            self.act(tab, path, f"{kind} {key}", handler, element, caller)
        return links

    def act(self, tab, path, what, handler, element, caller):
        try:
            outcome = handler(self, tab, element, caller, f"{caller} on {path}, {what}")
        except CheckFailed as e:
            raise CheckFailed(f"{what}: {e}")
        problems = tab.take_problems()
        if problems:
            raise CheckFailed(f"{what}: " + "; ".join(problems))
        self.done.append(f"{caller} {path}: {what}: {outcome}")
        # The page again, as the next form expects it.
        tab.open(path)
        tab.take_problems()

    def run_caller(self, browser, caller, entries):
        token = self.tokens.get(caller)
        tab = Tab(browser, self.base)
        try:
            if token:
                tab.call("Network.setCookie", {"name": COOKIE, "value": token, "url": self.base + "/"})
            queue, seen = list(entries), set(entries)
            opened = 0
            while queue and opened < PAGES_PER_CALLER:
                path = queue.pop(0)
                opened += 1
                try:
                    links = self.check_page(tab, path, caller, token)
                except CheckFailed as e:
                    self.failures.append(f"{caller} on {path}: {e}")
                    continue
                for link in links:
                    if link not in seen and link.startswith(PAGE_ROOTS) and not link.startswith(NOT_OPENED):
                        seen.add(link)
                        queue.append(link)
            if queue:
                self.failures.append(f"{caller}: more than {PAGES_PER_CALLER} pages, {len(queue)} left unopened")
            others = [p for p in seen if p not in entries and p not in queue]
            if token:
                self.opened[caller] = list(entries) + others
            self.done.append(f"{caller}: {opened} pages opened: {' '.join(list(entries) + others)}")
            if token:
                self.sign_out(tab, caller)
        finally:
            tab.close()

    def sign_out(self, tab, caller):
        try:
            tab.take_problems()
            tab.open("/disconnect")
            problems = tab.take_problems()
            if tab.document_status is not None and tab.document_status >= 400:
                problems.append(f"the sign-out answers {tab.document_status}")
            cookies = tab.call("Network.getCookies", {"urls": [self.base + "/"]})["cookies"]
            if any(c["name"] == COOKIE and c["value"] for c in cookies):
                problems.append("the token cookie is still there")
            if problems:
                raise CheckFailed("; ".join(problems))
            self.done.append(f"{caller} /disconnect: signed out")
        except CheckFailed as e:
            self.failures.append(f"{caller} on /disconnect: {e}")

    def run(self, stored_file):
        browser = Browser(self.plan["chromium"], self.plan["profile"])
        try:
            self.unplugged_remote(browser)
            self.save_in_page_language(browser)
            self.listen_as_player()
            for caller, entries in self.plan["entries"].items():
                self.run_caller(browser, caller, entries)
            # A visitor follows the auto-connection link a member was given.
            if not self.activation_links:
                self.failures.append("no page gave the member an auto-connection link")
            self.run_caller(browser, "linkVisitor", self.activation_links[:1])
            self.remote_on_a_site(browser, "0.fremote", 1)
            self.remote_on_a_site(browser, "0.gremote", 0)
            self.controls_beside_notice(browser, self.opened)
        finally:
            browser.close()
            with open(stored_file, "w") as f:
                json.dump(self.stored, f, indent=1)
        for line in self.done:
            print("ok:", line)
        for line in self.failures:
            print("FAILED:", line)
        return 0 if not self.failures else 1


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    os.makedirs(plan["profile"], exist_ok=True)
    return Check(plan).run(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
