// _xml_tekst and _z_onvif_czas on hostile bodies of 1 to 8 MiB: thousands of start tags
// without an end tag, a start tag without ">", long prefixes without ":", a UTCDateTime block
// without its end, and an ordinary answer with the element at its very end. Goal (Release):
// under 20 ms each at 2 MiB, and 4 MiB within 2.2 times the 2 MiB time (1 and 8 MiB show the
// growth beyond that pair).
#include "monitor/klienci.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using kolvarine::monitor::_xml_tekst;
using kolvarine::monitor::_z_onvif_czas;

std::string powtorz(const std::string& s, std::size_t rozmiar) {
  std::string out;
  out.reserve(rozmiar + s.size());
  while (out.size() < rozmiar) out += s;
  return out;
}

std::string tresc(int rodzaj, std::size_t rozmiar) {
  switch (rodzaj) {
    case 0:  // start tags that are never closed
      return powtorz("<tt:Model>x<tt:UTCDateTime>", rozmiar);
    case 1:  // one start tag whose ">" never comes, then more of them
      return "<tt:Model " + powtorz("a=\"1\" <Model <tt:UTCDateTime ", rozmiar);
    case 2:  // long prefixes without ":"
      return powtorz("<" + std::string(4000, 'p') + "-q", rozmiar);
    case 3:  // a clock block without its end
      return "<tt:UTCDateTime>" + powtorz("<tt:Year>2026</tt:Year><tt:Month>", rozmiar);
    default:  // an ordinary answer, the elements at the very end
      return powtorz("<tt:Other>value</tt:Other>\n", rozmiar) +
             "<tt:Model>M</tt:Model><tt:UTCDateTime><tt:Year>2026</tt:Year><tt:Month>1</tt:Month><tt:Day>2</"
             "tt:Day>"
             "<tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute><tt:Second>5</tt:Second></tt:UTCDateTime>";
  }
}

void BM_XmlTekst(benchmark::State& state) {
  const std::string t =
      tresc(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(_xml_tekst(t, "Model"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}

void BM_OnvifCzas(benchmark::State& state) {
  const std::string t =
      tresc(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(_z_onvif_czas(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}

}  // namespace

BENCHMARK(BM_XmlTekst)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 4, 8}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnvifCzas)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 4, 8}})->Unit(benchmark::kMillisecond);
