/*
 * Checks on real files in a temporary directory that private files are open to their owner only,
 * and how the exclusive and replacing forms treat existing files, links and missing folders.
 */
#include "lib/platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
using kolvarine::platform::create_private_file;
using kolvarine::platform::write_private_file;

namespace {

fs::path temp_dir() {
  std::random_device rd;
  // The random suffix keeps parallel runs apart.
  fs::path d = fs::temp_directory_path() / ("kolvarine-files-" + std::to_string(rd()));
  fs::create_directories(d);
  return d;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, leaving only permissions to compare.
  return st.st_mode & 0777;
}

}  // namespace

TEST(PrivateFile, OwnerOnlyExclusiveAndNoSymlinks) {
  const fs::path d = temp_dir();
  const fs::path key = d / "key";
  ASSERT_TRUE(create_private_file(key, "abc"));
  EXPECT_EQ(read(key), "abc");
  EXPECT_EQ(mode_of(key), 0600u);
  // An existing file is never touched by the exclusive form.
  EXPECT_FALSE(create_private_file(key, "other"));
  EXPECT_EQ(read(key), "abc");

  // The replacing form tightens the mode of an existing file.
  const fs::path open_file = d / "open";
  std::ofstream(open_file) << "x";
  // Set explicitly, because the umask decides the mode of a newly created file.
  fs::permissions(open_file, fs::perms(0644));
  write_private_file(open_file, "secret");
  EXPECT_EQ(read(open_file), "secret");
  EXPECT_EQ(mode_of(open_file), 0600u);

  // Neither form writes through a symbolic link.
  const fs::path target = d / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, d / "link");
  EXPECT_THROW(write_private_file(d / "link", "evil"), std::runtime_error);
  // The exclusive form treats the link as a name already taken and returns false, whereas the
  // replacing form throws.
  EXPECT_FALSE(create_private_file(d / "link", "evil"));
  EXPECT_EQ(read(target), "keep");

  // A missing folder is an error, not the false that an existing file gives.
  EXPECT_THROW(create_private_file(d / "missing" / "key", "x"), std::runtime_error);
  fs::remove_all(d);
}
