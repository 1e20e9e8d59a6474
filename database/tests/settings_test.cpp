/*
 * Checks the settings table through its public functions and, beside them, through raw rows and
 * file bytes. Ordinary keys are stored as given, while non-empty passwords are encrypted with a
 * key kept in a file in the application directory. Reading turns them back into plain text. Each
 * test starts from init_db, so the default rows exist and a plain UPDATE can reach them.
 */
#include "database/tests/fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace kolvarine::database {
namespace {

class SettingsTest : public testing::TempBase {
 protected:
  void SetUp() override {
    TempBase::SetUp();
    init_db(path_);
  }
  // Reads the column directly, past the decryption in get_setting, so the tests see what is really
  // stored.
  std::string raw(const std::string& key) {
    return db(path_, [&](Connection& c) {
      return c.scalar("SELECT wartosc FROM ustawienia WHERE klucz=?", {key}).get<std::string>();
    });
  }
  // Binary mode keeps the bytes unchanged; a file that cannot be opened reads as an empty string.
  std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(SettingsTest, GetSetAndInt) {
  EXPECT_EQ(get_setting("brak", "dom", path_), "dom");
  EXPECT_EQ(get_int("brak", 7, path_), 7);
  set_setting("pusty", "", path_);
  EXPECT_EQ(get_setting("pusty", "dom", path_), "");
  // A stored empty text counts as a value for get_setting but not as a number, so get_int falls
  // back to 7.
  EXPECT_EQ(get_int("pusty", 7, path_), 7);
  set_setting("liczba", 42, path_);
  // The second write replaces the first, leaving a single row with -5.
  set_setting("liczba", -5, path_);
  EXPECT_EQ(raw("liczba"), "-5");
  EXPECT_EQ(count("SELECT count(*) FROM ustawienia WHERE klucz='liczba'"), 1);

  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {" 20 ", 20}, {"-3", -3},  {"+4", 4},   {"\t8\n", 8}, {"20.5", 99}, {"abc", 99},
      {"1e3", 99},  {"- 3", 99}, {"+-3", 99}, {"  ", 99},   {"0x10", 99}, {"99999999999999999999", 99},
  };
  // Surrounding white space and one leading sign are accepted, and the rest must be digits. So
  // 20.5 gives the default 99 rather than 20, as does 99999999999999999999, which exceeds 64 bits.
  for (const auto& c : cases) {
    set_setting("n", c.text, path_);
    EXPECT_EQ(get_int("n", 99, path_), c.want) << '"' << c.text << '"';
  }
}

TEST_F(SettingsTest, AllSettingsOfEmptyTable) {
  db(path_, [](Connection& c) { c.execute("DELETE FROM ustawienia"); });
  EXPECT_EQ(all_settings(path_), ojson::object());
}

TEST_F(SettingsTest, PasswordsStoredEncrypted) {
  const std::string secret = "Tajne-Hasło-123";
  set_setting("nvr_haslo", secret, path_);
  set_setting("smtp_haslo", secret, path_);
  const std::string stored = raw("nvr_haslo");
  EXPECT_TRUE(stored.starts_with("enc1:")) << stored;
  EXPECT_NE(stored, raw("smtp_haslo"));  // a fresh nonce per write
  EXPECT_EQ(get_setting("nvr_haslo", "", path_), secret);
  EXPECT_EQ(all_settings(path_)["smtp_haslo"], secret);

  // Never readable in the file, its journal included.
  for (const char* name : {"kolvar.db", "kolvar.db-wal"}) {
    EXPECT_EQ(file_bytes(dir_ / name).find(secret), std::string::npos) << name;
  }
  auto key_file = dir_ / ".settings_key";
  struct stat st {};
  ASSERT_EQ(stat(key_file.c_str(), &st), 0);
  // The mask keeps the permission bits: read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_bytes(key_file).size(), 64u);

  // Bound to its key name: moved under another password key it does not decrypt.
  db(path_, [&](Connection& c) {
    // Written with SQL because set_setting would encrypt the value again, this time for
    // kamera_haslo.
    c.execute("UPDATE ustawienia SET wartosc=? WHERE klucz='kamera_haslo'", {stored});
  });
  // A value that cannot be decrypted reads as "", not as the caller's default "x".
  EXPECT_EQ(get_setting("kamera_haslo", "x", path_), "");

  // Plain values (the empty defaults, values from before encryption) are read unchanged;
  // other keys are never encrypted.
  db(path_,
     [](Connection& c) { c.execute("UPDATE ustawienia SET wartosc='stare' WHERE klucz='airos_haslo'"); });
  EXPECT_EQ(get_setting("airos_haslo", "", path_), "stare");
  // An empty password is stored as empty text, without the enc1: prefix.
  set_setting("airos_haslo", "", path_);
  EXPECT_EQ(raw("airos_haslo"), "");
  set_setting("smtp_user", "jan", path_);
  EXPECT_EQ(raw("smtp_user"), "jan");
}

TEST_F(SettingsTest, UnusableKeyFileIsNeverOverwritten) {
  // This first password write creates the key file that is then damaged.
  set_setting("nvr_haslo", "abc", path_);
  auto key_file = dir_ / ".settings_key";
  {
    std::ofstream out(key_file, std::ios::trunc);
    out << "not a key";
  }
  EXPECT_THROW(set_setting("smtp_haslo", "x", path_), std::runtime_error);
  EXPECT_EQ(file_bytes(key_file), "not a key");
  // The failed write left the default row untouched, with no plain text stored in its place.
  EXPECT_EQ(raw("smtp_haslo"), "");
  EXPECT_EQ(get_setting("nvr_haslo", "d", path_), "");  // logged, not raised

  // A missing key cannot decrypt old values either, but a new key is created for new ones.
  std::filesystem::remove(key_file);
  EXPECT_EQ(get_setting("nvr_haslo", "d", path_), "");
  set_setting("smtp_haslo", "nowe", path_);
  EXPECT_EQ(get_setting("smtp_haslo", "", path_), "nowe");
}

}  // namespace
}  // namespace kolvarine::database
