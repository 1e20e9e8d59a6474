// The PDF reports in-process over a seeded register, for compare.py.
//
//   wydruki_bench seed DIR [--devices N] [--sites M] [--extras]
//       Creates DIR/kolvar.db: the schema, the accounts (KOLVARINE_ADMIN_PASSWORD for the first
//       administrator, and "bench" with the password "Bench-haslo-2026", who signs in without a
//       change) and bench/portal's register of that size (links, history, alerts and found devices
//       in proportion). --extras adds devices with long Polish words, combining marks, "&", "<" and
//       ">", and one whose notes are a 120,000-character text without a break opportunity. Prints
//       the ids to use: "long-device ID", "site ID".
//
//   wydruki_bench serve DIR
//       Reads one request a line from standard input and answers each with a line "MS BYTES" (the
//       build time in milliseconds and the document size) or "error TEXT":
//         wykaz | wykaz-all | urzadzenia | alerty | protokol ID | karta ID   [> FILE]
//       With "> FILE" the document is written to FILE as well. The report clock is pinned to
//       2026-03-14 10:15 local time, so equal data gives equal bytes.
//
// The fonts are read from static/fonts under KOLVARINE_BASE_DIR. The file builds against the tree
// before the layout engine moved to lib/pdf as well, so a before-binary can run the same requests.
#include "bench/portal/seed.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "wydruki/wydruki.hpp"
#if __has_include("lib/pdf/engine.hpp")
#include "lib/pdf/engine.hpp"
namespace layout = kolvarine::pdf;
#else
#include "wydruki/engine.hpp"
namespace layout = kolvarine::wydruki;
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace kolvarine;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBenchLogin = "bench";
constexpr const char* kBenchPassword = "Bench-haslo-2026";

int usage() {
  std::cerr << "usage: wydruki_bench seed DIR [--devices N] [--sites M] [--extras]\n"
               "       wydruki_bench serve DIR\n";
  return 64;
}

// `count` code points of Polish letters and combining marks with no break opportunity among them.
std::string unbroken_text(std::size_t count) {
  // Each piece is whole graphemes; "e" + U+0328 U+0301 and "z" + U+0307 carry combining marks.
  const std::vector<std::pair<std::string, std::size_t>> pieces{
      {"Zażółć", 6}, {"gęślą", 5}, {"jaźń", 4}, {"e\xcc\xa8\xcc\x81", 3}, {"z\xcc\x87", 2}, {"WAVATy", 6}};
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; n < count; ++i) {
    const auto& [text, cps] = pieces[i % pieces.size()];
    if (n + cps > count) {
      out += std::string(count - n, 'x');
      break;
    }
    out += text;
    n += cps;
  }
  return out;
}

void add_extras(const fs::path& db) {
  database::Connection conn(db.string());
  const std::int64_t site =
      conn.query("SELECT MIN(id) AS id FROM lokalizacje").at(0).at("id").get<std::int64_t>();
  const char* names[] = {
      "Konstantynopolitańczykowianeczka-przy-wschodniej-bramie-wjazdowej-nr-1",
      "Łódź Kaliska AT&T <stary> > nowy",
      "Zaz\xcc\x87o\xcc\x81\xc5\x82\xc4\x87 ge\xcc\xa8s\xcc\x81la\xcc\xa8 jaz\xcc\x81n\xcc\x81 (znaki "
      "łączone)",
      "Wielkopolskiemiędzygminnestowarzyszeniewodociągówikanalizacjiwschodniej",
  };
  int n = 0;
  for (const char* name : names) {
    ++n;
    conn.execute(
        "INSERT INTO urzadzenia (typ, nazwa, producent, model, ip, mac, numer_seryjny, nr_inwentarzowy, "
        "status, lokalizacja_id, uwagi) VALUES ('kamera', ?, 'Hikvision', ?, ?, 'AA:BB:CC:00:00:0' || ?, ?, "
        "?, "
        "'aktywne', ?, ?)",
        {name, std::string("DS-2CD2143G2-I-") + unbroken_text(30), "127.99.0." + std::to_string(n),
         std::to_string(n), "SNżółć" + unbroken_text(40), "INW/" + std::to_string(n), site,
         std::string("Uwagi: ") + name + " " + unbroken_text(300)});
  }
  conn.execute(
      "INSERT INTO urzadzenia (typ, nazwa, producent, model, ip, status, lokalizacja_id, uwagi) VALUES "
      "('kamera', 'Kamera z długimi uwagami', 'Hikvision', 'DS-2CD2143G2-I', '127.99.1.1', 'aktywne', ?, ?)",
      {site, unbroken_text(120000)});
  const std::int64_t long_device = conn.last_insert_rowid();
  for (int i = 0; i < 25; ++i)
    conn.execute(
        "INSERT INTO historia (ts, typ, opis, uzytkownik, urzadzenie_id, lokalizacja_id) VALUES "
        "(?, 'edycja', ?, 'admin', ?, ?)",
        {"2026-03-0" + std::to_string(1 + i % 9) + " 08:0" + std::to_string(i % 10) + ":00",
         "Zmiana " + std::to_string(i) + ": " + unbroken_text(90), long_device, site});
  conn.commit();
  std::cout << "long-device " << long_device << "\nsite " << site << "\n";
}

int seed(const fs::path& dir, int devices, int sites, bool extras) {
  fs::create_directories(dir);
  const fs::path db = dir / "kolvar.db";
  database::init_db(db.string());
  bramka::init_users(db);
  const std::string code = bramka::add_user(db, kBenchLogin, kBenchPassword, "admin");
  if (!code.empty()) throw std::runtime_error("account bench: " + code);
  for (const ojson& u : bramka::list_users(db))
    if (u["login"] == kBenchLogin) bramka::set_password(db, u["id"].get<std::int64_t>(), kBenchPassword);
  bench::SeedSizes sizes;
  const double f = devices / 1000.0;
  sizes.sites = sites;
  sizes.devices = devices;
  sizes.links = static_cast<int>(400 * f);
  sizes.radio_links = static_cast<int>(200 * f);
  sizes.history = static_cast<int>(5000 * f);
  sizes.alerts = static_cast<int>(300 * f);
  sizes.discovered = 200;
  bench::seed_register(db.string(), sizes);
  if (extras) add_extras(db);
  return 0;
}

// The records the device record route hands its builder.
std::string protokol(database::Connection& conn, const ojson& s, std::int64_t id) {
  database::Rows d = conn.query(
      "SELECT u.*, l.nazwa AS lokalizacja_nazwa FROM urzadzenia u LEFT JOIN lokalizacje l ON "
      "l.id = u.lokalizacja_id WHERE u.id = ?",
      {id});
  if (d.empty()) throw std::runtime_error("no device " + std::to_string(id));
  database::Rows hist =
      conn.query("SELECT * FROM historia WHERE urzadzenie_id = ? ORDER BY id DESC LIMIT 20", {id});
  return wydruki::protokol_pdf(d.at(0), hist, s);
}

// The records the site card route hands its builder.
std::string karta(database::Connection& conn, const ojson& s, std::int64_t lid) {
  database::Rows lok = conn.query("SELECT * FROM lokalizacje WHERE id = ? AND usunieta = 0", {lid});
  if (lok.empty()) throw std::runtime_error("no site " + std::to_string(lid));
  database::Rows urz =
      conn.query("SELECT * FROM urzadzenia WHERE lokalizacja_id = ? ORDER BY typ, ip", {lid});
  database::Rows pol = conn.query(
      "SELECT p.*, a.nazwa AS an, b.nazwa AS bn, la.nazwa AS aln, lb.nazwa AS bln FROM polaczenia p "
      "JOIN urzadzenia a ON a.id = p.a_id JOIN urzadzenia b ON b.id = p.b_id "
      "LEFT JOIN lokalizacje la ON la.id = a.lokalizacja_id LEFT JOIN lokalizacje lb ON lb.id = "
      "b.lokalizacja_id WHERE a.lokalizacja_id = ? OR b.lokalizacja_id = ?",
      {lid, lid});
  for (auto& p : pol) {
    const ojson& text = p.at("parametry_json");
    auto parsed = text.is_string() ? try_parse_json(text.get<std::string>()) : std::nullopt;
    p["par"] = parsed && parsed->is_object() ? std::move(*parsed) : ojson::object();
  }
  database::Rows hist = conn.query(
      "SELECT h.*, u.nazwa AS un FROM historia h LEFT JOIN urzadzenia u ON u.id = h.urzadzenie_id "
      "WHERE h.lokalizacja_id = ? OR h.urzadzenie_id IN (SELECT id FROM urzadzenia WHERE lokalizacja_id = ?) "
      "ORDER BY h.id DESC LIMIT 30",
      {lid, lid});
  return wydruki::karta_lokalizacji_pdf(lok.at(0), urz, pol, hist, s);
}

std::chrono::system_clock::time_point pinned_time() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 10;
  tm.tm_min = 15;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

int serve(const fs::path& dir) {
  const std::string db = (dir / "kolvar.db").string();
  layout::ScopedClock clock([t = pinned_time()] { return t; });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what, arrow, file;
    std::int64_t id = 0;
    in >> what;
    if (what.empty()) continue;
    if (what == "protokol" || what == "karta") in >> id;
    in >> arrow >> file;
    try {
      const auto t0 = std::chrono::steady_clock::now();
      std::string pdf;
      // A connection and the settings per request, as the routes have them.
      const ojson s = database::all_settings(db);
      database::Connection conn(db);
      if (what == "wykaz")
        pdf = wydruki::wykaz_pdf(conn, s, true);
      else if (what == "wykaz-all")
        pdf = wydruki::wykaz_pdf(conn, s, false);
      else if (what == "urzadzenia")
        pdf = wydruki::urzadzenia_pdf(conn, s, "", "", "", "");
      else if (what == "alerty")
        pdf = wydruki::alerty_pdf(conn, s);
      else if (what == "protokol")
        pdf = protokol(conn, s, id);
      else if (what == "karta")
        pdf = karta(conn, s, id);
      else
        throw std::runtime_error("unknown request " + what);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (arrow == ">" && !file.empty()) std::ofstream(file, std::ios::binary) << pdf;
      std::cout << ms << " " << pdf.size() << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  try {
    if (args[0] == "seed") {
      int devices = 1000, sites = 100;
      bool extras = false;
      for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--devices" && i + 1 < args.size())
          devices = std::atoi(args[++i].c_str());
        else if (args[i] == "--sites" && i + 1 < args.size())
          sites = std::atoi(args[++i].c_str());
        else if (args[i] == "--extras")
          extras = true;
        else
          return usage();
      }
      return seed(args[1], devices, sites, extras);
    }
    if (args[0] == "serve") return serve(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "wydruki_bench: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
