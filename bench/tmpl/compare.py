#!/usr/bin/python3
"""Renders the device-list page (base layout, include, 1,000-row table with loops, filters and
conditionals) with the engine of lib/tmpl and with Debian's python3-jinja2, from the same template
text and the same data, checks that both pages are byte for byte equal, and reports the
throughput of each and their ratio.

    bench/tmpl/compare.py [--bench build/rel/bench/tmpl/tmpl_bench] [--seconds 18] [--rounds 9] [--rows 1000]
                          [--rows-as json|table]

The machine may be shared: the two engines run in turns, round by round (each round one turn of
lib/tmpl, then one of jinja2, each --seconds / --rounds long), and the report gives the median of
the per-round ratios with their spread (lowest and highest), beside the median rates. With
--rows-as table (the default) lib/tmpl gets the rows as a result table, as the application hands
them; with json as one JSON object per row.

Run it with Debian's /usr/bin/python3 (the one python3-jinja2 is installed for).
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

TYPY = ["kamera", "antena", "nvr", "dekoder", "klawiatura", "switch", "router", "komputer", "zasilanie", "inne"]
ETYKIETY_TYPU = {"kamera": "Kamera", "antena": "Antena", "nvr": "Rejestrator", "dekoder": "Dekoder",
                 "klawiatura": "Klawiatura", "switch": "Switch", "router": "Router", "komputer": "Komputer",
                 "zasilanie": "Zasilanie", "inne": "Inne"}
STATUSY = ["aktywne", "uszkodzone", "naprawa", "magazyn", "zlikwidowane"]
ETYKIETY_STATUSU = {"aktywne": "Aktywne", "uszkodzone": "Uszkodzone", "naprawa": "W naprawie",
                    "magazyn": "Magazyn", "zlikwidowane": "Zlikwidowane"}


def make_data(rows):
    """The page data as JSON-ready values (object keys are text)."""
    rnd = random.Random(7)
    out = []
    for i in range(1, rows + 1):
        typ = TYPY[rnd.randrange(len(TYPY))]
        status = STATUSY[0] if rnd.random() < 0.8 else STATUSY[rnd.randrange(len(STATUSY))]
        dane = {}
        if rnd.random() < 0.7:
            dane["model"] = rnd.choice(["DS-2CD2143G2-I", "IPC-HFW2431S", "NanoStation 5AC", "RLC-810A"])
        if rnd.random() < 0.3:
            dane["firmware"] = "V5.7.%d build 2306%02d" % (rnd.randrange(20), rnd.randrange(30))
        if typ == "antena":
            dane["sygnal"] = round(-50 - rnd.random() * 35, 2)
        uwagi = rnd.choice(["", "", "  przewód do wymiany  ", "<script>alert('x')</script> & \"cytat\"",
                            "Kamera na słupie przy bramie wjazdowej, widok na parking od strony północnej"])
        out.append({
            "id": i,
            "nazwa": "" if rnd.random() < 0.05 else "Urządzenie %d — %s" % (i, ETYKIETY_TYPU[typ]),
            "typ": typ,
            "ip": "" if rnd.random() < 0.1 else "10.%d.%d.%d" % (i // 65536, (i // 256) % 256, i % 256),
            "status": status,
            "lokalizacja_nazwa": None if rnd.random() < 0.15 else "Lokalizacja %d" % (i % 97),
            "infrastruktura_id": 1 + i % 3,
            "dane": dane,
            "uwagi": uwagi,
            "tagi": ["poe", "zewn."] if i % 11 == 0 else [],
        })
    infra = {str(k): {"id": k, "nazwa": "Sieć %d" % k, "aktywna": 1} for k in (1, 2, 3)}
    return {
        "user": {"id": 1, "login": "admin", "rola": "admin", "must_change": False},
        "app_version": "1.0",
        "rola_labels": {"admin": "Administrator", "operator": "Operator", "podglad": "Podgląd"},
        "ETYKIETY_TYPU": ETYKIETY_TYPU,
        "ETYKIETY_STATUSU": ETYKIETY_STATUSU,
        "TYPY_URZADZEN": TYPY,
        "STATUSY": STATUSY,
        "msg": "Zapisano <zmiany>.",
        "msg_type": "success",
        "err": "",
        "nazwa_klienta": "Gmina Przykładowa",
        "nazwa_miasta": "Przykładowo",
        "INFRA": infra,
        "infrastruktury": list(infra.values()),
        "wiele_infra": True,
        "rows": out,
        "typ": "kamera",
        "q": "",
        "aktywne_n": sum(1 for r in out if r["status"] == "aktywne"),
        "mapa": [{"id": r["id"], "nazwa": r["nazwa"], "uwagi": r["uwagi"]} for r in out[:50]],
    }


def python_context(data):
    """The same data as the application holds it in Python: the infrastructure map keyed by id."""
    ctx = dict(data)
    ctx["INFRA"] = {int(k): v for k, v in data["INFRA"].items()}
    return ctx


def poziom(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return ""
    return "ok" if v >= -60 else "sredni" if v >= -70 else "zly"


def jinja_rate(env, name, ctx, seconds):
    tpl = env.get_template(name)
    tpl.render(ctx)
    n = 0
    start = time.perf_counter()
    while True:
        tpl.render(ctx)
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(ROOT, "build", "rel", "bench", "tmpl", "tmpl_bench"))
    ap.add_argument("--seconds", type=float, default=18.0, help="time for each engine, over all rounds")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--rows-as", choices=["json", "table"], default="table")
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--template", default="urzadzenia.html")
    args = ap.parse_args()
    if not os.path.exists(args.bench):
        sys.exit("benchmark binary not found: %s (build it with -DCMAKE_BUILD_TYPE=Release)" % args.bench)

    folder = os.path.join(HERE, "templates")
    data = make_data(args.rows)
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(folder), autoescape=True)
    env.filters["poziom"] = poziom
    ctx = python_context(data)

    with tempfile.TemporaryDirectory() as tmp:
        data_file = os.path.join(tmp, "data.json")
        with open(data_file, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
        cmd = [args.bench, "--dir", folder, "--template", args.template, "--data", data_file]
        if args.rows_as == "table":
            cmd += ["--table", "rows"]
        ours = subprocess.run(cmd + ["--print"], check=True, capture_output=True).stdout.decode("utf-8")
        theirs = env.get_template(args.template).render(ctx)
        if ours != theirs:
            for i, (a, b) in enumerate(zip(ours, theirs)):
                if a != b:
                    break
            else:
                i = min(len(ours), len(theirs))
            print("pages differ at character %d:\n  ours:   %r\n  jinja2: %r" % (i, ours[max(0, i - 60):i + 60],
                                                                               theirs[max(0, i - 60):i + 60]))
            sys.exit(1)
        # Interleaved: one turn of each per round, the ratio taken round by round.
        ours_rates, theirs_rates, ratios = [], [], []
        turn = args.seconds / args.rounds
        for _ in range(args.rounds):
            line = subprocess.run(cmd + ["--seconds", str(turn)], check=True, capture_output=True,
                                  text=True).stdout.strip()
            ours_rates.append(float(dict(kv.split("=") for kv in line.split())["per_second"]))
            theirs_rates.append(jinja_rate(env, args.template, ctx, turn))
            ratios.append(ours_rates[-1] / theirs_rates[-1])
    med = statistics.median
    print("page: %s, %d rows, %d bytes, identical output; rows as %s; %d interleaved rounds of %.1f s each" % (
        args.template, args.rows, len(ours.encode("utf-8")), args.rows_as, args.rounds, turn))
    print("lib/tmpl:        %10.1f renders/s (median; %.1f-%.1f)" % (med(ours_rates), min(ours_rates),
                                                                     max(ours_rates)))
    print("jinja2 %-8s  %10.1f renders/s (median; %.1f-%.1f)" % (jinja2.__version__, med(theirs_rates),
                                                                   min(theirs_rates), max(theirs_rates)))
    print("ratio:           %10.2f (median of the rounds' ratios; spread %.2f-%.2f)" % (med(ratios), min(ratios),
                                                                                        max(ratios)))


if __name__ == "__main__":
    main()
