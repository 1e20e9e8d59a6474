#include "odkrywanie/snmp.hpp"

#include "lib/log.hpp"
#include "lib/udp/udp.hpp"
#include "lib/utf8.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace kolvarine::odkrywanie {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

std::size_t sat_add(std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; }

// Decimal text of an unbounded non-negative number, built by repeated n = n * 2^k + chunk
// (k <= 32) over limbs of 10^9, least significant first. Answers may carry integers and OID
// arcs of any length; their text must be exact.
class big_decimal {
 public:
  void mul_add(std::uint64_t mul, std::uint64_t add) {
    std::uint64_t carry = add;
    for (auto& limb : limbs_) {
      const std::uint64_t v = limb * mul + carry;
      limb = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }

  std::string text() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;
};

// Unsigned big-endian octets in decimal; empty contents give "0".
std::string unsigned_text(std::string_view bytes) {
  big_decimal n;
  std::size_t i = 0;
  // Four octets per step keep limb * 2^32 + carry inside 64 bits.
  while (i < bytes.size()) {
    const std::size_t k = std::min<std::size_t>(4, bytes.size() - i);
    std::uint64_t chunk = 0;
    for (std::size_t j = 0; j < k; ++j) chunk = (chunk << 8) | static_cast<unsigned char>(bytes[i + j]);
    n.mul_add(std::uint64_t{1} << (8 * k), chunk);
    i += k;
  }
  return n.text();
}

// Signed big-endian two's-complement octets in decimal; empty contents give "0".
std::string signed_text(std::string_view bytes) {
  if (bytes.empty() || !(static_cast<unsigned char>(bytes[0]) & 0x80)) return unsigned_text(bytes);
  // Negative: the magnitude is the two's complement of the octets.
  std::string mag(bytes);
  for (char& c : mag) c = static_cast<char>(~static_cast<unsigned char>(c));
  for (std::size_t i = mag.size(); i-- > 0;) {
    const unsigned char c = static_cast<unsigned char>(mag[i]);
    mag[i] = static_cast<char>(c + 1);
    if (c != 0xFF) break;
  }
  std::string out = "-";
  out += unsigned_text(mag);
  return out;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
  return out;
}

// A request id drawn uniformly from 1 .. 2^31 - 1; RAND_bytes is safe to call from the scan's
// worker threads at once.
std::uint32_t new_request_id() {
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) throw blad_snmp("RAND_bytes failed");
    const std::uint32_t v =
        ((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]) &
        0x7FFFFFFFu;
    if (v != 0) return v;
  }
}

}  // namespace

std::string _ber_len(std::uint64_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string octets;
  for (std::uint64_t v = n; v; v >>= 8) octets.insert(octets.begin(), static_cast<char>(v & 0xFF));
  return static_cast<char>(0x80 | octets.size()) + octets;
}

std::string _tlv(std::uint8_t tag, std::string_view payload) {
  std::string out(1, static_cast<char>(tag));
  out += _ber_len(payload.size());
  out += payload;
  return out;
}

std::string _ber_int(std::uint64_t v) {
  if (v >= (std::uint64_t{1} << 39)) throw blad_snmp("INTEGER out of range: " + std::to_string(v));
  std::string octets;
  for (int i = 4; i >= 0; --i) octets += static_cast<char>((v >> (8 * i)) & 0xFF);
  const auto nz = octets.find_first_not_of('\0');
  octets = nz == std::string::npos ? std::string(1, '\0') : octets.substr(nz);
  if (static_cast<unsigned char>(octets[0]) & 0x80) octets.insert(octets.begin(), '\0');
  return _tlv(0x02, octets);
}

std::string _ber_oid(std::string_view oid) {
  const auto bad = [&] { return blad_snmp("invalid OID: " + std::string(oid)); };
  const auto b = oid.find_first_not_of('.');
  const auto e = oid.find_last_not_of('.');
  if (b == std::string_view::npos) throw bad();
  const std::string_view core = oid.substr(b, e - b + 1);
  std::vector<std::uint64_t> arcs;
  std::size_t i = 0;
  for (;;) {
    const auto dot = core.find('.', i);
    const auto part = core.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty()) throw bad();
    std::uint64_t v = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') throw bad();
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) throw bad();
      v = v * 10 + d;
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  // The first two arcs share one octet (every OID the system asks for starts 1.3, 0x2B); pairs
  // that would not read back as themselves, or need more than one octet, are refused.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] >= 48) throw bad();
  std::string payload(1, static_cast<char>(40 * arcs[0] + arcs[1]));
  for (std::size_t k = 2; k < arcs.size(); ++k) {
    std::string groups(1, static_cast<char>(arcs[k] & 0x7F));
    for (std::uint64_t v = arcs[k] >> 7; v; v >>= 7) {
      groups.insert(groups.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    }
    payload += groups;
  }
  return _tlv(0x06, payload);
}

element_ber _ber_read(std::string_view data, std::size_t i) {
  if (i >= data.size() || data.size() - i < 2) {
    throw blad_snmp("malformed answer: element cut short at octet " + std::to_string(i));
  }
  element_ber el;
  el.tag = static_cast<std::uint8_t>(data[i]);
  const auto first = static_cast<unsigned char>(data[i + 1]);
  std::size_t start = i + 2;
  std::size_t length = first;
  if (first & 0x80) {
    // Long form: the next n octets, as far as the data holds them. Lengths saturate instead of
    // wrapping, so a hostile length can neither overflow nor move a walk backwards.
    const std::size_t n = first & 0x7F;
    length = 0;
    for (std::size_t k = 0; k < n && start + k < data.size(); ++k) {
      const auto octet = static_cast<unsigned char>(data[start + k]);
      length = length > (kMax >> 8) ? kMax : ((length << 8) | octet);
    }
    start += n;
  }
  const std::size_t from = std::min(start, data.size());
  el.zawartosc = data.substr(from, std::min(length, data.size() - from));
  el.dalej = sat_add(start, length);
  return el;
}

std::string _ber_oid_str(std::string_view payload) {
  if (payload.empty()) return {};
  const auto b = static_cast<unsigned char>(payload[0]);
  std::string out = std::to_string(b / 40) + "." + std::to_string(b % 40);
  big_decimal n;
  std::uint64_t pending = 0;  // up to four 7-bit groups not yet folded into n
  int groups = 0;
  for (std::size_t i = 1; i < payload.size(); ++i) {
    const auto c = static_cast<unsigned char>(payload[i]);
    pending = (pending << 7) | (c & 0x7F);
    if (++groups == 4) {
      n.mul_add(std::uint64_t{1} << 28, pending);
      pending = 0;
      groups = 0;
    }
    if (!(c & 0x80)) {
      if (groups) n.mul_add(std::uint64_t{1} << (7 * groups), pending);
      out += '.';
      out += n.text();
      n = big_decimal();
      pending = 0;
      groups = 0;
    }
  }
  // An unfinished last group (top bit still set) is dropped.
  return out;
}

std::string _ber_value(std::uint8_t tag, std::string_view payload) {
  switch (tag) {
    case 0x04:
      return utf8::trim(utf8::decode_replace(payload));
    case 0x02:
      return signed_text(payload);
    case 0x41:  // Counter32
    case 0x42:  // Gauge32
    case 0x43:  // TimeTicks, kept as a count of hundredths
    case 0x46:  // Counter64
      return unsigned_text(payload);
    case 0x06:
      return _ber_oid_str(payload);
    case 0x05:  // NULL
    case 0x80:  // noSuchObject
    case 0x81:  // noSuchInstance
    case 0x82:  // endOfMibView
      return {};
    default:  // IpAddress, Opaque and anything else
      return hex_text(payload);
  }
}

std::string _snmp_zapytanie(std::uint32_t request_id, const std::vector<std::string>& oids,
                            std::string_view community) {
  std::string bindings;
  for (const auto& o : oids) bindings += _tlv(0x30, _ber_oid(o) + std::string("\x05\x00", 2));
  const std::string pdu = _tlv(0xA0, _ber_int(request_id) + _ber_int(0) + _ber_int(0) + _tlv(0x30, bindings));
  return _tlv(0x30, _ber_int(1) + _tlv(0x04, community) + pdu);
}

odpowiedz_snmp _snmp_odpowiedz(std::string_view datagram, std::uint32_t request_id) {
  const element_ber message = _ber_read(datagram, 0);
  if (message.tag != 0x30) return {};
  const std::string_view m = message.zawartosc;
  const element_ber version = _ber_read(m, 0);
  const element_ber community = _ber_read(m, version.dalej);
  const element_ber pdu = _ber_read(m, community.dalej);
  if (pdu.tag != 0xA2) return {};
  const std::string_view p = pdu.zawartosc;
  const element_ber id = _ber_read(p, 0);
  if (signed_text(id.zawartosc) != std::to_string(request_id)) return {};
  const element_ber status = _ber_read(p, id.dalej);
  if (status.zawartosc.find_first_not_of('\0') != std::string_view::npos) return {};
  const element_ber index = _ber_read(p, status.dalej);
  const element_ber bindings = _ber_read(p, index.dalej);

  odpowiedz_snmp out;
  const std::string_view v = bindings.zawartosc;
  // Every element read moves the position at least two octets on, so the walk ends.
  for (std::size_t pos = 0; pos < v.size();) {
    const element_ber vb = _ber_read(v, pos);
    pos = vb.dalej;
    const element_ber name = _ber_read(vb.zawartosc, 0);
    const element_ber value = _ber_read(vb.zawartosc, name.dalej);
    std::string text = _ber_value(value.tag, value.zawartosc);
    if (!text.empty()) out[_ber_oid_str(name.zawartosc)] = std::move(text);
  }
  return out;
}

odpowiedz_snmp snmp_get(std::string_view ip, const std::vector<std::string>& oids, std::string_view community,
                        double timeout, std::uint16_t port) {
  const std::uint32_t request_id = new_request_id();
  // Built before any socket exists, so an invalid OID fails here.
  const std::string request = _snmp_zapytanie(request_id, oids, community);
  using clk = net::udp_socket::clock;
  if (!(timeout > 0)) timeout = 0;
  if (timeout > 3600) timeout = 3600;
  try {
    net::udp_socket s;
    s.send_to(request, ip, port);
    const auto deadline =
        clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(timeout));
    while (clk::now() < deadline) {
      auto d = s.receive(deadline);
      // Only the queried agent's answer counts; anything else is dropped within the same wait.
      if (!d || d->sender != ip || d->sender_port != port) continue;
      return _snmp_odpowiedz(d->data, request_id);
    }
  } catch (const net::udp_error& e) {
    throw blad_snmp(e.what());
  }
  throw blad_snmp("timed out");
}

odpowiedz_snmp snmp(std::string_view ip, std::string_view community, double timeout, std::uint16_t port) {
  try {
    return snmp_get(ip, OID_SYSTEMU, community, timeout, port);
  } catch (const std::exception& e) {
    kolvarine::log::get("odkrywanie").debug("snmp {}: {}", ip, e.what());
    return {};
  }
}

}  // namespace kolvarine::odkrywanie
