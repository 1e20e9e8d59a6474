// Start-up wiring: the two mounts, the public ping, the photo folder, the demo switch and the
// session layer's refusals.
#include "portal/tests/harness.hpp"

#include <fstream>

using namespace kolvarine;
using namespace kolvarine::portal::testing;
namespace fs = std::filesystem;

namespace {

// Adds to the base fixture one file for each mount, a secret outside both, and a symbolic link in
// each mount that leads to that secret.
class PortalApp : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    // Each temporary stream is destroyed at the end of its statement, so the content is on disk
    // before a test sends a request.
    std::ofstream(dir_ / "static/test.css") << "body{}";
    std::ofstream(dir_ / "secret.txt") << "secret";
    // The photo folder must exist by now, as ofstream creates no directories.
    std::ofstream(portal::MEDIA_DIR / "foto.jpg") << "jpeg";
    fs::create_symlink(dir_ / "secret.txt", dir_ / "static/abs.txt");
    fs::create_symlink(dir_ / "secret.txt", portal::MEDIA_DIR / "abs.jpg");
  }
};

}  // namespace

TEST_F(PortalApp, PingIsPublicAndFixed) {
  for (const std::string target : {"/api/ping", "/api/ping?x=1&next=//evil"}) {
    // No cookie, a valid session and a broken cookie must all get the same answer.
    for (const std::string who : {"", "podglad", "kolvarine_session=zepsute"}) {
      const web::Response r = get(target, who);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"app": "Kolvarine", "version": "1.0"})");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // Even the broken cookie is neither replaced nor cleared on this path.
      EXPECT_FALSE(r.header("Set-Cookie"));
    }
  }
  // The route answers GET only, and HEAD is not served as a GET without a body.
  EXPECT_EQ(send("POST", "/api/ping", {}, {}, "").status, 405);
  EXPECT_EQ(send("HEAD", "/api/ping", {}, {}, "").status, 405);
}

TEST_F(PortalApp, StartUpCreatesThePhotoFolder) {
  EXPECT_TRUE(fs::is_directory(dir_ / "media/zdjecia"));
  EXPECT_EQ(portal::BASE_DIR, dir_);
  EXPECT_EQ(portal::DB_PATH(), (dir_ / "kolvar.db").string());
  // A second build over the existing folder changes nothing.
  EXPECT_NO_THROW(portal::build_app(dir_, kSecret));
  // The photo written in SetUp must survive the second build.
  EXPECT_TRUE(fs::exists(portal::MEDIA_DIR / "foto.jpg"));
}

TEST_F(PortalApp, StaticForEveryoneMediaForSignedInUsers) {
  EXPECT_EQ(get("/static/test.css", "").body_bytes(), "body{}");
  for (const std::string who : {"admin", "operator", "podglad"}) {
    const web::Response photo = get("/media/zdjecia/foto.jpg", who);
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.body_bytes(), "jpeg");
    EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  }
  EXPECT_EQ(get("/media/zdjecia/brak.jpg").status, 404);

  // Anonymous, a tampered cookie, one signed with another key or an expired one: the middleware
  // sends the browser to the sign-in page before the mount's own check.
  std::string tampered = cookie("admin");
  // Index 25 lies past the 18 characters of "kolvarine_session=", so the change hits the value.
  // Swapping A and B guarantees a different character whatever stood there.
  tampered[25] = tampered[25] == 'A' ? 'B' : 'A';
  const std::string foreign =
      "kolvarine_session=" +
      web::encode_session(ojson{{"user", user_record("admin")}}, std::string(64, '0'), std::time(nullptr));
  // 604801 seconds is 7 * 86400 + 1, one second more than seven days.
  const std::string expired =
      "kolvarine_session=" +
      web::encode_session(ojson{{"user", user_record("admin")}}, kSecret, std::time(nullptr) - 604801);
  for (const std::string& who : {std::string(), tampered, foreign, expired}) {
    const Redirect to = redirect(get("/media/zdjecia/foto.jpg", who));
    EXPECT_EQ(to.status, 303) << who;
    EXPECT_EQ(to.location, "/login?next=/media/zdjecia/foto.jpg");
  }
}

TEST_F(PortalApp, TraversalIsRefusedOnBothMounts) {
  // The tails write the parent step plainly, with encoded dots, and with an encoded slash (%2f) or
  // backslash (%5c). Under /static, "/x/..%2f..%2fsecret.txt" decodes to
  // static/x/../../secret.txt, which is the existing secret file, so the 404 there comes from the
  // refusal and not from a missing file.
  const char* tails[] = {
      "/../secret.txt",   "/%2e%2e/secret.txt",    "/%2E%2E/secret.txt",      "/..%2fsecret.txt",
      "/..%5csecret.txt", "/..%5c..%5csecret.txt", "/x/..%2f..%2fsecret.txt", "/%00",
      "//secret.txt"};
  for (const std::string mount : {"/static", "/media/zdjecia"}) {
    for (const char* tail : tails) {
      EXPECT_EQ(get(mount + tail).status, 404) << mount << tail;
    }
  }
  // The links have harmless names inside the mounts, so only resolving their target can reveal
  // that they lead outside.
  EXPECT_EQ(get("/static/abs.txt").status, 404);
  EXPECT_EQ(get("/media/zdjecia/abs.jpg").status, 404);
  // The folder itself is not listed.
  EXPECT_EQ(get("/static/").status, 404);
}

TEST_F(PortalApp, DemoSwitchComesFromConfigJson) {
  // Nonzero numbers switch the demo on, as do the words true, yes, on and 1 in either case shown.
  // Other words, empty values, arrays, objects and unreadable JSON leave it off.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"nie json", false},
      {"[1, 2]", false},
      {R"({"port": 8018})", false},
      {R"({"demo_mode": true})", true},
      {R"({"demo_mode": 1})", true},
      {R"({"demo_mode": 2.5})", true},
      {R"({"demo_mode": "true"})", true},
      {R"({"demo_mode": "TAK"})", false},
      {R"({"demo_mode": "Yes"})", true},
      {R"({"demo_mode": "ON"})", true},
      {R"({"demo_mode": "1"})", true},
      {R"({"demo_mode": "false"})", false},
      {R"({"demo_mode": "0"})", false},
      {R"({"demo_mode": false})", false},
      {R"({"demo_mode": 0})", false},
      {R"({"demo_mode": ""})", false},
      {R"({"demo_mode": null})", false},
      {R"({"demo_mode": [1]})", false},
      {R"({"demo_mode": {"a": 1}})", false},
  };
  for (const auto& [text, on] : cases) {
    // Empty text stands for a missing config.json; otherwise opening the stream truncates the
    // previous case's file.
    if (text.empty()) {
      fs::remove(dir_ / "config.json");
    } else {
      std::ofstream(dir_ / "config.json") << text;
    }
    // The application is built again for each case, because building is what reads the file and
    // sets the global DEMO.
    auto built = portal::build_app(dir_, kSecret);
    EXPECT_EQ(portal::DEMO, on) << text;
  }
}
