// The background work of monitoring: one worker thread per scan, at most one at a time, the
// scheduler thread that starts a live network scan when the interval setting has passed, and the
// alarm e-mail sent after every scan.
#pragma once

#include "monitor/zrodlo.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kolvarine::net {
struct SmtpOptions;
}

namespace kolvarine::monitor {

// Starts a scan of every active device in the background thread "monitor" and returns true, or
// returns false, changing nothing, when a scan is already running. The thread owns the source.
// After the scan the alarm e-mail is sent (powiadom). STAN shows the run: trwa, start, koniec,
// postep, the last good summary and the last error. When the thread cannot be started, STAN shows
// the failure (trwa false, koniec and blad set) and the error is rethrown to the caller.
bool uruchom_w_tle(std::unique_ptr<ZrodloMonitora> zrodlo, const std::string& user = "monitor",
                   const std::string& path = "");

// Makes the source of a scheduled scan.
using FabrykaZrodla = std::function<std::unique_ptr<ZrodloMonitora>()>;

// One scheduler: its clock (seconds since the epoch), its source factory (by default the live
// network source with its default time-out) and the time it last started a scan.
struct Harmonogram {
  std::string path;
  std::function<double()> zegar;
  FabrykaZrodla fabryka;
  double ostatnia = 0.0;

  explicit Harmonogram(std::string path = "");

  // One pass: reads the interval "monitor_interwal_min" (minutes, 0 = off); when it is positive,
  // at least that long has passed since this scheduler last started a scan and no scan runs,
  // starts one as "harmonogram". Every error is logged as a warning "harmonogram: ...", never
  // thrown.
  void przebieg();
};

// Starts the scheduler thread "monitor-sched" on the first call in the process: a pass at once,
// then one every 60 seconds. Later calls do nothing.
void start_harmonogram(const std::string& path = "");

// Sends the open, not yet mailed "alarm" alerts, one message per infrastructure, and marks the
// sent ones. Returns the number of alerts whose message was sent. No mail without smtp_host.
std::int64_t powiadom(const std::string& path = "");

// Sends one plain-text UTF-8 message through the SMTP server of the settings. Throws
// std::runtime_error with the cause on any failure (never the password); returns true.
bool wyslij_mail(const std::string& do_, const std::string& temat, const std::string& tresc,
                 const std::string& path = "");

// Test seam: called with the SMTP options of every wyslij_mail before it connects (a CA file,
// shorter time-outs); empty: none.
void set_smtp_options_for_tests(std::function<void(net::SmtpOptions&)> f);

// Test seam: the function the worker calls after a scan in place of powiadom (empty: powiadom).
void set_powiadamianie_for_tests(std::function<std::int64_t(const std::string&)> f);

}  // namespace kolvarine::monitor
