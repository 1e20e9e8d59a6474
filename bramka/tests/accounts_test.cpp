/*
 * Exercises the account operations against a real SQLite file: first start, sign-in, password
 * changes, roles and deletion. Each test gets its own directory and database path, but the table
 * exists only after init_users, which a test calls itself so that it can first change the
 * environment or prepare an older table. Results are checked both through the public functions and
 * through raw SQL on a separate connection, which also sets states such as an inactive account. In
 * a fresh database the first administrator has id 1, and many tests rely on that.
 */
#include "bramka/bramka.hpp"
#include "bramka/crypto.hpp"
#include "lib/log.hpp"
#include "lib/timefmt.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

using namespace kolvarine;
using namespace kolvarine::bramka;
namespace fs = std::filesystem;

namespace {

// Given to init_users through the environment and used again to sign in, so set-up and checks
// share one value.
constexpr const char* kInitial = "Start-Haslo-2024";

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("bramka-accounts-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since init_users behaves
    // differently on a filled table.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = dir_ / "kolvar.db";
    ::setenv("KOLVARINE_BASE_DIR", dir_.c_str(), 1);
    ::setenv(ADMIN_PASSWORD_ENV, kInitial, 1);
    // Only the known-answer tests need the real iteration count.
    set_iterations_for_tests(64);
  }
  void TearDown() override {
    // The count is global to the process, so it has to be put back for tests outside this fixture.
    set_iterations_for_tests(0);
    ::unsetenv(ADMIN_PASSWORD_ENV);
    ::unsetenv("KOLVARINE_BASE_DIR");
    fs::remove_all(dir_);
  }

  // Runs one statement on its own connection (test set-up and inspection).
  std::string sql(const std::string& statement) {
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    std::string out;
    char* err = nullptr;
    // The callback runs once per row and appends to out, which arrives as the untyped pointer o;
    // returning 0 lets the statement go on.
    sqlite3_exec(
        db, statement.c_str(),
        [](void* o, int n, char** v, char**) {
          auto* s = static_cast<std::string*>(o);
          // Columns are joined with "|", so 1, admin and a null give "1|admin|NULL". Nothing
          // separates rows, so queries that return several rows are only good for comparing whole
          // results.
          for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
          return 0;
        },
        &out, &err);
    if (err) {
      // An error replaces any rows gathered so far, which makes a failed statement show up in the
      // caller's comparison.
      out = std::string("error: ") + err;
      sqlite3_free(err);
    }
    sqlite3_close(db);
    return out;
  }

  // Logins are matched exactly, and -1 stands for no such account.
  std::int64_t id_of(const std::string& login) {
    for (const auto& row : list_users(db_)) {
      if (row["login"] == login) return row["id"].get<std::int64_t>();
    }
    return -1;
  }

  fs::path dir_;
  fs::path db_;
};

}  // namespace

TEST_F(Accounts, FirstStartCreatesTheAdministrator) {
  // Read from the precise clock, as the engine's 'now' is: std::time() may still give the
  // previous second for a few milliseconds after the engine has seen the next one.
  const std::string before = timefmt::local_text(std::chrono::system_clock::now());
  init_users(db_);
  const std::string after = timefmt::local_text(std::chrono::system_clock::now());
  const ojson users = list_users(db_);
  ASSERT_EQ(users.size(), 1u);
  const ojson& admin = users[0];
  const std::string created = admin["utworzono"].get<std::string>();
  EXPECT_LE(before, created);
  EXPECT_GE(after, created);
  ojson expected = admin;
  // The creation time varies from run to run, so it is checked against the two clock readings
  // first and then replaced by a fixed text for the exact JSON comparison.
  expected["utworzono"] = "T";
  EXPECT_EQ(
      to_json_text(expected),
      R"({"id": 1, "login": "admin", "rola": "admin", "must_change": 1, "aktywny": 1, "utworzono": "T", )"
      R"("ostatnie_logowanie": "", "zajezdnia_id": 0})");
  // WAL mode is kept in the database file, so this separate connection sees what init_users set.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
  EXPECT_FALSE(fs::exists(dir_ / INITIAL_PASSWORD_FILE));  // the variable was set

  // A second start must find the account and add nothing.
  init_users(db_);
  EXPECT_EQ(list_users(db_).size(), 1u);
}

TEST_F(Accounts, NoAdministratorIsAddedToATableThatHoldsAccounts) {
  init_users(db_);
  ASSERT_EQ(add_user(db_, "jan", "haslo-jana", "operator"), "");
  ASSERT_EQ(add_user(db_, "ola", "haslo-oli", "podglad"), "");
  set_role(db_, 1, "operator");  // the only administrator gives up the role: carried out
  // The second id is the acting user, here jan. Account 1 is an operator by now, so the rule about
  // the last administrator does not hold it back.
  ASSERT_EQ(delete_user(db_, 1, 2), "");
  // The table holds two accounts but no administrator; init_users has to go by the presence of
  // accounts, not of administrators.
  init_users(db_);
  const ojson users = list_users(db_);
  ASSERT_EQ(users.size(), 2u);
  for (const auto& u : users) EXPECT_NE(u["rola"], "admin");
}

TEST_F(Accounts, GeneratedInitialPasswordIsWrittenToAPrivateFileAndNeverLogged) {
  ::unsetenv(ADMIN_PASSWORD_ENV);
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The sink is attached only around init_users, so out holds the log of the first start and
  // nothing from later calls.
  log::sinks()->add_sink(sink);
  init_users(db_);
  log::sinks()->remove_sink(sink);

  const fs::path file = dir_ / INITIAL_PASSWORD_FILE;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(file);
  std::string password;
  std::getline(in, password);
  // The lower bound also guards the log check below: an empty password would be found in any text.
  EXPECT_GE(password.size(), 16u);
  // The log has to tell the operator where the password is, without giving the password itself.
  EXPECT_NE(out.str().find(file.string()), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find(password), std::string::npos) << out.str();

  const auto user = authenticate(db_, "admin", password);
  ASSERT_TRUE(user);
  EXPECT_TRUE((*user)["must_change"].get<bool>());
  // After the change back to the generated password the change is still forced.
  set_password(db_, 1, password);
  EXPECT_TRUE((*authenticate(db_, "admin", password))["must_change"].get<bool>());
}

// Once the first administrator has chosen a password, the plain file goes and only a private
// salted hash stays, which still keeps the change forced for the initial password.
TEST_F(Accounts, InitialPasswordFileGivesWayToAHashAfterTheChange) {
  ::unsetenv(ADMIN_PASSWORD_ENV);
  init_users(db_);
  const fs::path plain = dir_ / INITIAL_PASSWORD_FILE, hashed = dir_ / INITIAL_PASSWORD_HASH_FILE;
  std::string password;
  std::getline(std::ifstream(plain), password);
  ASSERT_FALSE(password.empty());

  ASSERT_EQ(add_user(db_, "ewa", "Haslo-Ewy-123", "admin"), "");
  // The plain file belongs to the first administrator, so a change by another administrator must
  // not remove it.
  set_password(db_, id_of("ewa"), "Haslo-Ewy-456");  // another account: the file stays
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE((*authenticate(db_, "admin", password))["must_change"].get<bool>());

  set_password(db_, 1, "Nowe-Haslo-99");
  EXPECT_FALSE(fs::exists(plain));
  struct stat st {};
  ASSERT_EQ(::stat(hashed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::stringstream stored;
  stored << std::ifstream(hashed).rdbuf();
  // The hash file must not contain the plain password anywhere in its text.
  EXPECT_EQ(stored.str().find(password), std::string::npos);
  EXPECT_FALSE((*authenticate(db_, "admin", "Nowe-Haslo-99"))["must_change"].get<bool>());
  // The plain file is gone at this point, so the initial password can be recognised only through
  // the stored hash.
  set_password(db_, 1, password);
  EXPECT_TRUE((*authenticate(db_, "admin", password))["must_change"].get<bool>());
}

TEST_F(Accounts, NoAccountWithoutAWrittenInitialPassword) {
  ::unsetenv(ADMIN_PASSWORD_ENV);
  // A directory under the file's name makes the write fail whatever the user's rights, even for
  // root.
  fs::create_directory(dir_ / INITIAL_PASSWORD_FILE);  // cannot be written as a file
  EXPECT_THROW(init_users(db_), std::runtime_error);
  // The table is there, since list_users does not throw, but no account was left behind with a
  // password nobody could read.
  EXPECT_EQ(list_users(db_).size(), 0u);
}

TEST_F(Accounts, AuthenticateIsExactAndStampsTheSignIn) {
  init_users(db_);
  // Each pair misses in one respect: case of the login, a leading space, case of the password, or
  // an unknown login.
  for (const auto& [login, password] : std::vector<std::pair<std::string, std::string>>{
           {"Admin", kInitial}, {" admin", kInitial}, {"admin", "start-haslo-2024"}, {"nikt", kInitial}}) {
    EXPECT_FALSE(authenticate(db_, login, password)) << login << " / " << password;
  }
  // There is one account, so the empty text means its sign-in time is still blank after four
  // refusals.
  EXPECT_EQ(sql("SELECT ostatnie_logowanie FROM uzytkownicy"), "");

  const std::string before = timefmt::now_text();
  const auto user = authenticate(db_, "admin", kInitial);
  ASSERT_TRUE(user);
  EXPECT_EQ(to_json_text(*user),
            R"({"id": 1, "login": "admin", "rola": "admin", "must_change": true, "zajezdnia_id": 0})");
  const std::string stamp = sql("SELECT ostatnie_logowanie FROM uzytkownicy");
  // The times are compared as text, which relies on a format that sorts in time order.
  EXPECT_LE(before, stamp);
  EXPECT_GE(timefmt::now_text(), stamp);
}

TEST_F(Accounts, InitialPasswordKeepsTheChangeForced) {
  init_users(db_);
  set_password(db_, 1, "Nowe-Haslo-99");
  EXPECT_FALSE((*authenticate(db_, "admin", "Nowe-Haslo-99"))["must_change"].get<bool>());
  set_password(db_, 1, kInitial);
  // The stored flag is cleared although the next sign-in still reports a forced change, so that
  // answer comes from comparing the password with the initial one, not from this column.
  EXPECT_EQ(sql("SELECT must_change FROM uzytkownicy WHERE id=1"), "0");
  EXPECT_TRUE((*authenticate(db_, "admin", kInitial))["must_change"].get<bool>());
  // Another account with the same password is not the first administrator.
  ASSERT_EQ(add_user(db_, "ewa", kInitial, "admin"), "");
  // add_user leaves must_change set, so this call clears it first; otherwise the check below could
  // not tell the flag from the initial password rule.
  set_password(db_, id_of("ewa"), kInitial);
  EXPECT_FALSE((*authenticate(db_, "ewa", kInitial))["must_change"].get<bool>());
}

TEST_F(Accounts, InactiveAccountIsRefusedButItsPasswordChecks) {
  init_users(db_);
  ASSERT_EQ(add_user(db_, "jan", "haslo-jana", "operator"), "");
  const auto jan = id_of("jan");
  // Set by raw SQL so that only the active flag changes and the password hash stays valid.
  sql("UPDATE uzytkownicy SET aktywny=0 WHERE login='jan'");
  EXPECT_FALSE(authenticate(db_, "jan", "haslo-jana"));
  EXPECT_EQ(sql("SELECT ostatnie_logowanie FROM uzytkownicy WHERE login='jan'"), "");
  // The password check ignores the active flag, unlike authenticate, which refuses the account and
  // leaves its sign-in time blank.
  EXPECT_TRUE(check_current_password(db_, jan, "haslo-jana"));
  EXPECT_FALSE(check_current_password(db_, jan, "haslo-janka"));
  EXPECT_FALSE(check_current_password(db_, 999, "haslo-jana"));
}

TEST_F(Accounts, SetPasswordReplacesTheHashAndClearsMustChange) {
  init_users(db_);
  // The snapshot covers every column, the hash included, so any side effect of the unknown id
  // would show.
  const std::string all = sql("SELECT * FROM uzytkownicy");
  EXPECT_NO_THROW(set_password(db_, 999, "cokolwiek-1"));
  EXPECT_EQ(sql("SELECT * FROM uzytkownicy"), all);

  set_password(db_, 1, "Nowe-Haslo-99");
  EXPECT_FALSE(check_current_password(db_, 1, kInitial));
  EXPECT_TRUE(check_current_password(db_, 1, "Nowe-Haslo-99"));
  EXPECT_EQ(sql("SELECT must_change FROM uzytkownicy WHERE id=1"), "0");
}

TEST_F(Accounts, OlderTableWithoutZajezdniaId) {
  sql("CREATE TABLE uzytkownicy (id INTEGER PRIMARY KEY AUTOINCREMENT, login TEXT UNIQUE NOT NULL, "
      "haslo_hash TEXT NOT NULL, rola TEXT NOT NULL DEFAULT 'operator', must_change INTEGER NOT NULL DEFAULT "
      "0, "
      "aktywny INTEGER NOT NULL DEFAULT 1, utworzono TEXT DEFAULT (datetime('now','localtime')), "
      "ostatnie_logowanie TEXT DEFAULT '')");
  // hash_password runs under the lowered count here, the same one authenticate uses below, so the
  // hash verifies.
  sql("INSERT INTO uzytkownicy(login, haslo_hash, rola) VALUES('stary', '" + hash_password("stare-haslo") +
      "', 'operator')");
  init_users(db_);  // an existing table is not altered
  // Sign-in copes with the lacking column and reports zajezdnia_id as 0, whereas listing and
  // adding accounts need it and raise an error.
  const auto user = authenticate(db_, "stary", "stare-haslo");
  ASSERT_TRUE(user);
  EXPECT_EQ(to_json_text(*user),
            R"({"id": 1, "login": "stary", "rola": "operator", "must_change": false, "zajezdnia_id": 0})");
  EXPECT_THROW(list_users(db_), sqlite_error);
  EXPECT_THROW(add_user(db_, "nowy", "nowe-haslo", "operator"), sqlite_error);
}

TEST_F(Accounts, MissingTableIsAnError) {
  // init_users has not been called, so the table does not exist; this must surface as an error and
  // not pass for a wrong password.
  EXPECT_THROW(authenticate(db_, "admin", kInitial), sqlite_error);
  EXPECT_THROW(list_users(db_), sqlite_error);
}

TEST_F(Accounts, AddUserCodes) {
  init_users(db_);
  // The cases run in order on one database and build on each other. Logins are trimmed, so "  ewa
  // " is stored as "ewa" and the next "ewa" is a duplicate, while "EWA" counts as a different
  // login. The password minimum is 8, counted in characters and not bytes.
  const struct {
    const char* login;
    const char* password;
    const char* code;
  } cases[] = {
      {"   ", "dobre-haslo", "short"}, {"", "dobre-haslo", "short"},    {"jan", "1234567", "short"},
      {"jan", "żółwią1", "short"},  // 7 characters, 13 bytes
      {"jan", "żółwią12", ""},      // 8 characters
      {"  ewa  ", "12345678", ""},     {"ewa", "inne-haslo", "exists"}, {"EWA", "inne-haslo", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(add_user(db_, c.login, c.password, "operator"), c.code) << c.login;
  // An unknown role is no error: the account is created with the role podglad, as the summary
  // below shows.
  EXPECT_EQ(add_user(db_, "root", "haslo-roota", "root"), "");
  EXPECT_EQ(add_user(db_, "kier", "haslo-kiera", "operator", 7), "");

  const ojson users = list_users(db_);
  std::vector<std::string> summary;
  for (const auto& u : users) {
    summary.push_back(u["login"].get<std::string>() + ":" + u["rola"].get<std::string>() + ":" +
                      std::to_string(u["must_change"].get<int>()) + ":" +
                      std::to_string(u["zajezdnia_id"].get<int>()));
  }
  // Accounts are expected in the order they were added. The refused cases leave no row, and each
  // new account has to change its password.
  EXPECT_EQ(summary, (std::vector<std::string>{"admin:admin:1:0", "jan:operator:1:0", "ewa:operator:1:0",
                                               "EWA:operator:1:0", "root:podglad:1:0", "kier:operator:1:7"}));
  for (const auto& u : users) EXPECT_FALSE(u.contains("haslo_hash"));
  EXPECT_TRUE(authenticate(db_, "ewa", "12345678"));  // the refused duplicate changed nothing
}

TEST_F(Accounts, DeleteUserCodes) {
  init_users(db_);
  EXPECT_EQ(delete_user(db_, 1, 1), "self");
  // No account 42 exists, so the check for deleting oneself comes before any lookup.
  EXPECT_EQ(delete_user(db_, 42, 42), "self");
  ASSERT_EQ(add_user(db_, "op", "haslo-opa", "operator"), "");
  const auto op = id_of("op");
  // The acting user is a plain operator; the refusal comes from the count of administrators, not
  // from who asks.
  EXPECT_EQ(delete_user(db_, 1, op), "last_admin");
  ASSERT_EQ(add_user(db_, "drugi", "haslo-drugiego", "admin"), "");
  ASSERT_EQ(add_user(db_, "uspiony", "haslo-uspionego", "admin"), "");
  sql("UPDATE uzytkownicy SET aktywny=0 WHERE login='uspiony'");
  // Two active administrators exist here, so one may go; the inactive one does not count towards
  // that number.
  EXPECT_EQ(delete_user(db_, 1, op), "");
  // One active administrator left: neither it nor the inactive one may go.
  EXPECT_EQ(delete_user(db_, id_of("drugi"), op), "last_admin");
  EXPECT_EQ(delete_user(db_, id_of("uspiony"), op), "last_admin");
  EXPECT_EQ(delete_user(db_, op, id_of("drugi")), "");
  // Deleting an unknown id counts as success and changes nothing.
  EXPECT_EQ(delete_user(db_, 999, id_of("drugi")), "");
  // What remains is drugi and uspiony, the two administrators whose deletion was refused.
  EXPECT_EQ(list_users(db_).size(), 2u);
}

TEST_F(Accounts, ConcurrentDeletionsLeaveOneAdministrator) {
  init_users(db_);
  ASSERT_EQ(add_user(db_, "op", "haslo-opa", "operator"), "");
  const auto op = id_of("op");
  // Each round starts with one administrator and adds a second; repeating it gives the threads
  // more chances to overlap.
  for (int round = 0; round < 10; ++round) {
    const std::string other = "admin" + std::to_string(round);
    ASSERT_EQ(add_user(db_, other, "haslo-admina", "admin"), "");
    // Either of the two may have survived the round before, so the other id is looked up. The
    // query must match exactly one row, because sql() would run several ids together into one
    // number.
    const std::int64_t ids[2] = {
        id_of(other),
        std::stoll(sql("SELECT id FROM uzytkownicy WHERE rola='admin' AND login<>'" + other + "'"))};
    std::string codes[2];
    std::latch start(2);
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        // Both threads wait here until the other has arrived, so the deletions start as close
        // together as possible.
        start.arrive_and_wait();
        // Each thread writes only its own element, and the codes are read after both joins, so no
        // lock is needed.
        codes[i] = delete_user(db_, ids[i], op);
      });
    }
    for (auto& t : threads) t.join();
    // Picks the code of the thread that did not succeed. If both deletions had succeeded, this
    // would compare "" with "last_admin" and fail; the next check catches the case where both were
    // refused.
    EXPECT_EQ(codes[0] == "" ? codes[1] : codes[0], "last_admin") << codes[0] << "/" << codes[1];
    EXPECT_TRUE(codes[0] == "" || codes[1] == "") << codes[0] << "/" << codes[1];
    EXPECT_EQ(sql("SELECT COUNT(*) FROM uzytkownicy WHERE rola='admin'"), "1");
  }
}

TEST_F(Accounts, SetRoleOutsideTheRolesStoresPodglad) {
  init_users(db_);
  ASSERT_EQ(add_user(db_, "jan", "haslo-jana", "operator"), "");
  // Roles are matched with case, so "Admin" is not the administrator role and falls back to
  // podglad.
  set_role(db_, id_of("jan"), "Admin");
  EXPECT_EQ(sql("SELECT rola FROM uzytkownicy WHERE login='jan'"), "podglad");
  set_role(db_, id_of("jan"), "admin");
  EXPECT_EQ(sql("SELECT rola FROM uzytkownicy WHERE login='jan'"), "admin");
  EXPECT_NO_THROW(set_role(db_, 999, "admin"));
}

TEST_F(Accounts, AccountStateIsWhatIsStored) {
  init_users(db_);
  EXPECT_EQ(to_json_text(*account_state(db_, 1)),
            R"({"rola": "admin", "must_change": true, "aktywny": true})");
  ASSERT_EQ(add_user(db_, "ewa", "Haslo-Ewy-1", "operator"), "");
  // The new account has id 2, after the administrator; its own password change clears the forced
  // change set by add_user.
  set_password(db_, 2, "Haslo-Ewy-2");
  sql("UPDATE uzytkownicy SET aktywny=0 WHERE id=2");
  // An inactive account still has a state to report, with the stored 0 and 1 given as booleans.
  EXPECT_EQ(to_json_text(*account_state(db_, 2)),
            R"({"rola": "operator", "must_change": false, "aktywny": false})");
  // An id without an account gives no value, which differs from the inactive account above.
  EXPECT_FALSE(account_state(db_, 3));
}
