// 100 devices on 127.0.0.x (40 ISAPI recorders, 40 Dahua recorders, 20 airOS radios over TLS),
// each mapped to a loopback fake that answers every request (Digest challenges and redirects
// included) after 2 ms, polled one after another through the live source. Beside each device the
// same exchanges are made by a bare libcurl easy handle (a new one per request, as the source
// does; the radio's cookies shared between its requests): that is what the device itself costs.
// Counters: per-device times of the source and of the reference (p50, p95, ms), the median and
// p95 of the per-device difference over all kinds and its median per kind, and the median
// difference of the calling thread's CPU time (the client's own work, whatever the load on the
// machine: the fakes run on threads of their own); the goal is a median difference of at most
// 0.3 ms.
#include "lib/net/http_client.hpp"
#include "lib/testing/auth_fakes.hpp"
#include "lib/testing/fake_servers.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt = kolvarine::testing;
namespace net = kolvarine::net;
using kolvarine::monitor::ZrodloSieci;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The delay applies to each reply, not to each device. A Digest request needs two replies, the
// challenge and the answer, so an ISAPI device with two requests waits 8 ms and a Dahua device
// with five waits 20 ms.
constexpr auto kOpoznienie = 2ms;
const char* kLogin = "admin";
const char* kHaslo = "haslo-1";

// The wrapper goes around the complete handler, authentication included, so the 401 challenges are
// delayed like any other reply.
kt::Handler po_czasie(kt::Handler h) {
  return [h = std::move(h)](const kt::FakeRequest& r) {
    kt::FakeReply odp = h(r);
    odp.delay = kOpoznienie;
    return odp;
  };
}

// The whole target is compared, query string included, and anything else gets a 404. The handler
// owns its map, so it does not depend on the caller's copy.
kt::Handler trasy(std::map<std::string, kt::FakeReply> odp) {
  return [odp = std::move(odp)](const kt::FakeRequest& r) -> kt::FakeReply {
    const auto it = odp.find(r.target);
    return it == odp.end() ? kt::FakeReply{404, {}, ""} : it->second;
  };
}

// Channels 3 and 6 are offline, the other six online.
std::string kanaly_isapi() {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InputProxyChannelStatusList version=\"2.0\" "
      "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">";
  for (int i = 1; i <= 8; ++i)
    x += "<InputProxyChannelStatus><id>" + std::to_string(i) + "</id><online>" + (i % 3 ? "true" : "false") +
         "</online></InputProxyChannelStatus>";
  return x + "</InputProxyChannelStatusList>";
}

// The map has two uses: the fake answers from it, and the reference requests each key in it. A
// path added here is also charged to the reference, so it should hold just what the source asks
// for, or the comparison is no longer like for like.
const std::map<std::string, kt::FakeReply> kIsapi = {
    {"/ISAPI/ContentMgmt/InputProxy/channels/status", {200, {}, kanaly_isapi()}},
    {"/ISAPI/System/status",
     {200,
      {},
      "<DeviceStatus "
      "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><currentDeviceTime>2026-12-26T10:00:00"
      "</currentDeviceTime><deviceUpTime>86400</deviceUpTime><MemoryList><Memory><memoryUsage>300</"
      "memoryUsage>"
      "<memoryAvailable>212.5</memoryAvailable></Memory></MemoryList></DeviceStatus>"}},
};

// Indexes and channel numbers both start at 0 here; channels 0, 3 and 6 are disconnected.
std::string stany_dahua() {
  std::string t;
  for (int i = 0; i < 8; ++i)
    t += "states[" + std::to_string(i) + "].channel=" + std::to_string(i) + "\r\nstates[" +
         std::to_string(i) + "].connectionState=" + (i % 3 ? "Connected" : "Disconnected") + "\r\n";
  return t;
}

// UniqueChannel takes the same values 0 to 7 as the channel field of the state list, so the two
// answers describe the same eight cameras.
std::string kamery_dahua() {
  std::string t;
  for (int i = 0; i < 8; ++i) {
    const std::string g = "camera[" + std::to_string(i) + "].";
    t += g + "DeviceInfo.Address=10.0.0." + std::to_string(i + 10) + "\r\n" + g + "DeviceInfo.Name=Kamera " +
         std::to_string(i) + "\r\n" + g + "DeviceInfo.DeviceType=IPC-HFW2431S\r\n" + g +
         "UniqueChannel=" + std::to_string(i) + "\r\n" + g + "Enable=true\r\n";
  }
  return t;
}

// As with the recorders above, the reference walks these keys, so a Dahua device costs it five
// requests.
const std::map<std::string, kt::FakeReply> kDahua = {
    {"/cgi-bin/LogicDeviceManager.cgi?action=getCameraState&uniqueChannels=-1", {200, {}, stany_dahua()}},
    {"/cgi-bin/LogicDeviceManager.cgi?action=getCameraAll", {200, {}, kamery_dahua()}},
    {"/cgi-bin/storageDevice.cgi?action=getDeviceAllInfo",
     {200,
      {},
      "list.info[0].Detail[0].TotalBytes=4000787030016\r\nlist.info[0].Detail[0].UsedBytes="
      "3000000000000\r\n"}},
    {"/cgi-bin/global.cgi?action=getCurrentTime", {200, {}, "result=2026-12-26 10:00:00\r\n"}},
    {"/cgi-bin/magicBox.cgi?action=getUpTime", {200, {}, "info.TotalUpTime=86400\r\n"}},
};

const char* kStatusAirOs =
    R"({"host": {"hostname": "AP-1", "uptime": 86400, "fwversion": "WA.v8.7.11", "devmodel": "LiteBeam 5AC"}, )"
    R"("wireless": {"mode": "ap-ptmp", "essid": "net", "frequency": 5500, "chanbw": 20, "sta": [)"
    R"({"mac": "aa:bb:cc:00:00:01", "lastip": "10.0.0.2", "signal": -60, "chainrssi": [-61, -62], "tx_idx": 7, )"
    R"("rx_idx": 7, "remote": {"signal": -59, "chainrssi": [-60, -61], "distance": 400}}]}, )"
    R"("interfaces": [{"ifname": "eth0", "status": {"speed": 1000, "plugged": true}}]})";

// The reply depends on the target alone; neither the cookie nor the form is looked at. The
// redirect after the login adds one more exchange, so a radio costs four replies, 8 ms of delay.
kt::Handler radio() {
  return [](const kt::FakeRequest& r) -> kt::FakeReply {
    if (r.target == "/") return {200, {{"Set-Cookie", "AIROS_SESSIONID=s1; Path=/"}}, "<html></html>"};
    if (r.target == "/api/auth") return {302, {{"Location", "/index.cgi"}}, ""};
    if (r.target == "/index.cgi") return {200, {}, "<html>ok</html>"};
    if (r.target == "/status.cgi") return {200, {{"Content-Type", "application/json"}}, kStatusAirOs};
    return {404, {}, ""};
  };
}

// The kind selects the port, the fake, the call on the source and the reference requests. Several
// of these choices treat whatever is neither isapi nor dahua as a radio, so a new kind needs its
// own branch in each.
enum class Rodzaj { isapi, dahua, airos };

struct Urzadzenie {
  std::string ip;
  Rodzaj rodzaj;
};

// --- the reference: the same exchanges through a bare easy handle ---

size_t do_tekstu(char* p, size_t s, size_t n, void* u) {
  // libcurl may deliver a body in several pieces, hence the append. Returning anything but the
  // number of bytes received would abort the transfer.
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// Owns the address list and frees it at the end of a round. libcurl does not copy the list, so it
// must outlive each handle that uses it; the handles live only inside zadanie. The object must not
// be copied, or the list would be freed twice.
struct Odniesienie {
  curl_slist* connect_to = nullptr;
  ~Odniesienie() { curl_slist_free_all(connect_to); }

  // Sends a GET, or a POST when a body is given, and returns the HTTP status. Passing a share in
  // ciastka also selects the settings for the radio: cookies, redirects and no certificate check.
  long zadanie(const std::string& url, bool digest, CURLSH* ciastka = nullptr,
               const std::string* post = nullptr) {
    CURL* h = curl_easy_init();
    std::string tresc;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, do_tekstu);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &tresc);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
    if (digest) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
      curl_easy_setopt(h, CURLOPT_USERNAME, kLogin);
      curl_easy_setopt(h, CURLOPT_PASSWORD, kHaslo);
    }
    if (ciastka) {
      curl_easy_setopt(h, CURLOPT_SHARE, ciastka);
      // This switches on the cookie engine of the new handle; the cookies themselves come from the
      // share.
      curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // libcurl keeps only the pointer, so the text must stay alive until the transfer is over; the
    // caller holds it in a local.
    if (post) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->c_str());
    // Only a failed transfer throws. A 401 or 404 is a completed transfer for libcurl and comes
    // back as the status.
    if (curl_easy_perform(h) != CURLE_OK) throw std::runtime_error("reference request failed: " + url);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
  }

  void urzadzenie(const Urzadzenie& u) {
    if (u.rodzaj == Rodzaj::isapi) {
      for (const auto& [cel, odp] : kIsapi) zadanie("http://" + u.ip + cel, true);
    } else if (u.rodzaj == Rodzaj::dahua) {
      for (const auto& [cel, odp] : kDahua) zadanie("http://" + u.ip + cel, true);
    } else {
      // Each request uses a new handle, so the share is what carries the session cookie from the
      // first page to the login and on to the status. It is released after the last request, when
      // no handle uses it any more.
      CURLSH* s = curl_share_init();
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      const std::string form = net::form_encode({{"username", kLogin}, {"password", kHaslo}});
      zadanie("https://" + u.ip + "/", false, s);
      zadanie("https://" + u.ip + "/api/auth", false, s, &form);
      zadanie("https://" + u.ip + "/status.cgi", false, s);
      curl_share_cleanup(s);
    }
  }
};

// CPU time of the calling thread, in ms: what the client itself spends, whatever the load on the
// machine (the fakes run on threads of their own).
double cpu_watku_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Works on a sorted copy and takes the nearest element without interpolation: with 1,000 values p
// = 0.5 gives index 500 and p = 0.95 index 949. The vector must not be empty, since size() - 1
// would wrap around.
double percentyl(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_ZrodloSieci(benchmark::State& state) {
  // The global set-up comes before the fakes and the first handle, while no other thread of this
  // benchmark is running.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Urzadzenie> urz;
  for (int i = 0; i < 100; ++i)
    urz.push_back({"127.0.0." + std::to_string(101 + i), i < 40   ? Rodzaj::isapi
                                                         : i < 80 ? Rodzaj::dahua
                                                                  : Rodzaj::airos});
  std::vector<double> zrodlo, odniesienie, roznica, roznica_cpu;
  std::map<Rodzaj, std::vector<double>> roznice;
  for (auto _ : state) {
    // Fresh fakes for each round, so their finished connection threads are joined in between.
    kt::FakeHttpServer isapi(po_czasie(kt::digest_auth(kLogin, kHaslo, trasy(kIsapi))));
    kt::FakeHttpServer dahua(po_czasie(kt::digest_auth(kLogin, kHaslo, trasy(kDahua))));
    kt::FakeHttpServer airos(po_czasie(radio()), true);
    // New fakes may listen on other ports, so the mappings of the previous round have to go before
    // new ones are added.
    net::clear_test_connect_to();
    Odniesienie ref;
    for (const auto& u : urz) {
      const int port = u.rodzaj == Rodzaj::airos ? 443 : 80;
      const int cel = u.rodzaj == Rodzaj::isapi   ? isapi.port()
                      : u.rodzaj == Rodzaj::dahua ? dahua.port()
                                                  : airos.port();
      net::add_test_connect_to(u.ip, port, cel);
      ref.connect_to = curl_slist_append(
          ref.connect_to, (u.ip + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(cel)).c_str());
    }
    ZrodloSieci z;
    // The flag is flipped before use, so devices with an even index ask the source first. Each
    // kind has an even count, so both orders occur equally often within it.
    bool najpierw_zrodlo = false;
    for (const auto& u : urz) {
      // The order alternates, so neither side profits from running second on a warm fake.
      najpierw_zrodlo = !najpierw_zrodlo;
      std::optional<kolvarine::ojson> wynik;
      double cpu_zrodla = 0, cpu_curl = 0;
      auto zrodlo_pyta = [&] {
        const double c = cpu_watku_ms();
        const auto t = Clock::now();
        if (u.rodzaj == Rodzaj::airos) {
          wynik = z.airos_status(u.ip, kLogin, kHaslo);
        } else {
          wynik = z.nvr_status(u.ip, kLogin, kHaslo, u.rodzaj == Rodzaj::isapi ? "Hikvision" : "Dahua");
        }
        // The wall clock is read inside the two CPU readings, so their cost does not enter the
        // wall time. Both lambdas read the clocks in the same order, which keeps the difference
        // fair.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        cpu_zrodla = cpu_watku_ms() - c;
        return ms;
      };
      auto curl_pyta = [&] {
        const double c = cpu_watku_ms();
        const auto t = Clock::now();
        ref.urzadzenie(u);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        cpu_curl = cpu_watku_ms() - c;
        return ms;
      };
      double s = 0, r = 0;
      if (najpierw_zrodlo) {
        s = zrodlo_pyta();
        r = curl_pyta();
      } else {
        r = curl_pyta();
        s = zrodlo_pyta();
      }
      // An error reply can come back much faster than a real one, so it must not enter the
      // samples. SkipWithError does not leave the function by itself, hence the return.
      if (!wynik || wynik->contains("_blad")) {
        state.SkipWithError(("no answer from " + u.ip).c_str());
        return;
      }
      benchmark::DoNotOptimize(wynik);
      odniesienie.push_back(r);
      zrodlo.push_back(s);
      // The difference is taken per device, from two measurements made back to back: 8.9 ms
      // against 8.7 ms gives 0.2 ms. The median of these values is in general not the difference
      // of the two medians.
      roznica.push_back(s - r);
      roznica_cpu.push_back(cpu_zrodla - cpu_curl);
      roznice[u.rodzaj].push_back(s - r);
    }
  }
  net::clear_test_connect_to();
  state.counters["zrodlo_p50_ms"] = percentyl(zrodlo, 0.5);
  state.counters["zrodlo_p95_ms"] = percentyl(zrodlo, 0.95);
  state.counters["curl_p50_ms"] = percentyl(odniesienie, 0.5);
  state.counters["curl_p95_ms"] = percentyl(odniesienie, 0.95);
  state.counters["roznica_p50_ms"] = percentyl(roznica, 0.5);
  state.counters["roznica_p95_ms"] = percentyl(roznica, 0.95);
  state.counters["roznica_cpu_p50_ms"] = percentyl(roznica_cpu, 0.5);
  state.counters["roznica_p50_isapi_ms"] = percentyl(roznice[Rodzaj::isapi], 0.5);
  state.counters["roznica_p50_dahua_ms"] = percentyl(roznice[Rodzaj::dahua], 0.5);
  state.counters["roznica_p50_airos_ms"] = percentyl(roznice[Rodzaj::airos], 0.5);
}

}  // namespace

// Ten rounds give 1,000 samples: 400 for each recorder kind and 200 for the radios. The iteration
// time also covers starting the fakes and the reference requests, so the counters are the figures
// to read.
BENCHMARK(BM_ZrodloSieci)->Iterations(10)->Unit(benchmark::kMillisecond);
