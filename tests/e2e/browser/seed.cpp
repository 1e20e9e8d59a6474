// kolvarine-e2e-seed: prepares the application directory of a browser test through the
// application's own functions. KOLVARINE_BASE_DIR names the directory; the database is its
// kolvar.db. Commands (several may follow each other on one command line):
//   init                          the database and the accounts table; the first administrator
//                                 takes KOLVARINE_ADMIN_PASSWORD and must change it at sign-in
//   account LOGIN ROLE PASSWORD   an account of that role whose password is set, so it signs in
//                                 without being asked to change it
//   register small|full           the shared register of sites, devices, links, history, alerts
//                                 and discovered devices (full: the benchmarks' size)
//   channels HOSTS PER_HOST       channel assignments on the register's devices
//   setting KEY VALUE             a settings value
//   sql TEXT                      a script of SQL statements (a test's own small fixture)
#include "bench/portal/seed.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/paths.hpp"

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kolvarine;

int usage() {
  std::cerr << "usage: kolvarine-e2e-seed [init] [account LOGIN ROLE PASSWORD]... [register small|full] "
               "[channels HOSTS PER_HOST] [setting KEY VALUE] [sql TEXT]\n";
  return 64;
}

std::int64_t account_id(const std::filesystem::path& db, const std::string& login) {
  for (const ojson& u : bramka::list_users(db)) {
    if (u["login"] == login) return u["id"].get<std::int64_t>();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::filesystem::path db = kolvarine::base_dir() / "kolvar.db";
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "init") {
        database::init_db(db.string());
        bramka::init_users(db);
      } else if (args[i] == "account" && i + 3 < args.size()) {
        const std::string &login = args[i + 1], &rola = args[i + 2], &password = args[i + 3];
        i += 3;
        std::int64_t id = account_id(db, login);
        if (id == 0) {
          const std::string code = bramka::add_user(db, login, password, rola);
          if (!code.empty()) throw std::runtime_error("account " + login + ": " + code);
          id = account_id(db, login);
        } else {
          bramka::set_role(db, id, rola);
        }
        bramka::set_password(db, id, password);  // clears the forced change
      } else if (args[i] == "register" && i + 1 < args.size()) {
        const std::string& size = args[++i];
        if (size != "small" && size != "full") return usage();
        bench::seed_register(db.string(), size == "full" ? bench::SeedSizes{} : bench::small_seed());
      } else if (args[i] == "channels" && i + 2 < args.size()) {
        bench::seed_assignments(db.string(), std::stoi(args[i + 1]), std::stoi(args[i + 2]));
        i += 2;
      } else if (args[i] == "setting" && i + 2 < args.size()) {
        database::set_setting(args[i + 1], args[i + 2], db.string());
        i += 2;
      } else if (args[i] == "sql" && i + 1 < args.size()) {
        const std::string& script = args[++i];
        database::db(db.string(), [&](database::Connection& c) { c.execute_script(script); });
      } else {
        return usage();
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "kolvarine-e2e-seed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
