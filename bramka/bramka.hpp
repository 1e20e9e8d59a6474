// Accounts and sign-in: the users table, sign-in checks and account administration, client
// address and sign-in throttling, the session signing secret, the referer check and the
// arithmetic captcha. Links only lib: the account functions open the database file by the path
// they are given (own connection per call, 5-second busy timeout).
#pragma once

#include "lib/json_text.hpp"
#include "lib/sqlite/sqlite.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kolvarine::bramka {

// ---------------------------------------------------------------------------------------------
// Accounts

// The three roles, most privileged first.
inline constexpr std::array<std::string_view, 3> ROLES = {"admin", "operator", "podglad"};
inline constexpr std::size_t MIN_PASSWORD_LEN = 8;  // characters (code points), not bytes

// The first administrator, created when the users table is empty.
inline constexpr const char* DEFAULT_ADMIN_LOGIN = "admin";
// Its initial password is an installation setting: this environment variable when set and not
// empty; otherwise init_users generates one and writes it to base_dir()/INITIAL_PASSWORD_FILE
// (mode 0600). No password is built into the program.
inline constexpr const char* ADMIN_PASSWORD_ENV = "KOLVARINE_ADMIN_PASSWORD";
inline constexpr const char* INITIAL_PASSWORD_FILE = "haslo_startowe.txt";
// Once the first administrator has chosen a password, the generated initial password is kept only
// as a salted hash in this file (mode 0600) and the plain file is deleted; sign-in still compares
// against it, so signing in with the initial password keeps forcing a change.
inline constexpr const char* INITIAL_PASSWORD_HASH_FILE = ".haslo_startowe.hash";

// An SQLite failure of an account operation (busy after the 5-second wait, missing table, disk
// or permission errors). The connection is closed and any open transaction rolled back first.
using sqlite_error = sqlite::Error;  // code(): SQLite's primary result code (SQLITE_BUSY ...)

// Creates the users table when missing and, when it holds no account, the first administrator
// (must_change 1). A generated initial password goes to base_dir()/haslo_startowe.txt; the log
// names that file only. Throws sqlite_error, or std::runtime_error when the password file
// cannot be written (no account is created then).
void init_users(const std::filesystem::path& db_path);

// Sign-in check: exact, case-sensitive login of an active account and its password. On success
// stamps ostatnie_logowanie and returns the session user record (uzytkownik_sesji), an object
// with "id" (integer), "login" (as stored), "rola", "must_change" (boolean), "zajezdnia_id"
// (integer, 0 when the table has no such column), in this order. nullopt when refused.
std::optional<ojson> authenticate(const std::filesystem::path& db_path, std::string_view login,
                                  std::string_view password);

// Whether `password` is the current password of the account `user_id` (active or not).
bool check_current_password(const std::filesystem::path& db_path, std::int64_t user_id,
                            std::string_view password);

// Stores a new password hash and clears must_change. No length check (callers check
// MIN_PASSWORD_LEN); an id without an account changes nothing. For the first administrator a
// plain initial-password file is then replaced by its hash (INITIAL_PASSWORD_HASH_FILE).
void set_password(const std::filesystem::path& db_path, std::int64_t user_id, std::string_view new_password);

// What the access check needs of an account on each request: {"rola", "must_change" (boolean),
// "aktywny" (boolean)} as stored, or nullopt when no account has that id.
std::optional<ojson> account_state(const std::filesystem::path& db_path, std::int64_t user_id);

// Every account by ascending id: an array of wiersz_uzytkownika objects with "id", "login",
// "rola", "must_change", "aktywny", "utworzono", "ostatnie_logowanie", "zajezdnia_id" in this
// order, as stored. Never the password hash.
ojson list_users(const std::filesystem::path& db_path);

// Account result codes (kod_bledu_konta): "" done, "short", "exists", "self", "last_admin".
// add_user: login trimmed; "short" when it is empty or the password has fewer than
// MIN_PASSWORD_LEN characters; a role outside ROLES becomes "podglad"; "exists" when the login
// is taken (exact comparison). The new account has must_change 1.
std::string add_user(const std::filesystem::path& db_path, std::string_view login, std::string_view password,
                     std::string_view rola, std::int64_t zajezdnia_id = 0);

// "self" when user_id == current_user_id (database not opened); "last_admin" when the account
// has role admin and at most one active administrator exists; else deletes ("" also when no
// account has that id). Count, test and deletion run in one immediate transaction.
std::string delete_user(const std::filesystem::path& db_path, std::int64_t user_id,
                        std::int64_t current_user_id);

// Sets the role (outside ROLES: "podglad"). No last-administrator test.
void set_role(const std::filesystem::path& db_path, std::int64_t user_id, std::string_view rola);

// ---------------------------------------------------------------------------------------------
// Client address and sign-in throttling (process-wide, in memory)

inline constexpr int LOGIN_MAX_FAILS = 5;
inline constexpr int LOGIN_WINDOW_S = 600;

// TRUSTED_PROXIES: peer addresses of reverse proxies whose X-Forwarded-For is believed. Read on
// first use from base_dir()/config.json, key "trusted_proxies" (a list of address texts);
// empty when missing or unreadable. Test seam: set_trusted_proxies_for_tests replaces the set.
std::set<std::string> load_trusted_proxies(const std::filesystem::path& base_dir);
void set_trusted_proxies_for_tests(std::set<std::string> proxies);
std::set<std::string> trusted_proxies();

// The client address of a request: the peer address, or, when the peer is a trusted proxy and
// X-Forwarded-For is not empty, the rightmost element of that header that is not itself a
// trusted proxy. "?" when there is no peer address.
std::string client_ip(std::optional<std::string_view> peer_address,
                      std::optional<std::string_view> x_forwarded_for);

// Sign-in throttling by (client address from client_ip, login lower-cased). login_locked: true
// while LOGIN_MAX_FAILS failures of the pair are younger than LOGIN_WINDOW_S seconds.
bool login_locked(std::string_view client, std::string_view login);
void login_failed(std::string_view client, std::string_view login);
void login_ok(std::string_view client, std::string_view login);

// General limiter per (bucket, client): true = over the limit (refused, not counted); false =
// allowed and counted. The first max_hits calls within window_s seconds are allowed.
bool rate_limited(std::string_view client, std::string_view bucket, int max_hits, double window_s);

// Wall-clock seconds since the Unix epoch used by the throttling; nullptr restores the system
// clock. For tests.
using clock_fn = std::function<double()>;
void set_throttle_clock_for_tests(clock_fn clock);

// Forgets every recorded failure and hit. For tests.
void reset_throttling_for_tests();

// ---------------------------------------------------------------------------------------------
// Session signing secret

inline constexpr const char* SECRET_KEY_FILE = ".secret_key";

// The secret in base_dir/.secret_key when it holds at least 32 characters after trimming;
// otherwise a new one (64 lower-case hex characters) written there with mode 0600 (a write
// failure is ignored). Never empty, never fails.
std::string load_or_create_secret_key(const std::filesystem::path& base_dir);

// ---------------------------------------------------------------------------------------------
// Referer check and arithmetic captcha

// The Referer header as a local path to redirect back to, or `fallback`. `referer` and `host`
// are the header values (nullopt or empty when absent).
std::string safe_referer(std::optional<std::string_view> referer, std::optional<std::string_view> host,
                         std::string_view fallback = "/");

// Asks "a + b" with a and b from 1 to 9 and stores the expected sum in session["captcha"].
// `session` is the decoded session object.
std::string math_captcha_new(ojson& session);

// Removes session["captcha"] and answers whether the trimmed answer equals it exactly.
bool math_captcha_ok(ojson& session, std::string_view answer);

}  // namespace kolvarine::bramka
