// Renders one template of a folder with a JSON context, over and over for a given time, and
// prints the renders per second. With --print it renders once and writes the page to stdout
// (compare.py checks that the page equals python3-jinja2's before it compares speeds). With
// --table KEY the context's list KEY (objects with the same members) is handed over as a result
// table instead, as the application hands query rows to its pages.
//
//   tmpl_bench --dir DIR --template NAME --data FILE.json [--table KEY] [--seconds S] [--print]
#include "lib/json_text.hpp"
#include "lib/tmpl/engine.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The benchmark's own filter (signal level to a style class): the registration path is
// measured like the application's filters are used.
kolvarine::ojson signal_class(const kolvarine::ojson& v, const std::vector<kolvarine::ojson>&) {
  if (!v.is_number()) return "";
  const double d = v.get<double>();
  return d >= -60 ? "ok" : d >= -70 ? "sredni" : "zly";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, name, data_file, table_key;
  double seconds = 2.0;
  bool print = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir")
      dir = next();
    else if (a == "--template")
      name = next();
    else if (a == "--data")
      data_file = next();
    else if (a == "--table")
      table_key = next();
    else if (a == "--seconds")
      seconds = std::atof(next().c_str());
    else if (a == "--print")
      print = true;
    else {
      std::cerr << "usage: tmpl_bench --dir DIR --template NAME --data FILE [--table KEY] [--seconds S] "
                   "[--print]\n";
      return 2;
    }
  }
  if (dir.empty() || name.empty() || data_file.empty()) {
    std::cerr
        << "usage: tmpl_bench --dir DIR --template NAME --data FILE [--table KEY] [--seconds S] [--print]\n";
    return 2;
  }
  std::ifstream in(data_file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  kolvarine::ojson context = kolvarine::parse_json(buf.str());
  kolvarine::tmpl::Table table;
  kolvarine::tmpl::RowList list;
  kolvarine::tmpl::PageRows rows;
  if (!table_key.empty()) {
    const kolvarine::ojson items = std::move(context[table_key]);
    context.erase(table_key);
    std::vector<std::string> columns;
    if (!items.empty()) {
      for (const auto& kv : items[0].items()) columns.push_back(kv.key());
    }
    table = kolvarine::tmpl::Table(columns);
    for (const auto& item : items) {
      const auto r = table.add_row();
      for (std::size_t c = 0; c < table.width(); ++c) table.at(r, c) = item[table.name(c)];
    }
    list = kolvarine::tmpl::RowList(table);
    rows.push_back({table_key, &list});
  }

  kolvarine::tmpl::Engine engine(dir);
  engine.add_filter("poziom", signal_class);
  try {
    if (print) {
      std::cout << engine.render(name, context, rows);
      return 0;
    }
    std::size_t bytes = engine.render(name, context, rows).size();  // parse and warm up
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    long n = 0;
    double elapsed = 0;
    do {
      bytes = engine.render(name, context, rows).size();
      ++n;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("renders=%ld seconds=%.3f per_second=%.1f page_bytes=%zu\n", n, elapsed, n / elapsed, bytes);
  } catch (const kolvarine::tmpl::TemplateError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
