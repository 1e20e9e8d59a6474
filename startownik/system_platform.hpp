// The launcher's Platform on the real operating system, over lib/platform.
#pragma once

#include "lib/platform/instance_lock.hpp"
#include "startownik/startownik.hpp"

#include <optional>

namespace kolvarine::startownik {

// The launcher's entry point creates one before calling run(), which keeps only a reference to it
// in Startownik. The object therefore outlives the launcher's state, and the instance lock inside
// it stays until that entry point returns.
class SystemPlatform : public Platform {
 public:
  Os os() const override;
  std::string system_folder() override;
  bool tray_available() override;
  LockResult acquire_instance_lock(std::string& error) override;
  void open_browser(const std::string& url) override;
  std::optional<platform::Child> start(const Command& command, const std::filesystem::path& cwd,
                                       std::string& error) override;
  void terminate(platform::Child& child) override;
  std::vector<platform::TcpSocketRow> tcp_sockets() override;
  void kill_tree(long long pid) override;
  platform::ProcessOrigin process_origin(long long pid) override;
  void prepare_console() override;
  void print(const std::string& line) override;
  void print_error(const std::string& line) override;
  void show_error(const std::string& text) override;
  void wait_for_interrupt(std::vector<platform::Child>& children) override;
  Icon load_icon(const std::filesystem::path& file) override;
  Icon make_icon(const std::vector<std::uint8_t>& rgba, int size) override;
  bool run_tray(const std::string& tooltip, const Icon& icon, const std::vector<MenuItem>& menu,
                std::string& error) override;
  void stop_tray() override;

 private:
  // Empty until acquire_instance_lock() runs, and engaged afterwards even when the result is held
  // or failed. With "--stop" it stays empty, because main() returns before asking for the lock; so
  // a second launcher can stop the server while the first still holds it.
  std::optional<platform::InstanceLock> lock_;  // held until the process ends
};

}  // namespace kolvarine::startownik
