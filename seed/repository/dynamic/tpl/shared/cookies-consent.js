// The cookie notice: shown until the visitor accepts it, then remembered for a year.
(function () {
  var name = "zelvo-cookies-consent";
  if (document.cookie.split("; ").indexOf(name + "=yes") >= 0) return;
  function show() {
    var box = document.createElement("div");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-label", {{JSON (Loc "Cookies" .L)}});
    box.style.cssText = "position:fixed;bottom:0;left:0;right:0;padding:1em;background:#222;color:#fff;";
    var text = document.createElement("p");
    text.textContent = {{JSON (Loc "This site keeps your sign-in and your language in cookies." .L)}};
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = {{JSON (Loc "OK" .L)}};
    // The page ends below the notice by the notice's height, so that every control of the
    // page can be scrolled into sight above it while it is shown.
    var body = document.body;
    var padding = body.style.paddingBottom;
    var below = parseFloat(getComputedStyle(body).paddingBottom) || 0;
    function makeRoom() { body.style.paddingBottom = (below + box.offsetHeight) + "px"; }
    button.addEventListener("click", function () {
      document.cookie = name + "=yes; path=/; max-age=31536000; SameSite=Lax";
      window.removeEventListener("resize", makeRoom);
      box.remove();
      body.style.paddingBottom = padding;
    });
    box.appendChild(text);
    box.appendChild(button);
    body.appendChild(box);
    makeRoom();
    window.addEventListener("resize", makeRoom);
  }
  if (document.body) show(); else document.addEventListener("DOMContentLoaded", show);
})();
