#include "portal/core/app.hpp"

#include "bramka/auth_static.hpp"
#include "bramka/bramka.hpp"
#include "database/database.hpp"
#include "lib/log.hpp"
#include "maintenance/maintenance.hpp"
#include "monitor/praca.hpp"
#include "portal/core/core.hpp"
#include "portal/core/helpers.hpp"

#include <mutex>

namespace kolvarine::portal {

std::filesystem::path BASE_DIR;
std::filesystem::path MEDIA_DIR;
bool DEMO = false;

namespace {

// The engine of the application being built; replaced only by a new build_app (tests).
std::unique_ptr<tmpl::Engine>& engine_slot() {
  static std::unique_ptr<tmpl::Engine>* slot = new std::unique_ptr<tmpl::Engine>();
  return *slot;
}

// Step 9: the engine over BASE_DIR/templates; templates are read when first rendered.
void create_templates() { engine_slot() = std::make_unique<tmpl::Engine>(BASE_DIR / "templates"); }

// Step 10: the demo switch (the path lists and role labels are constants of helpers.hpp).
void read_demo_switch() { DEMO = demo_switch(_config("demo_mode", false)); }

// Steps 2 and 3: the directories; the photo folder exists before "/media" is mounted.
void set_directories(const std::filesystem::path& base_dir) {
  BASE_DIR = base_dir;
  MEDIA_DIR = BASE_DIR / "media" / "zdjecia";
  std::filesystem::create_directories(MEDIA_DIR);
}

// Steps 7 and 8: the application object with its two mounts, registered before every route.
// "/static" is open to everyone; "/media" serves photos to signed-in users only.
std::unique_ptr<web::App> create_app() {
  auto app = std::make_unique<web::App>();
  auto static_files = std::make_shared<web::StaticFiles>(BASE_DIR / "static");
  // It only names the file, which the transport streams: answered on the I/O thread.
  app->mount(
      "/static", [static_files](web::Request& r) { return (*static_files)(r); }, /*never_blocks=*/true);
  auto media = bramka::make_auth_static({}, /*protect_all=*/true)(BASE_DIR / "media");
  app->mount("/media", [media](web::Request& r) { return (*media)(r); });
  return app;
}

// Steps 16 to 18: the middleware, the routes, and last the session layer, which wraps everything
// registered before it: the cookie is decoded before the middleware looks for the user and written
// after the handler has answered.
void wire_app(web::App& app, const std::string& secret_key) {
  app.use(auth_middleware);
  register_routes(app);
  web::SessionSettings session;
  session.secret = secret_key;
  session.cookie_name = SESSION_COOKIE;
  session.max_age = SESSION_MAX_AGE;
  session.same_site = "Lax";
  app.set_session(std::move(session));
}

}  // namespace

const tmpl::Engine& templates() { return *engine_slot(); }

web::App& start_app(const std::filesystem::path& base_dir) {
  static std::once_flag once;
  // Allocated once and never destroyed: request threads may still use it while the process ends.
  static web::App* app = nullptr;
  std::call_once(once, [&] {
    // Step 1, loading bramka, database, maintenance, monitor and odkrywanie, is done by linking.
    set_directories(base_dir);
    // Step 4: OBRAZY is a constant (helpers.hpp).
    maintenance::setup_logging(BASE_DIR);  // step 5
    log::get("kolvarine");                 // step 6
    std::unique_ptr<web::App> made = create_app();
    create_templates();  // step 9
    read_demo_switch();  // step 10
    // Steps 11 to 13: the database, the accounts table and the housekeeping thread, all on the
    // database file of the application directory.
    const std::filesystem::path db_path = BASE_DIR / "kolvar.db";
    database::init_db(db_path.string());
    bramka::init_users(db_path);
    maintenance::start_background(BASE_DIR, db_path,
                                  [db_path](const std::string& key, const std::string& def) {
                                    return database::get_setting(key, def, db_path.string());
                                  });
    monitor::start_harmonogram(db_path.string());                  // step 14
    register_filters(*engine_slot());                              // step 15
    wire_app(*made, bramka::load_or_create_secret_key(BASE_DIR));  // steps 16 to 18
    app = made.release();
  });
  return *app;
}

std::unique_ptr<web::App> build_app(const std::filesystem::path& base_dir, const std::string& secret_key) {
  set_directories(base_dir);
  auto app = create_app();
  create_templates();
  read_demo_switch();
  register_filters(*engine_slot());
  wire_app(*app, secret_key);
  return app;
}

}  // namespace kolvarine::portal
