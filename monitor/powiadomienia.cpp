// The alarm e-mail: one message per infrastructure with its new "alarm" alerts.
#include "database/database.hpp"
#include "lib/json_read.hpp"
#include "lib/net/smtp.hpp"
#include "lib/utf8.hpp"
#include "monitor/detail.hpp"
#include "monitor/praca.hpp"

#include <spdlog/spdlog.h>

#include <map>

namespace kolvarine::monitor {

namespace dbm = kolvarine::database;

namespace {

// Mails open alarms that have not been notified yet and marks them once sent. powiadom reads the
// alerts and infrastructures through one connection, groups the alerts, and hands each group to
// wyslij_mail, which reads the SMTP settings afresh for every message. A group whose mail fails or
// has no address keeps powiadomiono at 0, so a later call picks up those still open. The test hook
// is shared state guarded by this mutex; both are allocated once and never destroyed.
std::mutex& mutex_smtp() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::function<void(net::SmtpOptions&)>& smtp_testowe() {
  static auto* f = new std::function<void(net::SmtpOptions&)>();
  return *f;
}

// Ids per UPDATE, well below SQLite's limit of bound parameters.
constexpr std::size_t kPaczka = 500;

}  // namespace

void set_smtp_options_for_tests(std::function<void(net::SmtpOptions&)> f) {
  std::lock_guard lock(mutex_smtp());
  smtp_testowe() = std::move(f);
}

bool wyslij_mail(const std::string& do_, const std::string& temat, const std::string& tresc,
                 const std::string& path) {
  net::SmtpOptions o;
  o.host = dbm::get_setting("smtp_host", "", path);
  // Clamping before the cast keeps an out-of-range setting out of range. Cast directly, 4294967883
  // would typically wrap to 587; here it becomes 65536.
  o.port = static_cast<int>(std::clamp<std::int64_t>(dbm::get_int("smtp_port", 587, path), -1, 65536));
  o.user = dbm::get_setting("smtp_user", "", path);
  o.password = dbm::get_setting("smtp_haslo", "", path);
  std::string od = dbm::get_setting("smtp_od", "", path);
  if (od.empty()) od = o.user;
  {
    // The hook runs last so it can override every setting. It must not call
    // set_smtp_options_for_tests, which takes the same non-recursive mutex. The lock is released
    // before the mail goes out.
    std::lock_guard lock(mutex_smtp());
    if (smtp_testowe()) smtp_testowe()(o);
  }
  net::send_mail(o, net::MailMessage{od, do_, temat, tresc});
  return true;
}

std::int64_t powiadom(const std::string& path) {
  const std::string host = dbm::get_setting("smtp_host", "", path);
  const std::string domyslny = dbm::get_setting("alert_email", "", path);
  if (host.empty()) return 0;

  dbm::Rows alerty;
  std::map<std::int64_t, ojson> infra;
  dbm::db(path, [&](dbm::Connection& conn) {
    alerty = conn.query(
        "SELECT a.*, COALESCE(u.infrastruktura_id, 1) iid FROM alerty a LEFT JOIN urzadzenia u ON "
        "u.id=a.urzadzenie_id WHERE a.stan='otwarty' AND a.waga='alarm' AND a.powiadomiono=0 ORDER BY a.id");
    if (alerty.empty()) return;
    for (auto& r : dbm::infrastruktury(conn, false)) {
      const ojson& id = r["id"];
      // std::move is just a cast here, so the id is read before emplace takes over the row's
      // contents.
      if (id.is_number_integer()) infra.emplace(id.get<std::int64_t>(), std::move(r));
    }
  });
  if (alerty.empty()) return 0;

  // Groups by infrastructure, in the order each first occurs.
  std::vector<std::int64_t> kolejnosc;
  // The groups point into alerty, so it must not be changed until the last group has been flagged.
  std::map<std::int64_t, std::vector<const ojson*>> grupy;
  for (const auto& a : alerty) {
    const ojson& iid = a["iid"];
    const std::int64_t i = iid.is_number_integer() ? iid.get<std::int64_t>() : 1;
    // The map sorts by id, while kolejnosc keeps first occurrence: alerts of infrastructures 3, 1,
    // 3 are mailed as 3 (two alerts), then 1.
    auto [it, nowa] = grupy.try_emplace(i);
    if (nowa) kolejnosc.push_back(i);
    it->second.push_back(&a);
  }

  std::int64_t wyslane = 0;
  for (const std::int64_t iid : kolejnosc) {
    const auto& grupa = grupy[iid];
    const auto fi = infra.find(iid);
    const ojson wiersz = fi == infra.end() ? ojson::object() : fi->second;
    std::string do_ = utf8::trim(json::member_text(wiersz, "alert_email"));
    if (do_.empty()) do_ = domyslny;
    if (do_.empty()) continue;
    const std::string nazwa = json::member_text(wiersz, "nazwa");
    const std::string skrot = json::member_text(wiersz, "skrot");
    const std::string etykieta = skrot.empty() ? nazwa : skrot;
    const std::string temat =
        "Kolvarine [" + etykieta + "]: " + std::to_string(grupa.size()) + " nowych alarmów";
    std::string tresc = "Kolvarine — nowe alarmy (" + nazwa + "):\n\n";
    for (std::size_t k = 0; k < grupa.size(); ++k) {
      if (k) tresc += "\n";
      tresc += "• [" + utf8::cut(json::member_text(*grupa[k], "pierwszy_ts"), 16) + "] " +
               json::member_text(*grupa[k], "opis");
    }
    try {
      wyslij_mail(do_, temat, tresc, path);
    } catch (const std::exception& e) {
      detail::logger().warn("e-mail do {}: {}", do_, e.what());
      // Skips the flagging for this group; the remaining groups still get their turn.
      continue;
    }
    // Flagged at once in a short transaction of its own: no lock is held while mail goes out,
    // and a later failure never sends this group again.
    dbm::db(path, [&](dbm::Connection& conn) {
      // A group of 1200 alerts is flagged in batches of 500, 500 and 200.
      for (std::size_t od = 0; od < grupa.size(); od += kPaczka) {
        const std::size_t n = std::min(kPaczka, grupa.size() - od);
        std::string sql = "UPDATE alerty SET powiadomiono=1 WHERE id IN (";
        dbm::Params ids;
        for (std::size_t k = 0; k < n; ++k) {
          sql += k ? ",?" : "?";
          ids.push_back((*grupa[od + k])["id"]);
        }
        conn.execute(sql + ")", ids);
      }
    });
    // Counts alerts, not messages.
    wyslane += static_cast<std::int64_t>(grupa.size());
  }
  return wyslane;
}

}  // namespace kolvarine::monitor
