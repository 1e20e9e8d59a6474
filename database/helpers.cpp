// Vocabulary lookups and the row helpers shared by the pages, reports, import and discovery.
#include "database/database.hpp"

#include "lib/ipv4.hpp"
#include "lib/ipv6.hpp"
#include "lib/timefmt.hpp"

#include <charconv>

namespace kolvarine::database {

// Looks up codes in the small vocabularies by linear scan and turns stored rows and texts into
// values that callers can use directly. Unusable input gives a fallback instead of an error: an
// unknown code is its own label, damaged JSON becomes an empty object, an unreadable address gets
// a fixed sort key and an unreadable range is passed over. Only the infrastructure query touches
// the database, and it only reads.
bool contains(std::span<const std::string_view> codes, std::string_view code) {
  for (std::string_view c : codes) {
    if (c == code) return true;
  }
  return false;
}

// The result views the storage of `labels` or of `code`, so it must not outlive them.
std::string_view label_of(std::span<const CodeLabel> labels, std::string_view code) {
  for (const CodeLabel& l : labels) {
    if (l.code == code) return l.label;
  }
  return code;
}

ojson to_json(std::span<const std::string_view> codes) {
  ojson out = ojson::array();
  for (std::string_view c : codes) out.push_back(std::string(c));
  return out;
}

ojson to_json(std::span<const CodeLabel> labels) {
  ojson out = ojson::object();
  // Assigning by key means a repeated code would keep a single entry with the last label.
  for (const CodeLabel& l : labels) out[std::string(l.code)] = std::string(l.label);
  return out;
}

Rows infrastruktury(Connection& conn, bool tylko_aktywne) {
  std::string sql = "SELECT * FROM infrastruktury";
  if (tylko_aktywne) sql += " WHERE aktywna=1";
  sql += " ORDER BY id";
  return conn.query(sql);
}

std::string now_str() { return timefmt::now_text(timefmt::kDateTime); }

std::optional<ojson> row_dict(const std::optional<Row>& row) {
  if (!row) return std::nullopt;
  return *row;
}

ojson device_json(const ojson& row) {
  if (!row.is_object()) return ojson::object();
  auto it = row.find("dane_json");
  if (it == row.end()) return ojson::object();
  if (it->is_null()) return ojson::object();
  if (!it->is_string()) return ojson::object();
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return ojson::object();
  auto parsed = try_parse_json(text);
  // Any valid JSON is passed on, so the text "[1]" comes back as an array; link_params is stricter
  // and accepts objects only.
  return parsed ? std::move(*parsed) : ojson::object();
}

ojson device_json(const std::optional<Row>& row) { return row ? device_json(*row) : ojson::object(); }

ojson link_params(const ojson& stored) {
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return ojson::object();
  auto parsed = try_parse_json(stored.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return ojson::object();
  return std::move(*parsed);
}

std::vector<std::int64_t> ip_sort_key(std::string_view ip) {
  static const std::vector<std::int64_t> kFallback{999, 999, 999, 999};
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::vector<std::int64_t> key;
  key.reserve(4);
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = ip.find('.', pos);
    std::string_view part =
        ip.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    while (!part.empty() && blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && blank(part.back())) part.remove_suffix(1);
    // std::from_chars takes a minus but no plus, so the plus is removed by hand; "+-5" is then
    // refused, as it would otherwise read as -5.
    bool plus = !part.empty() && part.front() == '+';
    if (plus) part.remove_prefix(1);
    if (part.empty() || (plus && part.front() == '-')) return kFallback;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Catches overflow as well as leftover characters, such as the "a" in "5a".
    if (ec != std::errc() || end != part.data() + part.size()) return kFallback;
    key.push_back(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return key;
}

std::vector<std::int64_t> ip_sort_key(const ojson& ip) {
  if (!ip.is_string()) return {999, 999, 999, 999};
  return ip_sort_key(std::string_view(ip.get_ref<const std::string&>()));
}

// Without this overload and the std::string one, such arguments would convert equally well to a
// string view or to JSON and the call would be ambiguous. The null check is needed because a
// string view cannot be built from a null pointer.
std::vector<std::int64_t> ip_sort_key(const char* ip) {
  if (!ip) return {999, 999, 999, 999};
  return ip_sort_key(std::string_view(ip));
}

std::vector<std::int64_t> ip_sort_key(const std::string& ip) { return ip_sort_key(std::string_view(ip)); }

std::vector<std::string> wolne_ip(std::string_view zakresy,
                                  const std::set<std::string, std::less<>>& zajete) {
  std::vector<std::string> out;
  // Compares as text, so `zajete` must hold addresses in the form format_address writes.
  auto add = [&](std::string text) {
    if (!zajete.contains(text)) out.push_back(std::move(text));
  };
  for (std::string_view entry : ipv4::range_entries(zakresy)) {
    if (auto net = ipv4::parse_network(entry)) {
      // Tested before the hosts are expanded; an oversized network is dropped whole, not cut
      // short.
      if (net->size() > ipv4::kMaxRangeSize) continue;
      for (std::uint32_t ip : ipv4::hosts(*net)) add(ipv4::format_address(ip));
    } else if (auto net6 = ipv6::parse_network(entry)) {
      // Here the limit is handed to the expansion itself.
      for (const auto& ip : ipv6::hosts(*net6, ipv4::kMaxRangeSize)) add(ipv6::format_address(ip));
    }
  }
  return out;
}

}  // namespace kolvarine::database
