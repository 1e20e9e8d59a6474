// The reports page and the five PDF downloads: what reaches the builders, the answers, the audit
// entries, redirects for missing records, and failures that must not send a document.
#include "portal/pages/raporty.hpp"
#include "lib/log.hpp"
#include "lib/pdf/engine.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::PortalTest;

// A local moment from its calendar parts.
std::chrono::system_clock::time_point lokalnie(int y, int mo, int d, int h, int mi, int s) {
  // The struct counts years from 1900 and months from 0, so March 2026 is 126 and 2. With
  // `tm_isdst` at -1, mktime works out itself whether summer time applies on that day.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// One recorded call of a builder. The arguments are held as JSON, so they can still be read after
// the request that passed them has ended.
struct Wywolanie {
  std::string raport;
  ojson args;
};

// Runs the report routes with a clock the test controls and, after nagrywaj(), with recorders in
// place of the PDF builders. Without that call the real builders run.
class Raporty : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    // The fonts are registered once per process: from the repository's copy, so that which test
    // comes first does not matter (their bytes are kept in memory from then on).
    if (!font_test_) {
      const auto fonts = std::filesystem::path(KOLVARINE_SOURCE_DIR) / "static" / "fonts";
      pdf::register_fonts(fonts / "DejaVuSans.ttf", fonts / "DejaVuSans-Bold.ttf");
    }
    // The lambda reads `teraz` at each call, so a test moves the reports' clock just by assigning
    // to it.
    set_zegar_raportow_for_tests([this] { return teraz; });
  }
  // The hooks live outside the fixture and their lambdas hold `this`. Left in place, they would
  // reach into a destroyed object during the next test.
  void TearDown() override {
    set_drukarnia_for_tests({});
    set_zegar_raportow_for_tests({});
    PortalTest::TearDown();
  }

  // Replaces the builders by recorders that keep their arguments and return a stand-in document.
  void nagrywaj() {
    // All five builders are replaced, so no report needs fonts or drawing. The bodies still start
    // with "%PDF", like a real document.
    Drukarnia d;
    d.wykaz = [this](database::Connection&, const ojson& s, bool tylko) {
      calls.push_back({"wykaz", {{"s", s}, {"tylko_aktywne", tylko}}});
      return std::string("%PDF-wykaz");
    };
    d.urzadzenia = [this](database::Connection&, const ojson& s, std::string_view typ,
                          std::string_view status, std::string_view lok, std::string_view q) {
      calls.push_back({"urzadzenia", {{"s", s}, {"typ", typ}, {"status", status}, {"lok", lok}, {"q", q}}});
      return std::string("%PDF-urzadzenia");
    };
    // A missing infrastructure is recorded as null, so a test can tell "no filter" from any id.
    d.alerty = [this](database::Connection&, const ojson& s, std::optional<std::int64_t> infra) {
      calls.push_back({"alerty", {{"s", s}, {"infra_id", infra ? ojson(*infra) : ojson(nullptr)}}});
      return std::string("%PDF-alerty");
    };
    d.protokol = [this](const database::Row& dev, const database::Rows& hist, const ojson& s) {
      calls.push_back({"protokol", {{"s", s}, {"d", dev}, {"hist", hist}}});
      return std::string("%PDF-protokol");
    };
    d.karta = [this](const database::Row& lok, const database::Rows& urz, const database::Rows& pol,
                     const database::Rows& hist, const ojson& s) {
      calls.push_back({"karta", {{"s", s}, {"lok", lok}, {"urz", urz}, {"pol", pol}, {"hist", hist}}});
      return std::string("%PDF-karta");
    };
    set_drukarnia_for_tests(std::move(d));
  }

  // Needs an earlier request that reached a recorder. The reference points into `calls` and may
  // dangle once another call is recorded, so take it again after each request.
  const ojson& ostatnie() {
    EXPECT_FALSE(calls.empty());
    return calls.back().args;
  }

  // A null is written as "<null>", because reading it as a string would throw and end the test
  // instead of showing a readable difference.
  static std::vector<std::string> nazwy(const ojson& rows, const char* key = "nazwa") {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[key].is_null() ? "<null>" : r[key].get<std::string>());
    return out;
  }

  // Noon keeps the date in the file names clear of midnight unless a test moves the clock.
  std::chrono::system_clock::time_point teraz = lokalnie(2026, 3, 14, 12, 0, 0);
  std::vector<Wywolanie> calls;
  // Set by RaportyBezCzcionki before SetUp() runs here, to leave the fonts unregistered.
  bool font_test_ = false;
};

TEST_F(Raporty, PageListsLiveSitesByNameWithDevicesInService) {
  EXPECT_EQ(get("/raporty", "podglad").status, 200);
  EXPECT_EQ(page.name, "raporty.html");
  EXPECT_EQ(page.context["loks"], ojson::array());

  // Inserted in two orders: the page's order depends on the names only.
  for (bool odwrotnie : {false, true}) {
    // Clears the rows of the previous round, so the second one starts from an empty register as
    // well.
    database::db(path_, [](database::Connection& c) {
      c.execute("DELETE FROM urzadzenia");
      c.execute("DELETE FROM lokalizacje");
    });
    std::vector<std::string> kolejnosc{"beta", "Alfa", "gamma", "Aaa usunięta"};
    // Reversing the names also reverses the ids they get, so a list sorted by id would fail in one
    // of the two rounds.
    if (odwrotnie) std::reverse(kolejnosc.begin(), kolejnosc.end());
    std::map<std::string, std::int64_t> id;
    // The deleted site has the name that sorts first, so it would show at the head of the list if
    // it were not left out.
    for (const auto& n : kolejnosc) id[n] = lokalizacja(n, {{"usunieta", n == "Aaa usunięta" ? 1 : 0}});
    urzadzenie("cam 9", "kamera", {{"lokalizacja_id", id["beta"]}, {"ip", "10.0.0.9"}});
    // Listed before "cam 9" although added later: names compare as text, and "1" comes before "9".
    urzadzenie("cam 10", "kamera", {{"lokalizacja_id", id["beta"]}, {"ip", "10.0.0.10"}});
    urzadzenie("ant", "antena", {{"lokalizacja_id", id["beta"]}, {"ip", "10.0.0.1"}, {"status", "naprawa"}});
    urzadzenie("stara", "kamera", {{"lokalizacja_id", id["beta"]}, {"status", "zlikwidowane"}});
    // Alfa's only device is scrapped. The site must still be listed, with a count of 0 and an
    // empty device list.
    urzadzenie("zlom", "nvr", {{"lokalizacja_id", id["Alfa"]}, {"status", "zlikwidowane"}});
    urzadzenie("w usuniętej", "kamera", {{"lokalizacja_id", id["Aaa usunięta"]}});

    ASSERT_EQ(get("/raporty").status, 200);
    const ojson& loks = page.context["loks"];
    ASSERT_EQ(nazwy(loks), (std::vector<std::string>{"Alfa", "beta", "gamma"}));
    EXPECT_EQ(loks[0]["n"], 0);
    EXPECT_EQ(loks[0]["urz"], ojson::array());
    // The two cameras and the antenna under repair count; the scrapped "stara" does not.
    EXPECT_EQ(loks[1]["n"], 3);
    EXPECT_EQ(nazwy(loks[1]["urz"]), (std::vector<std::string>{"ant", "cam 10", "cam 9"}));
    EXPECT_EQ(loks[1]["urz"][0]["status"], "naprawa");
    EXPECT_EQ(loks[1]["typ"], "dach");  // every site column is there
    EXPECT_EQ(loks[2]["urz"], ojson::array());
  }
  // Looking at the page leaves no audit entry; only the downloads do.
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Raporty, PdfAnswersNamesAndAuditPerRoute) {
  const std::int64_t lid = lokalizacja("Dach ratusza");
  // The builders are the real ones in the first part of this test, so the records have to be
  // complete enough to draw a document.
  const std::int64_t uid = urzadzenie("Kamera 1", "kamera", {{"lokalizacja_id", lid}, {"ip", "127.0.0.5"}});
  alert(uid);
  struct Case {
    std::string target;
    std::string name;   // with the date of 2026-03-14
    std::string audyt;  // "" for none
  } cases[] = {
      {"/raporty/wykaz.pdf", "kolvarine_wykaz_2026-03-14.pdf", "wykaz"},
      {"/raporty/urzadzenia.pdf", "kolvarine_urzadzenia_2026-03-14.pdf", "urzadzenia   "},
      {"/raporty/alerty.pdf", "kolvarine_alerty_2026-03-14.pdf", ""},
      {"/urzadzenia/" + std::to_string(uid) + "/protokol.pdf",
       "protokol_" + std::to_string(uid) + "_2026-03-14.pdf", "protokol " + std::to_string(uid)},
      {"/lokalizacje/" + std::to_string(lid) + "/karta.pdf",
       "karta_" + std::to_string(lid) + "_2026-03-14.pdf", "karta lokalizacji " + std::to_string(lid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Counted before each request, so the check below sees exactly what this one route added.
    const std::size_t before = audit_rows().size();
    const web::Response r = get(c.target, "podglad");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
    EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=\"" + c.name + "\"");
    EXPECT_EQ(r.body.substr(0, 5), "%PDF-");
    const auto rows = audit_rows();
    if (c.audyt.empty()) {
      EXPECT_EQ(rows.size(), before);
    } else {
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(
          rows.back(),
          (ojson{{"uzytkownik", "podglad"}, {"akcja", "raport_pdf"}, {"szczegoly", c.audyt}, {"ip", ""}}));
    }
  }

  // The same day gives the same name; a second past local midnight gives the next date.
  nagrywaj();
  teraz = lokalnie(2026, 3, 14, 23, 59, 59);
  EXPECT_EQ(get("/raporty/wykaz.pdf").header("Content-Disposition"),
            "inline; filename=\"kolvarine_wykaz_2026-03-14.pdf\"");
  // One second before midnight plus two gives 00:00:01 on the 15th, local time.
  teraz += std::chrono::seconds(2);
  EXPECT_EQ(get("/raporty/wykaz.pdf").header("Content-Disposition"),
            "inline; filename=\"kolvarine_wykaz_2026-03-15.pdf\"");
  EXPECT_EQ(get("/raporty/alerty.pdf").header("Content-Disposition"),
            "inline; filename=\"kolvarine_alerty_2026-03-15.pdf\"");
}

TEST_F(Raporty, QueryTextsReachTheBuilders) {
  nagrywaj();
  // Stored in the test's own database, to show that the builders receive the current settings.
  database::set_setting("nazwa_klienta", "Gmina Testowa", path_);

  // wszystkie: only absent or empty asks for the devices in service.
  struct W {
    std::string query;
    bool tylko;
  } wszystkie[] = {{"", true},
                   {"?wszystkie=", true},
                   {"?wszystkie=1", false},
                   {"?wszystkie=0", false},
                   {"?wszystkie=x", false}};
  for (const auto& w : wszystkie) {
    ASSERT_EQ(get("/raporty/wykaz.pdf" + w.query).status, 200);
    EXPECT_EQ(ostatnie()["tylko_aktywne"], w.tylko) << w.query;
  }
  EXPECT_EQ(ostatnie()["s"], database::all_settings(path_));
  EXPECT_EQ(ostatnie()["s"]["nazwa_klienta"], "Gmina Testowa");

  // infra: ASCII digits after the trim, within 64 bits; anything else covers every infrastructure.
  struct I {
    std::string infra;
    ojson id;
  } infra[] = {{"%203%20", 3},
               {"3", 3},
               {"3a", nullptr},
               {"-3", nullptr},
               {"3.0", nullptr},
               {"", nullptr},
               {"%D9%A3", nullptr},
               {"12345678901234567890", nullptr},
               {"9223372036854775807", 9223372036854775807}};
  // "%D9%A3" is the Arabic-Indic digit three, a digit in Unicode but not in ASCII. The
  // twenty-digit number is above the 64-bit limit of 9223372036854775807, which is itself still
  // accepted. A value that cannot be used is no error: the answer is 200 and the report covers
  // everything.
  for (const auto& i : infra) {
    ASSERT_EQ(get("/raporty/alerty.pdf?infra=" + i.infra).status, 200);
    EXPECT_EQ(ostatnie()["infra_id"], i.id) << i.infra;
  }

  // The device list's four texts go through untouched; the audit leaves `lok` out.
  ASSERT_EQ(get("/raporty/urzadzenia.pdf?typ=%20kamera&status=zle&lok=abc&q=%25a_", "operator").status, 200);
  // The leading space survives, so the text is decoded but not trimmed. In `q` the percent sign
  // and the underscore arrive as typed.
  EXPECT_EQ(ostatnie()["typ"], " kamera");
  EXPECT_EQ(ostatnie()["status"], "zle");
  EXPECT_EQ(ostatnie()["lok"], "abc");
  EXPECT_EQ(ostatnie()["q"], "%a_");
  ASSERT_EQ(get("/raporty/urzadzenia.pdf?lok=7").status, 200);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 7u);  // five inventories, two device lists, no alerts
  // Two spaces in a row: one is the separator, the other belongs to the type " kamera". The "abc"
  // given as `lok` does not appear.
  EXPECT_EQ(rows[5]["szczegoly"], "urzadzenia  kamera zle %a_");
  EXPECT_EQ(rows[5]["uzytkownik"], "operator");
  EXPECT_EQ(rows[6]["szczegoly"], "urzadzenia   ");
}

TEST_F(Raporty, DeviceRecord) {
  nagrywaj();
  // An unknown number leads back to the list with a message, while an id that is no number is
  // answered with 422 below.
  EXPECT_EQ(redirect(get("/urzadzenia/999/protokol.pdf")).location,
            "/urzadzenia?msg=Nie%20ma%20takiego%20urz%C4%85dzenia.&t=warning");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(get("/urzadzenia/abc/protokol.pdf").status, 422);

  // Neither a deleted site nor a scrapped device stands in the way: the record is still made and
  // still names the site.
  const std::int64_t lid = lokalizacja("Stary maszt", {{"usunieta", 1}});
  const std::int64_t uid =
      urzadzenie("Kamera zdjęta", "kamera", {{"lokalizacja_id", lid}, {"status", "zlikwidowane"}});
  const std::int64_t inny = urzadzenie("Inna");
  for (int i = 0; i < 25; ++i) historia("edycja", "wpis " + std::to_string(i), {{"urzadzenie_id", uid}});
  // The newest entry of all, but of another device. Without the filter by device it would take the
  // first place in the history.
  historia("edycja", "cudzy", {{"urzadzenie_id", inny}});

  ASSERT_EQ(get("/urzadzenia/" + std::to_string(uid) + "/protokol.pdf").status, 200);
  const ojson& a = ostatnie();
  EXPECT_EQ(a["d"]["nazwa"], "Kamera zdjęta");
  EXPECT_EQ(a["d"]["status"], "zlikwidowane");
  EXPECT_EQ(a["d"]["lokalizacja_nazwa"], "Stary maszt");
  // Of the 25 entries, numbered 0 to 24, the 20 newest go in: 24 down to 5.
  ASSERT_EQ(a["hist"].size(), 20u);
  EXPECT_EQ(a["hist"][0]["opis"], "wpis 24");
  EXPECT_EQ(a["hist"][19]["opis"], "wpis 5");
  EXPECT_TRUE(a["hist"][0].contains("po_json"));
  // Only the document that was made is in the audit; the two refused requests above left nothing.
  EXPECT_EQ(audit_rows().size(), 1u);
}

TEST_F(Raporty, SiteCardSelection) {
  nagrywaj();
  const std::int64_t usunieta = lokalizacja("Usunięta", {{"usunieta", 1}});
  for (const std::string& target : {"/lokalizacje/" + std::to_string(usunieta) + "/karta.pdf",
                                    std::string("/lokalizacje/999/karta.pdf")}) {
    // A deleted site is answered just like one that never existed.
    const auto to = redirect(get(target));
    EXPECT_EQ(to.path, "/lokalizacje");
    EXPECT_EQ(to.msg, "Nie ma takiej lokalizacji.");
    EXPECT_EQ(to.t, "warning");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(audit_rows().empty());

  // A site without devices: no links, only its own history.
  const std::int64_t pusta = lokalizacja("Pusta");
  const std::int64_t bez_urz = historia("edycja", "o lokalizacji", {{"lokalizacja_id", pusta}});
  // Tied to neither a device nor a site, so it must not slip in when the site has no devices to
  // match.
  historia("edycja", "bez powiązań");
  ASSERT_EQ(get("/lokalizacje/" + std::to_string(pusta) + "/karta.pdf").status, 200);
  EXPECT_EQ(ostatnie()["urz"], ojson::array());
  EXPECT_EQ(ostatnie()["pol"], ojson::array());
  ASSERT_EQ(ostatnie()["hist"].size(), 1u);
  EXPECT_EQ(ostatnie()["hist"][0]["id"], bez_urz);
  EXPECT_EQ(ostatnie()["hist"][0]["un"], nullptr);

  const std::int64_t lid = lokalizacja("Wieża");
  const std::int64_t dalej = lokalizacja("Dalsza");
  const std::int64_t sw = urzadzenie("Switch", "switch", {{"lokalizacja_id", lid}, {"ip", "10.0.0.2"}});
  // Scrapped, yet it belongs on the card, unlike on the reports page, which leaves such devices
  // out.
  const std::int64_t cam =
      urzadzenie("Kam", "kamera", {{"lokalizacja_id", lid}, {"ip", "10.0.0.3"}, {"status", "zlikwidowane"}});
  const std::int64_t ant = urzadzenie("Antena", "antena", {{"lokalizacja_id", lid}});
  const std::int64_t obca = urzadzenie("Obca", "antena", {{"lokalizacja_id", usunieta}});
  const std::int64_t bez_lok = urzadzenie("Bez lokalizacji", "switch");
  const std::int64_t przeniesiona = urzadzenie("Przeniesiona", "kamera", {{"lokalizacja_id", dalej}});
  // Both ends stand on this site, so the link matches from either side but may appear only once.
  const std::int64_t wewn = polaczenie(sw, cam, "utp", {{"stan", "nieaktywne"}});
  // Here only the second end belongs to the site; it must not matter which side of the link that
  // is.
  const std::int64_t radio =
      polaczenie(obca, ant, "radio", {{"parametry", {{"essid", "most"}, {"freq", 5500}}}});
  // Parameters that cannot be parsed, or are empty as in the next link, must give an empty object
  // and not fail the whole card.
  const std::int64_t zepsute = polaczenie(sw, bez_lok, "utp", {{"parametry_json", "{nie json"}});
  const std::int64_t puste = polaczenie(bez_lok, cam, "utp", {{"parametry_json", ""}});
  polaczenie(sw, 9999, "utp");              // the other end is gone: not read
  polaczenie(obca, przeniesiona, "radio");  // touches none of the site's devices

  const std::int64_t h_lok = historia("edycja", "lokalizacja", {{"lokalizacja_id", lid}});
  // Carries no site id of its own and is included because its device stands on the site now.
  const std::int64_t h_sw = historia("edycja", "switch", {{"urzadzenie_id", sw}});
  // The device has moved away, but the entry itself names this site, and that is enough. The next
  // entry has neither tie and stays out.
  const std::int64_t h_stara =
      historia("edycja", "była tu", {{"urzadzenie_id", przeniesiona}, {"lokalizacja_id", lid}});
  historia("edycja", "tylko urządzenie, dziś gdzie indziej", {{"urzadzenie_id", przeniesiona}});
  // The device does not exist; the site id alone brings the entry in, with a null device name.
  const std::int64_t h_gone =
      historia("edycja", "usunięte urządzenie", {{"urzadzenie_id", 8888}, {"lokalizacja_id", lid}});

  ASSERT_EQ(get("/lokalizacje/" + std::to_string(lid) + "/karta.pdf").status, 200);
  const ojson& a = ostatnie();
  EXPECT_EQ(a["lok"]["nazwa"], "Wieża");
  EXPECT_EQ(nazwy(a["urz"]), (std::vector<std::string>{"Antena", "Kam", "Switch"}));
  // Keyed by id because the order of the links is not part of the check. The map would hide a
  // repeated link, so the size of the array is compared separately.
  std::map<std::int64_t, ojson> pol;
  for (const auto& p : a["pol"]) pol[p["id"].get<std::int64_t>()] = p;
  ASSERT_EQ(pol.size(), 4u);
  ASSERT_EQ(a["pol"].size(), 4u);  // the link inside the site once
  EXPECT_EQ(pol[wewn]["stan"], "nieaktywne");
  EXPECT_EQ(pol[wewn]["an"], "Switch");
  EXPECT_EQ(pol[wewn]["bn"], "Kam");
  EXPECT_EQ(pol[wewn]["par"], ojson::object());
  EXPECT_EQ(pol[radio]["aln"], "Usunięta");
  EXPECT_EQ(pol[radio]["bln"], "Wieża");
  EXPECT_EQ(pol[radio]["par"], (ojson{{"essid", "most"}, {"freq", 5500}}));
  EXPECT_EQ(pol[zepsute]["par"], ojson::object());
  EXPECT_EQ(pol[zepsute]["bln"], nullptr);
  EXPECT_EQ(pol[puste]["par"], ojson::object());

  std::vector<std::int64_t> hist;
  for (const auto& h : a["hist"]) hist.push_back(h["id"].get<std::int64_t>());
  EXPECT_EQ(hist, (std::vector<std::int64_t>{h_gone, h_stara, h_sw, h_lok}));
  EXPECT_EQ(a["hist"][0]["un"], nullptr);
  EXPECT_EQ(a["hist"][1]["un"], "Przeniesiona");
  EXPECT_EQ(a["hist"][2]["un"], "Switch");

  // At most the 30 newest.
  for (int i = 0; i < 35; ++i) historia("edycja", "n" + std::to_string(i), {{"urzadzenie_id", ant}});
  ASSERT_EQ(get("/lokalizacje/" + std::to_string(lid) + "/karta.pdf").status, 200);
  ASSERT_EQ(ostatnie()["hist"].size(), 30u);
  EXPECT_EQ(ostatnie()["hist"][0]["opis"], "n34");
  EXPECT_EQ(ostatnie()["hist"][0]["un"], "Antena");
}

TEST_F(Raporty, FailuresSendNoDocument) {
  // A site id that is no number reaches the real builder, which refuses it.
  const web::Response bad = get("/raporty/urzadzenia.pdf?lok=abc");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body.find("%PDF"), std::string::npos);
  EXPECT_TRUE(audit_rows().empty());

  // The audit entry cannot be written: the document is not sent.
  database::db(path_, [](database::Connection& c) {
    // From here on each insert into `audyt` is aborted by the database, while the other tables can
    // still be written.
    c.execute_script(
        "CREATE TRIGGER nie_audyt BEFORE INSERT ON audyt BEGIN SELECT RAISE(ABORT, 'zablokowane'); END;");
  });
  const std::int64_t uid = urzadzenie("Kamera");
  for (const std::string& target :
       {std::string("/raporty/wykaz.pdf"), "/urzadzenia/" + std::to_string(uid) + "/protokol.pdf"}) {
    const web::Response r = get(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body.find("%PDF"), std::string::npos) << target;
    EXPECT_NE(r.header("Content-Type"), "application/pdf");
  }
  // The alerts report writes no audit entry, so the trigger does not touch it.
  EXPECT_EQ(get("/raporty/alerty.pdf").status, 200);
}

// Skips the registration, so the first report has to load the fonts from the test's own directory,
// where the test can take them away.
class RaportyBezCzcionki : public Raporty {
 protected:
  void SetUp() override {
    font_test_ = true;
    Raporty::SetUp();
  }
};

TEST_F(RaportyBezCzcionki, MissingFontFileFailsTheRequestUntilItIsBack) {
  // Registration lasts as long as the process, so this only works when no earlier test has
  // registered the fonts.
  if (pdf::fonts_registered()) GTEST_SKIP() << "the fonts were registered earlier in this process";
  // Holds the PDF engine's time at `teraz` until the test ends.
  pdf::ScopedClock clock([this] { return teraz; });
  // Keeps the last 20 log lines. It is taken off again as soon as they are read, so it does not
  // outlive its use.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
  kolvarine::log::sinks()->add_sink(sink);
  const auto fonts = dir_ / "static" / "fonts";
  // Only the bold file is moved; one missing font of the two is enough to fail the report.
  std::filesystem::rename(fonts / "DejaVuSans-Bold.ttf", dir_ / "aside.ttf");
  web::Response r = get("/raporty/wykaz.pdf");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("%PDF"), std::string::npos);
  EXPECT_TRUE(audit_rows().empty());
  const auto lines = sink->last_formatted();
  kolvarine::log::sinks()->remove_sink(sink);
  // The log must give the full path, so that whoever runs the portal can see which file is
  // missing.
  const std::string named = (fonts / "DejaVuSans-Bold.ttf").string();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(named) != std::string::npos; }))
      << "no log line names " << named;

  // Back in its place, the font serves the next request; from then on the files are not read again.
  std::filesystem::rename(dir_ / "aside.ttf", fonts / "DejaVuSans-Bold.ttf");
  r = get("/raporty/wykaz.pdf");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("%PDF"));
  EXPECT_EQ(audit_rows().size(), 1u);
  // With the whole directory gone, a further report can succeed only from the fonts kept in
  // memory.
  std::filesystem::remove_all(fonts);
  const web::Response again = get("/raporty/wykaz.pdf");
  ASSERT_EQ(again.status, 200);
  // The creation date is cut from both documents, and the rest must match byte for byte.
  // EXPECT_TRUE keeps a failure from printing two whole PDFs.
  const std::regex created("/CreationDate \\(D:[0-9Z+'-]+\\)");
  EXPECT_TRUE(std::regex_replace(again.body, created, "") == std::regex_replace(r.body, created, ""));
}

}  // namespace
}  // namespace kolvarine::portal

// fontconfig keeps the patterns of the fonts it matched for as long as the process runs: not
// leaks of ours. (One definition for the whole portal test program.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
