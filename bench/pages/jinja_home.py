"""The member's home page of home_bench.cpp rendered by Jinja2 (autoescape on) from the
same model, the compiled template cached, on one thread; then compared with our page.

Arguments: the folder home_bench wrote with ZELVOH_HOME_DUMP ("model.json", "page.html")
and the number of renders (10,000)."""
import json
import os
import sys
import time

import jinja2

here = os.path.dirname(os.path.abspath(__file__))
dump = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
model = json.load(open(os.path.join(dump, "model.json"), encoding="utf-8"))
ours = open(os.path.join(dump, "page.html"), encoding="utf-8").read()
version = ours.split("</footer>")[0].rsplit("<p>", 1)[1].split("</p>")[0]

env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(here, "jinja")), autoescape=True,
                         keep_trailing_newline=True)
env.globals["Loc"] = lambda key, locale: key
env.globals["LangCode"] = lambda locale: locale.split("_")[0]
env.globals["Version"] = lambda: version
env.globals["ZohoIsEnabled"] = lambda: True
page = env.get_template("index.jinja")

out = page.render(**model)
start = time.perf_counter()
cpu = time.process_time()
for _ in range(n):
    out = page.render(**model)
elapsed = time.perf_counter() - start
cpu = time.process_time() - cpu
print(f"jinja2 {jinja2.__version__}: {n / cpu:.0f} renders/s of CPU time ({cpu / n * 1e6:.1f} us/render), "
      f"{elapsed / n * 1e6:.1f} us/render of wall time, {len(out)} bytes, "
      f"{'the same page' if out == ours else 'NOT the same page as ours'}")
