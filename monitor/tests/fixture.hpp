// A scripted monitoring source and a fresh database per test, for the monitoring tests.
#pragma once

#include "database/database.hpp"
#include "lib/testing/app_dir.hpp"
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::monitor::testing {

// Answers from tables keyed by address; an address missing from a table answers nothing.
// Every call is recorded as one line, arguments separated by "|".
class Skrypt : public ZrodloMonitora {
 public:
  // Returned by nazwa(); a test may change it before the scan to pose as another source.
  std::string nazwa_ = "skrypt";
  // Passed on by brak_to_pominiecie(); it stays false unless a test sets it.
  bool pomijanie = false;
  std::map<std::string, ojson> airos, nvr, kamera;
  std::map<std::string, bool> pingi;
  // Grows with each call in call order and is not cleared here, so a Skrypt reused for a second
  // scan also holds the calls of the first.
  std::vector<std::string> wywolania;

  std::string nazwa() const override { return nazwa_; }
  bool brak_to_pominiecie() const override { return pomijanie; }

  std::optional<ojson> airos_status(const std::string& ip, const std::string& login,
                                    const std::string& haslo) override {
    wywolania.push_back("airos|" + ip + "|" + login + "|" + haslo);
    return z(airos, ip);
  }
  std::optional<ojson> nvr_status(const std::string& ip, const std::string& login, const std::string& haslo,
                                  const std::string& producent, const std::string& model) override {
    wywolania.push_back("nvr|" + ip + "|" + login + "|" + haslo + "|" + producent + "|" + model);
    return z(nvr, ip);
  }
  std::optional<bool> ping(const std::string& ip) override {
    wywolania.push_back("ping|" + ip);
    // A missing address gives nullopt, which is distinct from a stored false: no result as against
    // a ping that failed.
    auto it = pingi.find(ip);
    if (it == pingi.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ojson> kamera_info(const std::string& ip, const std::string& login, const std::string& haslo,
                                   const std::string& producent, const std::string& model,
                                   const std::string& xaddr) override {
    wywolania.push_back("kamera|" + ip + "|" + login + "|" + haslo + "|" + producent + "|" + model + "|" +
                        xaddr);
    return z(kamera, ip);
  }

 private:
  // Looks up with find because operator[] would insert an empty entry and turn silence into an
  // answer. The stored document is copied out, so the table stays the same for later scans.
  static std::optional<ojson> z(const std::map<std::string, ojson>& m, const std::string& ip) {
    auto it = m.find(ip);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

class BazaTest : public kolvarine::testing::AppDirTest {
 protected:
  // The base SetUp has to run before init_db, which creates the tables at path_; without them the
  // helpers below would fail.
  void SetUp() override {
    AppDirTest::SetUp();
    database::init_db(path_);
  }

  // Each helper goes through its own database::db call, so what one writes must be visible to the
  // next through the file at path_, not through a shared connection.
  void sql(const std::string& polecenie, const database::Params& params = {}) {
    database::db(path_, [&](database::Connection& c) { c.execute(polecenie, params); });
  }
  database::Rows wiersze(const std::string& zapytanie, const database::Params& params = {}) {
    return database::db(path_, [&](database::Connection& c) { return c.query(zapytanie, params); });
  }
  ojson jeden(const std::string& zapytanie, const database::Params& params = {}) {
    return database::db(path_, [&](database::Connection& c) { return c.scalar(zapytanie, params); });
  }
  // Expects a number in the first column; a null there makes get throw, which fails the test.
  std::int64_t liczba(const std::string& zapytanie, const database::Params& params = {}) {
    return jeden(zapytanie, params).get<std::int64_t>();
  }

  // A device; returns its id.
  std::int64_t urz(const std::string& typ, const std::string& nazwa, const std::string& ip,
                   const std::string& dane_json = "{}", const std::string& status = "aktywne") {
    // Insert and last_insert_rowid share one connection, since SQLite keeps that id per
    // connection.
    return database::db(path_, [&](database::Connection& c) {
      c.execute("INSERT INTO urzadzenia (typ, nazwa, ip, dane_json, status) VALUES (?, ?, ?, ?, ?)",
                {typ, nazwa, ip, dane_json, status});
      return c.last_insert_rowid();
    });
  }

  // An active radio link between two devices.
  void link(std::int64_t a, std::int64_t b, const std::string& stan = "aktywne") {
    // The direction matters to tests: a is stored as a_id and b as b_id, and a radio may stand on
    // either side.
    sql("INSERT INTO polaczenia (a_id, b_id, typ, stan) VALUES (?, ?, 'radio', ?)", {a, b, stan});
  }

  ojson skan(Skrypt& z, const std::string& user = "monitor") { return skanuj(z, user, std::nullopt, path_); }

  // Alert rows by key: {klucz: {stan, urzadzenie_id, kategoria, waga, opis, bylo, jest, wystapien}}.
  ojson alert(const std::string& klucz) {
    // Several rows may carry one key, so the highest id is taken, whatever its state; a closed
    // alert is found too.
    auto rows = wiersze(
        "SELECT stan, urzadzenie_id, kategoria, waga, opis, bylo, jest, wystapien FROM alerty WHERE klucz = "
        "? "
        "ORDER BY id DESC LIMIT 1",
        {klucz});
    // No row gives JSON null, so a test can check is_null() for an alert that must not exist.
    return rows.empty() ? ojson(nullptr) : rows.front();
  }
  std::vector<std::string> klucze() {
    std::vector<std::string> out;
    // Leaves out closed alerts and sorts by key, so expected lists are written in text order, not
    // in the order the alerts arose.
    for (const auto& r : wiersze("SELECT klucz FROM alerty WHERE stan != 'zamkniety' ORDER BY klucz"))
      out.push_back(r["klucz"].get<std::string>());
    return out;
  }
};

}  // namespace kolvarine::monitor::testing
