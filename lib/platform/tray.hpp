// An icon with a menu in the notification area of the Windows taskbar. Other systems have none:
// tray_available() is false there and the rest does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kolvarine::platform {

struct TrayMenuEntry {
  std::string label;  // UTF-8
  bool is_default = false;
  bool separator = false;
  std::function<void()> action;
};

// An icon image owned by the platform; empty when it could not be made.
using TrayImage = std::shared_ptr<void>;

// Whether the tray and image services can be used: on Windows the hidden window that receives
// the icon's messages could be made (it is kept for run_tray).
bool tray_available();

TrayImage load_tray_image(const std::filesystem::path& ico_file);
// From `width` x `height` pixels, each R, G, B, A bytes, rows top to bottom.
TrayImage tray_image_from_rgba(const std::vector<std::uint8_t>& rgba, int width, int height);

// Shows the icon and runs the message loop until stop_tray(), called from a menu action.
// A left click runs the default entry, a right click opens the menu. False (with `error`) when
// the icon could not be shown.
bool run_tray(const std::string& name, const std::string& tooltip, const TrayImage& image,
              const std::vector<TrayMenuEntry>& menu, std::string& error);

// Removes the icon and ends run_tray's loop.
void stop_tray();

}  // namespace kolvarine::platform
