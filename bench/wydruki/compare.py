#!/usr/bin/python3
"""Two comparisons in one run.

1. Lays out the same inventory-shaped story (heading; 50 sites, each an h2 heading and a
26/46/38/24/30/18 mm zebra table with a repeated header, kept together; summary, signatures,
footer on every page) with the engine of wydruki/ and with Debian's python3-reportlab (same fonts,
styles, widths, rules, groups and footer), checks with pdftotext that every device name is in both
PDFs, and prints the median build time of each (several rounds in one run) and their ratio.

2. Builds the inventory report (wykaz_pdf) over a kolvar.db of 1,000 devices in 50 sites that
wydruki_bench generates with the application's own functions, beside a reportlab script reading
the same file with the same queries and laying out the same document; the same checks and figures.

    bench/wydruki/compare.py [--bench build/rel/bench/wydruki/wydruki_bench] [--rounds 7] [--devices 1000]

Run it with Debian's /usr/bin/python3 (the interpreter python3-reportlab is installed for).
"""
import argparse
import datetime
import io
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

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

TYPY = ["kamera", "antena", "nvr", "dekoder", "klawiatura", "switch", "router", "komputer", "zasilanie", "inne"]
MODELE = ["DS-2CD2143G2-I", "IPC-HFW2431S", "NanoStation 5AC", "RLC-810A", "LiteBeam 5AC Gen2", ""]
UWAGI = ["", "przewód do wymiany", "Kamera na słupie przy bramie wjazdowej, widok na parking",
         "zasilanie z szafki „A” → PoE", "AT&T <stary> sprzęt"]
ULICE = ["Długa", "Źródlana", "Łąkowa", "Żeglarska", "Śląska", "Ogrodowa"]


def make_data(devices, sites):
    rnd = random.Random(11)
    out = []
    n = 0
    for s in range(sites):
        site = {"nazwa": "Obiekt %02d %s" % (s + 1, ULICE[s % len(ULICE)]),
                "adres": "ul. %s %d, Łęczna" % (ULICE[(s * 7) % len(ULICE)], s + 3), "devices": []}
        for _ in range(devices // sites):
            n += 1
            site["devices"].append({
                "typ": rnd.choice(TYPY),
                "nazwa": "Urządzenie-%04d żółta" % n,
                "ip": "10.%d.%d.%d" % (s, n // 250, n % 250 + 1),
                "mac": "AA:BB:CC:%02X:%02X:%02X" % (s, n // 256, n % 256),
                "model": rnd.choice(MODELE),
                "uwagi": rnd.choice(UWAGI),
                "status": rnd.choice(["aktywne", "aktywne", "aktywne", "naprawa"]),
            })
        out.append(site)
    return {"sites": out}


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


def reference_pdf(data):
    st = styles()
    buf = io.BytesIO()
    title = "Wykaz urządzeń"
    doc = SimpleDocTemplate(buf, pagesize=A4, leftMargin=14 * mm, rightMargin=14 * mm, topMargin=14 * mm,
                            bottomMargin=16 * mm, title=title, author="Kolvarine")

    def footer(canvas, d):
        canvas.saveState()
        canvas.setFont("DejaVu", 7)
        canvas.setFillColor(colors.HexColor("#666666"))
        now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
        canvas.drawString(d.leftMargin, 8 * mm, "Gmina Łęczna · %s · Kolvarine · %s" % (title, now))
        canvas.drawRightString(d.pagesize[0] - d.rightMargin, 8 * mm, "str. %d" % d.page)
        canvas.restoreState()

    story = [Paragraph(esc(title), st["h1"]),
             Paragraph(esc("Gmina Łęczna · stan na " + datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
                       st["center"]),
             Spacer(1, 4 * mm)]
    n = 0
    for site in data["sites"]:
        rows = [[Paragraph(h, st["cellb"]) for h in ("Typ", "Nazwa", "IP / MAC", "Model", "Uwagi", "Status")]]
        for d in site["devices"]:
            rows.append([Paragraph(esc(d["typ"]), st["cell"]), Paragraph(esc(d["nazwa"]), st["cell"]),
                         Paragraph(esc(d["ip"]) + "<br/><font size=6.5 color='#666666'>" + esc(d["mac"]) +
                                   "</font>", st["cell"]),
                         Paragraph(esc(d["model"]), st["cell"]), Paragraph(esc(d["uwagi"]), st["cell"]),
                         Paragraph(esc(d["status"]), st["cell"])])
            n += 1
        story.append(KeepTogether([
            Paragraph("<b>%s</b> · %s" % (esc(site["nazwa"]), esc(site["adres"])), st["h2"]),
            tabela(rows, [26 * mm, 46 * mm, 38 * mm, 24 * mm, 30 * mm, 18 * mm])]))
    story += [Spacer(1, 6 * mm),
              Paragraph("Razem: %d urządzeń w %d lokalizacjach." % (n, len(data["sites"])), st["p"]),
              Spacer(1, 18 * mm)]
    dots = "." * 41
    story.append(tabela([[Paragraph(dots + "<br/>Sporządził", st["center"]),
                          Paragraph(dots + "<br/>Zatwierdził", st["center"])]], [90 * mm, 90 * mm], False, False))
    doc.build(story, onFirstPage=footer, onLaterPages=footer)
    return buf.getvalue()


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


def text_of(path):
    return subprocess.run(["pdftotext", path, "-"], check=True, capture_output=True).stdout.decode("utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "rel", "bench", "wydruki", "wydruki_bench"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--sites", type=int, default=50)
    args = ap.parse_args()
    data = make_data(args.devices, args.sites)
    names = [d["nazwa"] for s in data["sites"] for d in s["devices"]]
    with tempfile.TemporaryDirectory() as tmp:
        data_file = os.path.join(tmp, "data.json")
        with open(data_file, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
        ours_pdf = os.path.join(tmp, "ours.pdf")
        env = dict(os.environ, KOLVARINE_BASE_DIR=ROOT)
        out = subprocess.run([args.bench, "--data", data_file, "--out", ours_pdf, "--rounds", str(args.rounds)],
                             check=True, capture_output=True, env=env).stdout.decode()
        ours_ms = float(out.strip())
        times = []
        ref = b""
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            ref = reference_pdf(data)
            times.append((time.perf_counter() - t0) * 1000)
        ref_pdf = os.path.join(tmp, "ref.pdf")
        with open(ref_pdf, "wb") as f:
            f.write(ref)
        ref_ms = statistics.median(times)
        for label, path in (("engine", ours_pdf), ("reportlab", ref_pdf)):
            text = text_of(path)
            missing = [n for n in names if n not in text]
            if missing:
                print("%s PDF lacks %d device names, e.g. %s" % (label, len(missing), missing[0]))
                sys.exit(1)
    print("story: devices: %d in %d sites; every name in both PDFs" % (len(names), len(data["sites"])))
    print("  engine:    median %.1f ms" % ours_ms)
    print("  reportlab: median %.1f ms" % ref_ms)
    print("  ratio:     %.1fx" % (ref_ms / ours_ms))

    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "kolvar.db")
        env = dict(os.environ, KOLVARINE_BASE_DIR=ROOT)
        subprocess.run([args.bench, "--make-db", db], check=True, env=env)
        ours_pdf = os.path.join(tmp, "ours.pdf")
        out = subprocess.run([args.bench, "--db", db, "--out", ours_pdf, "--rounds", str(args.rounds)],
                             check=True, capture_output=True, env=env).stdout.decode()
        ours_ms = float(out.strip())
        times = []
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            ref = reference_wykaz(db)
            times.append((time.perf_counter() - t0) * 1000)
        ref_pdf = os.path.join(tmp, "ref.pdf")
        with open(ref_pdf, "wb") as f:
            f.write(ref)
        ref_ms = statistics.median(times)
        con = sqlite3.connect(db)
        names = [r[0] for r in con.execute("SELECT u.nazwa FROM urzadzenia u JOIN lokalizacje l ON "
                                           "l.id = u.lokalizacja_id WHERE l.usunieta = 0 AND "
                                           "u.status <> 'zlikwidowane'")]
        con.close()
        for label, path in (("engine", ours_pdf), ("reportlab", ref_pdf)):
            text = text_of(path)
            missing = [n for n in names if n not in text]
            if missing:
                print("%s inventory lacks %d device names, e.g. %s" % (label, len(missing), missing[0]))
                sys.exit(1)
    print("wykaz_pdf: %d listed devices from kolvar.db; every name in both PDFs" % len(names))
    print("  engine:    median %.1f ms" % ours_ms)
    print("  reportlab: median %.1f ms" % ref_ms)
    print("  ratio:     %.1fx" % (ref_ms / ours_ms))


if __name__ == "__main__":
    main()
