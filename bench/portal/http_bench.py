#!/usr/bin/python3
"""Register pages measured from outside: kolvarine-server runs as a process on 127.0.0.1 over a
seeded register, the benchmark signs in as the administrator and fetches every page and endpoint
over HTTP, each request followed by one for the same bytes served as a static file (the
reference, same server, same connection), round by round. Reports p50 and p95 of both per page
and the server's resident memory after the whole page run (and after each repeat of it).

    http_bench.py run   --server BIN [--seed BIN] [--sizes 1000,10000,map] [--requests 50]
                        [--repeat 2] [--out FILE.json]
    http_bench.py pair  --before BIN --after BIN [--sizes ...] [--requests 50] [--repeat 2]
                        [--out FILE.json]
    http_bench.py table BEFORE.json AFTER.json
    http_bench.py check --before BIN --after BIN [--seed BIN]

Registers (portal_register_seed): "1000" = 1,000 devices / 100 sites / 100 links / 800
channels, "10000" = 10,000 / 1,000 / 1,000 / 8,000, each with 200,000 alerts, 1,000,000
measurements and 20,000 audit entries; "map" = 500 sites and 1,000 links for the map data. Each
is seeded once into --cache and copied for every server run.

pair runs two builds at once, each on its own copy of the register, and interleaves them round by
round (each page on the build before, on the build after, then its static copy), so a loaded
machine slows both alike; it prints the before-and-after table.

check runs the two builds on copies of one seeded file (TZ pinned, monitoring interval 0, the
backup hour outside the run), fetches every page and endpoint below before any request that
writes (the sign-in apart), and compares status, content type and body byte for byte. It masks
only the times of the run's own sign-ins and backups on /audyt and /ustawienia (a date-time
text later than the start of the run), and lists what it masked.

Templates and static files come from --source (the repository by default) for both builds, so
only the programs differ. Run with Debian's /usr/bin/python3; nothing but the standard library.
"""
import argparse
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PASSWORD = "Bench-http-2026"
TZ = "Europe/Warsaw"

# The pages measured on the two registers (the device page: a device with links and alerts).
PAGES = [
    "/", "/lokalizacje", "/lokalizacje/7", "/urzadzenia", "/urzadzenia/500", "/polaczenia", "/kanaly",
    "/mapa", "/api/mapa.json", "/raporty", "/raporty/urzadzenia.csv", "/magazyn", "/historia",
    "/szukaj?q=CAM-1", "/monitor", "/api/monitor/stan", "/odkrywanie", "/infrastruktury", "/audyt",
    "/ustawienia", "/api/ping",
]
MAP_PAGES = ["/mapa", "/api/mapa.json"]

# What the check mode compares: the measured pages and their filters, orders and views. (The
# user list is left out: it shows each account's last sign-in, the run's own included.)
CHECK_PAGES = PAGES + [
    "/urzadzenia?sort=nazwa", "/urzadzenia?sort=lok", "/urzadzenia?sort=typ", "/urzadzenia?sort=x",
    "/urzadzenia?typ=kamera", "/urzadzenia?status=magazyn", "/urzadzenia?q=cam-1&infra=%201",
    "/urzadzenia?lok=3", "/urzadzenia/1", "/urzadzenia/37", "/urzadzenia/999", "/urzadzenia/500/edytuj",
    "/urzadzenia/nowe", "/lokalizacje/1", "/lokalizacje/25", "/lokalizacje?q=Wolska&infra=2",
    "/lokalizacje?tylko=niepotwierdzone", "/polaczenia?typ=radio", "/polaczenia?stan=", "/polaczenia?stan=nieaktywne",
    "/historia?typ=edycja", "/historia?q=Zmiana&limit=50", "/szukaj?q=Mar", "/szukaj?q=127.20.1", "/monitor?stan=",
    "/monitor?kategoria=kanal", "/monitor?stan=zamkniety&infra=2", "/wykluczenia", "/odkrywanie?stan=nowe",
    "/api/odkrywanie/stan", "/instrukcja", "/urzadzenia/500/protokol",
]
MASKED = ("/audyt", "/ustawienia")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_seed():
    return os.path.join(ROOT, "build", "rel", "bench", "portal", "portal_register_seed")


def seeded(seed_bin, cache, size):
    """The seeded register file of `size`, made once."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "register-%s.db" % size)
    if not os.path.exists(path):
        tmp = path + ".new"
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(tmp + suffix):
                os.remove(tmp + suffix)
        env = dict(os.environ, KOLVARINE_ADMIN_PASSWORD=PASSWORD, TZ=TZ)
        subprocess.run([seed_bin, tmp, size], check=True, env=env)
        con = sqlite3.connect(tmp)
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.close()
        os.replace(tmp, path)
    return path


class Server:
    """kolvarine-server on a free 127.0.0.1 port in an application folder of its own."""

    def __init__(self, binary, db_file, source, label):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="kolvarine-http-%s-" % label)
        shutil.copytree(os.path.join(source, "templates"), os.path.join(self.dir, "templates"))
        shutil.copytree(os.path.join(source, "static"), os.path.join(self.dir, "static"), symlinks=True)
        os.makedirs(os.path.join(self.dir, "static", "bench"), exist_ok=True)
        shutil.copyfile(db_file, os.path.join(self.dir, "kolvar.db"))
        con = sqlite3.connect(os.path.join(self.dir, "kolvar.db"))
        # No monitoring run and no daily backup while the pages are fetched.
        hour = (datetime.datetime.now().hour + 12) % 24
        con.execute("UPDATE ustawienia SET wartosc='0' WHERE klucz='monitor_interwal_min'")
        con.execute("UPDATE ustawienia SET wartosc=? WHERE klucz='godzina_backupu'", (str(hour),))
        con.commit()
        con.close()
        self.port = free_port()
        env = dict(os.environ, KOLVARINE_BASE_DIR=self.dir, KOLVARINE_LOOPBACK_ONLY="1", TZ=TZ)
        self.log = open(os.path.join(self.dir, "server.out"), "wb")
        self.proc = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", str(self.port)], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/api/ping")
                if c.getresponse().status == 200:
                    c.close()
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit("server did not start: see %s" % os.path.join(self.dir, "server.out"))
            time.sleep(0.1)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        self.cookie = ""

    def get(self, target, cookie=True):
        headers = {"Cookie": self.cookie} if cookie and self.cookie else {}
        for attempt in (0, 1):
            try:
                self.conn.request("GET", target, headers=headers)
                r = self.conn.getresponse()
                body = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                return r.status, r.getheader("Content-Type", ""), body
            except (http.client.HTTPException, OSError):
                self.conn.close()
                if attempt:
                    raise
        raise RuntimeError("unreachable")

    def sign_in(self):
        body = "login=admin&password=%s&next=/" % PASSWORD
        self.conn.request("POST", "/login", body=body,
                          headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = self.conn.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie", "")
        if r.status != 303 or not cookie:
            sys.exit("sign-in failed: %d" % r.status)
        self.cookie = cookie.split(";", 1)[0]

    def rss_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


def timed_get(server, target, cookie=True):
    t0 = time.perf_counter()
    status, _, _ = server.get(target, cookie)
    ms = (time.perf_counter() - t0) * 1000
    if status != 200:
        sys.exit("GET %s answered %d" % (target, status))
    return ms


def measure(servers, pages, requests, warmup=3):
    """Each page on each server and then its static copy (on the last server), round by round;
    milliseconds per request. One result per server."""
    statics = {}
    ref_server = servers[-1]
    for i, page in enumerate(pages):
        status, ctype, body = ref_server.get(page)
        if status != 200:
            sys.exit("GET %s answered %d" % (page, status))
        name = "p%02d.bin" % i
        with open(os.path.join(ref_server.dir, "static", "bench", name), "wb") as f:
            f.write(body)
        statics[page] = ("/static/bench/" + name, len(body))
    times = [{p: [] for p in pages} for _ in servers]
    ref = {p: [] for p in pages}
    for rnd in range(warmup + requests):
        for page in pages:
            ms = [timed_get(s, page) for s in servers]
            static_ms = timed_get(ref_server, statics[page][0], cookie=False)
            if rnd >= warmup:
                for k, m in enumerate(ms):
                    times[k][page].append(m)
                ref[page].append(static_ms)
    out = []
    for k in range(len(servers)):
        res = {}
        for page in pages:
            res[page] = {"bytes": statics[page][1], "p50": pct(times[k][page], 0.5),
                         "p95": pct(times[k][page], 0.95), "static_p50": pct(ref[page], 0.5),
                         "static_p95": pct(ref[page], 0.95)}
        out.append(res)
    return out


def cmd_run(args):
    source = os.path.abspath(args.source)
    results = {"server": os.path.abspath(args.server), "requests": args.requests, "sizes": {}}
    for size in args.sizes.split(","):
        db_file = seeded(args.seed, args.cache, size)
        pages = MAP_PAGES if size == "map" else PAGES
        server = Server(args.server, db_file, source, size)
        try:
            server.sign_in()
            entry = {"rss_start_mb": server.rss_mb(), "runs": []}
            for _ in range(args.repeat):
                pages_out = measure([server], pages, args.requests)[0]
                entry["runs"].append({"pages": pages_out, "rss_mb": server.rss_mb()})
            results["sizes"][size] = entry
        finally:
            server.stop()
        print_size(size, entry)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


def cmd_pair(args):
    source = os.path.abspath(args.source)
    results = {"before": {"server": os.path.abspath(args.before), "sizes": {}},
               "after": {"server": os.path.abspath(args.after), "sizes": {}}}
    for size in args.sizes.split(","):
        db_file = seeded(args.seed, args.cache, size)
        pages = MAP_PAGES if size == "map" else PAGES
        servers = []
        try:
            for binary, label in ((args.before, "before"), (args.after, "after")):
                servers.append(Server(binary, db_file, source, label + "-" + size))
                servers[-1].sign_in()
            entries = [{"rss_start_mb": s.rss_mb(), "runs": []} for s in servers]
            for _ in range(args.repeat):
                outs = measure(servers, pages, args.requests)
                for s, entry, out in zip(servers, entries, outs):
                    entry["runs"].append({"pages": out, "rss_mb": s.rss_mb()})
            results["before"]["sizes"][size], results["after"]["sizes"][size] = entries
        finally:
            for s in servers:
                s.stop()
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    print_table(results["before"], results["after"])


def print_size(size, entry):
    print("\nregister %s: RSS %.0f MB at start, %s after each page run" % (
        size, entry["rss_start_mb"], ", ".join("%.0f MB" % r["rss_mb"] for r in entry["runs"])))
    print("%-26s %9s %8s %8s %9s %9s %7s" % ("page", "bytes", "p50 ms", "p95 ms", "static50", "static95",
                                             "x stat"))
    for page, v in entry["runs"][-1]["pages"].items():
        print("%-26s %9d %8.2f %8.2f %9.2f %9.2f %7.1f" % (page, v["bytes"], v["p50"], v["p95"], v["static_p50"],
                                                           v["static_p95"], v["p95"] / max(v["static_p95"], 1e-6)))


def cmd_table(args):
    with open(args.before) as f:
        before = json.load(f)
    with open(args.after) as f:
        after = json.load(f)
    print_table(before, after)


def print_table(before, after):
    for size, b in before["sizes"].items():
        a = after["sizes"].get(size)
        if not a:
            continue
        bp, ap = b["runs"][-1]["pages"], a["runs"][-1]["pages"]
        print("\n### Register %s\n" % size)
        print("| page | before p50 | before p95 | after p50 | after p95 | after static p95 | after / static |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for page in bp:
            if page not in ap:
                continue
            x, y = bp[page], ap[page]
            print("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f |" % (
                page, x["p50"], x["p95"], y["p50"], y["p95"], y["static_p95"], y["p95"] / max(y["static_p95"], 1e-6)))
        print("\nRSS after the page runs: before %s; after %s" % (
            ", ".join("%.0f MB" % r["rss_mb"] for r in b["runs"]),
            ", ".join("%.0f MB" % r["rss_mb"] for r in a["runs"])))


TIME_RE = re.compile(rb"\d{4}-\d{2}-\d{2}[ T_]\d{2}[:\-]?\d{2}(?:[:\-]?\d{2})?")


def mask(page, body, since):
    """Date-times on /audyt and /ustawienia later than `since` (the run's own sign-ins and
    backups) become <time>; the number of texts masked."""
    if page.split("?", 1)[0] not in MASKED:
        return body, 0
    count = 0

    def repl(m):
        nonlocal count
        digits = re.sub(rb"\D", b"", m.group(0))[:12]
        if digits.decode() >= since:
            count += 1
            return b"<time>"
        return m.group(0)

    return TIME_RE.sub(repl, body), count


def fetch_all(binary, db_file, source, label):
    since = datetime.datetime.now().strftime("%Y%m%d%H%M")
    server = Server(binary, db_file, source, label)
    try:
        server.sign_in()
        out = {}
        for page in CHECK_PAGES:
            status, ctype, body = server.get(page)
            masked, n = mask(page, body, since)
            out[page] = (status, ctype, masked, n)
        return out
    finally:
        server.stop()


def cmd_check(args):
    source = os.path.abspath(args.source)
    db_file = seeded(args.seed, args.cache, args.size)
    before = fetch_all(args.before, db_file, source, "before")
    after = fetch_all(args.after, db_file, source, "after")
    bad = 0
    for page in CHECK_PAGES:
        b, a = before[page], after[page]
        same = b[:3] == a[:3]
        note = ""
        if b[3] or a[3]:
            note = " (masked %d / %d date-times of the run's own sign-ins and backups)" % (b[3], a[3])
        if same:
            print("same      %-40s %3d %8d bytes%s" % (page, a[0], len(a[2]), note))
            continue
        bad += 1
        i = next((k for k in range(min(len(a[2]), len(b[2]))) if a[2][k] != b[2][k]), min(len(a[2]), len(b[2])))
        print("DIFFERENT %-40s status %d/%d, type %r/%r, %d/%d bytes, first difference at byte %d:\n"
              "  before: %r\n  after:  %r" % (page, b[0], a[0], b[1], a[1], len(b[2]), len(a[2]), i,
                                              b[2][max(0, i - 80):i + 80], a[2][max(0, i - 80):i + 80]))
    print("\n%d of %d pages and endpoints byte for byte the same; masked: only date-times later than the "
          "start of each run on %s" % (len(CHECK_PAGES) - bad, len(CHECK_PAGES), " and ".join(MASKED)))
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("run", "check", "pair"):
        p = sub.add_parser(name)
        p.add_argument("--seed", default=default_seed())
        p.add_argument("--source", default=ROOT, help="folder holding templates/ and static/")
        p.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "kolvarine-http-bench"))
    for name in ("run", "pair"):
        p = sub.choices[name]
        p.add_argument("--sizes", default="1000,10000,map")
        p.add_argument("--requests", type=int, default=50)
        p.add_argument("--repeat", type=int, default=2)
        p.add_argument("--out")
    sub.choices["run"].add_argument("--server", required=True)
    pair = sub.choices["pair"]
    pair.add_argument("--before", required=True)
    pair.add_argument("--after", required=True)
    check = sub.choices["check"]
    check.add_argument("--before", required=True)
    check.add_argument("--after", required=True)
    check.add_argument("--size", default="1000")
    table = sub.add_parser("table")
    table.add_argument("before")
    table.add_argument("after")
    args = ap.parse_args()
    if args.cmd == "run":
        cmd_run(args)
    elif args.cmd == "table":
        cmd_table(args)
    elif args.cmd == "pair":
        cmd_pair(args)
    else:
        sys.exit(cmd_check(args))


if __name__ == "__main__":
    main()
