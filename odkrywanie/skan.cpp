#include "odkrywanie/skan.hpp"

#include "database/database.hpp"
#include "lib/ipv4.hpp"
#include "lib/log.hpp"
#include "lib/platform/thread.hpp"
#include "lib/timefmt.hpp"
#include "lib/utf8.hpp"
#include "odkrywanie/klasyfikacja.hpp"
#include "odkrywanie/pula.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace kolvarine::odkrywanie {

namespace {

namespace dbm = kolvarine::database;

spdlog::logger& logger() { return kolvarine::log::get("odkrywanie"); }

// STAN and its lock live for the whole process: the scan thread is detached and may still run
// while the process exits, so they are never destroyed.
struct Stan {
  std::mutex mutex;
  ojson stan =
      ojson{{"trwa", false}, {"postep", ""}, {"start", ""}, {"koniec", ""}, {"wynik", nullptr}, {"blad", ""}};
  std::function<void(const std::string&)> obserwator;
};

Stan& STAN() {
  static Stan* s = new Stan();
  return *s;
}

[[maybe_unused]] Stan& kStanNaStarcie = STAN();

struct Odcisk {
  odcisk_http http;
  lista_portow porty;
  odpowiedz_snmp snmp;
};

// The numeric value of a dotted IPv4 key, or nullopt (a discovery answer may carry anything).
std::optional<std::uint32_t> adres(const std::string& ip) { return ipv4::parse_address(ip); }

// Adds the keys of a discovery map to the live set. Only a valid dotted IPv4 address can be
// ordered and probed; any other key is left out with a log line instead of failing the scan.
template <class Mapa>
void dolacz_klucze(const Mapa& mapa, const char* protokol, std::set<std::uint32_t>& zywe) {
  for (const auto& [ip, rekord] : mapa) {
    if (auto a = adres(ip)) {
      zywe.insert(*a);
    } else {
      logger().warn("{}: pominięto odpowiedź z nieprawidłowym adresem IPv4 \"{}\"", protokol, ip);
    }
  }
}

std::string dowody_json(const std::vector<std::string>& dowody) {
  ojson lista = ojson::array();
  for (const std::string& d : dowody) {
    lista.push_back(d);
  }
  return to_json_text(lista);
}

// The register comparison and the recording of candidates, in one connection and transaction;
// completes the summary and writes the scan's history line.
void zapisz(const std::vector<rozpoznany_host>& hosty, ojson& wynik, const std::string& user,
            const std::string& path, const std::string& nazwa_zrodla) {
  dbm::db(path, [&](dbm::Connection& conn) {
    std::int64_t znanych = 0, wykluczonych = 0, ponownie = 0, nowych = 0;
    for (const rozpoznany_host& h : hosty) {
      std::optional<dbm::Row> znane;
      if (!h.mac.empty()) {
        znane = conn.query_one("SELECT id FROM urzadzenia WHERE mac=?", {h.mac});
      }
      if (!znane) {
        znane = conn.query_one("SELECT id FROM urzadzenia WHERE ip=? AND status<>'zlikwidowane'", {h.ip});
      }
      if (znane) {
        ++znanych;
        ojson id = dbm::column(*znane, 0);
        conn.execute("UPDATE urzadzenia SET ostatnio_widziano=datetime('now','localtime') WHERE id=?", {id});
        const std::pair<const char*, const std::string*> pola[] = {
            {"mac", &h.mac}, {"model", &h.model}, {"numer_seryjny", &h.sn}, {"firmware", &h.fw}};
        for (const auto& [kolumna, wartosc] : pola) {
          if (!wartosc->empty()) {
            // Column names are the constants above, never outside input.
            std::string k(kolumna);
            conn.execute(
                "UPDATE urzadzenia SET " + k + "=? WHERE id=? AND (" + k + " IS NULL OR " + k + "='')",
                {*wartosc, id});
          }
        }
        continue;
      }
      if (dbm::jest_wykluczone(conn, h.ip, h.mac)) {
        ++wykluczonych;
        continue;
      }
      const std::string dowody = dowody_json(h.dowody);
      auto wczesniej =
          conn.query_one("SELECT id, stan FROM odkryte WHERE ip=? AND stan IN ('nowe','odlozone')", {h.ip});
      if (wczesniej) {
        conn.execute(
            "UPDATE odkryte SET mac=COALESCE(NULLIF(?,''), mac), producent=COALESCE(NULLIF(?,''), "
            "producent), "
            "typ_sugestia=?, model=COALESCE(NULLIF(?,''), model), numer_seryjny=COALESCE(NULLIF(?,''), "
            "numer_seryjny), firmware=COALESCE(NULLIF(?,''), firmware), "
            "nazwa_sugestia=COALESCE(NULLIF(?,''), "
            "nazwa_sugestia), dowody_json=?, ostatni_ts=datetime('now','localtime'), widzen=widzen+1 WHERE "
            "id=?",
            {h.mac, h.producent, h.typ, h.model, h.sn, h.fw, h.nazwa, dowody, dbm::column(*wczesniej, 0)});
        ++ponownie;
        continue;
      }
      conn.execute(
          "INSERT INTO odkryte(ip, mac, producent, typ_sugestia, model, numer_seryjny, firmware, "
          "nazwa_sugestia, "
          "dowody_json) VALUES(?,?,?,?,?,?,?,?,?)",
          {h.ip, h.mac, h.producent, h.typ, h.model, h.sn, h.fw, h.nazwa, dowody});
      ++nowych;
      wynik["nowe"].push_back(
          utf8::trim(h.ip + " " + h.producent + " " + (h.model.empty() ? h.nazwa : h.model)));
    }
    wynik["znanych"] = znanych;
    wynik["wykluczonych"] = wykluczonych;
    wynik["ponownie"] = ponownie;
    wynik["nowych"] = nowych;
    wynik["koniec"] = dbm::now_str();

    auto liczba = [&](const char* k) { return wynik.contains(k) ? value_text(wynik[k]) : std::string("0"); };
    std::string opis = "Skan sieci (" + nazwa_zrodla + "): " + liczba("hostow") + " adresów, żywych " +
                       liczba("zywych") + ", SADP " + liczba("sadp") + ", ONVIF " + liczba("onvif") +
                       ", DHDiscover " + liczba("dahua") + ", znanych " + liczba("znanych") + ", nowych " +
                       liczba("nowych") + ", ponownie " + liczba("ponownie") + ", wykluczonych " +
                       liczba("wykluczonych");
    dbm::log_history(conn, "odkrywanie", opis, user);
  });
}

// The end of a scan in STAN, as one step: the summary of a successful scan or the error text,
// then trwa, koniec and postep.
void zakoncz_w_stanie(std::optional<std::string> blad, std::optional<ojson> wynik) {
  Stan& s = STAN();
  std::lock_guard lock(s.mutex);
  if (wynik) {
    s.stan["wynik"] = std::move(*wynik);
  }
  if (blad) {
    s.stan["blad"] = *blad;
  }
  s.stan["trwa"] = false;
  s.stan["koniec"] = timefmt::now_text(timefmt::kTime);
  s.stan["postep"] = "";
}

}  // namespace

std::vector<std::string> _hosty(std::string_view zakresy) { return ipv4::range_host_texts(zakresy); }

void _ustaw_postep(const std::string& postep) {
  std::function<void(const std::string&)> obserwator;
  {
    std::lock_guard lock(STAN().mutex);
    STAN().stan["postep"] = postep;
    obserwator = STAN().obserwator;
  }
  if (obserwator) {
    obserwator(postep);
  }
}

void set_obserwator_postepu_for_tests(std::function<void(const std::string&)> obserwator) {
  std::lock_guard lock(STAN().mutex);
  STAN().obserwator = std::move(obserwator);
}

ojson stan_kopia() {
  std::lock_guard lock(STAN().mutex);
  return STAN().stan;
}

ojson skanuj(ZrodloOdkrywania& zrodlo, const std::string& user, const std::optional<std::string>& zakresy,
             const std::string& path) {
  // The ranges (the argument, else the setting) and the host addresses they hold.
  std::string tekst = zakresy && !zakresy->empty() ? *zakresy : dbm::get_setting("zakresy_ip", "", path);
  const std::vector<std::string> hosty = _hosty(tekst);

  // The summary; onvif, dahua and koniec are added further down, in that order.
  ojson wynik = ojson{{"start", dbm::now_str()},
                      {"zrodlo", zrodlo.nazwa()},
                      {"hostow", hosty.size()},
                      {"zywych", 0},
                      {"znanych", 0},
                      {"nowych", 0},
                      {"ponownie", 0},
                      {"wykluczonych", 0},
                      {"sadp", 0},
                      {"nowe", ojson::array()}};

  // The liveness sweep over every host address, in a pool.
  _ustaw_postep("ping " + std::to_string(hosty.size()) + " adresów");
  const std::optional<int> w = zrodlo.watki();
  const int watki = w && *w > 0 ? *w : WATKI_DOMYSLNE;
  std::set<std::uint32_t> zywe;
  {
    PulaUporzadkowana<bool> pula(watki, hosty.size(), [&](std::size_t i) { return zrodlo.ping(hosty[i]); });
    for (std::size_t i = 0; i < hosty.size(); ++i) {
      if (pula.wez(i)) {
        zywe.insert(*adres(hosty[i]));
      }
    }
  }

  // The discovery protocols, each asked once per scan for the whole network; the hosts that
  // answer them count as live.
  _ustaw_postep("SADP");
  const mapa_sadp sadp = zrodlo.sadp();
  wynik["sadp"] = sadp.size();
  dolacz_klucze(sadp, "SADP", zywe);

  _ustaw_postep("ONVIF");
  const mapa_onvif onvif = zrodlo.ma_onvif() ? zrodlo.onvif() : mapa_onvif{};
  wynik["onvif"] = onvif.size();
  dolacz_klucze(onvif, "ONVIF", zywe);

  _ustaw_postep("DHDiscover (Dahua)");
  const mapa_dahua dahua = zrodlo.ma_dahua() ? zrodlo.dahua() : mapa_dahua{};
  wynik["dahua"] = dahua.size();
  dolacz_klucze(dahua, "DHDiscover", zywe);

  // The ARP table, the SNMP community (the default when the setting is empty) and the live
  // addresses in numeric order (the set keeps them so).
  const tablica_arp arp = zrodlo.arp();
  std::string community = dbm::get_setting("snmp_community", SNMP_COMMUNITY_DOMYSLNA, path);
  if (community.empty()) {
    community = SNMP_COMMUNITY_DOMYSLNA;
  }
  wynik["zywych"] = zywe.size();
  std::vector<std::string> lista;
  lista.reserve(zywe.size());
  for (std::uint32_t a : zywe) {
    lista.push_back(ipv4::format_address(a));
  }

  // Fingerprints in a pool; each host is classified in the scan's thread as soon as its
  // own result and those of every host before it are in.
  _ustaw_postep("odciski " + std::to_string(lista.size()) + " urządzeń");
  const bool ma_snmp = zrodlo.ma_snmp();
  std::vector<rozpoznany_host> wyniki;
  wyniki.reserve(lista.size());
  {
    PulaUporzadkowana<Odcisk> pula(watki, lista.size(), [&](std::size_t i) {
      const std::string& ip = lista[i];
      Odcisk o;
      if (ma_snmp) {
        o.snmp = zrodlo.snmp(ip, community);
      }
      o.http = zrodlo.http(ip);
      o.porty = zrodlo.porty(ip);
      return o;
    });
    for (std::size_t i = 0; i < lista.size(); ++i) {
      Odcisk o = pula.wez(i);
      wyniki.push_back(klasyfikuj(lista[i], o.http, o.porty, o.snmp, sadp, dahua, onvif, arp));
    }
  }

  // The comparison with the register and the recording of what was found.
  _ustaw_postep("porównanie z ewidencją");
  zapisz(wyniki, wynik, user, path, zrodlo.nazwa());
  return wynik;
}

bool uruchom_w_tle(std::unique_ptr<ZrodloOdkrywania> zrodlo, const std::string& user,
                   const std::string& path) {
  Stan& s = STAN();
  {
    std::lock_guard lock(s.mutex);
    if (s.stan["trwa"].get<bool>()) {
      return false;
    }
    s.stan["trwa"] = true;
    s.stan["start"] = timefmt::now_text(timefmt::kTime);
    s.stan["koniec"] = "";
    s.stan["postep"] = "start";
    s.stan["blad"] = "";
  }
  try {
    std::thread watek([zrodlo = std::move(zrodlo), user, path]() mutable {
      platform::set_current_thread_name("odkrywanie");
      std::optional<std::string> blad;
      std::optional<ojson> wynik;
      try {
        wynik = skanuj(*zrodlo, user, std::nullopt, path);
      } catch (const std::exception& e) {
        blad = e.what();
      } catch (...) {
        blad = "nieznany błąd";
      }
      // The source is dropped with the scan, before the end is published.
      zrodlo.reset();
      if (blad) {
        logger().error("odkrywanie: {}", *blad);
      }
      zakoncz_w_stanie(std::move(blad), std::move(wynik));
    });
    watek.detach();
  } catch (const std::system_error& e) {
    logger().error("odkrywanie: {}", e.what());
    zakoncz_w_stanie(std::string(e.what()), std::nullopt);
    throw;
  }
  return true;
}

}  // namespace kolvarine::odkrywanie
