// The data store: the one SQLite file of the system, its schema and migrations, the settings,
// the change history and audit log, device deletion and exclusions, the vocabularies and the
// small row helpers every module shares.
//
// Two calling conventions hold for every function here:
//  - own connection: init_db, get_setting, set_setting, get_int, all_settings and audit open a
//    db() block of their own on `path` (empty: DB_PATH()) and have committed before they return.
//    The writers among them (init_db, set_setting, audit) must not be called while the calling
//    thread holds uncommitted changes on the same file: in debug builds they throw
//    std::logic_error at once instead of waiting out the busy timeout;
//  - caller's connection: log_history, usun_urzadzenie, jest_wykluczone and infrastruktury work
//    inside the caller's transaction and never commit, roll back or close it.
#pragma once

#include "lib/json_text.hpp"
#include "lib/sqlite/sqlite.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;

namespace kolvarine::tmpl {
class Table;  // lib/tmpl/table.hpp
}

namespace kolvarine::database {

using kolvarine::ojson;

// ---------------------------------------------------------------------------------------------
// Database file and connection scope

// The application directory (kolvarine::base_dir(), computed on each call).
std::filesystem::path BASE_DIR();
// The database file of an application directory: `base_dir` / "kolvar.db". The one place that
// names the file.
std::filesystem::path db_path_in(const std::filesystem::path& base_dir);
// db_path_in(BASE_DIR()).
std::filesystem::path DB_PATH();

// An error reported by the engine (the engine's own message; code and extended code of SQLite).
using Error = sqlite::Error;

// Statement parameters, bound to the "?" placeholders in order: null, integer (booleans as 0/1),
// real or text. Any other JSON value (object, list) is refused with std::invalid_argument, as are
// a wrong number of parameters and more than one statement in one call.
using Params = std::vector<ojson>;

// A result row: a JSON object from column name (aliases included) to value (null, integer,
// real, text; a blob as text), in column order. Column values by position: column(row, i).
// With duplicate result names only the first such column is in the row. Texts are as the file holds
// them (possibly invalid UTF-8): write rows out with to_json_text, never with ojson::dump.
using Row = ojson;
using Rows = std::vector<Row>;

// The value of a row's column at position `index` (0-based); throws std::out_of_range.
const ojson& column(const Row& row, std::size_t index);

// One connection to a database file, used by the thread that opened it. Opened with a busy
// timeout of 15 s and "PRAGMA foreign_keys=ON". A statement that changes data (INSERT, UPDATE,
// DELETE, REPLACE, an upsert) opens a deferred transaction when none is open; reads, pragmas and
// schema statements before it run on their own. The destructor rolls back an open transaction
// and closes; it never commits. Get one through db().
class Connection {
 public:
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement, stepping it to the end (result rows are dropped).
  void execute(std::string_view sql, const Params& params = {});
  // Runs one statement and returns all its rows.
  Rows query(std::string_view sql, const Params& params = {});
  // Runs one statement and returns its rows as a table for the template engine: the result
  // column names once (of duplicate names only the first, as in a Row), values by position.
  tmpl::Table query_table(std::string_view sql, const Params& params = {});
  // The first row, or nullopt when the statement gives none.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row; null when there is no row.
  ojson scalar(std::string_view sql, const Params& params = {});
  // Runs a script of several statements without parameters (the schema); no implicit BEGIN.
  void execute_script(std::string_view sql);

  // Row id of the last inserted row and rows changed by the last statement.
  std::int64_t last_insert_rowid() const { return conn_.last_insert_rowid(); }
  std::int64_t changes() const { return conn_.changes(); }
  // Whether a transaction is open (uncommitted changes may exist).
  bool in_transaction() const { return conn_.in_transaction(); }

  // COMMIT when a transaction is open; when COMMIT fails, rolls back and rethrows.
  void commit() { conn_.commit(); }
  // ROLLBACK when a transaction is open; never throws.
  void rollback() noexcept { conn_.rollback(); }

  // The file path the connection was opened with.
  const std::string& path() const { return conn_.path(); }
  // The raw handle, for what this class does not cover (the backup API, for instance).
  sqlite3* handle() const { return conn_.handle(); }

 private:
  // A prepared statement with `params` bound; a statement that changes data has opened the
  // block's transaction when none was open.
  sqlite::Statement start(std::string_view sql, const Params& params);

  sqlite::Connection conn_;
};

// Each connection keeps up to this many prepared statements, keyed by their SQL text (the least
// recently used is finalised first); a statement is reset and its parameters cleared after every
// use. 0 prepares every statement afresh. Process-wide, read when a statement is prepared; 64 by
// default.
void set_statement_cache_size(std::size_t size);
std::size_t statement_cache_size();

// The file a db() block opens: `path` itself, or DB_PATH() when empty.
std::string resolve_path(const std::string& path);

// The scoped connection: opens a connection on `path` (empty: DB_PATH()), hands it to `block`
// and returns what the block returns. When the block returns (early returns included) the
// transaction is committed; when it throws, the transaction is rolled back and the same
// exception propagates; when the commit fails, it is rolled back and the commit's error
// propagates. The connection is closed in every case and never outlives the block.
// The block's result is returned by value (a block returning a reference returns a copy).
template <class F>
auto db(const std::string& path, F&& block) {
  Connection conn(resolve_path(path));
  using R = std::invoke_result_t<F, Connection&>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::invoke(std::forward<F>(block), conn);
    } catch (...) {
      conn.rollback();
      throw;
    }
    conn.commit();
  } else {
    std::optional<std::remove_cvref_t<R>> result;
    try {
      result.emplace(std::invoke(std::forward<F>(block), conn));
    } catch (...) {
      conn.rollback();
      throw;
    }
    conn.commit();
    return std::move(*result);
  }
}

template <class F>
auto db(F&& block) {
  return db(std::string(), std::forward<F>(block));
}

// Keeps one idle connection on `path` (empty: DB_PATH()) open for the life of the process, taking
// part in no block (once per file; later calls do nothing). While it is open, no block's close
// checkpoints the write-ahead journal or deletes it and its index, so each block's open finds
// them in place. Called by the server at start-up, after init_db.
void keep_idle_connection(const std::string& path = "");

// Creates or updates the database file: WAL journal, SCHEMA, the migration columns, the settings
// defaults and infrastructure 1.
void init_db(const std::string& path = "");

// Adds column `col` with declaration `decl` to `table` when the table lacks it (constant names
// only, never outside input).
void _add_column(Connection& conn, std::string_view table, std::string_view col, std::string_view decl);

// ---------------------------------------------------------------------------------------------
// Schema

// The schema script: every table (without the migration columns) and index, created when missing.
extern const std::string_view SCHEMA;

// ---------------------------------------------------------------------------------------------
// Settings

struct SettingDefault {
  std::string_view key;
  std::string_view value;
};

// The thirty settings keys with their default texts, in order; also the keys users can edit.
extern const std::array<SettingDefault, 30> DEFAULT_SETTINGS;

// The settings whose values are stored encrypted (AES-256-GCM, key in BASE_DIR/.settings_key).
inline constexpr std::array<std::string_view, 4> PASSWORD_KEYS{"airos_haslo", "nvr_haslo", "kamera_haslo",
                                                               "smtp_haslo"};
bool is_password_key(std::string_view key);

// The stored text of `key` (clear text for password keys), or `def` when the key has no row.
std::string get_setting(std::string_view key, std::string_view def = "", const std::string& path = "");
// Stores `value` under `key` (insert or replace), committed on return.
void set_setting(std::string_view key, std::string_view value, const std::string& path = "");
void set_setting(std::string_view key, std::int64_t value, const std::string& path = "");
// The setting as an integer: surrounding blanks, an optional sign, decimal digits; `def` when
// the key is missing, the text is empty or does not convert (or is out of range).
std::int64_t get_int(std::string_view key, std::int64_t def = 0, const std::string& path = "");
// slownik_ustawien: every stored key with its value text (clear text for password keys), in the
// order the table returns them; nothing merged in from DEFAULT_SETTINGS.
ojson all_settings(const std::string& path = "");

// ---------------------------------------------------------------------------------------------
// Change history and audit log

// The optional parts of a history entry, passed by name:
//   log_history(conn, "edycja", opis, user, {.urzadzenie_id = id, .przed = before, .po = after});
// A przed/po that is absent (or JSON null) stores the empty text; otherwise its JSON text.
struct HistoryRefs {
  std::optional<std::int64_t> urzadzenie_id = std::nullopt;
  std::optional<std::int64_t> lokalizacja_id = std::nullopt;
  std::optional<ojson> przed = std::nullopt;
  std::optional<ojson> po = std::nullopt;
};

// Writes one history entry on the caller's connection (inside the caller's transaction).
void log_history(Connection& conn, std::string_view typ, std::string_view opis, std::string_view user = "",
                 const HistoryRefs& refs = {});

// Writes one audit entry on a connection of its own and commits it.
void audit(std::string_view user, std::string_view akcja, std::string_view szczegoly = "",
           std::string_view ip = "", const std::string& path = "");

// ---------------------------------------------------------------------------------------------
// Device deletion and exclusions

// Deletes device `uid` with its links, host assignments and photo rows, clears it from camera
// assignments, relabels its history, flags its emptied unconfirmed site deleted, optionally
// excludes it, and writes one "usuniecie" history entry, all on the caller's connection.
// Returns podsumowanie_usuniecia {"etykieta", "polaczenia", "przypisania", "pliki"}, or nullopt
// when there is no such device.
std::optional<ojson> usun_urzadzenie(Connection& conn, std::int64_t uid, std::string_view user = "",
                                     std::string_view powod = "", bool wyklucz = false);

// Whether the address or the hardware address (upper-cased, "-" as ":") is on the exclusion list.
bool jest_wykluczone(Connection& conn, std::string_view ip = "", std::string_view mac = "");

// ---------------------------------------------------------------------------------------------
// Vocabularies

struct CodeLabel {
  std::string_view code;
  std::string_view label;
};

inline constexpr std::array<std::string_view, 10> TYPY_URZADZEN{
    "kamera", "antena", "nvr", "dekoder", "klawiatura", "switch", "router", "komputer", "zasilanie", "inne"};
inline constexpr std::array<CodeLabel, 10> ETYKIETY_TYPU{{
    {"kamera", "Kamera"},
    {"antena", "Antena radiowa"},
    {"nvr", "Rejestrator (NVR)"},
    {"dekoder", "Dekoder / ściana"},
    {"klawiatura", "Klawiatura sterująca"},
    {"switch", "Switch"},
    {"router", "Router / UTM"},
    {"komputer", "Komputer / serwer"},
    {"zasilanie", "Zasilanie / UPS"},
    {"inne", "Inne"},
}};

inline constexpr std::array<std::string_view, 7> TYPY_LOKALIZACJI{"dach",  "slup",    "budynek", "szafka",
                                                                  "maszt", "magazyn", "inne"};
inline constexpr std::array<CodeLabel, 7> ETYKIETY_LOKALIZACJI{{
    {"dach", "Dach"},
    {"slup", "Słup"},
    {"budynek", "Budynek"},
    {"szafka", "Szafka"},
    {"maszt", "Maszt"},
    {"magazyn", "Magazyn"},
    {"inne", "Inne"},
}};

inline constexpr std::array<std::string_view, 5> STATUSY{"aktywne", "uszkodzone", "naprawa", "magazyn",
                                                         "zlikwidowane"};
inline constexpr std::array<CodeLabel, 5> ETYKIETY_STATUSU{{
    {"aktywne", "Aktywne"},
    {"uszkodzone", "Uszkodzone"},
    {"naprawa", "W naprawie"},
    {"magazyn", "W magazynie"},
    {"zlikwidowane", "Zlikwidowane"},
}};

inline constexpr std::array<std::string_view, 4> TYPY_POLACZEN{"radio", "utp", "swiatlowod", "logiczne"};
inline constexpr std::array<CodeLabel, 4> ETYKIETY_POLACZEN{{
    {"radio", "Łącze radiowe"},
    {"utp", "Kabel UTP"},
    {"swiatlowod", "Światłowód"},
    {"logiczne", "Logiczne (strumień)"},
}};

inline constexpr std::array<std::string_view, 3> TYPY_PRZYPISAN{"nvr", "dekoder", "klawiatura"};

// Whether `code` is one of `codes`.
bool contains(std::span<const std::string_view> codes, std::string_view code);
// The label of `code`, or the code itself when the map lacks it.
std::string_view label_of(std::span<const CodeLabel> labels, std::string_view code);
// JSON forms for templates: a list of codes; an object from code to label, in order.
ojson to_json(std::span<const std::string_view> codes);
ojson to_json(std::span<const CodeLabel> labels);

// ---------------------------------------------------------------------------------------------
// Row helpers

// Every infrastructure row (only those with aktywna=1 when tylko_aktywne), by ascending id.
Rows infrastruktury(Connection& conn, bool tylko_aktywne = true);

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string now_str();

// The row as a map of its columns in column order; nullopt for an absent row.
std::optional<ojson> row_dict(const std::optional<Row>& row);

// dane_urzadzenia: the parsed dane_json of a device row (or any object with that key); an empty
// object when the text is empty, NULL, not valid JSON, or the row or column is missing.
ojson device_json(const ojson& row);
ojson device_json(const std::optional<Row>& row);

// The parameters of a link: its stored parametry_json value parsed as an object; an empty object
// when the value is not a text, is empty, is not valid JSON or is not an object, so one damaged
// row never fails a page.
ojson link_params(const ojson& stored);

// Sort key of an address text: its "."-separated parts as integers; {999, 999, 999, 999} when a
// part does not convert or the value is not a text.
std::vector<std::int64_t> ip_sort_key(std::string_view ip);
std::vector<std::int64_t> ip_sort_key(const ojson& ip);
std::vector<std::int64_t> ip_sort_key(const char* ip);
std::vector<std::int64_t> ip_sort_key(const std::string& ip);

// The free host addresses of the ranges text (as the zakresy_ip setting) that are not in
// `zajete`: ranges in order, addresses ascending within a range; unreadable ranges and networks
// of more than 4096 addresses are skipped. IPv6 networks give every address but the lowest, in
// the compressed lower-case form.
std::vector<std::string> wolne_ip(std::string_view zakresy, const std::set<std::string, std::less<>>& zajete);

}  // namespace kolvarine::database
