// The agent's file stores on Windows: atomic replacement and the private file helpers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/temp_dir.h"
#include "platform/atomic_file.h"
#include "platform/private_files.h"

namespace lumaquill {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto file = dir.path() / L"st\u00F6re" / "history.db";  // missing folder, non-ASCII name
  EXPECT_EQ(*atomic_file::read_if_exists(file), std::nullopt);

  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  for (std::string_view content : {std::string_view("first"), std::string_view(""), std::string_view(big)}) {
    auto replaced = atomic_file::replace(file, bytes_of(content));
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    auto read = atomic_file::read_if_exists(file);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), content);
    EXPECT_FALSE(std::filesystem::exists(atomic_file::temporary_path(file)));
  }
}

TEST(AtomicFile, ReplacesWhileAReaderHasTheFileOpen) {
  test::TempDir dir;
  auto file = dir.path() / "history.db";
  ASSERT_TRUE(atomic_file::replace(file, bytes_of("old")).ok());
  // Another reader (an indexer, a backup) holds the file open with the usual sharing.
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto replaced = atomic_file::replace(file, bytes_of("new"));
  ::CloseHandle(reader);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(test::read_file(file), "new");
}

TEST(AtomicFile, FailuresNameTheStepAndKeepTheOldContent) {
  test::TempDir dir;
  auto file = dir.path() / "history.db";
  ASSERT_TRUE(atomic_file::replace(file, bytes_of("old")).ok());

  // A stale temporary from a crash is replaced, not an obstacle.
  std::ofstream(atomic_file::temporary_path(file)) << "stale";
  ASSERT_TRUE(atomic_file::replace(file, bytes_of("newer")).ok());
  EXPECT_EQ(test::read_file(file), "newer");

  // The temporary name is taken by a folder: the create step fails, the file stays.
  std::filesystem::create_directory(atomic_file::temporary_path(file));
  auto blocked = atomic_file::replace(file, bytes_of("lost"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("create " + atomic_file::temporary_path(file).string() + ": ", 0), 0u)
      << blocked.error();
  EXPECT_EQ(test::read_file(file), "newer");
  std::filesystem::remove(atomic_file::temporary_path(file));

  // Another program holds the file open without letting it be replaced: the rename fails, the
  // old content stays and no temporary is left behind.
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto refused = atomic_file::replace(file, bytes_of("x"));
  ::CloseHandle(holder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("rename -> " + file.string() + ": ", 0), 0u) << refused.error();
  EXPECT_GT(refused.error().size(), ("rename -> " + file.string() + ": ").size()) << "with the system's words";
  EXPECT_EQ(test::read_file(file), "newer");
  EXPECT_FALSE(std::filesystem::exists(atomic_file::temporary_path(file)));

  // The folder cannot be made: a file is in the way.
  auto below_file = dir.path() / "history.db" / "inner.db";
  auto no_folder = atomic_file::replace(below_file, bytes_of("x"));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().rfind("mkdir ", 0), 0u) << no_folder.error();
}

TEST(PrivateFiles, WriteCreateRemoveAndList) {
  test::TempDir dir;
  auto folder = dir.path() / "credentials";
  EXPECT_EQ(*read_file_if_exists(folder / "a"), std::nullopt);
  EXPECT_TRUE(list_file_names(folder)->empty()) << "a missing folder has no files";

  ASSERT_TRUE(write_private_file(folder / "a", bytes_of("one")).ok());
  ASSERT_TRUE(write_private_file(folder / "a", bytes_of("two")).ok());
  EXPECT_EQ(**read_file_if_exists(folder / "a"), bytes_of("two"));

  auto created = create_private_file(folder / "b", bytes_of("first"));
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(*created);
  auto again = create_private_file(folder / "b", bytes_of("second"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(*again) << "an existing file is never replaced";
  EXPECT_EQ(**read_file_if_exists(folder / "b"), bytes_of("first"));

  std::filesystem::create_directory(folder / "sub");
  auto names = list_file_names(folder);
  ASSERT_TRUE(names.ok()) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"})) << "folders and temporaries are not listed";

  ASSERT_TRUE(remove_file_if_exists(folder / "a").ok());
  ASSERT_TRUE(remove_file_if_exists(folder / "a").ok()) << "missing is not a failure";
  EXPECT_EQ(*read_file_if_exists(folder / "a"), std::nullopt);

  auto bad = list_file_names(folder / "b");
  EXPECT_FALSE(bad.ok()) << "a file is not a folder";
}

}  // namespace
}  // namespace lumaquill
