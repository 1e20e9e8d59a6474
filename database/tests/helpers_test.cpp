/*
 * Checks the small helpers of the database code: the sort key of an IP, the reading of a device
 * row's dane_json, the list of free addresses, the code and label lists, and the timestamp text.
 * Most checks are tables of inputs and wanted results that call the helper directly, with no
 * database. The last test builds a real schema in its own directory, because infrastruktury reads
 * rows through a connection.
 */
#include "database/tests/fixture.hpp"

#include <algorithm>

namespace kolvarine::database {
namespace {

using Key = std::vector<std::int64_t>;
// Its first number, 999, is above 255, so an address that cannot be parsed sorts after a valid
// IPv4 address.
const Key kFallback{999, 999, 999, 999};

TEST(Helpers, IpSortKey) {
  struct Case {
    const char* ip;
    Key want;
  } cases[] = {
      {"10.0.0.2", {10, 0, 0, 2}}, {"10.1", {10, 1}},        {"1.300.0.1", {1, 300, 0, 1}},
      {" 10 . -1", {10, -1}},      {"", kFallback},          {"abc", kFallback},
      {"10..1", kFallback},        {"10.0.0.1.", kFallback}, {"1.+-2", kFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_sort_key(c.ip), c.want) << c.ip;
  EXPECT_EQ(ip_sort_key(ojson()), kFallback);
  EXPECT_EQ(ip_sort_key(ojson(5)), kFallback);
  EXPECT_LT(ip_sort_key("10.0.0.2"), ip_sort_key("10.0.0.10"));
  // Vectors compare element by element and a proper prefix is the smaller one.
  EXPECT_LT(ip_sort_key("10.0"), ip_sort_key("10.0.0.1"));
  EXPECT_LT(ip_sort_key("255.255.255.255"), ip_sort_key(""));
}

// Absent, null, empty, non-text and malformed dane_json all give an empty object. Valid JSON of
// another kind passes through, so "[]" stays an array and callers cannot count on an object.
TEST(Helpers, DeviceJson) {
  struct Case {
    ojson row;
    ojson want;
  } cases[] = {
      {{{"dane_json", R"({"b": 1, "a": [true]})"}}, {{"b", 1}, {"a", {true}}}},
      {{{"dane_json", ""}}, ojson::object()},
      {{{"dane_json", nullptr}}, ojson::object()},
      {{{"dane_json", "{nie json"}}, ojson::object()},
      {{{"dane_json", "[]"}}, ojson::array()},
      {{{"dane_json", 5}}, ojson::object()},
      {{{"nazwa", "x"}}, ojson::object()},
      {ojson(), ojson::object()},
  };
  for (const auto& c : cases) {
    ojson got = device_json(c.row);
    EXPECT_EQ(got, c.want) << c.row.dump();
    EXPECT_EQ(got.type(), c.want.type()) << c.row.dump();
  }
  // Members keep their source order, z before a, so reading and writing back does not reorder the
  // stored text.
  EXPECT_EQ(to_json_text(device_json(ojson{{"dane_json", R"({"z": 1, "a": 2})"}})), R"({"z": 1, "a": 2})");
  EXPECT_EQ(device_json(std::optional<Row>()), ojson::object());
}

TEST(Helpers, WolneIp) {
  using V = std::vector<std::string>;
  struct Case {
    const char* zakresy;
    std::set<std::string, std::less<>> zajete;
    V want;
  } cases[] = {
      {"192.168.2.0/30", {"192.168.2.1"}, {"192.168.2.2"}},
      {"10.0.0.7", {}, {"10.0.0.7"}},
      {"10.0.0.7", {"10.0.0.7"}, {}},
      {"10.0.0.6/31", {}, {"10.0.0.6", "10.0.0.7"}},
      {"abc, 192.168.9.0/30", {}, {"192.168.9.1", "192.168.9.2"}},
      {"", {}, {}},
      {"10.0.0.5/255.255.255.252, 10.0.0.4/30",
       {"10.0.0.5 "},
       {"10.0.0.5", "10.0.0.6", "10.0.0.5", "10.0.0.6"}},
      {"10.0.0.0/19", {}, {}},
      {"2001:db8::/126, 2001:DB8::9", {"2001:db8::2"}, {"2001:db8::1", "2001:db8::3", "2001:db8::9"}},
      {"2001:db8::/64", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wolne_ip(c.zakresy, c.zajete), c.want) << c.zakresy;
  // A /20 has 4096 - 2 = 4094 hosts and is still listed, while the /19 above, with 8190, gives an
  // empty list.
  EXPECT_EQ(wolne_ip("10.0.0.0/20", {}).size(), 4094u);
}

TEST(Helpers, VocabulariesAndSmallHelpers) {
  EXPECT_EQ(label_of(ETYKIETY_TYPU, "dekoder"), "Dekoder / ściana");
  EXPECT_EQ(label_of(ETYKIETY_POLACZEN, "logiczne"), "Logiczne (strumień)");
  // An unknown code comes back as its own label.
  EXPECT_EQ(label_of(ETYKIETY_STATUSU, "xyz"), "xyz");
  EXPECT_TRUE(contains(STATUSY, "magazyn"));
  EXPECT_FALSE(contains(TYPY_PRZYPISAN, "kamera"));
  EXPECT_EQ(to_json_text(to_json(ETYKIETY_LOKALIZACJI)),
            R"({"dach": "Dach", "slup": "Słup", "budynek": "Budynek", "szafka": "Szafka", "maszt": "Maszt", )"
            R"("magazyn": "Magazyn", "inne": "Inne"})");
  // Each label map holds the codes of its list, in the same order.
  auto same_codes = [](auto codes, auto labels) {
    // The form of std::equal with both end iterators also fails when the lengths differ, so a code
    // without a label is caught.
    return std::equal(codes.begin(), codes.end(), labels.begin(), labels.end(),
                      [](std::string_view c, const CodeLabel& l) { return c == l.code; });
  };
  EXPECT_TRUE(same_codes(TYPY_URZADZEN, ETYKIETY_TYPU));
  EXPECT_TRUE(same_codes(TYPY_LOKALIZACJI, ETYKIETY_LOKALIZACJI));
  EXPECT_TRUE(same_codes(STATUSY, ETYKIETY_STATUSU));
  EXPECT_TRUE(same_codes(TYPY_POLACZEN, ETYKIETY_POLACZEN));

  std::string now = now_str();
  // Stops the test here on a wrong length, before the fixed positions below are indexed.
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[16], ':');
  EXPECT_FALSE(row_dict(std::nullopt));
  EXPECT_EQ(row_dict(Row{{"b", 1}, {"a", 2}})->begin().key(), "b");
}

class InfrastructuresTest : public testing::TempBase {};

TEST_F(InfrastructuresTest, ActiveOnlyByDefaultAscendingId) {
  init_db(path_);
  db(path_, [](Connection& c) {
    c.execute("INSERT INTO infrastruktury(id, nazwa, aktywna) VALUES(5, 'B', 1), (3, 'A', 0), (4, 'C', 1)");
    auto ids = [](const Rows& rows) {
      std::vector<std::int64_t> out;
      for (const Row& r : rows) out.push_back(r["id"]);
      return out;
    };
    // Id 1 was not inserted here: init_db creates it, and it is active.
    EXPECT_EQ(ids(infrastruktury(c)), (std::vector<std::int64_t>{1, 4, 5}));
    EXPECT_EQ(ids(infrastruktury(c, false)), (std::vector<std::int64_t>{1, 3, 4, 5}));
    EXPECT_EQ(infrastruktury(c)[0].size(), 9u);  // all columns
  });
}

}  // namespace
}  // namespace kolvarine::database
