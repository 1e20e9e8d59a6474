// One fuzz input for the strict list reader: the text of a list file. It reads as a table or
// fails with csv::Error; a table written back with every field quoted reads as the same table,
// and every field the import reads as a number gives a number or csv::Error.
#pragma once

#include "lib/csv.hpp"
#include "lib/testing/fuzz.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::csv::fuzz {

using kolvarine::fuzz::sprawdz;

inline std::string zapisz_rekord(const std::vector<std::string>& pola) {
  std::string out;
  for (std::size_t i = 0; i < pola.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (const char c : pola[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "\r\n";
}

inline void lista(std::string_view tekst) {
  Table t;
  try {
    t = parse(tekst, "lista.csv");
  } catch (const Error& e) {
    sprawdz(std::string_view(e.what()).starts_with("lista.csv"), "an error names the file");
    return;
  }
  // Numbers are read as the import reads them: field by field until the first that is none,
  // which ends a run.
  std::size_t ostatni = 0;
  bool liczby = true;
  for (const Record& r : t.rows) {
    sprawdz(r.line > ostatni, "records in line order");
    ostatni = r.line;
    for (std::size_t k = 0; liczby && k < t.header.size(); ++k) {
      try {
        to_int(t.get(r, t.header[k]), t.file, r.line, t.header[k]);
      } catch (const Error&) {
        liczby = false;
      }
    }
  }
  // An empty header row reads as no record at all: there is nothing to write back.
  if (t.header.empty()) return;
  std::string znowu = zapisz_rekord(t.header);
  for (const Record& r : t.rows) znowu += zapisz_rekord(r.fields);
  const Table u = parse(znowu, "lista.csv");
  sprawdz(u.header == t.header && u.rows.size() == t.rows.size(), "list round trip: shape");
  for (std::size_t i = 0; i < t.rows.size(); ++i)
    sprawdz(u.rows[i].fields == t.rows[i].fields, "list round trip: fields");
}

inline std::vector<std::string> nasiona_list() {
  return {
      "\xEF\xBB\xBFip,mac,model,sn,fw,type,boot,http,port,dhcp,mask,gateway\r\n"
      "10.1.0.1,bc-ad-28-00-00-01,DS-7608NI-K2,SN1,V4.1,NVR,1970-01-01 08:00:00,80,8000,OFF,255.255.0.0,"
      "10.1.0.254\r\n10.1.0.5,bc-ad-28-00-00-05,,SN5,,,,,,,,\r\n",
      "nvr,ch,ip,srcPort,name,proto,model,sn,fw,online\n10.2.0.1,05,10.2.1.5,,  Plac Wolnosci  "
      ",ONVIF,IPC,SN5,V1,"
      "True\n\n,,,\n",
      "a,b,a\n\"x,\"\"y\"\"\nz\",\" 7 \"\r\n-9223372036854775808,+5\n",
      "\"unterminated\n",
      "a\n\"x\"y\n",
      "a\r\rb\n",
  };
}

inline const std::vector<std::string>& kawalki_list() {
  static const std::vector<std::string> k = {",",
                                             "\"",
                                             "\"\"",
                                             "\r\n",
                                             "\n",
                                             "\r",
                                             "\xEF\xBB\xBF",
                                             " ",
                                             "+",
                                             "-",
                                             "9223372036854775807",
                                             "0",
                                             "\xC3",
                                             "\xF0\x9F\x98\x80",
                                             "\xED\xA0\x80"};
  return k;
}

}  // namespace kolvarine::csv::fuzz
