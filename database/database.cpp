#include "database/database.hpp"

#include "lib/paths.hpp"

#include <sqlite3.h>

namespace kolvarine::database {

namespace {
[[noreturn]] void not_implemented(const char* what) {
  throw std::logic_error(std::string(what) + ": not implemented");
}
}  // namespace

std::filesystem::path BASE_DIR() { return kolvarine::base_dir(); }
std::filesystem::path DB_PATH() { return BASE_DIR() / "kolvar.db"; }

Error::Error(const std::string& message, int code, int extended_code)
    : std::runtime_error(message), code_(code), extended_code_(extended_code) {}

const ojson& column(const Row& row, std::size_t index) {
  if (!row.is_object() || index >= row.size()) throw std::out_of_range("column index");
  auto it = row.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return *it;
}

Connection::Connection(const std::string& path) : path_(path) { not_implemented("Connection"); }
Connection::~Connection() {}
void Connection::execute(std::string_view, const Params&) { not_implemented("execute"); }
Rows Connection::query(std::string_view, const Params&) { not_implemented("query"); }
std::optional<Row> Connection::query_one(std::string_view, const Params&) { not_implemented("query_one"); }
ojson Connection::scalar(std::string_view, const Params&) { not_implemented("scalar"); }
void Connection::execute_script(std::string_view) { not_implemented("execute_script"); }
std::int64_t Connection::last_insert_rowid() const { not_implemented("last_insert_rowid"); }
std::int64_t Connection::changes() const { not_implemented("changes"); }
bool Connection::in_transaction() const { not_implemented("in_transaction"); }
void Connection::commit() { not_implemented("commit"); }
void Connection::rollback() noexcept {}

std::string resolve_path(const std::string& path) { return path.empty() ? DB_PATH().string() : path; }

void init_db(const std::string&) { not_implemented("init_db"); }
void _add_column(Connection&, std::string_view, std::string_view, std::string_view) {
  not_implemented("_add_column");
}

const std::string_view SCHEMA = "";
const std::array<SettingDefault, 30> DEFAULT_SETTINGS{};

bool is_password_key(std::string_view) { not_implemented("is_password_key"); }
std::string get_setting(std::string_view, std::string_view, const std::string&) {
  not_implemented("get_setting");
}
void set_setting(std::string_view, std::string_view, const std::string&) { not_implemented("set_setting"); }
void set_setting(std::string_view, std::int64_t, const std::string&) { not_implemented("set_setting"); }
std::int64_t get_int(std::string_view, std::int64_t, const std::string&) { not_implemented("get_int"); }
ojson all_settings(const std::string&) { not_implemented("all_settings"); }

void log_history(Connection&, std::string_view, std::string_view, std::string_view, const HistoryRefs&) {
  not_implemented("log_history");
}
void audit(std::string_view, std::string_view, std::string_view, std::string_view, const std::string&) {
  not_implemented("audit");
}
std::optional<ojson> usun_urzadzenie(Connection&, std::int64_t, std::string_view, std::string_view, bool) {
  not_implemented("usun_urzadzenie");
}
bool jest_wykluczone(Connection&, std::string_view, std::string_view) { not_implemented("jest_wykluczone"); }

bool contains(std::span<const std::string_view>, std::string_view) { not_implemented("contains"); }
std::string_view label_of(std::span<const CodeLabel>, std::string_view) { not_implemented("label_of"); }
ojson to_json(std::span<const std::string_view>) { not_implemented("to_json"); }
ojson to_json(std::span<const CodeLabel>) { not_implemented("to_json"); }

Rows infrastruktury(Connection&, bool) { not_implemented("infrastruktury"); }
std::string now_str() { not_implemented("now_str"); }
std::optional<ojson> row_dict(const std::optional<Row>&) { not_implemented("row_dict"); }
ojson device_json(const ojson&) { not_implemented("device_json"); }
ojson device_json(const std::optional<Row>&) { not_implemented("device_json"); }
std::vector<std::int64_t> ip_sort_key(std::string_view) { not_implemented("ip_sort_key"); }
std::vector<std::int64_t> ip_sort_key(const ojson&) { not_implemented("ip_sort_key"); }
std::vector<std::string> wolne_ip(std::string_view, const std::set<std::string, std::less<>>&) {
  not_implemented("wolne_ip");
}

}  // namespace kolvarine::database
