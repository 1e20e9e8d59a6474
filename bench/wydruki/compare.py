#!/usr/bin/python3
"""The PDF reports against python3-reportlab, interleaved round by round, on bench/portal's register.

Seeds an application directory with wydruki_bench (1,000 devices in 100 sites, with links, history,
alerts, and a few devices with long Polish words, combining marks and one 120,000-character note
without a break opportunity), then, in every round and in alternating order:

- in-process: wykaz_pdf, urzadzenia_pdf and the long device's protocol built by `wydruki_bench
  serve` (one process for the whole run, a connection per request as the routes have);
- reference: the same inventory document made by python3-reportlab with its C accelerator from the
  same database file (same queries, fonts, styles, widths, rules, groups and footer);
- route: GET /raporty/wykaz.pdf, /raporty/urzadzenia.pdf and /urzadzenia/ID/protokol.pdf from a
  Release kolvarine-server on 127.0.0.1 (KOLVARINE_LOOPBACK_ONLY=1), signed in, timed by the client.

Prints the median and the spread (lowest-highest) of each, and the median and spread of the
per-round ratio reportlab / ours for the inventory. --before DIR (repeatable) adds, in the same
rounds, the wydruki_bench and kolvarine-server of an earlier Release build dir
(DIR/bench/wydruki/wydruki_bench, DIR/server/kolvarine-server) over the same register; its long
protocol is timed once, outside the rounds, as it can take many seconds. --big adds a register of 10,000 devices in
1,000 sites (wykaz and urzadzenia, route and in-process). --check BEFORE compares, instead, the
bytes of every report (inventory both ways, device list, open alerts, five protocols, two site
cards; with --big also the inventory and device list of the 10,000-device register) from this
tree's wydruki_bench with those of BEFORE, a wydruki_bench built from an earlier tree (the report
clock is pinned; only the file's creation time is left out of the comparison).

    bench/wydruki/compare.py [--bench B] [--server S] [--rounds 9] [--before DIR] [--big] [--check BEFORE]

Run it with Debian's /usr/bin/python3 (the interpreter python3-reportlab is installed for).
"""
import argparse
import atexit
import datetime
import io
import http.client
import os
import re
import shutil
import signal
import socket
import urllib.parse
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import unicodedata

from reportlab.lib import colors
from reportlab.lib.enums import TA_CENTER, TA_LEFT
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import ParagraphStyle
from reportlab.lib.units import mm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.platypus import KeepTogether, Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FONTS = os.path.join(ROOT, "static", "fonts")

def esc(t):
    return str(t).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


_registered = False


def styles():
    global _registered
    if not _registered:
        pdfmetrics.registerFont(TTFont("DejaVu", os.path.join(FONTS, "DejaVuSans.ttf")))
        pdfmetrics.registerFont(TTFont("DejaVu-Bold", os.path.join(FONTS, "DejaVuSans-Bold.ttf")))
        pdfmetrics.registerFontFamily("DejaVu", normal="DejaVu", bold="DejaVu-Bold", italic="DejaVu",
                                      boldItalic="DejaVu-Bold")
        _registered = True
    return {
        "h1": ParagraphStyle("h1", fontName="DejaVu-Bold", fontSize=15, leading=19, alignment=TA_CENTER,
                             spaceAfter=2 * mm),
        "h2": ParagraphStyle("h2", fontName="DejaVu-Bold", fontSize=11, leading=14, spaceBefore=4 * mm,
                             spaceAfter=1.5 * mm, textColor=colors.HexColor("#0b2545")),
        "p": ParagraphStyle("p", fontName="DejaVu", fontSize=8.5, leading=11),
        "cell": ParagraphStyle("cell", fontName="DejaVu", fontSize=7.4, leading=9),
        "cellb": ParagraphStyle("cellb", fontName="DejaVu-Bold", fontSize=7.4, leading=9),
        "center": ParagraphStyle("center", fontName="DejaVu", fontSize=8.5, leading=11, alignment=TA_CENTER),
    }


def tabela(rows, widths, header=True, zebra=True):
    t = Table(rows, colWidths=widths, repeatRows=1 if header else 0)
    cmds = [("FONT", (0, 0), (-1, -1), "DejaVu"), ("FONTSIZE", (0, 0), (-1, -1), 7.4),
            ("VALIGN", (0, 0), (-1, -1), "TOP"), ("GRID", (0, 0), (-1, -1), 0.3, colors.HexColor("#c9d3e0")),
            ("LEFTPADDING", (0, 0), (-1, -1), 3), ("RIGHTPADDING", (0, 0), (-1, -1), 3),
            ("TOPPADDING", (0, 0), (-1, -1), 2), ("BOTTOMPADDING", (0, 0), (-1, -1), 2)]
    if header:
        cmds += [("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#eef3fb")),
                 ("FONT", (0, 0), (-1, 0), "DejaVu-Bold")]
    if zebra:
        for i in range(1 if header else 0, len(rows)):
            if i % 2 == 0:
                cmds.append(("BACKGROUND", (0, i), (-1, i), colors.HexColor("#f8fafd")))
    t.setStyle(TableStyle(cmds))
    return t


ETYKIETY_TYPU = {"kamera": "Kamera", "antena": "Antena radiowa", "nvr": "Rejestrator (NVR)",
                 "dekoder": "Dekoder / ściana", "klawiatura": "Klawiatura sterująca", "switch": "Switch",
                 "router": "Router / UTM", "komputer": "Komputer / serwer", "zasilanie": "Zasilanie / UPS",
                 "inne": "Inne"}
ETYKIETY_STATUSU = {"aktywne": "Aktywne", "uszkodzone": "Uszkodzone", "naprawa": "W naprawie",
                    "magazyn": "W magazynie", "zlikwidowane": "Zlikwidowane"}
ETYKIETY_LOKALIZACJI = {"dach": "Dach", "slup": "Słup", "budynek": "Budynek", "szafka": "Szafka",
                        "maszt": "Maszt", "magazyn": "Magazyn", "inne": "Inne"}


def reference_wykaz(db_path):
    """The inventory report over the database file, as the reportlab reference."""
    st = styles()
    con = sqlite3.connect(db_path)
    con.row_factory = sqlite3.Row
    s = {r["klucz"]: r["wartosc"] for r in con.execute("SELECT klucz, wartosc FROM ustawienia")}
    buf = io.BytesIO()
    title = "Wykaz sprzętu wg lokalizacji"
    doc = SimpleDocTemplate(buf, pagesize=A4, leftMargin=14 * mm, rightMargin=14 * mm, topMargin=14 * mm,
                            bottomMargin=16 * mm, title=title, author="Kolvarine")
    lead = "%s %s" % (s.get("nazwa_klienta", ""), s.get("nazwa_miasta", ""))

    def footer(canvas, d):
        canvas.saveState()
        canvas.setFont("DejaVu", 7)
        canvas.setFillColor(colors.HexColor("#666666"))
        now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
        canvas.drawString(d.leftMargin, 8 * mm, "%s · %s · Kolvarine · %s" % (lead, title, now))
        canvas.drawRightString(d.pagesize[0] - d.rightMargin, 8 * mm, "str. %d" % d.page)
        canvas.restoreState()

    story = [Paragraph(esc(title), st["h1"]),
             Paragraph(esc(lead + " · stan na " + datetime.datetime.now().strftime("%Y-%m-%d %H:%M") +
                           " · do inwentaryzacji"), st["center"]),
             Spacer(1, 4 * mm)]
    sites = con.execute("SELECT * FROM lokalizacje WHERE usunieta = 0 ORDER BY nazwa COLLATE NOCASE").fetchall()
    total = 0
    for site in sites:
        devs = con.execute("SELECT * FROM urzadzenia WHERE lokalizacja_id = ? AND status <> 'zlikwidowane' "
                           "ORDER BY typ, ip", (site["id"],)).fetchall()
        if not devs:
            continue
        total += len(devs)
        head = esc(site["nazwa"]) + "  <font size=7 color='#666666'>" + esc(
            ETYKIETY_LOKALIZACJI.get(site["typ"], site["typ"]))
        if site["adres"]:
            head += " · " + esc(site["adres"])
        head += " · %d urz." % len(devs)
        if not site["potwierdzona"]:
            head += " · do potwierdzenia"
        head += "</font>"
        rows = [[Paragraph(h, st["cellb"]) for h in ("Typ", "Nazwa", "Model", "IP", "Nr seryjny / inwent.",
                                                      "Status")]]
        for d in devs:
            nr = d["numer_seryjny"] or ""
            if d["nr_inwentarzowy"]:
                nr += " / " + d["nr_inwentarzowy"]
            rows.append([Paragraph(esc(ETYKIETY_TYPU.get(d["typ"], d["typ"])), st["cell"]),
                         Paragraph(esc(d["nazwa"]), st["cell"]),
                         Paragraph(esc(("%s %s" % (d["producent"] or "", d["model"] or "")).strip()), st["cell"]),
                         Paragraph(esc(d["ip"] or ""), st["cell"]), Paragraph(esc(nr), st["cell"]),
                         Paragraph(esc(ETYKIETY_STATUSU.get(d["status"], d["status"])), st["cell"])])
        story.append(KeepTogether([Paragraph(head, st["h2"]),
                                   tabela(rows, [26 * mm, 46 * mm, 38 * mm, 24 * mm, 30 * mm, 18 * mm])]))
    con.close()
    story += [Spacer(1, 5 * mm),
              Paragraph(esc("Razem: %d urządzeń w %d lokalizacjach." % (total, len(sites))), st["p"]),
              Spacer(1, 10 * mm)]
    line = "<br/><br/>" + "." * 41
    story.append(tabela([[Paragraph(t, st["center"]) for t in ("sporządził", "sprawdził", "zatwierdził")],
                         [Paragraph(line, st["center"]) for _ in range(3)]], [60 * mm] * 3, False, False))
    doc.build(story, onFirstPage=footer, onLaterPages=footer)
    return buf.getvalue()


def text_of(pdf_bytes):
    return subprocess.run(["pdftotext", "-", "-"], input=pdf_bytes, check=True,
                          capture_output=True).stdout.decode("utf-8")


def squeezed(text):
    return unicodedata.normalize("NFC", re.sub(r"[\s-]+", "", text))


def page_count(pdf_bytes):
    out = subprocess.run(["pdfinfo", "-"], input=pdf_bytes, check=True, capture_output=True).stdout.decode()
    return int(re.search(r"Pages:\s+(\d+)", out).group(1))


def app_dir(tmp, name):
    """An application directory with the tree's templates and static files (fonts included)."""
    d = os.path.join(tmp, name)
    os.makedirs(d)
    for sub in ("templates", "static"):
        shutil.copytree(os.path.join(ROOT, sub), os.path.join(d, sub))
    return d


BENCH_ENV = dict(os.environ, KOLVARINE_LOOPBACK_ONLY="1", KOLVARINE_ADMIN_PASSWORD="Start-bench-2026",
                 TZ=os.environ.get("TZ", "Europe/Warsaw"))


def seed(bench, d, devices, sites, extras):
    args = [bench, "seed", d, "--devices", str(devices), "--sites", str(sites)] + (["--extras"] if extras else [])
    out = subprocess.run(args, check=True, capture_output=True, env=dict(BENCH_ENV, KOLVARINE_BASE_DIR=d))
    ids = {}
    for line in out.stdout.decode().splitlines():
        key, value = line.split()
        ids[key] = int(value)
    return ids


# Every program started here, ended at exit whatever way the run ends (a failed check included).
STARTED = []


@atexit.register
def _end_started():
    for p in list(STARTED):
        p.close()


class InProcess:
    """One `wydruki_bench serve` process: a request a line, its build time and size back."""

    def __init__(self, bench, d):
        self.proc = subprocess.Popen([bench, "serve", d], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(BENCH_ENV, KOLVARINE_BASE_DIR=d), text=True)
        STARTED.append(self)

    def request(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError("wydruki_bench %s: %s" % (line, answer or "ended"))
        return float(answer.split()[0])

    def close(self):
        if self in STARTED:
            STARTED.remove(self)
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Server:
    """A kolvarine-server on a free loopback port over the application directory, signed in."""

    def __init__(self, program, d):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = open(os.path.join(d, "server-output.txt"), "wb")
        self.proc = subprocess.Popen([program, "--host", "127.0.0.1", "--port", str(self.port)], cwd=d,
                                     env=dict(BENCH_ENV, KOLVARINE_BASE_DIR=d), stdout=self.log,
                                     stderr=subprocess.STDOUT)
        STARTED.append(self)
        deadline = time.time() + 60
        while True:
            try:
                if self._get("/api/ping")[0] == 200:
                    break
            except OSError:
                pass
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("kolvarine-server did not start")
            time.sleep(0.1)
        body = urllib.parse.urlencode({"login": "bench", "password": "Bench-haslo-2026"})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie") or ""
        conn.close()
        if r.status != 303 or "kolvarine_session=" not in cookie:
            raise RuntimeError("sign-in refused: %d" % r.status)
        self.cookie = cookie.split(";")[0]

    def _get(self, path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r.status, body

    def pdf(self, path):
        status, body = self._get(path, {"Cookie": self.cookie})
        if status != 200 or not body.startswith(b"%PDF"):
            raise RuntimeError("GET %s answered %d" % (path, status))
        return body

    def timed(self, path):
        t0 = time.perf_counter()
        self.pdf(path)
        return (time.perf_counter() - t0) * 1000

    def close(self):
        if self in STARTED:
            STARTED.remove(self)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def reference_ms(db):
    t0 = time.perf_counter()
    reference_wykaz(db)
    return (time.perf_counter() - t0) * 1000


def summary(label, values):
    return "  %-44s median %8.1f ms   spread %8.1f - %8.1f ms" % (label, statistics.median(values), min(values),
                                                                  max(values))


def measure(items, rounds):
    """Runs every item once per round, the order reversed every other round; their times in ms."""
    times = {label: [] for label, _ in items}
    for r in range(rounds):
        for label, run in (items if r % 2 == 0 else list(reversed(items))):
            times[label].append(run())
    return times


def comparable(pdf_bytes):
    return re.sub(rb"/CreationDate \(D:[0-9Z+\-']+\)", b"", pdf_bytes)


def check(bench, before, tmp, big):
    d = app_dir(tmp, "check")
    ids = seed(bench, d, 1000, 100, True)
    long_id, site = ids["long-device"], ids["site"]
    registers = [(d, "", ["wykaz", "wykaz-all", "urzadzenia", "alerty", "protokol %d" % long_id,
                          "protokol %d" % (long_id - 1), "protokol %d" % (long_id - 2),
                          "protokol %d" % (long_id - 4), "protokol 7", "karta %d" % site, "karta 2"])]
    if big:
        d10 = app_dir(tmp, "check10k")
        seed(bench, d10, 10000, 1000, False)
        registers.append((d10, "10,000: ", ["wykaz", "urzadzenia"]))
    bad = 0
    for n, (reg, label, requests) in enumerate(registers):
        files = {}
        for side, program in (("before", before), ("after", bench)):
            p = InProcess(program, reg)
            for i, req in enumerate(requests):
                out = os.path.join(tmp, "%s-%d-%d.pdf" % (side, n, i))
                p.request(req + " > " + out)
                with open(out, "rb") as f:
                    files[(side, i)] = f.read()
            p.close()
        for i, req in enumerate(requests):
            same = comparable(files[("before", i)]) == comparable(files[("after", i)])
            bad += not same
            print("  %-22s %-9s %8d bytes, %3d pages" % (label + req, "same" if same else "DIFFERENT",
                                                         len(files[("after", i)]), page_count(files[("after", i)])))
    return bad == 0


def before_side(build_dirs, d, items):
    """Each earlier build's bench and server over `d`, their inventory and device list items added
    (labelled "before NAME:", NAME the build dir's worktree folder)."""
    sides = []
    for build_dir in build_dirs or ():
        name = os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(build_dir))))
        old = (InProcess(os.path.join(build_dir, "bench", "wydruki", "wydruki_bench"), d),
               Server(os.path.join(build_dir, "server", "kolvarine-server"), d), name)
        items += [
            ("before %s: wykaz.pdf route" % name, lambda o=old: o[1].timed("/raporty/wykaz.pdf")),
            ("before %s: wykaz.pdf in-process" % name, lambda o=old: o[0].request("wykaz")),
            ("before %s: urzadzenia.pdf route" % name, lambda o=old: o[1].timed("/raporty/urzadzenia.pdf")),
            ("before %s: urzadzenia.pdf in-process" % name, lambda o=old: o[0].request("urzadzenia")),
        ]
        sides.append(old)
    return sides


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "rel", "bench", "wydruki", "wydruki_bench"))
    ap.add_argument("--server", default=os.path.join(ROOT, "build", "rel", "server", "kolvarine-server"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--big", action="store_true", help="also 10,000 devices in 1,000 sites")
    ap.add_argument("--before", metavar="DIR", action="append",
                    help="an earlier Release build dir to time beside this one (may be repeated)")
    ap.add_argument("--check", metavar="BEFORE", help="compare every report's bytes with BEFORE's")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.check:
            ok = check(args.bench, args.check, tmp, args.big)
            print("every report byte for byte as before" if ok else "some reports differ")
            sys.exit(0 if ok else 1)

        d = app_dir(tmp, "r1k")
        ids = seed(args.bench, d, 1000, 100, True)
        db = os.path.join(d, "kolvar.db")
        ours, server = InProcess(args.bench, d), Server(args.server, d)
        long_id = ids["long-device"]
        # The documents are the same: every listed device name of the register in both (the long
        # names of the extra devices wrap, and pdftotext interleaves wrapped cells), and the pages.
        con = sqlite3.connect(db)
        names = [r[0] for r in con.execute("SELECT u.nazwa FROM urzadzenia u JOIN lokalizacje l ON "
                                           "l.id = u.lokalizacja_id WHERE l.usunieta = 0 AND "
                                           "u.status <> 'zlikwidowane' AND u.ip NOT LIKE '127.99.%'")]
        con.close()
        ref, route = reference_wykaz(db), server.pdf("/raporty/wykaz.pdf")
        for label, pdf in (("route", route), ("reportlab", ref)):
            # Compared without white space and hyphens (pdftotext joins a line ending in "-" to the
            # next without it), in one normal form.
            text = squeezed(text_of(pdf))
            missing = [n for n in names if squeezed(n) not in text]
            if missing:
                print("%s inventory lacks %d device names, e.g. %s" % (label, len(missing), missing[0]))
                sys.exit(1)
        print("wykaz.pdf over %d listed devices in 100 sites: every name in both; %d pages (route), %d pages "
              "(reportlab)" % (len(names), page_count(route), page_count(ref)))
        items = [
            ("wykaz.pdf route", lambda: server.timed("/raporty/wykaz.pdf")),
            ("wykaz.pdf python3-reportlab", lambda: reference_ms(db)),
            ("wykaz.pdf in-process", lambda: ours.request("wykaz")),
            ("urzadzenia.pdf route", lambda: server.timed("/raporty/urzadzenia.pdf")),
            ("urzadzenia.pdf in-process", lambda: ours.request("urzadzenia")),
            ("protokol.pdf, 120,000-character note, route", lambda: server.timed("/urzadzenia/%d/protokol.pdf" % long_id)),
            ("protokol.pdf, 120,000-character note, in-process", lambda: ours.request("protokol %d" % long_id)),
        ]
        old = before_side(args.before, d, items)
        measure(items, 1)  # warm-up
        times = measure(items, args.rounds)
        for o in old:
            times["before %s: protokol.pdf, 120,000-character note, route (once)" % o[2]] = [
                o[1].timed("/urzadzenia/%d/protokol.pdf" % long_id)]
            times["before %s: protokol.pdf, 120,000-character note, in-process (once)" % o[2]] = [
                o[0].request("protokol %d" % long_id)]
            o[0].close()
            o[1].close()
        ours.close()
        server.close()
        print("1,000 devices, %d interleaved rounds:" % args.rounds)
        for label in times:
            print(summary(label, times[label]))
        for side in ("route", "in-process") + tuple("before %s: wykaz.pdf route" % o[2] for o in old):
            mine = times[side if side.startswith("before") else "wykaz.pdf " + side]
            ratios = [a / b for a, b in zip(times["wykaz.pdf python3-reportlab"], mine)]
            print("  wykaz.pdf reportlab / %-24s per round: median %.1fx, spread %.1fx - %.1fx" %
                  (side, statistics.median(ratios), min(ratios), max(ratios)))

        if args.big:
            d = app_dir(tmp, "r10k")
            seed(args.bench, d, 10000, 1000, False)
            ours, server = InProcess(args.bench, d), Server(args.server, d)
            items = [
                ("wykaz.pdf route", lambda: server.timed("/raporty/wykaz.pdf")),
                ("wykaz.pdf in-process", lambda: ours.request("wykaz")),
                ("urzadzenia.pdf route", lambda: server.timed("/raporty/urzadzenia.pdf")),
                ("urzadzenia.pdf in-process", lambda: ours.request("urzadzenia")),
            ]
            old = before_side(args.before, d, items)
            measure(items, 1)
            rounds = max(3, args.rounds // 2)
            times = measure(items, rounds)
            for p in (ours, server) + tuple(x for o in old for x in o[:2]):
                p.close()
            print("10,000 devices in 1,000 sites, %d interleaved rounds:" % rounds)
            for label in times:
                print(summary(label, times[label]))


if __name__ == "__main__":
    main()
