// The users table: creation and the first administrator, sign-in check, password change and
// account administration. Every call opens its own connection with a 5-second busy timeout,
// binds every value as a parameter and closes the connection on every path; an error before
// the commit leaves the table as it was (closing rolls the open transaction back).
#include "bramka/bramka.hpp"
#include "bramka/crypto.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/platform/files.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "lib/utf8.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kolvarine::bramka {

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS uzytkownicy ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "login TEXT UNIQUE NOT NULL, "
    "haslo_hash TEXT NOT NULL, "
    "rola TEXT NOT NULL DEFAULT 'operator', "
    "must_change INTEGER NOT NULL DEFAULT 0, "
    "aktywny INTEGER NOT NULL DEFAULT 1, "
    "utworzono TEXT DEFAULT (datetime('now','localtime')), "
    "ostatnie_logowanie TEXT DEFAULT '', "
    "zajezdnia_id INTEGER DEFAULT 0)";

// Every account operation opens its own connection: 5-second busy timeout, no pragma.
sqlite::Connection open(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();  // SQLite takes UTF-8 file names everywhere
  return sqlite::Connection(std::string(name.begin(), name.end()),
                            {.create = true, .busy_timeout_ms = kBusyTimeoutMs});
}

std::string valid_role(std::string_view rola) {
  return std::find(ROLES.begin(), ROLES.end(), rola) != ROLES.end() ? std::string(rola) : "podglad";
}

std::filesystem::path initial_password_path() { return base_dir() / INITIAL_PASSWORD_FILE; }

const char* env_initial_password() {
  const char* env = std::getenv(ADMIN_PASSWORD_ENV);
  return env && *env ? env : nullptr;
}

std::filesystem::path initial_password_hash_path() { return base_dir() / INITIAL_PASSWORD_HASH_FILE; }

// The first line of a file, without its line end; nothing when the file is missing or that line empty.
std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

// Whether `password` is the initial password that the installation set: the environment
// variable, the generated one in the initial-password file, or, once that file has given way,
// the one whose salted hash replaced it.
bool is_installation_initial_password(std::string_view password) {
  if (const char* env = env_initial_password()) return constant_time_equal(password, env);
  if (const auto plain = first_line(initial_password_path())) return constant_time_equal(password, *plain);
  if (const auto hash = first_line(initial_password_hash_path())) return verify_password(*hash, password);
  return false;
}

// After the first administrator's own choice of password the plain initial password has done its
// job: its hash is written in its place first, so that a failure leaves the plain file as it was.
void retire_initial_password_file() {
  const auto plain = first_line(initial_password_path());
  if (!plain) return;
  auto& log = log::get("kolvarine");
  try {
    platform::write_private_file(initial_password_hash_path(), hash_password(*plain) + "\n");
  } catch (const std::exception& e) {
    log.warn("Nie można zapisać skrótu hasła startowego: {}", e.what());
    return;
  }
  std::error_code ec;
  std::filesystem::remove(initial_password_path(), ec);
  if (ec) {
    log.warn("Nie można usunąć pliku {}: {}", initial_password_path().string(), ec.message());
  } else {
    log.info("Hasło startowe zastąpiono jego skrótem w pliku {}; plik {} usunięto",
             initial_password_hash_path().string(), initial_password_path().string());
  }
}

// 20 characters of an alphabet without look-alikes (0/O, 1/l/I): about 115 bits.
std::string generate_initial_password() {
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 20; ++i) out.push_back(alphabet[random_int(0, static_cast<int>(alphabet.size()) - 1)]);
  return out;
}

}  // namespace

void init_users(const std::filesystem::path& db_path) {
  sqlite::Connection conn = open(db_path);
  // Every thread of the system opens its own connections to the one file; write-ahead
  // journalling lets readers go on while one writer works. The data store sets the same mode,
  // so this is a no-op on a file it has opened; it runs outside any transaction, as it must.
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec(kCreateTable);
  std::int64_t count = 0;
  {
    sqlite::Statement st = conn.prepare("SELECT COUNT(*) FROM uzytkownicy");
    if (st.step()) count = st.integer(0);
  }
  if (count == 0) {
    auto& log = log::get("kolvarine");
    std::string password;
    if (const char* env = env_initial_password()) {
      password = env;
      log.info("Tworzę konto administratora \"{}\" z hasłem startowym ze zmiennej {}", DEFAULT_ADMIN_LOGIN,
               ADMIN_PASSWORD_ENV);
    } else {
      // The file is written before the account exists: an account whose password nobody can
      // learn would lock the installation out.
      password = generate_initial_password();
      const auto path = initial_password_path();
      platform::write_private_file(path, password + "\n");
      log.warn("Tworzę konto administratora \"{}\"; hasło startowe zapisano w pliku {}", DEFAULT_ADMIN_LOGIN,
               path.string());
    }
    const std::string hash = hash_password(password);
    sqlite::Transaction tx(conn);
    conn.prepare("INSERT INTO uzytkownicy(login, haslo_hash, rola, must_change) VALUES(?,?,?,1)")
        .bind_text(1, DEFAULT_ADMIN_LOGIN)
        .bind_text(2, hash)
        .bind_text(3, "admin")
        .run();
    tx.commit();
  }
}

std::optional<ojson> authenticate(const std::filesystem::path& db_path, std::string_view login,
                                  std::string_view password) {
  sqlite::Connection conn = open(db_path);
  ojson user = ojson::object();
  bool stored_must_change = false;
  {
    sqlite::Statement st = conn.prepare("SELECT * FROM uzytkownicy WHERE login=? AND aktywny=1");
    st.bind_text(1, login);
    if (!st.step()) return std::nullopt;
    if (!verify_password(std::string(st.text(st.column_index("haslo_hash"))), password)) return std::nullopt;
    stored_must_change = st.integer(st.column_index("must_change")) != 0;
    const int zajezdnia = st.column_index("zajezdnia_id");
    user["id"] = st.integer(st.column_index("id"));
    user["login"] = std::string(st.text(st.column_index("login")));
    user["rola"] = std::string(st.text(st.column_index("rola")));
    user["must_change"] = false;
    user["zajezdnia_id"] = zajezdnia >= 0 ? st.integer(zajezdnia) : std::int64_t{0};
  }
  sqlite::Transaction tx(conn);
  conn.prepare("UPDATE uzytkownicy SET ostatnie_logowanie=datetime('now','localtime') WHERE id=?")
      .bind_int(1, user["id"].get<std::int64_t>())
      .run();
  tx.commit();
  bool must_change = stored_must_change;
  if (!must_change && login == DEFAULT_ADMIN_LOGIN) {
    // The change stays forced for as long as the first administrator signs in with the
    // installation's initial password.
    must_change = is_installation_initial_password(password);
  }
  user["must_change"] = must_change;
  return user;
}

bool check_current_password(const std::filesystem::path& db_path, std::int64_t user_id,
                            std::string_view password) {
  sqlite::Connection conn = open(db_path);
  sqlite::Statement st = conn.prepare("SELECT haslo_hash FROM uzytkownicy WHERE id=?");
  st.bind_int(1, user_id);
  if (!st.step()) return false;
  return verify_password(std::string(st.text(0)), password);
}

void set_password(const std::filesystem::path& db_path, std::int64_t user_id, std::string_view new_password) {
  sqlite::Connection conn = open(db_path);
  const std::string hash = hash_password(new_password);
  sqlite::Transaction tx(conn);
  conn.prepare("UPDATE uzytkownicy SET haslo_hash=?, must_change=0 WHERE id=?")
      .bind_text(1, hash)
      .bind_int(2, user_id)
      .run();
  tx.commit();
  sqlite::Statement st = conn.prepare("SELECT login FROM uzytkownicy WHERE id=?");
  st.bind_int(1, user_id);
  if (st.step() && st.text(0) == DEFAULT_ADMIN_LOGIN) retire_initial_password_file();
}

std::optional<ojson> account_state(const std::filesystem::path& db_path, std::int64_t user_id) {
  sqlite::Connection conn = open(db_path);
  sqlite::Statement st = conn.prepare("SELECT rola, must_change, aktywny FROM uzytkownicy WHERE id=?");
  st.bind_int(1, user_id);
  if (!st.step()) return std::nullopt;
  ojson state = ojson::object();
  state["rola"] = std::string(st.text(0));
  state["must_change"] = st.integer(1) != 0;
  state["aktywny"] = st.integer(2) != 0;
  return state;
}

ojson list_users(const std::filesystem::path& db_path) {
  sqlite::Connection conn = open(db_path);
  sqlite::Statement st = conn.prepare(
      "SELECT id, login, rola, must_change, aktywny, utworzono, ostatnie_logowanie, zajezdnia_id "
      "FROM uzytkownicy ORDER BY id");
  ojson rows = ojson::array();
  while (st.step()) {
    ojson row = ojson::object();
    for (int i = 0; i < st.column_count(); ++i) row[std::string(st.column_name(i))] = st.value(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string add_user(const std::filesystem::path& db_path, std::string_view login, std::string_view password,
                     std::string_view rola, std::int64_t zajezdnia_id) {
  const std::string clean_login = utf8::trim(login);
  if (clean_login.empty() || utf8::length(password) < MIN_PASSWORD_LEN) return "short";
  const std::string role = valid_role(rola);
  sqlite::Connection conn = open(db_path);
  const std::string hash = hash_password(password);
  sqlite::Transaction tx(conn);
  try {
    conn.prepare(
            "INSERT INTO uzytkownicy(login, haslo_hash, rola, must_change, zajezdnia_id) VALUES(?,?,?,1,?)")
        .bind_text(1, clean_login)
        .bind_text(2, hash)
        .bind_text(3, role)
        .bind_int(4, zajezdnia_id)
        .run();
  } catch (const sqlite_error& e) {
    // The unique login is the only constraint these values can break.
    if (e.code() == SQLITE_CONSTRAINT) return "exists";
    throw;
  }
  tx.commit();
  return "";
}

std::string delete_user(const std::filesystem::path& db_path, std::int64_t user_id,
                        std::int64_t current_user_id) {
  if (user_id == current_user_id) return "self";
  sqlite::Connection conn = open(db_path);
  // The write lock is taken before the count, so two deletions at the same moment cannot both
  // see a second administrator and leave none.
  sqlite::Transaction tx(conn, sqlite::Transaction::Mode::immediate);
  std::int64_t admins = 0;
  {
    sqlite::Statement st = conn.prepare("SELECT COUNT(*) FROM uzytkownicy WHERE rola='admin' AND aktywny=1");
    if (st.step()) admins = st.integer(0);
  }
  {
    sqlite::Statement st = conn.prepare("SELECT rola FROM uzytkownicy WHERE id=?");
    st.bind_int(1, user_id);
    if (st.step() && st.text(0) == "admin" && admins <= 1) return "last_admin";
  }
  conn.prepare("DELETE FROM uzytkownicy WHERE id=?").bind_int(1, user_id).run();
  tx.commit();
  return "";
}

void set_role(const std::filesystem::path& db_path, std::int64_t user_id, std::string_view rola) {
  sqlite::Connection conn = open(db_path);
  const std::string role = valid_role(rola);
  sqlite::Transaction tx(conn);
  conn.prepare("UPDATE uzytkownicy SET rola=? WHERE id=?").bind_text(1, role).bind_int(2, user_id).run();
  tx.commit();
}

}  // namespace kolvarine::bramka
