// The schema of the database file and its start-up creation and migration.
#include "database/database.hpp"

#include "database/detail.hpp"

namespace kolvarine::database {

// init_db runs this whole script at every start, so each statement says IF NOT EXISTS and leaves
// an existing object exactly as it is. An edit to a column list or an index definition here
// therefore reaches only files that lack that table or index; a new column for an existing table
// needs an _add_column call in init_db. No foreign keys are declared: numbers such as
// lokalizacja_id, a_id or host_id are plain integers, so SQLite neither refuses nor cascades a
// deletion, and the deleting code must tidy the referring rows itself. Timestamps are local time
// as text.
const std::string_view SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS lokalizacje (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nazwa TEXT NOT NULL,
    typ TEXT NOT NULL DEFAULT 'inne',
    adres TEXT DEFAULT '',
    lat REAL,
    lon REAL,
    opis TEXT DEFAULT '',
    dostep TEXT DEFAULT '',
    potwierdzona INTEGER NOT NULL DEFAULT 0,
    usunieta INTEGER NOT NULL DEFAULT 0,
    utworzono TEXT DEFAULT (datetime('now','localtime')),
    zmodyfikowano TEXT DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS ix_lok_nazwa ON lokalizacje(nazwa);
CREATE TABLE IF NOT EXISTS urzadzenia (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    typ TEXT NOT NULL DEFAULT 'inne',
    nazwa TEXT NOT NULL DEFAULT '',
    producent TEXT DEFAULT '',
    model TEXT DEFAULT '',
    numer_seryjny TEXT DEFAULT '',
    mac TEXT DEFAULT '',
    ip TEXT DEFAULT '',
    maska TEXT DEFAULT '',
    brama TEXT DEFAULT '',
    firmware TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'aktywne',
    lokalizacja_id INTEGER,
    pozycja TEXT DEFAULT '',
    nr_inwentarzowy TEXT DEFAULT '',
    data_zakupu TEXT DEFAULT '',
    gwarancja_do TEXT DEFAULT '',
    uwagi TEXT DEFAULT '',
    dane_json TEXT DEFAULT '{}',
    zrodlo TEXT DEFAULT 'reczne',
    ostatnio_widziano TEXT DEFAULT '',
    utworzono TEXT DEFAULT (datetime('now','localtime')),
    zmodyfikowano TEXT DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS ix_urz_ip ON urzadzenia(ip);
CREATE INDEX IF NOT EXISTS ix_urz_mac ON urzadzenia(mac);
CREATE INDEX IF NOT EXISTS ix_urz_lok ON urzadzenia(lokalizacja_id);
-- The device pickers (device page, links page): devices not liquidated by type, name and id, with
-- their address. Partial also on "nazwa IS NOT NULL" (always true: nazwa is NOT NULL), which only
-- the pickers state, so no other query on devices changes its plan.
CREATE INDEX IF NOT EXISTS ix_urz_wybor ON urzadzenia(typ, nazwa, id, ip, status) WHERE status<>'zlikwidowane' AND nazwa IS NOT NULL;
CREATE TABLE IF NOT EXISTS polaczenia (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    a_id INTEGER NOT NULL,
    a_port TEXT DEFAULT '',
    b_id INTEGER NOT NULL,
    b_port TEXT DEFAULT '',
    typ TEXT NOT NULL DEFAULT 'utp',
    parametry_json TEXT DEFAULT '{}',
    stan TEXT NOT NULL DEFAULT 'aktywne',
    uwagi TEXT DEFAULT '',
    zrodlo TEXT DEFAULT 'reczne',
    utworzono TEXT DEFAULT (datetime('now','localtime')),
    zmodyfikowano TEXT DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS ix_pol_a ON polaczenia(a_id);
CREATE INDEX IF NOT EXISTS ix_pol_b ON polaczenia(b_id);
CREATE TABLE IF NOT EXISTS przypisania (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    typ TEXT NOT NULL,
    kamera_id INTEGER,
    kamera_ip TEXT DEFAULT '',
    kanal_kamery INTEGER NOT NULL DEFAULT 1,
    host_id INTEGER NOT NULL,
    numer INTEGER NOT NULL,
    nazwa TEXT DEFAULT '',
    strumien TEXT DEFAULT '',
    online TEXT DEFAULT '',
    uwagi TEXT DEFAULT '',
    zrodlo TEXT DEFAULT 'reczne',
    zmodyfikowano TEXT DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS ix_prz_kam ON przypisania(kamera_id);
CREATE INDEX IF NOT EXISTS ix_prz_host ON przypisania(host_id);
-- A host's assignments in channel order, equal channels by id (channels page, device page).
CREATE INDEX IF NOT EXISTS ix_prz_host_numer ON przypisania(host_id, numer);
CREATE TABLE IF NOT EXISTS historia (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT DEFAULT (datetime('now','localtime')),
    uzytkownik TEXT DEFAULT '',
    urzadzenie_id INTEGER,
    lokalizacja_id INTEGER,
    typ TEXT NOT NULL,
    opis TEXT DEFAULT '',
    przed_json TEXT DEFAULT '',
    po_json TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ix_hist_urz ON historia(urzadzenie_id);
CREATE INDEX IF NOT EXISTS ix_hist_lok ON historia(lokalizacja_id);
CREATE INDEX IF NOT EXISTS ix_hist_typ ON historia(typ);
CREATE TABLE IF NOT EXISTS zdjecia (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    urzadzenie_id INTEGER,
    lokalizacja_id INTEGER,
    plik TEXT NOT NULL,
    opis TEXT DEFAULT '',
    ts TEXT DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS infrastruktury (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nazwa TEXT NOT NULL UNIQUE,
    skrot TEXT DEFAULT '',
    kolor TEXT DEFAULT '#0b2545',
    opis TEXT DEFAULT '',
    kontakt TEXT DEFAULT '',
    aktywna INTEGER NOT NULL DEFAULT 1,
    utworzono TEXT DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS pomiary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT DEFAULT (datetime('now','localtime')),
    urzadzenie_id INTEGER NOT NULL,
    rodzaj TEXT NOT NULL,
    ok INTEGER NOT NULL DEFAULT 1,
    wartosci_json TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS ix_pom_urz ON pomiary(urzadzenie_id, id);
CREATE INDEX IF NOT EXISTS ix_pom_ts ON pomiary(ts);
CREATE TABLE IF NOT EXISTS alerty (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    klucz TEXT NOT NULL,
    urzadzenie_id INTEGER,
    kategoria TEXT NOT NULL,
    waga TEXT NOT NULL DEFAULT 'uwaga',
    opis TEXT DEFAULT '',
    bylo TEXT DEFAULT '',
    jest TEXT DEFAULT '',
    stan TEXT NOT NULL DEFAULT 'otwarty',
    pierwszy_ts TEXT DEFAULT (datetime('now','localtime')),
    ostatni_ts TEXT DEFAULT (datetime('now','localtime')),
    wystapien INTEGER NOT NULL DEFAULT 1,
    zamknal TEXT DEFAULT '',
    powiadomiono INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ix_al_klucz ON alerty(klucz, stan);
CREATE INDEX IF NOT EXISTS ix_al_stan ON alerty(stan, klucz);
CREATE INDEX IF NOT EXISTS ix_al_kat ON alerty(kategoria, stan);
CREATE INDEX IF NOT EXISTS ix_al_kolejnosc ON alerty((CASE waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END), ostatni_ts DESC, id DESC);
CREATE INDEX IF NOT EXISTS ix_al_urz ON alerty(urzadzenie_id);
-- A device's alerts that are not closed (the device page), without reading its closed ones.
CREATE INDEX IF NOT EXISTS ix_al_urz_niezamkniete ON alerty(urzadzenie_id) WHERE stan<>'zamkniety';
-- The list indexes below are partial on "waga IS NOT NULL" (always true: waga is NOT NULL), a
-- condition only the queries written for them state, so no other query on alerts changes its
-- plan (and with it the order of its ties).
-- The monitoring list filtered by state, in its order.
CREATE INDEX IF NOT EXISTS ix_al_stan_kolejnosc ON alerty(stan, (CASE waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END), ostatni_ts DESC, id DESC) WHERE waga IS NOT NULL;
-- The dashboard's open alerts: in its order (ties by key, then id), and by weight and device for
-- its counts.
CREATE INDEX IF NOT EXISTS ix_al_otwarte_kolejnosc ON alerty(stan, (CASE waga WHEN 'alarm' THEN 0 WHEN 'uwaga' THEN 1 ELSE 2 END), ostatni_ts DESC, klucz, id) WHERE stan='otwarty' AND waga IS NOT NULL;
CREATE INDEX IF NOT EXISTS ix_al_otwarte_waga ON alerty(stan, waga, urzadzenie_id) WHERE stan='otwarty' AND waga IS NOT NULL;
CREATE TABLE IF NOT EXISTS odkryte (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip TEXT NOT NULL,
    mac TEXT DEFAULT '',
    producent TEXT DEFAULT '',
    typ_sugestia TEXT DEFAULT 'inne',
    model TEXT DEFAULT '',
    numer_seryjny TEXT DEFAULT '',
    firmware TEXT DEFAULT '',
    nazwa_sugestia TEXT DEFAULT '',
    dowody_json TEXT DEFAULT '[]',
    pierwszy_ts TEXT DEFAULT (datetime('now','localtime')),
    ostatni_ts TEXT DEFAULT (datetime('now','localtime')),
    widzen INTEGER NOT NULL DEFAULT 1,
    stan TEXT NOT NULL DEFAULT 'nowe'
);
CREATE INDEX IF NOT EXISTS ix_odk_ip ON odkryte(ip, stan);
CREATE TABLE IF NOT EXISTS wykluczenia (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip TEXT DEFAULT '',
    mac TEXT DEFAULT '',
    nazwa TEXT DEFAULT '',
    powod TEXT DEFAULT '',
    ts TEXT DEFAULT (datetime('now','localtime')),
    uzytkownik TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS ustawienia (
    klucz TEXT PRIMARY KEY,
    wartosc TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS audyt (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT DEFAULT (datetime('now','localtime')),
    uzytkownik TEXT DEFAULT '',
    akcja TEXT NOT NULL,
    szczegoly TEXT DEFAULT '',
    ip TEXT DEFAULT ''
);
)SQL";

// Adds a column unless the table already has it, which makes the call repeatable at every start;
// SQLite's ADD COLUMN has no IF NOT EXISTS of its own. The three texts are joined into the SQL
// because identifiers and declarations cannot be bound as parameters, so they must be constants of
// the code and never input. A NOT NULL column needs a non-null default in decl, or SQLite refuses
// to add it.
void _add_column(Connection& conn, std::string_view table, std::string_view col, std::string_view decl) {
  std::string t(table);
  for (const Row& row : conn.query("PRAGMA table_info(" + t + ")")) {
    // Position 1 of a table_info row is the column name; position 0 is its number. The comparison
    // is case-sensitive while SQLite's column names are not, so col must be spelled as in the
    // table.
    if (column(row, 1) == col) return;
  }
  // For odkryte this becomes "ALTER TABLE odkryte ADD COLUMN infrastruktura_id INTEGER NOT NULL
  // DEFAULT 1". The new column comes last in the table, which matters to code that reads rows by
  // position.
  conn.execute("ALTER TABLE " + t + " ADD COLUMN " + std::string(col) + " " + std::string(decl));
}

// Brings a new or an older file to the current schema, and may be run again on a current one,
// where each step finds its work done. The order matters: tables come before the columns added to
// them, and the settings come before the first infrastructure, which takes its name from one of
// them.
void init_db(const std::string& path) {
  // Resolved once, so that the check and the connection below speak of the same file.
  const std::string file = resolve_path(path);
  // A write block that this thread still holds open on the file would keep the lock the connection
  // below needs, and the wait could only end in the busy timeout. The check reports that mistake
  // at once.
  detail::check_no_open_write(file, "init_db");
  db(file, [](Connection& conn) {
    // Outside any transaction: the journal mode cannot change inside one, and stays with the file.
    conn.execute("PRAGMA journal_mode=WAL");
    // Must run before the _add_column calls, which need the tables. An index on a column added
    // below cannot stand in the script, because in a new file the column does not exist yet at
    // this point.
    conn.execute_script(SCHEMA);
    // Columns of later schema versions; rows that exist then take the defaults (infrastructure 1).
    _add_column(conn, "urzadzenia", "infrastruktura_id", "INTEGER NOT NULL DEFAULT 1");
    // Rows may point to infrastructure 1 before it exists: no foreign key checks the number, and
    // the row itself is made at the end of this block.
    _add_column(conn, "lokalizacje", "infrastruktura_id", "INTEGER NOT NULL DEFAULT 1");
    _add_column(conn, "odkryte", "infrastruktura_id", "INTEGER NOT NULL DEFAULT 1");
    _add_column(conn, "infrastruktury", "alert_email", "TEXT DEFAULT ''");
    // The inserts from here on share the transaction of the block, so the defaults and the first
    // infrastructure are stored together or, on an exception, not at all.
    for (const SettingDefault& s : DEFAULT_SETTINGS) {
      // klucz is the primary key, so OR IGNORE skips a key that is already stored and the user's
      // value survives. A file with mapa_zoom at 9 keeps 9 although the default is 13; a changed
      // default reaches only files without the key.
      conn.execute("INSERT OR IGNORE INTO ustawienia(klucz, wartosc) VALUES(?,?)",
                   {std::string(s.key), std::string(s.value)});
    }
    // Asks for id 1 and not for an empty table, because 1 is the number that the infrastruktura_id
    // columns take by default.
    if (!conn.query_one("SELECT 1 FROM infrastruktury WHERE id=1")) {
      // Read through this connection: get_setting opens one of its own and would not see the
      // defaults inserted above before they are committed. In a new file this finds the default,
      // "Straż Miejska".
      ojson stored = conn.scalar("SELECT wartosc FROM ustawienia WHERE klucz='nazwa_klienta'");
      std::string name = detail::text_of(stored);
      // Reached when the setting is stored as empty text; a missing key was filled in by the loop
      // above.
      if (name.empty()) name = "Infrastruktura główna";
      // The id is given explicitly to match the column defaults. AUTOINCREMENT counts on from the
      // largest id used, so in a new file the next infrastructure gets 2.
      conn.execute(
          "INSERT INTO infrastruktury(id, nazwa, skrot, kolor, opis) "
          "VALUES(1, ?, 'SM', '#0b2545', 'Infrastruktura główna (właściciel instalacji)')",
          {name});
    }
  });
}

}  // namespace kolvarine::database
