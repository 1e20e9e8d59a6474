#include "portal/core/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace kolvarine;
using namespace kolvarine::web;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";

class PortalAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("kolvarine-portal-" + std::to_string(std::random_device{}()));
    fs::create_directories(base / "static");
    std::ofstream(base / "static/style.css") << "body{}";
    std::ofstream(base / "secret.txt") << "secret";
    app = portal::build_app(base, kSecret);
    std::ofstream(portal::MEDIA_DIR / "foto.jpg") << "jpeg";
    fs::create_symlink(base / "secret.txt", base / "static/abs.txt");
    fs::create_symlink(base / "secret.txt", portal::MEDIA_DIR / "abs.jpg");
    signed_in = "kolvarine_session=" +
                encode_session(ojson{{"user", {{"id", 1}, {"login", "jan"}, {"rola", "podglad"}}}}, kSecret,
                               std::time(nullptr));
  }
  void TearDown() override { fs::remove_all(base); }

  Response get(std::string_view target, const std::string& cookie = {}, std::string method = "GET") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    Request req = Request::make(std::move(method), target, {}, headers);
    return app->handle(req);
  }

  fs::path base;
  std::unique_ptr<App> app;
  std::string signed_in;
};

}  // namespace

TEST_F(PortalAppTest, PingIsPublicAndFixed) {
  for (const std::string target : {"/api/ping", "/api/ping?x=1&next=//evil"}) {
    for (const std::string& cookie : {std::string(), signed_in, std::string("kolvarine_session=zepsute")}) {
      const Response r = get(target, cookie);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"app": "Kolvarine", "version": "1.0"})");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_FALSE(r.header("Set-Cookie"));
    }
  }
  EXPECT_EQ(get("/api/ping", {}, "POST").status, 405);
  EXPECT_EQ(get("/api/ping", {}, "HEAD").status, 405);
  EXPECT_EQ(get("/api/pong").status, 404);
}

TEST_F(PortalAppTest, StartUpCreatesThePhotoFolder) {
  EXPECT_TRUE(fs::is_directory(base / "media/zdjecia"));
  EXPECT_EQ(portal::BASE_DIR, base);
  // A second build over the existing folder changes nothing.
  EXPECT_NO_THROW(portal::build_app(base, kSecret));
  EXPECT_TRUE(fs::exists(portal::MEDIA_DIR / "foto.jpg"));
}

TEST_F(PortalAppTest, StaticForEveryoneMediaForSignedInUsers) {
  EXPECT_EQ(get("/static/style.css").body_bytes(), "body{}");
  const Response photo = get("/media/zdjecia/foto.jpg", signed_in);
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.body_bytes(), "jpeg");
  EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/media/zdjecia/brak.jpg", signed_in).status, 404);

  // Anonymous, a tampered cookie or one signed with another key: 401, even for a missing file.
  std::string tampered = signed_in;
  tampered[25] = tampered[25] == 'A' ? 'B' : 'A';
  const std::string foreign = "kolvarine_session=" + encode_session(ojson{{"user", {{"id", 1}}}},
                                                                    std::string(64, '0'), std::time(nullptr));
  for (const std::string& cookie : {std::string(), tampered, foreign}) {
    for (const char* target : {"/media/zdjecia/foto.jpg", "/media/zdjecia/brak.jpg", "/media"}) {
      const Response r = get(target, cookie);
      EXPECT_EQ(r.status, 401) << target << " " << cookie;
      EXPECT_EQ(r.body, R"({"error": "unauthorized"})");
    }
  }
}

TEST_F(PortalAppTest, TraversalIsRefusedOnBothMounts) {
  const char* tails[] = {
      "/../secret.txt",   "/%2e%2e/secret.txt",    "/%2E%2E/secret.txt",      "/..%2fsecret.txt",
      "/..%5csecret.txt", "/..%5c..%5csecret.txt", "/x/..%2f..%2fsecret.txt", "/%00",
      "//secret.txt"};
  for (const std::string mount : {"/static", "/media/zdjecia"}) {
    for (const char* tail : tails) {
      EXPECT_EQ(get(mount + tail, signed_in).status, 404) << mount << tail;
    }
  }
  EXPECT_EQ(get("/static/abs.txt").status, 404);
  EXPECT_EQ(get("/media/zdjecia/abs.jpg", signed_in).status, 404);
  EXPECT_EQ(get("/static/", signed_in).status, 404);
  EXPECT_EQ(get("/media/zdjecia", signed_in).status, 404);
}
