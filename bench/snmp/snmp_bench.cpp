// The scan decodes one SNMP answer per live host. An agent's typical answer must cost next to
// nothing; a hostile datagram (one 65000-octet INTEGER or OID arc, rendered exactly in decimal)
// must stay bounded.
#include "odkrywanie/snmp.hpp"

#include <benchmark/benchmark.h>

using namespace kolvarine::odkrywanie;

namespace {

std::string answer(const std::string& value) {
  const std::string vb = _tlv(0x30, _ber_oid("1.3.6.1.2.1.1.1.0") + value);
  const std::string pdu = _tlv(0xA2, _ber_int(5) + _ber_int(0) + _ber_int(0) + _tlv(0x30, vb));
  return _tlv(0x30, _ber_int(1) + _tlv(0x04, "public") + pdu);
}

void BM_TypicalAnswer(benchmark::State& state) {
  const std::string m = answer(_tlv(0x04, "Linux IPC 3.10.0 #1 SMP armv7l"));
  for (auto _ : state) benchmark::DoNotOptimize(_snmp_odpowiedz(m, 5));
}
BENCHMARK(BM_TypicalAnswer);

void BM_HostileInteger(benchmark::State& state) {
  const std::string m = answer(_tlv(0x02, std::string(65000, '\x7f')));
  for (auto _ : state) benchmark::DoNotOptimize(_snmp_odpowiedz(m, 5));
}
BENCHMARK(BM_HostileInteger)->Unit(benchmark::kMillisecond);

void BM_HostileOidArc(benchmark::State& state) {
  const std::string m = answer(_tlv(0x06, "\x2b" + std::string(64999, '\xff') + "\x7f"));
  for (auto _ : state) benchmark::DoNotOptimize(_snmp_odpowiedz(m, 5));
}
BENCHMARK(BM_HostileOidArc)->Unit(benchmark::kMillisecond);

}  // namespace
