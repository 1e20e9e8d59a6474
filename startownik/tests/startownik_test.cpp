// The launcher's core: the port rule, the server command, listener selection, the generated
// image, the menu, and the whole start and stop flow against a fake operating system.
#include "startownik/startownik.hpp"

#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace kolvarine::startownik;
using kolvarine::platform::Child;
using kolvarine::platform::ProcessOrigin;
using kolvarine::platform::TcpSocketRow;

namespace {

// The temporary stream closes at the end of its statement, so the text is on disk before the
// caller goes on. An existing file is replaced, which lets the port cases reuse one config.json.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ReadPort : public kolvarine::testing::AppDirTest {};

TEST_F(ReadPort, FollowsTheRuleForEveryKindOfValue) {
  EXPECT_EQ(_read_port(dir_), 8018) << "no config.json";
  // Text that is no JSON object, a missing port and empty or zero values give 8018. Fractions are
  // cut towards zero (9000.9 gives 9000, -2.5 gives -2) and true counts as 1. Strings are trimmed
  // and must be whole integers, so "9000.0" falls back. Nothing checks the port range: 70000 and
  // -7 pass. Only values beyond 64 bits fall back, so 9223372036854775807 is kept and one more is
  // not. A leading UTF-8 byte order mark is skipped.
  const std::pair<const char*, long long> cases[] = {
      {"not json", 8018},
      {"[1, 2]", 8018},
      {"\"9000\"", 8018},
      {"{}", 8018},
      {"{\"port\": null}", 8018},
      {"{\"port\": false}", 8018},
      {"{\"port\": 0}", 8018},
      {"{\"port\": 0.0}", 8018},
      {"{\"port\": \"\"}", 8018},
      {"{\"port\": []}", 8018},
      {"{\"port\": {}}", 8018},
      {"{\"port\": 9000}", 9000},
      {"{\"port\": \"9000\"}", 9000},
      {"{\"port\": \" 9000 \"}", 9000},
      {"{\"port\": \"\\t9000\\n\"}", 9000},
      {"{\"port\": 9000.9}", 9000},
      {"{\"port\": -2.5}", -2},
      {"{\"port\": true}", 1},
      {"{\"port\": \"9000.0\"}", 8018},
      {"{\"port\": \"abc\"}", 8018},
      {"{\"port\": \"   \"}", 8018},
      {"{\"port\": [1]}", 8018},
      {"{\"port\": {\"a\": 1}}", 8018},
      {"{\"port\": 1e300}", 8018},
      {"{\"port\": 70000}", 70000},
      {"{\"port\": \"-7\"}", -7},
      {"{\"port\": 9223372036854775807}", 9223372036854775807LL},
      {"{\"port\": 9223372036854775808}", 8018},
      {"{\"port\": \"99999999999999999999\"}", 8018},
      {"{\"other\": 1, \"port\": 9100}", 9100},
      {"\xEF\xBB\xBF{\"port\": 9001}", 9001},
  };
  for (const auto& [text, want] : cases) {
    write_file(dir_ / "config.json", text);
    EXPECT_EQ(_read_port(dir_), want) << text;
  }
  EXPECT_EQ(local_url(9000), "http://127.0.0.1:9000");
}

TEST(ServerCommand, LinuxProgramOrStartScript) {
  // The folder's space needs no quoting here, as argv passes each argument separately.
  const auto plain = server_command(Os::linux, "/opt/kolv arine", "", 9000, "0.0.0.0", false);
  EXPECT_EQ(plain.program, "/opt/kolv arine/kolvarine-server");
  EXPECT_EQ(plain.argv, (std::vector<std::string>{"/opt/kolv arine/kolvarine-server", "--host", "0.0.0.0",
                                                  "--port", "9000"}));
  // With a start script the host and port given to server_command do not appear in the arguments
  // at all.
  const auto script = server_command(Os::linux, "/opt/kolv arine", "", 9000, "0.0.0.0", true);
  EXPECT_EQ(script.program, "/bin/sh");
  EXPECT_EQ(script.argv, (std::vector<std::string>{"/bin/sh", "/opt/kolv arine/start_server.sh"}));
}

TEST(ServerCommand, WindowsProgramOrBatchFileThroughTheSystemsCmd) {
  // Spaces and parentheses in the folder are what make the quoting matter in both forms below.
  const std::string base = "C:\\Program Files (x86)\\Kolvarine";
  const auto plain = server_command(Os::windows, base, "C:\\Windows\\system32", 8018, "0.0.0.0", false);
  EXPECT_EQ(plain.program, base + "\\kolvarine-server.exe");
  EXPECT_EQ(plain.command_line,
            "\"C:\\Program Files (x86)\\Kolvarine\\kolvarine-server.exe\" --host 0.0.0.0 --port 8018");
  const auto bat = server_command(Os::windows, base, "C:\\Windows\\system32", 8018, "0.0.0.0", true);
  // cmd.exe is named by its full path in the system folder, not left to a search.
  EXPECT_EQ(bat.program, "C:\\Windows\\system32\\cmd.exe");
  // With /s, cmd removes the first and the last quote after /c and keeps the rest, so the doubled
  // quotes leave one pair around the path. /d keeps AutoRun commands from the registry out.
  EXPECT_EQ(
      bat.command_line,
      "C:\\Windows\\system32\\cmd.exe /d /s /c \"\"C:\\Program Files (x86)\\Kolvarine\\start_server.bat\"\"");
}

TEST(ServerCommand, WindowsQuotingSurvivesTheRuntimesSplitting) {
  EXPECT_EQ(windows_command_line({"a", "b c", "", "d\"e", "f\\", "g\\\"h", "C:\\x y\\"}),
            "a \"b c\" \"\" \"d\\\"e\" f\\ \"g\\\\\\\"h\" \"C:\\x y\\\\\"");
}

TEST(SelectPortListeners, OnlyListenersOnExactlyThePortInTableOrder) {
  const std::vector<TcpSocketRow> rows{
      {18018, true, 11, false},  // the port only ends in 8018
      {80180, true, 12, false},  // starts with it
      {8018, false, 13, false},  // established, not listening
      {8018, true, 21, false},   //
      {8018, true, 0, false},    // owner unknown
      {9000, true, 14, false},   //
      {8018, true, 22, true},    // IPv6
      {8018, true, 21, true},    // the first one again, on IPv6
  };
  // A server listening on both families shows up twice under one id and must be returned once, at
  // its first place. Id 0 is dropped here, yet the stop flow still reports such a row as "PID
  // nieznany".
  EXPECT_EQ(select_port_listeners(rows, 8018), (std::vector<long long>{21, 22}));
  EXPECT_TRUE(select_port_listeners(rows, 8019).empty());
}

TEST(InsideFolder, TheFolderAndWhatLiesBelowItOnly) {
  struct Case {
    Os os;
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {Os::linux, "/opt/app", "/opt/app", true},
      {Os::linux, "/opt/app/", "/opt/app/kolvarine-server", true},
      {Os::linux, "/opt/app", "/opt/app/sub/x", true},
      {Os::linux, "/opt/app", "/opt/app2/kolvarine-server", false},  // a sibling sharing the prefix
      {Os::linux, "/opt/app", "/opt", false},
      {Os::linux, "/opt/app", "/OPT/APP/x", false},  // Linux names keep their case
      {Os::linux, "/opt/app", "", false},
      {Os::linux, "/", "/usr/bin/nc", true},
      {Os::windows, "C:\\Program Files\\Kolv", "c:\\program files\\kolv\\kolvarine-server.exe", true},
      {Os::windows, "C:\\Program Files\\Kolv", "C:/Program Files/Kolv/", true},
      {Os::windows, "C:\\Program Files\\Kolv", "\\\\?\\C:\\Program Files\\Kolv\\x.exe", true},
      {Os::windows, "C:\\Program Files\\Kolv", "C:\\Program Files\\Kolvx\\x.exe", false},
      {Os::windows, "C:\\Program Files\\Kolv", "C:\\Windows\\system32\\cmd.exe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inside_folder(c.os, c.folder, c.path), c.inside) << c.folder << " | " << c.path;
}

TEST(KolvaImage, DiscInscribedInTheSquareOnDarkBlue) {
  const auto px = kolva_image();
  ASSERT_EQ(px.size(), 64u * 64u * 4u);
  auto at = [&](int x, int y) {
    // Pixels lie row by row, four bytes each: (18, 32) starts at (32 * 64 + 18) * 4 = 8264.
    const auto* p = &px[(static_cast<std::size_t>(y) * 64 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> blue{78, 161, 255, 255}, dark{11, 37, 69, 255};
  // The centre is (32, 32) and the radius 14, edge included: (18, 32) is exactly 14 away and blue.
  for (auto [x, y] : {std::pair{32, 32}, {18, 32}, {46, 32}, {32, 18}, {32, 46}})
    EXPECT_EQ(at(x, y), blue) << x << "," << y;
  // (17, 32) is 15 away, so dark. (18, 18) is the corner of the square around the disc: 14² + 14²
  // = 392 is more than 14² = 196.
  for (auto [x, y] : {std::pair{0, 0}, {18, 18}, {46, 46}, {17, 32}, {47, 32}, {63, 63}})
    EXPECT_EQ(at(x, y), dark) << x << "," << y;
}

// The operating system as the tests see it: every call recorded, answers set by the test.
struct FakePlatform : Platform {
  // The defaults describe an undisturbed start in console mode on Linux; each test changes only
  // the answers it is about.
  Os which = Os::linux;
  bool tray = false;
  LockResult lock = LockResult::acquired;
  bool start_fails = false;
  bool table_throws = false;
  bool tray_fails = false;
  bool icon_file_loads = true;
  // Killing a process does not remove its row, so a later listing shows the same listeners unless
  // the test changes the table.
  std::vector<TcpSocketRow> table;
  std::map<long long, ProcessOrigin> origins;  // a process not named here is unknown
  // Holds the order of the calls that act on the system. Browser calls, messages, icons and origin
  // lookups are kept apart or not recorded, so tests can compare the whole list exactly.
  std::vector<std::string> calls;
  std::vector<std::string> browser;
  std::vector<Command> started;
  std::vector<fs::path> started_in;
  std::vector<long long> killed;
  std::vector<long long> terminated;
  std::vector<std::string> printed, errors, shown;
  std::string icon_made;
  std::vector<MenuItem> tray_menu;
  std::string tooltip;
  std::function<void(FakePlatform&)> in_tray;  // what the user does while the icon is up

  Os os() const override { return which; }
  std::string system_folder() override { return "C:\\Windows\\system32"; }
  bool tray_available() override { return tray; }
  LockResult acquire_instance_lock(std::string& error) override {
    calls.push_back("lock");
    // Only a failed lock carries a text; a held one is an ordinary answer, not an error.
    if (lock == LockResult::failed) error = "no lock folder";
    return lock;
  }
  void open_browser(const std::string& url) override { browser.push_back(url); }
  std::optional<Child> start(const Command& c, const fs::path& cwd, std::string& error) override {
    // Recorded before the failure check, so a failed attempt appears in calls but not in started.
    calls.push_back("start");
    if (start_fails) {
      error = "no such program";
      return std::nullopt;
    }
    started.push_back(c);
    started_in.push_back(cwd);
    // The fixed id 4242 is how tests tell the launcher's own child from the listeners in the
    // table.
    return Child{4242, nullptr, false};
  }
  void terminate(Child& c) override {
    calls.push_back("terminate");
    terminated.push_back(c.pid);
  }
  std::vector<TcpSocketRow> tcp_sockets() override {
    calls.push_back("list");
    if (table_throws) throw std::runtime_error("no table");
    return table;
  }
  void kill_tree(long long pid) override {
    calls.push_back("kill");
    killed.push_back(pid);
  }
  ProcessOrigin process_origin(long long pid) override {
    const auto it = origins.find(pid);
    // A process without an entry gets an empty origin, standing for one that cannot be inspected.
    return it == origins.end() ? ProcessOrigin{} : it->second;
  }
  void prepare_console() override { calls.push_back("console"); }
  void print(const std::string& line) override { printed.push_back(line); }
  void print_error(const std::string& line) override { errors.push_back(line); }
  void show_error(const std::string& text) override { shown.push_back(text); }
  // Returns at once, as if the interrupt had already come, so one launch runs through both start
  // and quit.
  void wait_for_interrupt(std::vector<Child>&) override { calls.push_back("wait"); }
  Icon load_icon(const fs::path& file) override {
    // An empty icon means the file could not be loaded, on which the launcher falls back to the
    // generated image.
    if (!icon_file_loads) return {};
    icon_made = "file:" + file.filename().string();
    return std::make_shared<int>(1);
  }
  Icon make_icon(const std::vector<std::uint8_t>& rgba, int size) override {
    icon_made = "generated:" + std::to_string(size) + ":" + std::to_string(rgba.size());
    return std::make_shared<int>(2);
  }
  bool run_tray(const std::string& tip, const Icon&, const std::vector<MenuItem>& menu,
                std::string& error) override {
    calls.push_back("tray");
    if (tray_fails) {
      error = "no taskbar";
      return false;
    }
    tooltip = tip;
    // Stored before in_tray runs, because that callback finds the menu through this field.
    tray_menu = menu;
    // Without a callback the tray returns straight away, as if the icon had been closed.
    if (in_tray) in_tray(*this);
    return true;
  }
  void stop_tray() override { calls.push_back("stop_tray"); }
};

class Launcher : public kolvarine::testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    // Differs from the default 8018, so a launcher that ignored the file would be noticed.
    write_file(dir_ / "config.json", "{\"port\": 9123}");
    // A value inherited from the environment would change the server's arguments.
    unsetenv("KOLVARINE_HOST");
    // The server on the port, listening on both families, and a stranger on another port.
    os.table = {{9123, true, 777, false}, {9124, true, 888, false}, {9123, true, 777, true}};
    // The origins use the resolved path, which differs from dir_ when the temporary folder is
    // reached through a symbolic link.
    app_ = fs::weakly_canonical(dir_);
    // An origin is the program, the working directory and the parent's id.
    os.origins[777] = {(app_ / "kolvarine-server").string(), app_.string(), 1};
    os.origins[888] = {"/usr/bin/nc", "/tmp", 1};
  }
  void TearDown() override {
    std::error_code ec;
    // launch leaves the working directory inside dir_, so it is moved out before the base class
    // tears down. A failure here is ignored instead of thrown.
    fs::current_path(fs::temp_directory_path(), ec);
    AppDirTest::TearDown();
  }
  // Each call builds a new launcher on the same fake, so the records add up over several launches
  // in a test unless it clears them. start must come before main: it sets BASE_DIR and enters the
  // folder.
  int launch(std::vector<std::string> args) {
    Startownik s(os);
    start(s);
    EXPECT_EQ(s.BASE_DIR, dir_);
    EXPECT_EQ(fs::current_path(), fs::canonical(dir_));
    return main(s, args);
  }
  FakePlatform os;
  fs::path app_;
};

TEST_F(Launcher, StopAnywhereInTheArgumentsOnlyEndsTheListener) {
  EXPECT_EQ(launch({"-x", "--stop", "y"}), 0);
  // No "lock" here: stopping works while another launcher holds it. The table shows 777 on both
  // families, but it is killed once.
  EXPECT_EQ(os.calls, (std::vector<std::string>{"list", "kill"}));
  EXPECT_EQ(os.killed, (std::vector<long long>{777}));
  EXPECT_TRUE(os.browser.empty());
}

TEST_F(Launcher, StopWithNothingListeningOrNoTableStillExitsZero) {
  os.table = {{9124, true, 888, false}};
  EXPECT_EQ(launch({"--stop"}), 0);
  // The exception from reading the table must not leave main; stopping then simply finds nothing
  // to end.
  os.table_throws = true;
  EXPECT_EQ(launch({"--stop"}), 0);
  EXPECT_TRUE(os.killed.empty());
}

TEST_F(Launcher, SecondStartOpensTheRunningPanelAndStartsNothing) {
  os.lock = LockResult::held;
  EXPECT_EQ(launch({}), 0);
  EXPECT_EQ(os.browser, (std::vector<std::string>{"http://127.0.0.1:9123"}));
  // The held lock ends the launch before the port is listed or a server started.
  EXPECT_EQ(os.calls, (std::vector<std::string>{"lock"}));
}

TEST_F(Launcher, ConsoleModeStartsTheServerAndQuitsOnInterrupt) {
  setenv("KOLVARINE_HOST", "127.0.0.1", 1);
  EXPECT_EQ(launch({}), 0);
  unsetenv("KOLVARINE_HOST");
  EXPECT_EQ(
      os.printed,
      (std::vector<std::string>{"Kolvarine startuje (tryb konsolowy)... Panel: http://127.0.0.1:9123"}));
  // The first "list" looks for a foreign listener before the start; 777 is ours, so nothing is
  // said and nothing is killed yet. After the wait the second one finds 777 again and ends it,
  // then the child 4242 is terminated.
  EXPECT_EQ(os.calls, (std::vector<std::string>{"lock", "console", "list", "start", "wait", "list", "kill",
                                                "terminate"}));
  ASSERT_EQ(os.started.size(), 1u);
  EXPECT_EQ(os.started[0].argv, (std::vector<std::string>{(dir_ / "kolvarine-server").string(), "--host",
                                                          "127.0.0.1", "--port", "9123"}));
  EXPECT_EQ(os.started_in[0], dir_);
  EXPECT_TRUE(os.started[0].keep_errors) << "the server's errors reach the console";
  EXPECT_EQ(os.terminated, (std::vector<long long>{4242}));
  EXPECT_TRUE(os.errors.empty());
}

// Only this application's server is ended: told apart by its program or working directory in the
// application folder, or by a parent whose program lies there; everything else is named and stays.
TEST_F(Launcher, EndsOnlyThisApplicationsServerAndNamesAnyOtherListener) {
  const std::string app = app_.string();
  // A working directory in the folder is enough for the process itself, as with 602, but not for
  // its parent: 606 is a shell standing there, and whatever it starts may be unrelated. A parent
  // counts only by its program, as 604 does for 603.
  os.origins = {
      {601, {app + "/kolvarine-server", "/", 1}},               // the server, by its program
      {602, {"/usr/bin/python3", app + "/data", 1}},            // what a start script runs there
      {603, {"/usr/bin/python3", "/srv", 604}},                 // started by one of ours
      {604, {app + "/startownik", app, 1}},                     //
      {605, {"/usr/bin/nc", "/tmp", 606}},                      // a stranger ...
      {606, {"/bin/bash", app, 1}},                             // ... from a shell that sits in the folder
      {607, {app + "-old/kolvarine-server", app + "-old", 1}},  // another installation
  };                                                            // 608: a process whose origin cannot be read
  os.table.clear();
  // Table order sets the order of the kills and of the messages checked below.
  for (const long long pid : {601, 602, 603, 605, 607, 608}) os.table.push_back({9123, true, pid, false});
  os.table.push_back({9123, true, 0, true});  // an owner the system does not show
  // Strangers left on the port do not make the stop fail.
  EXPECT_EQ(launch({"--stop"}), 0);
  EXPECT_EQ(os.killed, (std::vector<long long>{601, 602, 603}));
  EXPECT_EQ(
      os.errors,
      (std::vector<std::string>{
          "startownik: port 9123 zajmuje inny program (PID 605), nie serwer Kolvarine; pozostawiono go",
          "startownik: port 9123 zajmuje inny program (PID 607), nie serwer Kolvarine; pozostawiono go",
          "startownik: port 9123 zajmuje inny program (PID 608), nie serwer Kolvarine; pozostawiono go",
          "startownik: port 9123 zajmuje inny program (PID nieznany), nie serwer Kolvarine; pozostawiono "
          "go"}));
}

// A stranger on the port when the launcher starts: named on the console before the server's own
// error, left alone at the interrupt; the launcher's own child is still ended.
TEST_F(Launcher, ForeignListenerAtStartIsNamedAndSurvivesTheQuit) {
  os.table = {{9123, true, 888, false}};
  EXPECT_EQ(launch({}), 0);
  EXPECT_EQ(os.printed, (std::vector<std::string>{"Kolvarine startuje (tryb konsolowy)... Panel: "
                                                  "http://127.0.0.1:9123"}));
  const std::string held =
      "startownik: port 9123 zajmuje inny program (PID 888), nie serwer Kolvarine; pozostawiono go";
  // Once from the check before the start and once at the quit, where the port is looked at again.
  EXPECT_EQ(os.errors, (std::vector<std::string>{held, held}));
  EXPECT_TRUE(os.killed.empty());
  EXPECT_EQ(os.terminated, (std::vector<long long>{4242}));
  // A listener that is the launcher's own child is ours whatever its program.
  os.table = {{9123, true, 4242, false}};
  os.errors.clear();
  EXPECT_EQ(launch({}), 0);
  // 4242 has no origin in this test, so only its being the launcher's child makes it ours at the
  // quit.
  EXPECT_EQ(os.killed, (std::vector<long long>{4242}));
  EXPECT_EQ(os.errors.size(), 1u) << "named only at start, before it was the launcher's child";
}

TEST_F(Launcher, StartScriptReplacesTheServerProgram) {
  write_file(dir_ / "start_server.sh", "exit 0\n");
  EXPECT_EQ(launch({}), 0);
  ASSERT_EQ(os.started.size(), 1u);
  EXPECT_EQ(os.started[0].argv, (std::vector<std::string>{"/bin/sh", (dir_ / "start_server.sh").string()}));
  // The Windows batch file is no start script on Linux, and the other way round.
  os.started.clear();
  // start_server.sh is still in the folder, so this launch shows that it is ignored here and the
  // server program is used.
  os.which = Os::windows;
  EXPECT_EQ(launch({}), 0);
  ASSERT_EQ(os.started.size(), 1u);
  EXPECT_NE(os.started[0].program.find("kolvarine-server.exe"), std::string::npos);
}

TEST_F(Launcher, ServerThatCannotStartIsAnErrorWithNothingRunning) {
  os.start_fails = true;
  EXPECT_EQ(launch({}), 1);
  ASSERT_EQ(os.errors.size(), 1u);
  EXPECT_NE(os.errors[0].find("no such program"), std::string::npos);
  // Without a child there is nothing to wait for, so the launch ends at once with 1.
  EXPECT_EQ(std::count(os.calls.begin(), os.calls.end(), "wait"), 0);

  os.tray = true;
  os.calls.clear();
  EXPECT_EQ(launch({}), 1);
  // In tray mode the message goes to show_error, as there may be no console to read it on.
  EXPECT_EQ(os.shown.size(), 1u);
  EXPECT_EQ(std::count(os.calls.begin(), os.calls.end(), "tray"), 0) << "no icon without a server";
}

TEST_F(Launcher, LockThatCannotBeMadeIsReportedAndTheLauncherRunsOn) {
  os.lock = LockResult::failed;
  EXPECT_EQ(launch({}), 0);
  ASSERT_EQ(os.errors.size(), 1u);
  EXPECT_NE(os.errors[0].find("no lock folder"), std::string::npos);
  // Unlike a held lock, a failed one says nothing about another launcher, so the server is still
  // started.
  EXPECT_EQ(os.started.size(), 1u);
}

TEST_F(Launcher, TrayMenuOpensEachPageAndItsLastItemQuits) {
  os.tray = true;
  // Chooses every entry from top to bottom, the quitting one last. The separator has no action,
  // hence the check before the call.
  os.in_tray = [](FakePlatform& p) {
    for (const auto& item : p.tray_menu)
      if (item.action) item.action();
  };
  // Quitting happens inside run_tray, and the call list below holds one kill and one terminate:
  // the return from the tray must not end things a second time. There is also no "console" and no
  // port check before the start, unlike in console mode.
  EXPECT_EQ(launch({}), 0);
  EXPECT_EQ(os.tooltip, "Kolvarine — http://127.0.0.1:9123");
  const auto& menu = os.tray_menu;
  ASSERT_EQ(menu.size(), 8u);
  const std::vector<std::string> labels{"Otwórz Kolvarine", "Mapa",       "Urządzenia", "Monitor",
                                        "Skan sieci",       "Instrukcja", "",           "Zatrzymaj i wyjdź"};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].label, labels[i]);
    EXPECT_EQ(menu[i].is_default, i == 0) << i;
    EXPECT_EQ(menu[i].separator, i == 6) << i;
  }
  // Six addresses for eight entries: neither the separator nor the last item opens a page.
  EXPECT_EQ(os.browser, (std::vector<std::string>{
                            "http://127.0.0.1:9123", "http://127.0.0.1:9123/mapa",
                            "http://127.0.0.1:9123/urzadzenia", "http://127.0.0.1:9123/monitor",
                            "http://127.0.0.1:9123/odkrywanie", "http://127.0.0.1:9123/instrukcja"}));
  // The server starts before the icon; quitting ends the listener, the child and the icon.
  EXPECT_EQ(os.calls,
            (std::vector<std::string>{"lock", "start", "tray", "list", "kill", "terminate", "stop_tray"}));
  EXPECT_EQ(os.killed, (std::vector<long long>{777}));
  // The folder has no static/kolva.ico, so the image is drawn: 64 * 64 pixels of 4 bytes are
  // 16384.
  EXPECT_EQ(os.icon_made, "generated:64:16384");
  EXPECT_FALSE(os.started[0].keep_errors) << "no console in tray mode";
}

TEST_F(Launcher, TrayIconFromTheInstallationOrTheGeneratedOne) {
  os.tray = true;
  // The content does not matter, as the fake's load_icon looks only at the file name and at
  // icon_file_loads.
  write_file(dir_ / "static" / "kolva.ico", "not really an icon");
  EXPECT_EQ(launch({}), 0);
  EXPECT_EQ(os.icon_made, "file:kolva.ico");
  EXPECT_TRUE(os.errors.empty());

  os.icon_file_loads = false;
  EXPECT_EQ(launch({}), 0);
  EXPECT_EQ(os.icon_made, "generated:64:16384");
  // A file that is there but cannot be loaded is reported by name, and the tray still comes up
  // with the drawn icon.
  ASSERT_EQ(os.errors.size(), 1u);
  EXPECT_NE(os.errors[0].find("kolva.ico"), std::string::npos);
}

TEST_F(Launcher, IconThatCannotBeShownLeavesNothingRunning) {
  os.tray = true;
  os.tray_fails = true;
  // By the time the tray fails the server is already running, so this path has to do the whole
  // quit itself: both the listener 777 and the child 4242 are ended before main returns 1.
  EXPECT_EQ(launch({}), 1);
  EXPECT_EQ(os.terminated, (std::vector<long long>{4242}));
  EXPECT_EQ(os.killed, (std::vector<long long>{777}));
  ASSERT_EQ(os.shown.size(), 1u);
  EXPECT_NE(os.shown[0].find("no taskbar"), std::string::npos);
}

}  // namespace
