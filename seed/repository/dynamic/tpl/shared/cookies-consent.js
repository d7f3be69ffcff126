// The cookie notice: shown until the visitor accepts it, then remembered for a year.
(function () {
  var name = "zelvo-cookies-consent";
  if (document.cookie.split("; ").indexOf(name + "=yes") >= 0) return;
  function show() {
    // A block at the top of the page, in its flow: the page lies below it, so the notice
    // covers none of the page's controls, whatever the window's size.
    var box = document.createElement("div");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-label", {{JSON (Loc "Cookies" .L)}});
    box.style.cssText = "position:static;display:flex;flex-wrap:wrap;align-items:center;gap:.5em 1em;" +
                        "margin:0;padding:.5em 1em;background:#222;color:#fff;";
    var text = document.createElement("p");
    text.style.margin = "0";
    text.textContent = {{JSON (Loc "This site keeps your sign-in and your language in cookies." .L)}};
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = {{JSON (Loc "OK" .L)}};
    button.addEventListener("click", function () {
      document.cookie = name + "=yes; path=/; max-age=31536000; SameSite=Lax";
      box.remove();
    });
    box.appendChild(text);
    box.appendChild(button);
    document.body.insertBefore(box, document.body.firstChild);
  }
  if (document.body) show(); else document.addEventListener("DOMContentLoaded", show);
})();
