#include "importer/tests/fixture.hpp"

namespace kolvarine::importer {
namespace {

using testing::ImportTest;
using FullSiteTest = ImportTest;

// Every table the import writes, as text, without the columns that change on every run.
std::string dump(const std::string& path) {
  return database::db(path, [](database::Connection& c) {
    std::string out;
    for (const char* t : {"urzadzenia", "lokalizacje", "polaczenia", "przypisania", "historia"}) {
      for (auto& r : c.query(std::string("SELECT * FROM ") + t + " ORDER BY id")) {
        r.erase("ostatnio_widziano");
        if (std::string(t) == "polaczenia" || std::string(t) == "przypisania") r.erase("zmodyfikowano");
        out += std::string(t) + " " + to_json_text(r) + "\n";
      }
    }
    return out;
  });
}

TEST_F(FullSiteTest, ImportedTwice) {
  testing::write_full_site(folder_, testing::test_instalacja());
  ojson first = run();
  EXPECT_EQ(to_json_text(first),
            "{\"urzadzenia_nowe\": 11, \"urzadzenia_zaktualizowane\": 3, \"lokalizacje_nowe\": 5, "
            "\"polaczenia_nowe\": 2, \"przypisania\": 9, \"bledy\": []}");
  // A few of the values the steps meet one another on.
  EXPECT_EQ(scalar("SELECT count(*) FROM historia WHERE typ='polaczenie'"), 2);
  EXPECT_EQ(scalar("SELECT l.nazwa FROM urzadzenia u JOIN lokalizacje l ON l.id=u.lokalizacja_id WHERE "
                   "u.ip='10.20.1.1'"),
            "Ratusz");  // the confirmed entry takes the live site of that name as it is
  EXPECT_EQ(
      scalar("SELECT l.nazwa FROM urzadzenia u JOIN lokalizacje l ON l.id=u.lokalizacja_id WHERE u.ip=?",
             {testing::test_instalacja().DEKODER_IP}),
      "Nieprzypisane");
  EXPECT_EQ(scalar("SELECT count(*) FROM przypisania WHERE kamera_id IS NULL"), 1);
  std::string before = dump(path_);

  ojson second = run();
  EXPECT_EQ(to_json_text(second),
            "{\"urzadzenia_nowe\": 0, \"urzadzenia_zaktualizowane\": 0, \"lokalizacje_nowe\": 0, "
            "\"polaczenia_nowe\": 0, \"przypisania\": 9, \"bledy\": []}");
  EXPECT_EQ(count("historia"), 18);
  sql("DELETE FROM historia WHERE id=(SELECT max(id) FROM historia)");
  EXPECT_EQ(dump(path_), before);
}

}  // namespace
}  // namespace kolvarine::importer
