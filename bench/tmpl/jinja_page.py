"""The page of render_page.cpp rendered by Jinja2 (autoescape on), 10,000 times on one thread.

Arguments: the number of renders (10,000) and of rows (200)."""
import os
import sys
import time

import jinja2

here = os.path.dirname(os.path.abspath(__file__))
cities = ["lyon", "paris", "nantes", "lille", "dijon"]
rows = [
    {"Id": f"0.acc.d{i}", "Name": f"Shop {i} & Co <{i % 7}>", "City": cities[i % 5], "Price": i * 1.25,
     "Active": i % 3 == 0}
    for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else 200)
]
data = {"Title": 'Devices "of" the week', "Rows": rows}

env = jinja2.Environment(loader=jinja2.FileSystemLoader(here), autoescape=True)
env.globals["Upper"] = lambda s: s.upper()
env.globals["Money"] = lambda x: "%.2f" % x
page = env.get_template("page.jinja")

n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
out = page.render(**data)
start = time.perf_counter()
cpu = time.process_time()
for _ in range(n):
    out = page.render(**data)
elapsed = time.perf_counter() - start
cpu = time.process_time() - cpu
print(f"jinja2 {jinja2.__version__} ({jinja2.__file__}): {n / cpu:.0f} renders/s of CPU time ({cpu / n * 1e6:.1f} us/render), "
      f"{n / elapsed:.0f} renders/s of wall time ({elapsed / n * 1e6:.1f} us/render), {len(out)} bytes, {len(rows)} rows")
