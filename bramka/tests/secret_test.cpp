/*
 * Runs load_or_create_secret_key on a fresh directory and compares the secret it returns with the
 * bytes on disk. The tests place nothing, a usable text, an unusable text or a directory where the
 * key file belongs, then check whether the content was kept, replaced or left alone.
 */
#include "bramka/bramka.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace kolvarine::bramka;
namespace fs = std::filesystem;

namespace {

class SecretKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bramka-secret-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory under the same process number and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / SECRET_KEY_FILE;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the key is loaded.
  void write(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
  std::string read() {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_, file_;
  const std::regex hex64_{"^[0-9a-f]{64}$"};
};

}  // namespace

TEST_F(SecretKey, MissingFileIsCreatedPrivate) {
  const std::string secret = load_or_create_secret_key(dir_);
  EXPECT_TRUE(std::regex_match(secret, hex64_)) << secret;
  EXPECT_EQ(read(), secret);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask removes the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(load_or_create_secret_key(dir_), secret);
}

TEST_F(SecretKey, UsableSecretIsKeptAsWritten) {
  const std::string hex = std::string(64, 'a');
  const std::string odd = "ąęółśżźćń-to-nie-jest-hex-ale-32!";  // 33 characters, not hexadecimal
  // Surrounding blanks are left out of the returned secret but stay in the file. 32 characters are
  // enough; the next test shows that 31 are not.
  for (const auto& [content, secret] :
       std::vector<std::pair<std::string, std::string>>{{hex + "\n", hex},
                                                        {"  " + hex + "\r\n", hex},
                                                        {odd, odd},
                                                        {std::string(32, 'x'), std::string(32, 'x')}}) {
    write(content);
    EXPECT_EQ(load_or_create_secret_key(dir_), secret);
    EXPECT_EQ(read(), content);  // not rewritten
  }
}

TEST_F(SecretKey, UnusableContentIsReplaced) {
  // The last text is long enough, but the bytes 0xff and 0xfe never occur in UTF-8.
  for (const std::string& content :
       {std::string(31, 'x'), std::string(" \n"), std::string(40, 'a') + "\xff\xfe" + std::string(40, 'b')}) {
    write(content);
    const std::string secret = load_or_create_secret_key(dir_);
    EXPECT_TRUE(std::regex_match(secret, hex64_));
    EXPECT_EQ(read(), secret);
  }
}

TEST_F(SecretKey, DirectoryInThePlaceOfTheFile) {
  fs::create_directory(file_);
  const std::string a = load_or_create_secret_key(dir_);
  const std::string b = load_or_create_secret_key(dir_);
  EXPECT_TRUE(std::regex_match(a, hex64_));
  // Nothing can be stored here, so each call returns a new secret.
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_TRUE(fs::is_empty(file_));
}
