#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "game_folder.h"

namespace {

std::string read_all(const char* game_path) {
  FileStream* stream = files_open_read(game_path);
  if (!stream) return "<missing>";
  std::string text(size_t(files_size(stream)), '\0');
  files_read(stream, text.data(), text.size());
  files_close(stream);
  return text;
}

TEST(FilesResolve, MatchesEveryNameRegardlessOfCaseExactFirst) {
  GameFolder game;
  game.write("Data/Sub/File.TXT", "one");
  game.write("Data/Sub/file.txt", "exact");
  game.write("Data/Other/Only.txt", "only");
  // "表" is 0x95 0x5C in Shift-JIS: its second byte is not a separator.
  game.write("Data/\xE8\xA1\xA8/x.txt", "kanji");
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"Data/Sub/file.txt", "exact"},
      {"data\\sub\\file.txt", "exact"},
      {"DATA/SUB/FILE.TXT", "one"},  // no exact name: the first match in byte order
      {"./data/other/ONLY.txt", "only"},
      {"data\\\x95\x5C\\X.TXT", "kanji"},
      {"data/other/../sub/file.txt", "exact"},
      {"data/missing/file.txt", "<missing>"},
      {"data/sub", "<missing>"},  // a folder is not a file
      // A name matches a whole entry, never the start of a longer one.
      {"data/sub/FILE", "<missing>"},
      {"data/sub/file.tx", "<missing>"},
      {"dat/sub/file.txt", "<missing>"},
      {"data/sub/file.txt.", "<missing>"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.path), c.expected) << c.path;

  std::string native;
  ASSERT_EQ(files_resolve("DATA/other/only.TXT", native), 1);
  EXPECT_EQ(native, "Data/Other/Only.txt");
  ASSERT_EQ(files_resolve(game.path().c_str(), native), 1);
  EXPECT_EQ(files_resolve("", native), 0);
  ASSERT_EQ(files_resolve_for_create("DATA/new/Name.bin", native), 1);
  EXPECT_EQ(native, "Data/new/Name.bin");
}

TEST(FilesList, SortedByUpperCasedNameWithFoldersMarked) {
  GameFolder game;
  for (const char* name : {"b.dat", "ab", "a.dat", "C/x", "b_", "a", "bz", "\xE3\x81\x82.dat"})  // "あ"
    game.write(name, "");
  std::vector<FilesEntry> entries;
  ASSERT_EQ(files_list(".", entries), 1);
  std::vector<std::string> names;
  for (const FilesEntry& e : entries) names.push_back(e.name + (e.is_folder ? "/" : ""));
  // A name before the names it begins; '_' sorts after the letters, as in upper case; the last
  // name is in the code page.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.dat", "ab", "b.dat", "bz", "b_", "C/",
                                             "\x82\xA0.dat"}));
  EXPECT_EQ(files_list("nowhere", entries), 0);
}

TEST(FilesFolders, MakeFindAndRemove) {
  GameFolder game;
  game.write("Save/keep.txt", "k");
  ASSERT_EQ(files_make_folders("save\\Slot\\deep"), 1);
  EXPECT_TRUE(game.exists("Save/Slot/deep"));  // joined the existing folder
  EXPECT_EQ(files_is_folder("SAVE/slot"), 1);
  EXPECT_EQ(files_is_folder("save/keep.txt"), 0);
  game.write("Save/keep.txt", "k");
  EXPECT_EQ(files_make_folders("save/keep.txt/sub"), 0);

  EXPECT_EQ(files_find("save/KEEP.txt"), 1);
  EXPECT_EQ(files_find("save/*.TXT"), 1);
  EXPECT_EQ(files_find("save/k??p.txt"), 1);
  EXPECT_EQ(files_find("save/*.png"), 0);
  EXPECT_EQ(files_find("nowhere/*"), 0);

  EXPECT_EQ(files_remove("save/slot"), 0);  // folders are not removed
  EXPECT_EQ(files_remove("SAVE/Keep.txt"), 1);
  EXPECT_FALSE(game.exists("Save/keep.txt"));
  EXPECT_EQ(files_remove("save/keep.txt"), 0);
}

TEST(FilesWrite, ReplacesTheFileOnlyWhenClosed) {
  GameFolder game;
  game.write("save/data.bin", "old contents");
  FileStream* stream = files_open_write("SAVE/Data.bin");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(files_write(stream, "new", 3), 3u);
  EXPECT_EQ(read_all("save/data.bin"), "old contents");  // not yet replaced
  // The stream reads back what it wrote.
  EXPECT_EQ(files_seek(stream, 0, 0), 0);
  char back[3] = {};
  EXPECT_EQ(files_read(stream, back, 3), 3u);
  EXPECT_EQ(std::string(back, 3), "new");
  EXPECT_EQ(files_close(stream), 0);
  EXPECT_EQ(read_all("save/data.bin"), "new");

  // A write into a missing folder fails without creating anything.
  EXPECT_EQ(files_open_write("nowhere/x.bin"), nullptr);
  // Nothing but the file itself is left in the folder.
  std::vector<FilesEntry> entries;
  ASSERT_EQ(files_list("save", entries), 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "data.bin");
}

// A leftover sweep (another thread's write in the same folder runs one when it opens) at the
// last moment of a write, just before its temporary is renamed into place: it removes what
// a killed process left and leaves the temporary this write still owns, so the write lands.
TEST(FilesWrite, ASweepAtTheCommitLeavesTheWritesOwnTemporary) {
  GameFolder game;
  game.write("save/data.bin", "old contents");
  game.write("save/.ostrevan-Left01", "left by a killed process");
  static bool swept = false, kept = false;
  g_files_before_rename.store([](const char* temporary) {
    files_remove_leftovers("save");
    swept = !files_find("save/.ostrevan-Left01");
    kept = std::filesystem::exists(temporary);
  });
  FileStream* stream = files_open_write("save/data.bin");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(files_write(stream, "new", 3), 3u);
  const int closed = files_close(stream);
  g_files_before_rename.store(nullptr);
  EXPECT_TRUE(swept);
  EXPECT_TRUE(kept);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(read_all("save/data.bin"), "new");
  std::vector<FilesEntry> entries;
  ASSERT_EQ(files_list("save", entries), 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "data.bin");
}

// A write that fails before the stream is closed: the close reports it, the previous file
// stays whole and no temporary file is left, whichever call met the failure first.
TEST(FilesWrite, AFailedWriteLeavesThePreviousFileWhole) {
  struct Case {
    const char* name;
    size_t bytes;     // written in one call
    int seek_first;   // seek back before closing (the seek pushes the bytes out)
    int size_first;   // ask the size before closing (that too pushes them out)
  } cases[] = {
      {"fails when the close pushes the bytes out", 1000, 0, 0},
      {"fails in the write itself", 256 * 1024, 0, 0},
      {"fails in a seek", 1000, 1, 0},
      {"fails in a size query", 1000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game;
    game.write("save/data.bin", "old contents");
    const std::string bytes(c.bytes, 'n');
    int closed = 0;
    {
      FileSizeLimit limit(100);
      ASSERT_TRUE(limit.active());
      FileStream* stream = files_open_write("save/data.bin");
      ASSERT_NE(stream, nullptr);
      files_write(stream, bytes.data(), bytes.size());
      if (c.seek_first) files_seek(stream, 0, 0);
      if (c.size_first) files_size(stream);
      closed = files_close(stream);
    }
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(read_all("save/data.bin"), "old contents");
    std::vector<FilesEntry> entries;
    ASSERT_EQ(files_list("save", entries), 1);
    EXPECT_EQ(entries.size(), 1u) << "temporary file left behind";
  }
  // The same writes without the limit replace the file.
  GameFolder game;
  game.write("save/data.bin", "old contents");
  FileStream* stream = files_open_write("save/data.bin");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(files_write(stream, "new", 3), 3u);
  EXPECT_EQ(files_size(stream), 3);
  EXPECT_EQ(files_seek(stream, -10, 0), -1);  // a refused seek is no write failure
  EXPECT_EQ(files_close(stream), 0);
  EXPECT_EQ(read_all("save/data.bin"), "new");
}

}  // namespace
