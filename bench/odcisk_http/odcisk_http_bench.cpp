// The page text and title of a fingerprint on a body of the fetch limit (2 MiB): an ordinary
// page, and two bodies built to make a backtracking pattern search quadratic (many "<" without
// a ">", many "<title>" without a closing tag). All three must stay linear.
#include "odkrywanie/zrodlo_sieci.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr std::size_t ROZMIAR = 2u << 20;

std::string powtorz(const std::string& s) {
  std::string out;
  while (out.size() < ROZMIAR) out += s;
  return out;
}

const std::string& tresc(int rodzaj) {
  static const std::string zwykla =
      "<html><head><title>Kamera IP</title></head><body>" +
      powtorz("<div class=\"row\"><span>Ustawienia sieci</span>  <a href=\"/x\">więcej</a></div>\n");
  static const std::string otwarte = powtorz("<");
  static const std::string tytuly = powtorz("<title>");
  return rodzaj == 0 ? zwykla : rodzaj == 1 ? otwarte : tytuly;
}

void BM_TekstStrony(benchmark::State& state) {
  const std::string& t = tresc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kolvarine::odkrywanie::_tekst_strony(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}

void BM_TytulStrony(benchmark::State& state) {
  const std::string& t = tresc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kolvarine::odkrywanie::_tytul_strony(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}

}  // namespace

BENCHMARK(BM_TekstStrony)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TytulStrony)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
