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
    button.addEventListener("click", function () {
      document.cookie = name + "=yes; path=/; max-age=31536000; SameSite=Lax";
      box.remove();
    });
    box.appendChild(text);
    box.appendChild(button);
    document.body.appendChild(box);
  }
  if (document.body) show(); else document.addEventListener("DOMContentLoaded", show);
})();
