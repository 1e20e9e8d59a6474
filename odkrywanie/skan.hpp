// The discovery scan and its background worker.
//
// skanuj turns the configured address ranges into a host list, finds the live hosts through a
// discovery source, gathers the SADP, WS-Discovery and DHDiscover answers once, fingerprints
// every live host (HTTP, open ports, SNMP) in a worker pool, classifies each host in ascending
// address order and records the unknown ones as candidates in `odkryte`, all database work in
// one transaction after the probing is over. uruchom_w_tle runs one scan at a time in a
// background thread and publishes its progress, last summary and last error in STAN.
#pragma once

#include "lib/json_text.hpp"
#include "odkrywanie/zrodlo.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie {

// Host list of a ranges text (as the zakresy_ip setting: comma-separated IPv4 addresses and
// networks, prefix or dotted mask): ranges in order, host addresses ascending within each,
// repeats kept; invalid entries and networks of more than 4096 addresses are skipped silently.
// IPv6 entries are not accepted (the scan orders its addresses as dotted IPv4).
std::vector<std::string> _hosty(std::string_view zakresy);

// One discovery scan; returns wynik_skanu with the keys start, zrodlo, hostow, zywych, znanych,
// nowych, ponownie, wykluczonych, sadp, nowe, onvif, dahua, koniec, in this order. `zakresy`
// empty or absent: the zakresy_ip setting is read. `path` empty: the default database file.
// Every error (a source operation, the settings, the database) propagates; the database is then
// untouched, or its transaction rolled back.
ojson skanuj(ZrodloOdkrywania& zrodlo, const std::string& user = "odkrywanie",
             const std::optional<std::string>& zakresy = std::nullopt, const std::string& path = "");

// Starts a scan of the configured ranges in a background thread and returns true, or returns
// false, changing nothing, when a scan is already running. The thread owns the source from then
// on. When the thread cannot be started, STAN shows the failure (trwa false, koniec and blad set)
// and the error is rethrown to the caller.
bool uruchom_w_tle(std::unique_ptr<ZrodloOdkrywania> zrodlo, const std::string& user = "odkrywanie",
                   const std::string& path = "");

// One consistent copy of STAN: {trwa, postep, start, koniec, wynik, blad} in this order (wynik
// null until a scan has succeeded). Taken under a short lock that the worker's writes take too;
// it never waits for a scan phase.
ojson stan_kopia();

// Sets STAN's postep (the scan's phase text).
void _ustaw_postep(const std::string& postep);

// Test seam: called with every new postep value, after it is stored (empty function: none).
void set_obserwator_postepu_for_tests(std::function<void(const std::string&)> obserwator);

}  // namespace kolvarine::odkrywanie
