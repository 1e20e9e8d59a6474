/*
 * Exercises static file serving against a folder tree on disk, calling the app directly with no
 * socket involved. Before each test the fixture writes the tree under a fresh temporary path and
 * mounts its root folder at /static; afterwards it deletes the tree. One test checks what is
 * served and with which headers, the other that odd or escaping targets get a 404.
 */
#include "lib/web/static_files.hpp"
#include "lib/web/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace kolvarine::web;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // request reads it.
  std::ofstream(p, std::ios::binary) << text;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() / ("kolvarine-static-" + std::to_string(std::random_device{}()));
    write(tmp / "root/style.css", "body{}");
    // The upper-case extension shows that the type lookup ignores case.
    write(tmp / "root/img/a.PNG", "png");
    write(tmp / "root/noext", "x");
    write(tmp / "root/.hidden", "h");
    write(tmp / "root/.git/config", "c");
    write(tmp / "root/img/.b.png", "b");
    // Sits beside the served root, so "../secret.txt" names a file that exists: a 404 then means
    // refusal, not absence.
    write(tmp / "secret.txt", "secret");
    fs::create_symlink(tmp / "root/style.css", tmp / "root/alias.css");
    fs::create_symlink(tmp / "secret.txt", tmp / "root/out.txt");
    // Copies of the lambda share one StaticFiles through the pointer.
    app.mount("/static", [sf = std::make_shared<StaticFiles>(tmp / "root")](Request& r) { return (*sf)(r); });
  }
  // Symlinks are removed as links, without following them.
  void TearDown() override { fs::remove_all(tmp); }

  Response get(std::string_view target, std::string method = "GET") {
    Request req = Request::make(std::move(method), target);
    return app.handle(req);
  }

  fs::path tmp;
  App app;
};

}  // namespace

TEST_F(StaticFilesTest, ServesFilesWithTypeAndNosniff) {
  const Response css = get("/static/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body_bytes(), "body{}");
  EXPECT_EQ(css.file_size, 6u);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/static/img/a.PNG").header("Content-Type"), "image/png");
  EXPECT_EQ(get("/static/noext").header("Content-Type"), "application/octet-stream");
  // A symlink that stays inside the folder is followed.
  EXPECT_EQ(get("/static/alias.css").body_bytes(), "body{}");
  EXPECT_EQ(get("/static/style.css", "HEAD").status, 200);
  const Response post = get("/static/style.css", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

TEST_F(StaticFilesTest, RefusesEverythingOutsideOrOdd) {
  // Some targets would resolve inside the root, such as "img/../style.css", and are still refused.
  // "%252e%252e" decodes once to "%2e%2e"; only a second decoding would turn it into "..".
  for (const char* target : {"/static",
                             "/static/",
                             "/static/img",
                             "/static/img/",
                             "/static/missing.css",
                             "/static/out.txt",
                             "/static/../secret.txt",
                             "/static/img/../style.css",
                             "/static/%2e%2e/secret.txt",
                             "/static/..%2fsecret.txt",
                             "/static/..%5csecret.txt",
                             "/static/img%5c..%5c..%5csecret.txt",
                             "/static//style.css",
                             "/static/./style.css",
                             "/static/style.css%00.png",
                             "/static/%252e%252e/secret.txt",
                             "/static/.hidden",
                             "/static/%2ehidden",
                             "/static/.git/config",
                             "/static/img/.b.png"}) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
  }
}
