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

// The engine over BASE_DIR/templates; templates are read when first rendered.
void create_templates() { engine_slot() = std::make_unique<tmpl::Engine>(BASE_DIR / "templates"); }

// The demo switch, read once (the path lists and role labels are constants of helpers.hpp).
void read_demo_switch() { DEMO = demo_switch(_config("demo_mode", false)); }

// The application directory and the photo folder, created before "/media" is mounted over it.
void set_directories(const std::filesystem::path& base_dir) {
  BASE_DIR = base_dir;
  MEDIA_DIR = BASE_DIR / "media" / "zdjecia";
  std::filesystem::create_directories(MEDIA_DIR);
}

// The application object with its two mounts, registered before every route.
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

// The middleware, the routes, and last the session layer, which wraps everything
// registered before it: the cookie is decoded before the middleware looks for the user and written
// after the handler has answered.
void wire_app(web::App& app, const std::string& secret_key) {
  app.use(auth_middleware);
  app.set_error_page(strona_bledu);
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

web::Response ping() {
  // Fixed for the life of the process: the text is made once.
  static const std::string body = to_json_text(ojson{{"app", APP_TITLE}, {"version", APP_VERSION}});
  web::Response r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return r;
}

web::App& start_app(const std::filesystem::path& base_dir) {
  static std::once_flag once;
  // Allocated once and never destroyed: request threads may still use it while the process ends.
  static web::App* app = nullptr;
  std::call_once(once, [&] {
    // bramka, database, maintenance, monitor and odkrywanie are linked in: nothing to load here.
    set_directories(base_dir);
    // OBRAZY is a constant (helpers.hpp). Logging first, so every later step can log.
    maintenance::setup_logging(BASE_DIR);
    log::get("kolvarine");
    std::unique_ptr<web::App> made = create_app();
    create_templates();
    read_demo_switch();
    // The database, the accounts table and the housekeeping thread, all on the database file of
    // the application directory, then the monitoring scheduler and the template filters.
    const std::filesystem::path db_path = DB_PATH();
    database::init_db(db_path.string());
    bramka::init_users(db_path);
    // For the life of the server: the journal files stay, so no request's close checkpoints them.
    database::keep_idle_connection(db_path.string());
    maintenance::start_background(BASE_DIR, db_path,
                                  [db_path](const std::string& key, const std::string& def) {
                                    return database::get_setting(key, def, db_path.string());
                                  });
    monitor::start_harmonogram(db_path.string());
    register_filters(*engine_slot());
    wire_app(*made, bramka::load_or_create_secret_key(BASE_DIR));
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
