// The libcurl set-up every client of lib/net shares; not part of its interface.
#pragma once

#include <curl/curl.h>

namespace kolvarine::net::detail {

// What the loopback guard's callbacks of one transfer share: the handle, and whether the guard
// refused an address or a name lookup.
struct CurlGuard {
  CURL* handle = nullptr;
  bool guarded = false;
};

// curl_global_init, once per process.
void curl_global();

// Sets on `h`: no signals, no proxy (never one from the environment), the loopback guard on
// every socket opened and every name looked up (its state in `*guard`, which must outlive the
// transfer), and the test connect-to map. Returns the list the map was handed over in (the
// caller frees it with curl_slist_free_all after the transfer), or nullptr.
curl_slist* apply_common(CURL* h, CurlGuard* guard);

}  // namespace kolvarine::net::detail
