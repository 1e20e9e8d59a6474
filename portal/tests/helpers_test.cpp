// Page helpers: redirects with messages, the common context, config.json, the filters, the
// local-path test, the editing right and the two shared reads.
#include "portal/tests/harness.hpp"

#include <cmath>
#include <fstream>
#include <limits>

using namespace kolvarine;
using namespace kolvarine::portal;
using namespace kolvarine::portal::testing;
namespace fs = std::filesystem;

namespace {

// The helpers are called directly where a plain value is enough, and through a request or render()
// where the template context matters. In the second case the harness's observer copies the context
// into `page`, which is cleared before each request, so the checks on it describe the latest
// render. Every test starts with its own database and directory, which is why fixed ids and a
// rewritten config.json do not disturb other tests.
class Helpers : public PortalTest {};

// Keeps the order in which the object iterates, because the tests below compare the position of
// keys as well as their presence.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST_F(Helpers, RedirectCarriesTheMessage) {
  // Each case is the URL, the message, its type and the expected Location. Text is encoded byte by
  // byte as UTF-8, so "ł" becomes %C5%82 and a space %20. A URL that already has a query is
  // continued with "&" instead of "?". An empty message leaves the URL untouched, without even the
  // type.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"/", "Hasło zmienione.", "success", "/?msg=Has%C5%82o%20zmienione.&t=success"},
      {"/lokalizacje", "Nie ma takiej lokalizacji.", "warning",
       "/lokalizacje?msg=Nie%20ma%20takiej%20lokalizacji.&t=warning"},
      {"/odkrywanie?stan=nowe", "Przywrócono do nowych.", "success",
       "/odkrywanie?stan=nowe&msg=Przywr%C3%B3cono%20do%20nowych.&t=success"},
      {"/lokalizacje", "", "warning", "/lokalizacje"},
      {"/x", "a & b = c? 100%", "danger", "/x?msg=a%20%26%20b%20%3D%20c%3F%20100%25&t=danger"},
  };
  for (const auto& [url, msg, t, location] : cases) {
    const web::Response r = _redirect(url, msg, t);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), location);
  }
  // Without a third argument the type is "success".
  EXPECT_EQ(_redirect("/", "Zapisano").header("Location"), "/?msg=Zapisano&t=success");

  // The next page shows the message decoded.
  const std::string location = *_redirect("/", "a & b = c").header("Location");
  // Sends the encoded Location back as a request target, so encoding and decoding are checked
  // against each other: the "&" and "=" of the message must not split the query.
  ASSERT_EQ(get(location).status, 200);
  EXPECT_EQ(page.context["msg"], "a & b = c");
  EXPECT_EQ(page.context["msg_type"], "success");
}

TEST_F(Helpers, CommonContextKeysAndMessages) {
  ASSERT_EQ(get("/?msg=Zapisano&t=danger").status, 200);
  EXPECT_EQ(page.name, "pulpit.html");
  const std::vector<std::string> common = {"user",
                                           "app_version",
                                           "rola_labels",
                                           "ETYKIETY_TYPU",
                                           "ETYKIETY_STATUSU",
                                           "ETYKIETY_LOKALIZACJI",
                                           "ETYKIETY_POLACZEN",
                                           "TYPY_URZADZEN",
                                           "STATUSY",
                                           "TYPY_LOKALIZACJI",
                                           "TYPY_POLACZEN",
                                           "msg",
                                           "msg_type",
                                           "err",
                                           "nazwa_klienta",
                                           "nazwa_miasta",
                                           "INFRA",
                                           "infrastruktury",
                                           "wiele_infra",
                                           "request"};
  std::vector<std::string> keys = keys_of(page.context);
  // The page's own keys follow the common ones and are cut off here. If there were too few keys,
  // resize would pad with empty strings and the comparison would still fail.
  keys.resize(common.size());
  EXPECT_EQ(keys, common);
  EXPECT_EQ(page.context["msg"], "Zapisano");
  EXPECT_EQ(page.context["msg_type"], "danger");
  // The context carries the whole user record of the session, not a selection of its fields.
  EXPECT_EQ(page.context["user"], user_record("admin"));
  EXPECT_EQ(page.context["app_version"], "1.0");
  // Comparing the JSON text also fixes the order of the roles and keeps "ą" unescaped, which a
  // comparison of single values would not show.
  EXPECT_EQ(to_json_text(page.context["rola_labels"]),
            R"({"admin": "Administrator", "operator": "Operator", "podglad": "Podgląd"})");
  EXPECT_EQ(page.context["ETYKIETY_STATUSU"]["naprawa"], "W naprawie");
  EXPECT_EQ(page.context["TYPY_POLACZEN"].size(), 4u);
  EXPECT_EQ(page.context["request"]["path"], "/");
  EXPECT_EQ(page.context["request"]["query"]["t"], "danger");

  // With no query the type falls back to "info", unlike _redirect, whose own default is "success".
  ASSERT_EQ(get("/").status, 200);
  EXPECT_EQ(page.context["msg"], "");
  EXPECT_EQ(page.context["msg_type"], "info");
  EXPECT_EQ(page.context["err"], "");
  // Present but empty is not absent.
  ASSERT_EQ(get("/?t=&err=brak_uprawnien").status, 200);
  EXPECT_EQ(page.context["msg_type"], "");
  EXPECT_EQ(page.context["err"], "brak_uprawnien");
}

TEST_F(Helpers, InfrastructuresAndSettingsInTheContext) {
  database::set_setting("nazwa_miasta", "Gródek", path_);
  // Gets id 2, because a fresh database already holds one active infrastructure with id 1.
  infrastruktura("Stara sieć", {{"aktywna", 0}});
  // render() skips routing, so the data that the start page needs has to be passed in by hand.
  web::Response r = render("pulpit.html", portal::pulpit_dane());
  EXPECT_EQ(page.context["nazwa_miasta"], "Gródek");
  // INFRA is keyed by the id as text and includes inactive entries, so old references can still be
  // named. The list `infrastruktury` holds active ones only, and wiele_infra is true from two
  // active entries up: one here, two after the next insert.
  EXPECT_EQ(keys_of(page.context["INFRA"]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(page.context["INFRA"]["2"]["nazwa"], "Stara sieć");
  ASSERT_EQ(page.context["infrastruktury"].size(), 1u);
  EXPECT_EQ(page.context["infrastruktury"][0]["id"], 1);
  EXPECT_EQ(page.context["wiele_infra"], false);

  infrastruktura("Nowa sieć");
  render("pulpit.html", portal::pulpit_dane());
  EXPECT_EQ(page.context["wiele_infra"], true);

  // A page value of the same name replaces the common one in its place.
  render("pulpit.html", merged(portal::pulpit_dane(), {{"infrastruktury", "własne"}}));
  EXPECT_EQ(page.context["infrastruktury"], "własne");
  // Index 17 is the place of this key in the common list above: replacing the value must not move
  // the key to the end.
  EXPECT_EQ(keys_of(page.context)[17], "infrastruktury");
}

TEST_F(Helpers, ConfigReader) {
  // Each case is the text of the file and the value expected for "demo_mode" with the default
  // false. Text that is not a JSON object gives the default, and so does a missing key. A key that
  // is present with null gives null, not the default.
  const std::vector<std::pair<std::string, ojson>> cases = {
      {"", false},
      {"   ", false},
      {"[1, 2]", false},
      {"{zepsute", false},
      {R"({"demo_mode": true})", true},
      {R"({"demo_mode": null})", nullptr},
      {R"({"port": 8018})", false},
  };
  for (const auto& [text, expected] : cases) {
    // The empty text stands for a missing file; the next case, of spaces only, covers a file that
    // exists but is blank.
    if (text.empty()) {
      fs::remove(dir_ / "config.json");
    } else {
      // The temporary stream closes at the end of the statement, so the text is on disk before
      // _config reads it. The file changes between calls in one process, so a value remembered
      // from an earlier read would fail here.
      std::ofstream(dir_ / "config.json") << text;
    }
    EXPECT_EQ(_config("demo_mode", false), expected) << text;
  }
  std::ofstream(dir_ / "config.json") << R"({"port": 8020})";
  EXPECT_EQ(_config("port", 8018), 8020);
  // Without a default a missing key gives null.
  EXPECT_EQ(_config("brak"), nullptr);
}

TEST_F(Helpers, SignalClassFilter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut towards zero before the limits apply: -60.9 counts as -60 and is still
  // "sig-ok", -70.5 counts as -70 and is still "sig-sredni", and -71 is the first "sig-zly". Text
  // is accepted only as a whole number, with spaces or a plus sign allowed, so the text "-65.5"
  // gives no class although the number -70.5 does. Booleans, null, arrays and non-finite numbers
  // give no class either.
  const std::vector<std::pair<ojson, std::string>> cases = {
      {-60, "sig-ok"},
      {-60.9, "sig-ok"},
      {-10, "sig-ok"},
      {-61, "sig-sredni"},
      {-70, "sig-sredni"},
      {-70.5, "sig-sredni"},
      {-71, "sig-zly"},
      {"-65", "sig-sredni"},
      {" -65 ", "sig-sredni"},
      {"+5", "sig-ok"},
      {"-65.5", ""},
      {"", ""},
      {nullptr, ""},
      {"abc", ""},
      {nan, ""},
      {inf, ""},
      {-inf, ""},
      {ojson::array(), ""},
      {true, ""},
      {ojson::parse("9223372036854775808"), ""},  // beyond 64 bits: no conversion, not a weak signal
  };
  for (const auto& [sig, expected] : cases) EXPECT_EQ(_sig_klasa(sig), expected) << to_json_text(sig);
}

TEST_F(Helpers, DeviceUrlAndJsonFilters) {
  // Only the type "antena" gets https here; another type or none gets http. Without an address, or
  // without a device, the result is empty.
  EXPECT_EQ(_url_urzadzenia({{"ip", "10.0.0.5"}, {"typ", "antena"}}), "https://10.0.0.5/");
  EXPECT_EQ(_url_urzadzenia({{"ip", "10.0.0.5"}, {"typ", "kamera"}}), "http://10.0.0.5/");
  EXPECT_EQ(_url_urzadzenia({{"ip", "10.0.0.5"}}), "http://10.0.0.5/");
  EXPECT_EQ(_url_urzadzenia({{"ip", ""}, {"typ", "antena"}}), "");
  EXPECT_EQ(_url_urzadzenia({{"ip", nullptr}}), "");
  EXPECT_EQ(_url_urzadzenia(nullptr), "");

  const ojson obj = {{"a", 1}};
  // Text is parsed, and text that cannot be parsed gives an empty object. Among values that are
  // not text, null, false, 0 and an empty array also become an empty object, while a filled object
  // or the number 7 passes through unchanged.
  const std::vector<std::pair<ojson, ojson>> cases = {
      {"", ojson::object()},
      {"[1, 2]", ojson::array({1, 2})},
      {R"({"b": 2})", ojson{{"b", 2}}},
      {"5", 5},
      {"nie json", ojson::object()},
      {nullptr, ojson::object()},
      {false, ojson::object()},
      {0, ojson::object()},
      {ojson::array(), ojson::object()},
      {obj, obj},
      {7, 7},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(z_json(in), out) << to_json_text(in);

  // Registered with the engine under their names.
  const std::string html =
      templates().render_string("{{ -61 | sig_klasa }}|{{ d | url_urz }}|{{ (s | z_json).k }}",
                                {{"d", {{"ip", "10.1.1.1"}, {"typ", "antena"}}}, {"s", R"({"k": "<b>"})"}});
  // The value taken from the parsed JSON is still escaped on output: "<b>" arrives as &lt;b&gt;.
  EXPECT_EQ(html, "sig-sredni|https://10.1.1.1/|&lt;b&gt;");
}

TEST_F(Helpers, LocalPathTest) {
  // A path is kept only if it starts with exactly one "/" and has no control characters. Browsers
  // read "//x", and "/\x" likewise, as the address of another host, and a CR LF would end the line
  // if the path were put in a header. A double slash further on, as in "/a//b", is harmless to
  // this test, and a query is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/monitor", "/monitor"},
      {"", "/"},
      {"//x", "/"},
      {"/\\x", "/"},
      {"http://x", "/"},
      {"/a\r\nb", "/"},
      {"/\tx", "/"},
      {"/", "/"},
      {"/a//b", "/a//b"},
      {"monitor", "/"},
      {"/a\x7f", "/"},
      {"/urzadzenia?typ=kamera", "/urzadzenia?typ=kamera"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lokalna_sciezka(text), expected) << text;
  // The second argument replaces "/" as the result for a refused path.
  EXPECT_EQ(lokalna_sciezka("//evil", "/polaczenia"), "/polaczenia");
}

TEST_F(Helpers, EditingRight) {
  // Puts the user straight into the request's session, without a cookie or sign-in. A null user
  // leaves the session without a user entry.
  const auto with_user = [](const ojson& user) {
    web::Request req = web::Request::make("GET", "/");
    if (!user.is_null()) req.session = ojson{{"user", user}};
    return _can_edit(req);
  };
  EXPECT_FALSE(with_user(nullptr));
  EXPECT_FALSE(with_user(user_record("podglad")));
  EXPECT_TRUE(with_user(user_record("operator")));
  EXPECT_TRUE(with_user(user_record("admin")));
  // The right depends on the role alone: the login "admin" without a role is not enough, and the
  // role is compared with case, so "Admin" is refused.
  EXPECT_FALSE(with_user(ojson{{"id", 1}, {"login", "admin"}}));
  EXPECT_FALSE(with_user(ojson{{"id", 1}, {"rola", "Admin"}}));
}

TEST_F(Helpers, SitesAndDeviceReads) {
  // Within each group the sites are inserted against the alphabet, and the unconfirmed ones first,
  // so insertion order cannot pass for the expected one: confirmed sites first, then by name.
  lokalizacja("beta", {{"potwierdzona", 0}});
  lokalizacja("Alfa", {{"potwierdzona", 0}});
  lokalizacja("zeta");
  lokalizacja("Gamma");
  const std::int64_t usunieta = lokalizacja("Usunięta", {{"usunieta", 1}});
  // Points at the deleted site, which the list of sites leaves out but the read of a single device
  // must still name.
  const std::int64_t cam = urzadzenie("Kamera", "kamera", {{"lokalizacja_id", usunieta}});
  const std::int64_t bez = urzadzenie("Bez lokalizacji");
  database::db(path_, [&](database::Connection& c) {
    std::vector<std::string> names;
    for (const auto& row : _lokalizacje(c)) names.push_back(row["nazwa"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Gamma", "zeta", "Alfa", "beta"}));
    EXPECT_TRUE(_lokalizacje(c)[0].contains("lat"));

    // An unknown id gives an empty result, not an exception.
    EXPECT_FALSE(_urzadzenie(c, 999));
    const auto d = _urzadzenie(c, cam);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["lokalizacja_nazwa"], "Usunięta");
    EXPECT_EQ((*d)["nazwa"], "Kamera");
    EXPECT_TRUE(d->contains("dane_json"));
    // A device without a site is still found; the site name is present as null.
    EXPECT_TRUE((*_urzadzenie(c, bez))["lokalizacja_nazwa"].is_null());
  });
}
