// A register of realistic size for the page benchmarks and the browser tests: sites, devices,
// links, history, alerts and discovered devices written through the data store's schema into a
// database file that init_db has prepared. The same sizes always give the same rows.
//
// Every device address lies in 127.0.0.0/8, so nothing that reads the register (a scan started
// by mistake included) can reach another host.
#pragma once

#include <string>

namespace kolvarine::bench {

struct SeedSizes {
  int sites = 150;
  int devices = 1000;
  int links = 400;  // of which `radio_links` radio links between antennas
  int radio_links = 200;
  int history = 5000;
  int alerts = 300;
  int discovered = 200;
};

// A small register for pages that are looked at, not measured.
inline SeedSizes small_seed() { return {12, 60, 30, 12, 80, 20, 10}; }

// Creates the schema when needed (init_db) and adds the rows in one transaction. The database
// should hold no sites or devices yet; ids then run from 1 in the order written.
void seed_register(const std::string& db_path, const SeedSizes& sizes = {});

// Channel assignments on a seeded register: `hosts` host devices (recorders first, then other
// devices that are not cameras, by id) with `per_host` numbered assignments each; every fifth
// has a camera outside the register (kamera_ip only), the others cycle through the cameras.
void seed_assignments(const std::string& db_path, int hosts, int per_host);

// What the history, search, warehouse and audit log benchmarks add to a seeded register: audit
// entries, devices taken out of service (the first ones by id, replacing the register's own
// status mix so the counts are exact), a few entries of a rare history type, and an address
// range appended to zakresy_ip.
struct PageExtras {
  int audit = 20000;
  int out_of_service = 300;  // in store, under repair or broken, in turn
  int liquidated = 150;
  int rare_history = 20;                      // history entries of the type "likwidacja"
  std::string extra_range = "127.20.0.0/20";  // covers the register's device addresses
};

// Run after seed_register on the same file; one transaction.
void seed_page_extras(const std::string& db_path, const PageExtras& extras = {});

}  // namespace kolvarine::bench
