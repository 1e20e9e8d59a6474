/*
 * Runs a notification area icon whose state sits in one process-wide Tray object, shared by the
 * window procedure and the public functions. tray_available makes the hidden window, run_tray
 * builds the menu, adds the icon and pumps messages, and window_proc turns clicks into menu
 * actions. An action that calls stop_tray destroys the window, and its WM_DESTROY posts the quit
 * message that lets run_tray return. Windows ties a window to the thread that created it, so these
 * calls belong on one thread. Outside Windows the same functions are stubs.
 */
#include "lib/platform/tray.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "lib/platform/wide.hpp"
// clang-format off
#include <shellapi.h>
// clang-format on

#include <cwchar>
#endif

namespace kolvarine::platform {

#ifndef _WIN32

bool tray_available() { return false; }
TrayImage load_tray_image(const std::filesystem::path&) { return {}; }
TrayImage tray_image_from_rgba(const std::vector<std::uint8_t>&, int, int) { return {}; }
bool run_tray(const std::string&, const std::string&, const TrayImage&, const std::vector<TrayMenuEntry>&,
              std::string& error) {
  error = "no tray on this system";
  return false;
}
void stop_tray() {}

#else  // _WIN32

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
// Entry i gets command 100 + i, so a pick of 102 is entry 2. Ids must stay above 0, which
// TrackPopupMenu returns when nothing was picked.
constexpr UINT kFirstCommand = 100;

using detail::widen;

struct Tray {
  HWND window = nullptr;
  UINT taskbar_created = 0;
  // Kept after the icon is added: the same data adds it again after a taskbar restart and
  // identifies it for removal.
  NOTIFYICONDATAW icon{};
  bool shown = false;
  HMENU menu = nullptr;
  // Borrowed from run_tray's caller and set back to null before run_tray returns.
  const std::vector<TrayMenuEntry>* entries = nullptr;
};

Tray& tray() {
  static Tray* t = new Tray();  // lives for the whole process
  return *t;
}

void run_entry(std::size_t index) {
  const auto* entries = tray().entries;
  if (entries && index < entries->size() && (*entries)[index].action) (*entries)[index].action();
}

// The first entry marked default wins; without one a left click does nothing.
void run_default() {
  const auto* entries = tray().entries;
  if (!entries) return;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].is_default && !(*entries)[i].separator) return run_entry(i);
  }
}

void show_menu(HWND window) {
  Tray& t = tray();
  if (!t.menu) return;
  POINT at{};
  GetCursorPos(&at);
  // Without the window in the foreground the menu would not close when the user clicks away.
  SetForegroundWindow(window);
  // TPM_RETURNCMD makes the call wait and return the chosen command, so window_proc needs no
  // WM_COMMAND case.
  const UINT picked = static_cast<UINT>(
      TrackPopupMenu(t.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
  // An empty message after TrackPopupMenu lets the next menu open properly. It is posted before
  // the entry runs, because that action may destroy the window.
  PostMessageW(window, WM_NULL, 0, 0);
  if (picked >= kFirstCommand) run_entry(picked - kFirstCommand);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Tray& t = tray();
  if (message == kIconMessage) {
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
        run_default();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu(window);
        break;
      default:
        break;
    }
    return 0;
  }
  // taskbar_created is still 0 while CreateWindowExW sends its first messages. Without the first
  // test WM_NULL, whose value is 0, would match it.
  if (t.taskbar_created && message == t.taskbar_created) {
    // Explorer restarted: its new taskbar knows no icons.
    if (t.shown) Shell_NotifyIconW(NIM_ADD, &t.icon);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void destroy_icon(void* icon) {
  if (icon) DestroyIcon(static_cast<HICON>(icon));
}

}  // namespace

bool tray_available() {
  Tray& t = tray();
  if (t.window) return true;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"KolvarineTray";
  // The class stays registered after stop_tray destroys the window, so making a second window
  // finds it already there, which is fine.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // A hidden top-level window: a message-only window would not hear "TaskbarCreated".
  t.window = CreateWindowExW(0, wc.lpszClassName, L"Kolvarine", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             instance, nullptr);
  if (!t.window) return false;
  t.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  return true;
}

TrayImage load_tray_image(const std::filesystem::path& ico_file) {
  const int size = GetSystemMetrics(SM_CXSMICON);
  HANDLE h = LoadImageW(nullptr, ico_file.wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
  if (!h) return {};
  return TrayImage(h, destroy_icon);
}

TrayImage tray_image_from_rgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  // The cast comes first so that the product is computed in size_t, not int. A 16 x 16 image needs
  // exactly 1024 bytes.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return {};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour || !bits) return {};
  // A 32-bit DIB holds its pixels as B, G, R, A.
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue: the bytes 10, 20, 30, 255 are stored as 30, 20, 10, 255.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = mask;
  ii.hbmColor = colour;
  HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not the icon was
  // made.
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  if (!icon) return {};
  return TrayImage(icon, destroy_icon);
}

// Blocks until the loop ends. `menu` and `image` must live that long, since the tray keeps a
// pointer to the one and the bare icon handle of the other.
bool run_tray(const std::string& name, const std::string& tooltip, const TrayImage& image,
              const std::vector<TrayMenuEntry>& menu, std::string& error) {
  Tray& t = tray();
  if (!tray_available()) {
    error = "the tray window could not be made";
    return false;
  }
  SetWindowTextW(t.window, widen(name).c_str());
  t.entries = &menu;
  t.menu = CreatePopupMenu();
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].separator) {
      AppendMenuW(t.menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(t.menu, MF_STRING, kFirstCommand + i, widen(menu[i].label).c_str());
      if (menu[i].is_default) SetMenuDefaultItem(t.menu, static_cast<UINT>(kFirstCommand + i), FALSE);
    }
  }
  t.icon = {};
  t.icon.cbSize = sizeof t.icon;
  t.icon.hWnd = t.window;
  t.icon.uID = kIconId;
  t.icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  t.icon.uCallbackMessage = kIconMessage;
  t.icon.hIcon = static_cast<HICON>(image.get());
  const std::wstring tip = widen(tooltip);
  // Copies at most 127 characters; the zeroed structure supplies the terminator when the tip is
  // longer.
  wcsncpy(t.icon.szTip, tip.c_str(), sizeof t.icon.szTip / sizeof t.icon.szTip[0] - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &t.icon)) {
    error = "Shell_NotifyIconW: the icon could not be added";
    DestroyMenu(t.menu);
    t.menu = nullptr;
    t.entries = nullptr;
    return false;
  }
  t.shown = true;
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 for an error, and both end the loop. The
  // window filter is null because the quit message belongs to the thread, not to a window.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyMenu(t.menu);
  t.menu = nullptr;
  t.entries = nullptr;
  return true;
}

// The icon goes first, as it is identified by its window and id. Both steps check their state, so
// a second call does nothing.
void stop_tray() {
  Tray& t = tray();
  if (t.shown) {
    Shell_NotifyIconW(NIM_DELETE, &t.icon);
    t.shown = false;
  }
  if (t.window) {
    DestroyWindow(t.window);
    t.window = nullptr;
  }
}

#endif

}  // namespace kolvarine::platform
