/*
 * Connects the launcher's flow to the real system: most methods hand their arguments straight to a
 * free function of lib/platform. The launcher's own types are translated here, so lock states
 * become LockResult and MenuItem becomes TrayMenuEntry. The instance lock is the one thing kept
 * between calls.
 */
#include "startownik/system_platform.hpp"

#include "lib/platform/console.hpp"
#include "lib/platform/tray.hpp"

namespace kolvarine::startownik {

Os SystemPlatform::os() const {
#ifdef _WIN32
  return Os::windows;
#else
  return Os::linux;
#endif
}

std::string SystemPlatform::system_folder() { return platform::system_folder(); }

bool SystemPlatform::tray_available() { return platform::tray_available(); }

LockResult SystemPlatform::acquire_instance_lock(std::string& error) {
  // Stored in the member before its state is read, so the lock outlives this call; a local would
  // be destroyed on return. `error` is written on failure only.
  lock_.emplace(platform::InstanceLock::acquire(kMutexName));
  switch (lock_->state()) {
    case platform::InstanceLock::State::acquired:
      return LockResult::acquired;
    case platform::InstanceLock::State::held:
      return LockResult::held;
    case platform::InstanceLock::State::failed:
      break;
  }
  error = lock_->error();
  return LockResult::failed;
}

void SystemPlatform::open_browser(const std::string& url) {
  // A failed open is not returned to the caller; the printed address lets the user open the panel
  // by hand.
  if (!platform::open_url(url))
    platform::print_error_line("startownik: nie można otworzyć przeglądarki; panel: " + url);
}

std::optional<platform::Child> SystemPlatform::start(const Command& command, const std::filesystem::path& cwd,
                                                     std::string& error) {
  return platform::start_detached(command, cwd, error);
}

void SystemPlatform::terminate(platform::Child& child) { platform::terminate(child); }

std::vector<platform::TcpSocketRow> SystemPlatform::tcp_sockets() { return platform::tcp_socket_table(); }

void SystemPlatform::kill_tree(long long pid) { platform::kill_process_tree(pid); }

platform::ProcessOrigin SystemPlatform::process_origin(long long pid) {
  return platform::process_origin(pid);
}

void SystemPlatform::prepare_console() { platform::prepare_console(); }

void SystemPlatform::print(const std::string& line) { platform::print_line(line); }

void SystemPlatform::print_error(const std::string& line) { platform::print_error_line(line); }

void SystemPlatform::show_error(const std::string& text) { platform::show_error("Kolvarine", text); }

void SystemPlatform::wait_for_interrupt(std::vector<platform::Child>& children) {
  // Only an interrupt ends the loop, not the end of the children. They are the caller's own
  // records, which _quit() later passes to terminate().
  while (!platform::interrupted()) {
    platform::sleep_step();
    // A server that ended (or was stopped with --stop) is collected, not left as a zombie.
    for (auto& c : children) platform::reap(c);
  }
}

Icon SystemPlatform::load_icon(const std::filesystem::path& file) { return platform::load_tray_image(file); }

Icon SystemPlatform::make_icon(const std::vector<std::uint8_t>& rgba, int size) {
  // The image is square, so `size` serves as width and height: 64 goes with the 64 * 64 * 4 =
  // 16384 bytes of kolva_image().
  return platform::tray_image_from_rgba(rgba, size, size);
}

bool SystemPlatform::run_tray(const std::string& tooltip, const Icon& icon, const std::vector<MenuItem>& menu,
                              std::string& error) {
  std::vector<platform::TrayMenuEntry> entries;
  // Order is kept, since a separator is an entry of its own. The copied actions still refer to the
  // launcher's state, which must outlive the menu.
  for (const auto& m : menu) entries.push_back({m.label, m.is_default, m.separator, m.action});
  return platform::run_tray("Kolvarine", tooltip, icon, entries, error);
}

void SystemPlatform::stop_tray() { platform::stop_tray(); }

}  // namespace kolvarine::startownik
