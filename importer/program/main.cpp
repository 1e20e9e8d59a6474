// kolvarine-import: creates or migrates the database of the application directory, imports the
// default site folder and prints the summary as JSON (one space of indent per level).
#include "database/database.hpp"
#include "importer/importer.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main() {
  try {
    kolvarine::database::init_db();
    kolvarine::ojson wynik = kolvarine::importer::importuj();
    std::string text = kolvarine::to_json_text(wynik, false, 1) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    for (char& c : msg)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "kolvarine-import: błąd importu: %s\n", msg.c_str());
    return 1;
  }
}
