/*
 * Exercises App in memory: a helper builds a Request, passes it to App::handle without a socket,
 * and the tests compare the Response. Tests that need routes build their own App, whose handlers
 * report what they received through the answer's body or through captured locals, so a wrong
 * binding shows up as a wrong text. Refusals are checked by status, and in several places also by
 * proof that the handler did not run or left no trace. Another helper encodes multipart bodies, so
 * form fields can be sent in both encodings.
 */
#include "lib/web/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace kolvarine;
using namespace kolvarine::web;

namespace {

// The target is written as on a request line, still percent-encoded and with its query string; the
// tests rely on Request::make to split and decode it.
Response handle(const App& app, std::string method, std::string_view target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req = Request::make(std::move(method), target, std::move(body), std::move(headers));
  return app.handle(req);
}

const std::pair<std::string, std::string> kFormType{"Content-Type", "application/x-www-form-urlencoded"};

struct Part {
  std::string name;
  std::string value;
  std::string filename;  // a file part when not empty
};

// Fills `body` and returns the Content-Type header that names its boundary, so both must come from
// the same call. Old content of `body` is dropped, which lets a test reuse one string. Names,
// filenames and values are written unescaped: a quote in a name or the boundary inside a value
// would break the encoding.
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts, std::string& body) {
  const std::string boundary = "----kolvarine-test-boundary";
  body.clear();
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: image/jpeg";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"Content-Type", "multipart/form-data; boundary=" + boundary};
}

}  // namespace

TEST(Routing, OrderMethodsAndPathIntegers) {
  App app;
  // Registered before the {uid} route, which matches this path too. The earlier route wins; in the
  // other order "nowe" would be read as an integer and answer 422.
  app.get("/urzadzenia/nowe", [](Request&) { return Response::text("nowe"); });
  app.get("/urzadzenia/{uid}",
          [](Request& r) { return Response::text("uid " + std::to_string(r.path_int("uid"))); });
  app.post("/urzadzenia/{uid}/usun",
           [](Request& r) { return Response::text("usun " + std::to_string(r.path_int("uid"))); });

  EXPECT_EQ(handle(app, "GET", "/urzadzenia/nowe").body, "nowe");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // 422 means a route matched but its value is no 64-bit integer: 9223372036854775807 is the
  // largest that fits, one more is refused, and "%205" decodes to " 5", whose leading space is not
  // accepted. 404 means no route matches, also when the {uid} segment is empty. 405 means the path
  // is known, but under another method.
  const Case cases[] = {
      {"GET", "/urzadzenia/5", 200, "uid 5"},
      {"GET", "/urzadzenia/+5", 200, "uid 5"},
      {"GET", "/urzadzenia/-3", 200, "uid -3"},
      {"GET", "/urzadzenia/007?x=1", 200, "uid 7"},
      {"GET", "/urzadzenia/9223372036854775807", 200, "uid 9223372036854775807"},
      {"GET", "/urzadzenia/9223372036854775808", 422, ""},
      {"GET", "/urzadzenia/abc", 422, ""},
      {"GET", "/urzadzenia/1.5", 422, ""},
      {"GET", "/urzadzenia/++5", 422, ""},
      {"GET", "/urzadzenia/+-5", 422, ""},
      {"GET", "/urzadzenia/%205", 422, ""},
      {"GET", "/urzadzenia/", 404, ""},
      {"GET", "/urzadzenia", 404, ""},
      {"GET", "/nic", 404, ""},
      {"HEAD", "/urzadzenia/5", 405, ""},  // GET does not answer HEAD
      {"POST", "/urzadzenia/5", 405, ""},
      {"GET", "/urzadzenia/5/usun", 405, ""},
      {"POST", "/urzadzenia/5/usun", 200, "usun 5"},
  };
  for (const auto& c : cases) {
    const Response r = handle(app, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Error texts are not compared, so the table leaves them empty.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // A 405 has to list the methods that the path does take; this one has a GET route alone.
  EXPECT_EQ(handle(app, "POST", "/urzadzenia/5").header("Allow"), "GET");
}

TEST(Binding, DeclaredParametersBindBeforeTheHandler) {
  App app;
  // Counts handler runs, so that the 422 cases can show that binding failed before the handler was
  // entered.
  int calls = 0;
  app.post(
      "/lokalizacje/dodaj",
      [&](Request& r) {
        ++calls;
        return Response::json(ojson{{"nazwa", r.arg("nazwa")},
                                    {"typ", r.arg("typ")},
                                    {"id", r.arg_int("id")},
                                    {"q", r.arg("q")},
                                    {"limit", r.arg_int("limit")}});
      },
      {form_required("nazwa"), form("typ", "inne"), form_int("id", 0), query("q"), query_int("limit", 200)});

  struct Case {
    std::string target, body;
    int status;
    std::string json;
  };
  // In the third case "+" and "%C5%82" decode to a space and "ł", and "%2B12" decodes to "+12",
  // which binds as 12. In the fourth, nazwa stands in the query string alone, so the required form
  // field is missing.
  const Case cases[] = {
      {"/lokalizacje/dodaj", "nazwa=Dach", 200,
       R"({"nazwa": "Dach", "typ": "inne", "id": 0, "q": "", "limit": 200})"},
      // A field sent empty stays the empty text; an integer sent empty takes its default.
      {"/lokalizacje/dodaj?q=&limit=", "nazwa=&typ=&id=", 200,
       R"({"nazwa": "", "typ": "", "id": 0, "q": "", "limit": 200})"},
      {"/lokalizacje/dodaj?q=a+b%C5%82&limit=-7", "nazwa=S%C5%82up+1&typ=slup&id=%2B12", 200,
       R"({"nazwa": "Słup 1", "typ": "slup", "id": 12, "q": "a bł", "limit": -7})"},
      // Query parameters come from the query string only, form fields from the body only.
      {"/lokalizacje/dodaj?nazwa=X", "typ=dach", 422, ""},
      {"/lokalizacje/dodaj", "nazwa=X&id=abc", 422, ""},
      {"/lokalizacje/dodaj", "nazwa=X&id=99999999999999999999", 422, ""},
      {"/lokalizacje/dodaj?limit=10x", "nazwa=X", 422, ""},
  };
  for (const auto& c : cases) {
    const int before = calls;
    const Response r = handle(app, "POST", c.target, c.body, {kFormType});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.json);
    } else {
      EXPECT_EQ(calls, before) << "handler ran for " << c.body;
    }
  }
  // A body that is not a form binds nothing: the required field is absent.
  EXPECT_EQ(handle(app, "POST", "/lokalizacje/dodaj", "nazwa=X", {{"Content-Type", "text/plain"}}).status,
            422);
}

TEST(Binding, AbsentEmptyAndRepeatedFieldsInBothEncodings) {
  App app;
  app.post("/f", [](Request& r) {
    const Params& f = r.form();
    ojson out = ojson::object();
    out["brak"] = f.get("brak").has_value();
    // The marker tells a missing field from one sent empty: "puste=" must give "", not "absent".
    out["puste"] = f.get("puste").value_or("absent");
    // Repeated fields keep their order and their duplicates: 3, 1, 3 comes back as sent, neither
    // sorted nor merged.
    out["ids"] = f.get_all("ids");
    return Response::json(out);
  });
  const std::string expected = R"({"brak": false, "puste": "", "ids": ["3", "1", "3"]})";
  EXPECT_EQ(handle(app, "POST", "/f", "ids=3&puste=&ids=1&ids=3", {kFormType}).body, expected);
  std::string body;
  // The same fields in the same order as the urlencoded body above, so both encodings must give
  // identical JSON.
  const auto type =
      multipart({{"ids", "3", ""}, {"puste", "", ""}, {"ids", "1", ""}, {"ids", "3", ""}}, body);
  EXPECT_EQ(handle(app, "POST", "/f", body, {type}).body, expected);
  // Name without "=": present and empty.
  EXPECT_EQ(handle(app, "POST", "/f", "puste&ids=9", {kFormType}).body,
            R"({"brak": false, "puste": "", "ids": ["9"]})");
}

TEST(Binding, UploadsWithinAndOverTheRouteLimit) {
  App app;
  std::string stored;
  app.post("/zdjecie",
           [&](Request& r) {
             stored = r.upload("plik").data;
             return Response::text(r.upload("plik").filename + " " + r.arg("opis"));
           },
           {upload("plik"), form("opis")})
      .max_body(4 * 1024 * 1024);

  // 3,000,000 bytes stay below the route's limit of 4 MiB (4,194,304 bytes), part headers
  // included; the 5,000,000 bytes sent later exceed it.
  std::string photo(3 * 1000 * 1000, '\0');
  // Runs through all byte values, NUL, CR and LF among them, and shifts by one every 251 bytes. A
  // reader that stops at a NUL, changes line ends or loses a block would give a different
  // `stored`.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  std::string body;
  auto type = multipart({{"opis", "Widok z dachu", ""}, {"plik", photo, "dach ł.jpg"}}, body);
  const Response ok = handle(app, "POST", "/zdjecie", body, {type});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "dach ł.jpg Widok z dachu");
  EXPECT_EQ(stored, photo);

  // Emptied so that the check after the refused requests can tell whether one of them reached the
  // handler.
  stored.clear();
  type = multipart({{"plik", std::string(5 * 1000 * 1000, 'x'), "big.jpg"}}, body);
  EXPECT_EQ(handle(app, "POST", "/zdjecie", body, {type}).status, 413);
  // No file part at all: a declared upload is required, while the missing opis in the request
  // before would have taken its default.
  type = multipart({{"opis", "bez pliku", ""}}, body);
  EXPECT_EQ(handle(app, "POST", "/zdjecie", body, {type}).status, 422);
  EXPECT_EQ(
      handle(app, "POST", "/zdjecie", "--x\r\nbroken", {{"Content-Type", "multipart/form-data; boundary=x"}})
          .status,
      400);
  // A body that ends after a whole part, before its closing boundary, is refused too (it once
  // made the reader offer an empty part at its end forever).
  EXPECT_EQ(
      handle(app, "POST", "/zdjecie", "--x\r\nContent-Disposition: form-data; name=\"opis\"\r\n\r\nWidok",
             {{"Content-Type", "multipart/form-data; boundary=x"}})
          .status,
      400);
  // Still empty after one 413, one 422 and two 400 answers: the handler stored nothing from them.
  EXPECT_TRUE(stored.empty());

  // Without a route limit the default applies; a handler may raise it before it reads the body.
  app.post("/duze", [](Request& r) {
    r.set_body_limit(8 * 1024 * 1024);
    return Response::text(std::to_string(r.body().size()));
  });
  app.post("/male", [](Request& r) { return Response::text(std::to_string(r.body().size())); });
  // 2 MiB lies above the default limit and below the 8 MiB that /duze sets, so the two routes must
  // answer differently to the same body.
  const std::string two_mb(2 * 1024 * 1024, 'a');
  EXPECT_EQ(handle(app, "POST", "/duze", two_mb).body, std::to_string(two_mb.size()));
  EXPECT_EQ(handle(app, "POST", "/male", two_mb).status, 413);
}

TEST(Application, HandlerErrorsAnswer500AndTheAppGoesOn) {
  App app;
  SessionSettings settings;
  settings.secret = std::string(64, 'k');
  app.set_session(settings);
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void, which does not fit a handler.
  app.get("/boom", [](Request& r) -> Response {
    // Changed before the throw, so that the missing Set-Cookie below shows that a failed request
    // does not save its session.
    r.session["user"] = "half-written";
    throw std::runtime_error("database is locked");
  });
  app.get("/ok", [](Request&) { return Response::text("ok"); });
  const Response r = handle(app, "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.header("Set-Cookie"));
  // The exception's text must not reach the client.
  EXPECT_EQ(r.body.find("locked"), std::string::npos);
  EXPECT_EQ(handle(app, "GET", "/ok").body, "ok");
}

TEST(Application, MiddlewaresRunInOrderOverTheDecodedPath) {
  App app;
  std::vector<std::string> seen;
  app.use([&](Request& r, const Next& next) {
    seen.push_back("first " + r.path);
    // Returning without calling `next` ends the chain here: neither the second middleware nor a
    // route sees the request, so `seen` holds no "second /tajne/1".
    if (r.path.starts_with("/tajne")) return Response::json(ojson{{"error", "unauthorized"}}, 401);
    return next(r);
  });
  app.use([&](Request& r, const Next& next) {
    seen.push_back("second " + r.path);
    return next(r);
  });
  // A mount handler gets the full path and the prefix separately; removing the prefix is its own
  // task.
  app.mount("/static", [](Request& r) { return Response::text("mount " + r.mount_root + " " + r.path); });
  // Patterns are written decoded: the request for "/a%20b/4" matches the space in this one.
  app.get("/a b/{id}", [](Request& r) { return Response::text(std::to_string(r.path_int("id"))); });

  EXPECT_EQ(handle(app, "GET", "/a%20b/4").body, "4");
  EXPECT_EQ(handle(app, "GET", "/static/x.css").body, "mount /static /static/x.css");
  const Response refused = handle(app, "GET", "/tajne/1");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error": "unauthorized"})");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(seen, (std::vector<std::string>{"first /a b/4", "second /a b/4", "first /static/x.css",
                                            "second /static/x.css", "first /tajne/1"}));
}

TEST(Responses, HeadersNeverCarryControlCharacters) {
  // Encoded line breaks keep the text inside the Location value; sent raw, they would begin a
  // second header.
  EXPECT_EQ(Response::redirect("/login?next=/a\r\nSet-Cookie: x=1").header("Location"),
            "/login?next=/a%0D%0ASet-Cookie:%20x=1");
  EXPECT_EQ(Response::redirect("/?msg=Zapisano%20%C5%82").status, 303);
  EXPECT_EQ(Response::redirect("/?msg=ł").header("Location"), "/?msg=%C5%82");
  // Browsers read "\" in a Location like "/", so "/\host/" would lead to another site. As %5C it
  // stays a path on this one.
  EXPECT_EQ(Response::redirect("/\\evil.example/").header("Location"), "/%5Cevil.example/");
  Response r;
  // Unlike redirect, which encodes, add_header throws on a line break, in the name as well as in
  // the value.
  EXPECT_THROW(r.add_header("X-A", "a\nb"), std::invalid_argument);
  EXPECT_THROW(r.add_header("X-A\r", "a"), std::invalid_argument);

  const Response d = Response::download("a;b\n", "Wykaz urządzeń \"A\".csv", "text/csv; charset=utf-8");
  // The plain filename replaces each non-ASCII byte and each quote with "_": "ą" and "ń" take two
  // bytes each in UTF-8, so "urządzeń" becomes "urz__dze__". The filename* form carries the exact
  // name percent-encoded.
  EXPECT_EQ(d.header("Content-Disposition"),
            "attachment; filename=\"Wykaz urz__dze__ _A_.csv\"; "
            "filename*=UTF-8''Wykaz%20urz%C4%85dze%C5%84%20%22A%22.csv");
  EXPECT_EQ(Response::download("%PDF", "karta.pdf", "application/pdf", Disposition::inline_)
                .header("Content-Disposition"),
            "inline; filename=\"karta.pdf\"");
  EXPECT_EQ(Response::json(ojson{{"z", 1}, {"a", "ą"}}, 400).body, R"({"z": 1, "a": "ą"})");
}

TEST(Routing, OnlyRoutesAndMountsMarkedNeverBlockingRunOnTheTransportsThread) {
  App app;
  app.mount(
      "/static", [](Request&) { return Response::text("file"); }, /*never_blocks=*/true);
  app.mount("/media", [](Request&) { return Response::text("photo"); });
  app.get("/a/{id}", [](Request&) { return Response::text("a"); });
  app.get("/api/ping", [](Request&) { return Response::text("pong"); }).never_blocks();
  app.post("/api/ping", [](Request&) { return Response::text("posted"); });
  app.get("/first", [](Request&) { return Response::text("first"); });
  app.get("/first", [](Request&) { return Response::text("never chosen"); }).never_blocks();
  struct Case {
    const char* method;
    const char* path;
    bool never_blocks;
  };
  // A mount covers its bare prefix and what follows a "/", so "/static" counts as mounted and
  // "/staticx" does not.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/ping", true},
           {"POST", "/api/ping", false},  // the same path with another method's route
           {"GET", "/api/ping/x", false},
           {"GET", "/static/style.css", true},
           {"GET", "/static", true},
           {"GET", "/staticx", false},
           {"GET", "/media/zdjecia/a.jpg", false},
           {"GET", "/first", false},  // dispatch takes the earlier route, which may block
           {"GET", "/a/1", false},
       }) {
    EXPECT_EQ(app.never_blocks(c.method, c.path), c.never_blocks) << c.method << " " << c.path;
  }
  // Routes without max_body count with the default, so the result drops to 1000 only once /small
  // declares less.
  EXPECT_EQ(app.smallest_body_limit(), kDefaultBodyLimit);
  app.post("/small", [](Request&) { return Response::text("s"); }).max_body(1000);
  EXPECT_EQ(app.smallest_body_limit(), 1000u);
}
