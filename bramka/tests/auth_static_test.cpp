/*
 * Builds a small file tree in a temporary directory, mounts it through make_auth_static with
 * different settings, and checks which requests end in 401, 200 or 404. The fixture creates the
 * files before each test and removes them afterwards. call() turns a path, a session and a mount
 * root into one GET request and runs the mount on it directly, with no server in between.
 */
#include "bramka/auth_static.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace kolvarine;
using namespace kolvarine::web;
namespace fs = std::filesystem;

namespace {

class AuthStaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kolvarine-auth-static-" + std::to_string(std::random_device{}()));
    // "privat" is a file beside the directory "priv", so one prefix can be tried against both.
    for (const char* f : {"zdjecia/a.jpg", "priv/a", "privat", "pub/a"}) {
      fs::create_directories((dir / f).parent_path());
      std::ofstream(dir / f) << "plik";
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  // One request as the "/media" mount hands it over.
  Response call(const bramka::_AuthStaticFiles& mount, std::string path, ojson session = ojson::object(),
                std::string root = "/media") {
    Request req = Request::make("GET", path);
    req.mount_root = std::move(root);
    req.session = std::move(session);
    return mount(req);
  }

  fs::path dir;
  const ojson user = {{"user", {{"id", 1}, {"login", "jan"}, {"rola", "podglad"}, {"must_change", false}}}};
};

}  // namespace

TEST_F(AuthStaticTest, ProtectAllRefusesAnonymousBeforeAnyLookup) {
  const auto media = bramka::make_auth_static({}, true)(dir);
  for (const std::string path : {"/media/zdjecia/a.jpg", "/media/zdjecia/brak.jpg", "/media/../etc/passwd"}) {
    // An empty or null "user" counts as not signed in, just like a session without the key.
    for (const ojson& session :
         {ojson::object(), ojson{{"user", ojson::object()}}, ojson{{"user", nullptr}}, ojson{{"inne", 1}}}) {
      // A missing file and a path climbing out of the mount get the same 401 as an existing file,
      // so the answer does not tell an anonymous caller what exists.
      const Response r = call(*media, path, session);
      EXPECT_EQ(r.status, 401) << path << " " << session.dump();
      EXPECT_EQ(r.body, R"({"error": "unauthorized"})");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  const Response ok = call(*media, "/media/zdjecia/a.jpg", user);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body_bytes(), "plik");
  EXPECT_EQ(call(*media, "/media/zdjecia/brak.jpg", user).status, 404);
}

TEST_F(AuthStaticTest, PrefixesArePlainTextPrefixesOfThePathInsideTheMount) {
  const auto open = bramka::make_auth_static()(dir);
  EXPECT_EQ(call(*open, "/media/priv/a").status, 200);

  const auto guarded = bramka::make_auth_static({"/priv"})(dir);
  EXPECT_EQ(call(*guarded, "/media/priv/a").status, 401);
  // Without "/media" the path is "/privat", which begins with "/priv"; the match does not stop at
  // a path segment.
  EXPECT_EQ(call(*guarded, "/media/privat").status, 401);
  EXPECT_EQ(call(*guarded, "/media/pub/a").status, 200);
  EXPECT_EQ(call(*guarded, "/media/privat", user).status, 200);
  // A path whose front is not the root path is tested whole, with "/" put in front.
  EXPECT_EQ(call(*guarded, "priv/a", ojson::object(), "/media").status, 401);
  // Tested whole, this path begins with "/inne" and not "/priv", so it passes the guard and ends
  // as not found.
  EXPECT_EQ(call(*guarded, "/inne/priv/a", ojson::object(), "/media").status, 404);
  // Each made type keeps its own settings.
  EXPECT_FALSE(open->settings().protect_all);
  EXPECT_EQ(guarded->settings().protect_prefixes, std::vector<std::string>{"/priv"});
}
