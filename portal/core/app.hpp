// The web application object and its start-up: the two static-file mounts, the middleware slot,
// the route table and the signed-cookie session layer around them.
#pragma once

#include "lib/web/app.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace kolvarine::portal {

inline constexpr const char* APP_TITLE = "Kolvarine";
inline constexpr const char* APP_VERSION = "1.0";

// Session layer settings: cookie name, lifetime (seconds) and same-site policy.
inline constexpr const char* SESSION_COOKIE = "kolvarine_session";
inline constexpr std::int64_t SESSION_MAX_AGE = 604800;

// Fixed during start-up, read-only afterwards (read without locks).
// BASE_DIR: the application directory. MEDIA_DIR: BASE_DIR/media/zdjecia, the photo folder.
extern std::filesystem::path BASE_DIR;
extern std::filesystem::path MEDIA_DIR;

// Runs the whole start-up sequence once per process and returns the application, which lives
// until the process ends; a second call returns the same application and starts nothing again.
// Any failing step throws, and the server must then serve nothing.
web::App& start_app(const std::filesystem::path& base_dir);

// The application over `base_dir` with the given session secret: the mounts, the template engine
// with its filters, DEMO from the folder's config.json, the middleware, the routes and the session
// layer, without the database, accounts and background threads of the other modules (tests
// prepare those themselves and drive the application in-process).
std::unique_ptr<web::App> build_app(const std::filesystem::path& base_dir, const std::string& secret_key);

// The route table, in registration order: portal/routes.cpp, above the page groups whose
// handlers it wires.
void register_routes(web::App& app);

// GET /api/ping: {"app": "Kolvarine", "version": "1.0"}, public, reads nothing.
web::Response ping();

}  // namespace kolvarine::portal
