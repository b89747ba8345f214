#include "core/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "container_writer.h"
#include "core/archive.h"
#include "core/mem.h"
#include "core/settings.h"
#include "file_size_limit.h"
#include "game_folder.h"
#include "graphics/image.h"

namespace {


class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&g_settings, 0, sizeof g_settings); }
  void TearDown() override {
    file_unload(nullptr);
    archive_shutdown();
    g_file_texture = FileTextureHooks{};
    std::memset(&g_settings, 0, sizeof g_settings);
  }
  GameFolder game;
};

TEST_F(FileTest, SourcesAreTriedCacheArchiveDisk) {
  game.write("bg/a.txt", "disk a");
  game.write("bg/b.txt", "disk b");
  ASSERT_EQ(file_preload("BG\\A.txt", 0), 1);  // read from the disk: no archives yet
  game.write("bg.qva", archive_build({{"a.txt", {'a', 'r', 'c'}, 0}}, {}));
  ASSERT_EQ(archive_init(), 1);

  EXPECT_EQ(load_game_file("bg/a.txt"), "disk a");   // preloaded: the cache wins over the archive
  EXPECT_EQ(load_game_file("Bg/A.TXT"), "disk a");   // the cache compares in lower case
  EXPECT_EQ(load_game_file("bg\\a.txt"), "arc");     // cached paths keep '/': this one is not cached
  EXPECT_EQ(load_game_file("bg/b.txt"), "disk b");   // not archived: the disk
  ASSERT_EQ(file_unload("bg/a.txt"), 1);
  EXPECT_EQ(load_game_file("bg/a.txt"), "arc");
  EXPECT_EQ(load_game_file("bg/c.txt"), "<none>");
}

TEST_F(FileTest, DiskLoadFallsBackToCurrentPathAndSaveFolder) {
  game.write("x.txt", "top");
  game.write("Save/common/val.txt", "saved");
  game.write("Save/x2.txt", "in save");
  std::strcpy(g_settings.save_folder, ".\\save");
  std::strcpy(g_settings.current_path, "Game/");
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"x.txt", "top"},
      {"game/x.txt", "top"},           // the prefix is stripped (regardless of case)
      {"other/x.txt", "<none>"},       // only a matching prefix is stripped
      {"common/val.txt", "saved"},     // found inside the save folder
      {"GAME/x2.txt", "in save"},      // stripped, then inside the save folder
      {"ga", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_game_file(c.path), c.expected) << c.path;
  std::memset(g_settings.save_folder, 'a', 250);  // too long to join: not found, not cut
  EXPECT_EQ(load_game_file("common/val.txt"), "<none>");
}

// Paths tried at their limit: a path of 259 bytes is bound and cached, one of 260 is not;
// the save folder joined to a path is looked in up to 259 bytes, never cut.
TEST_F(FileTest, PathsAtTheLimit) {
  const std::string folder(200, 'd');
  const std::string path_259 = folder + "/" + std::string(58, 'f');
  const std::string path_260 = folder + "/" + std::string(59, 'f');
  ASSERT_EQ(path_259.size(), 259u);
  game.write(path_259, "259");
  game.write(path_260, "260");
  FileHandle h;
  EXPECT_EQ(file_open(&h, path_259.c_str()), 1);
  EXPECT_STREQ(h.path, path_259.c_str());
  h.release(&h);
  EXPECT_EQ(file_open(&h, path_260.c_str()), 0);
  EXPECT_EQ(file_preload(path_259.c_str(), 0), 1);
  EXPECT_EQ(file_preload(path_260.c_str(), 0), 0);
  ASSERT_EQ(file_open(&h, path_259.c_str()), 1);
  EXPECT_NE(h.cache_entry, nullptr);
  h.release(&h);

  // Joined with '/', the save folder "ddd…" and "fff…" give the paths above.
  std::strcpy(g_settings.save_folder, folder.c_str());
  EXPECT_EQ(load_game_file(std::string(58, 'f').c_str()), "259");
  EXPECT_EQ(load_game_file(std::string(59, 'f').c_str()), "<none>");
}

TEST_F(FileTest, DiskLoadUnpacksContainersByName) {
  const std::string block = "QVSG block";
  game.write("save/val.qvf", container_build(block, container_key_for("val.qvf")));
  std::vector<uint8_t> damaged = container_build(block, container_key_for("bad.qvf"));
  damaged.back() ^= 0x55;
  game.write("save/bad.qvf", damaged);
  game.write("save/moved.qvf", container_build(block, container_key_for("val.qvf")));
  game.write("save/empty.bin", "");
  game.write("save/QVS", "QVS");

  FileHandle h;
  file_open(&h, "save/val.qvf");
  ASSERT_EQ(h.load(&h), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data), h.size), block);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(h.data[h.size + size_t(i)], 0);  // zero tail
  h.release(&h);
  EXPECT_EQ(load_game_file("save/bad.qvf"), "<none>");
  EXPECT_EQ(load_game_file("save/moved.qvf"), "<none>");  // the key comes from the file's name
  EXPECT_EQ(load_game_file("save/empty.bin"), "<none>");
  EXPECT_EQ(load_game_file("save/QVS"), "QVS");
}

TEST_F(FileTest, DiskStreamingAndReleasedHandles) {
  game.write("data/file.bin", "0123456789abcdef");
  FileHandle h;
  ASSERT_EQ(file_open(&h, "DATA/File.bin"), 1);
  ASSERT_EQ(h.open(&h), 1);
  EXPECT_EQ(h.size, 16u);
  char buffer[8] = {};
  EXPECT_EQ(h.seek(&h, -10, 2), 0);  // a disk file seeks as the C runtime does
  EXPECT_EQ(h.tell(&h), 6);
  EXPECT_EQ(h.read(&h, buffer, 4, 2), 2u);
  EXPECT_EQ(std::string(buffer, 8), "6789abcd");
  EXPECT_EQ(h.seek(&h, 0, 7), -1);
  h.release(&h);
  // A released handle is cleared; its slots do nothing.
  EXPECT_EQ(h.data, nullptr);
  EXPECT_EQ(h.stream, nullptr);
  EXPECT_EQ(h.open(&h), 0);
  EXPECT_EQ(h.tell(&h), -1);
  EXPECT_EQ(h.read(&h, buffer, 1, 8), 0u);
  EXPECT_EQ(h.seek(&h, 0, 0), -1);
  EXPECT_EQ(h.close(&h), -1);
  EXPECT_EQ(h.release(&h), 0);

  // A failed open releases the handle itself.
  ASSERT_EQ(file_open(&h, "data/missing.bin"), 1);
  EXPECT_EQ(h.open(&h), 0);
  EXPECT_EQ(h.path[0], '\0');
  h.release(&h);

  std::string long_path(FILE_PATH_SIZE, 'a');
  EXPECT_EQ(file_open(&h, long_path.c_str()), 0);
  EXPECT_EQ(file_open(&h, nullptr), 0);
  EXPECT_EQ(file_open(nullptr, "x"), 0);
  EXPECT_EQ(h.load(&h), 0);
}

TEST_F(FileTest, WritesPackAndReplaceTheFile) {
  game.write("save/common/val.qvf", "old");
  FileHandle h;
  ASSERT_EQ(file_open(&h, "save/common/val.qvf"), 1);
  ASSERT_EQ(h.open_write(&h), 1);
  const char text[] = "persistent variables";
  h.data = static_cast<uint8_t*>(mem_alloc(sizeof text));
  std::memcpy(h.data, text, sizeof text);
  h.size = sizeof text;
  ASSERT_EQ(h.pack(&h), 1);
  EXPECT_EQ(std::memcmp(h.data, "QVSF", 4), 0);
  EXPECT_EQ(h.write(&h, h.data, 1, h.size), h.size);
  EXPECT_EQ(game.read("save/common/val.qvf"), std::vector<uint8_t>({'o', 'l', 'd'}));
  EXPECT_EQ(h.close(&h), 0);
  h.release(&h);
  EXPECT_EQ(load_game_file("save/common/val.qvf"), std::string(text, sizeof text));

  // The unpack slot undoes the pack slot; a failed unpack leaves the handle as it was.
  ASSERT_EQ(file_open(&h, "val.qvf"), 1);
  h.data = static_cast<uint8_t*>(mem_alloc(4));
  std::memcpy(h.data, "QVSF", 4);
  h.size = 4;
  uint8_t* before = h.data;
  EXPECT_EQ(h.unpack(&h), 0);
  EXPECT_EQ(h.data, before);
  EXPECT_EQ(h.size, 4u);
  h.release(&h);

  ASSERT_EQ(file_open(&h, "save/common/val.qvf"), 1);
  EXPECT_EQ(h.remove(&h), 1);
  EXPECT_FALSE(game.exists("save/common/val.qvf"));
  h.release(&h);
}

// A write that fails before the close: the close slot reports it (a handle released without
// a close too) and the previous file stays whole.
TEST_F(FileTest, AFailedWriteLeavesThePreviousFileWhole) {
  const std::string previous(500, 'p');
  for (int close_first : {1, 0}) {
    SCOPED_TRACE(close_first ? "closed" : "released");
    game.write("save/common/val.qvf", previous);
    const std::string bytes(1000, 'n');
    int closed = 0;
    {
      FileSizeLimit limit(600);
      ASSERT_TRUE(limit.active());
      FileHandle h;
      ASSERT_EQ(file_open(&h, "save/common/val.qvf"), 1);
      ASSERT_EQ(h.open_write(&h), 1);
      h.write(&h, bytes.data(), 1, bytes.size());
      if (close_first) closed = h.close(&h);
      h.release(&h);
    }
    EXPECT_EQ(closed, close_first ? -1 : 0);
    EXPECT_EQ(load_game_file("save/common/val.qvf"), previous);
  }
}

TEST_F(FileTest, CrashDuringAWriteLeavesThePreviousFileWhole) {
  const std::string previous(5000, 'p');
  game.write("save/0001/script.qvf", previous);
  EXPECT_EXIT(
      {
        FileHandle h;
        file_open(&h, "save/0001/script.qvf");
        if (h.open_write(&h)) {
          std::string half(2500, 'n');
          h.write(&h, half.data(), 1, half.size());
        }
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  std::vector<uint8_t> after = game.read("save/0001/script.qvf");
  EXPECT_EQ(std::string(after.begin(), after.end()), previous);
}

int g_texture_releases = 0;
int g_texture_users_seen = 0;
Image g_texture;

int release_texture(Image** holder) {
  // The cache gives back its share: the texture keeps its mark and its one share.
  EXPECT_EQ((*holder)->format & ~0xFFFu, IMAGE_NOT_OWNED);
  EXPECT_EQ((*holder)->shares, 1);
  ++g_texture_releases;
  *holder = nullptr;
  return 1;
}

Image* load_texture(const FileHandle* file) {
  // The image module decodes the bytes the cache already holds.
  if (file && std::string(reinterpret_cast<const char*>(file->data), file->size) ==
                  "0123456789ABCDEFGHIJ")
    ++g_texture_users_seen;
  // Marked as a texture with the cache's one share, as the image module does.
  g_texture = Image{};
  g_texture.format = 7 | IMAGE_NOT_OWNED;
  g_texture.shares = 1;
  g_texture.release = release_texture;
  return &g_texture;
}
void give_back_texture(Image* texture) { texture->release(&texture); }

TEST_F(FileTest, PreloadCacheReadsSeeksAndUnloads) {
  game.write("img/a.png", "0123456789ABCDEFGHIJ");
  g_file_texture = FileTextureHooks{load_texture, give_back_texture};
  ASSERT_EQ(file_preload("img/a.png", 1), 1);
  EXPECT_EQ(file_preload("IMG/A.PNG", 1), 1);  // already cached
  EXPECT_EQ(g_texture_users_seen, 1);

  FileHandle h;
  ASSERT_EQ(file_open(&h, "img/a.png"), 1);
  ASSERT_NE(h.cache_entry, nullptr);
  EXPECT_EQ(h.cache_entry->texture, &g_texture);
  ASSERT_EQ(h.open(&h), 1);
  EXPECT_EQ(h.size, 20u);
  char buffer[32] = {};
  EXPECT_EQ(h.seek(&h, 10, 2), 0);
  EXPECT_EQ(h.tell(&h), 10);
  EXPECT_EQ(h.read(&h, buffer, 3, 10), 3u);  // 10 bytes copied: 3 whole items
  EXPECT_EQ(std::string(buffer, 10), "ABCDEFGHIJ");
  EXPECT_EQ(h.read(&h, buffer, 0, 10), 0u);
  // Seeks are clamped to the data.
  struct Seek {
    int32_t offset;
    int origin;
    int32_t expected;
  } seeks[] = {{-5, 0, 0}, {100, 0, 20}, {-30, 1, 0}, {-3, 2, 20}, {25, 2, 0}, {4, 1, 4}};
  for (const Seek& s : seeks) {
    EXPECT_EQ(h.seek(&h, s.offset, s.origin), 0);
    EXPECT_EQ(h.tell(&h), s.expected) << s.offset << " " << s.origin;
  }
  EXPECT_EQ(h.write(&h, buffer, 1, 1), 0u);
  EXPECT_EQ(h.open_write(&h), 0);

  // Unloading leaves the bytes to the handle that still reads them.
  char name[] = "IMG/A.PNG";
  EXPECT_EQ(file_unload(name), 1);
  EXPECT_STREQ(name, "IMG/A.PNG");
  EXPECT_EQ(file_unload("img/a.png"), 0);
  EXPECT_EQ(g_texture_releases, 0);
  EXPECT_EQ(h.seek(&h, 0, 0), 0);
  EXPECT_EQ(h.read(&h, buffer, 1, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  ASSERT_EQ(h.load(&h), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data), h.size), "0123456789ABCDEFGHIJ");
  h.release(&h);
  EXPECT_EQ(g_texture_releases, 1);
}

TEST_F(FileTest, PreloadCacheHoldsAtMost1024Files) {
  for (int i = 0; i < FILE_CACHE_SIZE; ++i) game.write("f/" + std::to_string(i), "x");
  for (int i = 0; i < FILE_CACHE_SIZE - 1; ++i)
    ASSERT_EQ(file_preload(("f/" + std::to_string(i)).c_str(), 0), 1);
  EXPECT_EQ(file_preload("f/missing", 0), 0);  // leaves no entry behind
  EXPECT_EQ(file_preload("f/1023", 0), 1);
  game.write("f/extra", "x");
  EXPECT_EQ(file_preload("f/extra", 0), 0);
  EXPECT_EQ(file_preload("f/5", 0), 1);
  EXPECT_EQ(file_unload(nullptr), 1);
  EXPECT_EQ(file_preload("f/extra", 0), 1);
  FileHandle h;
  file_open(&h, "f/5");
  EXPECT_EQ(h.cache_entry, nullptr);
  h.release(&h);
}

TEST_F(FileTest, ExistsReadHeadAndNameHash) {
  game.write("Data/Movie.MPG", std::string(2000, 'm'));
  game.write("short.txt", "abc");
  EXPECT_EQ(file_exists("data/movie.mpg"), 1);
  EXPECT_EQ(file_exists("data/*.mpg"), 1);
  EXPECT_EQ(file_exists("data/*.ogg"), 0);
  EXPECT_EQ(file_exists(""), 0);
  EXPECT_EQ(file_exists(nullptr), 0);

  char head[1024];
  std::memset(head, 'z', sizeof head);
  ASSERT_EQ(file_read_head(head, "data/movie.mpg"), 1);
  EXPECT_EQ(std::string(head, 1024), std::string(1024, 'm'));
  ASSERT_EQ(file_read_head(head, "short.txt"), 1);
  EXPECT_EQ(std::string(head, 5), std::string("abc\0\0", 5));
  EXPECT_EQ(head[1023], 0);
  EXPECT_EQ(file_read_head(head, "missing"), 0);

  EXPECT_EQ(file_name_hash("a/b\\c.png"), file_name_hash("c.png"));
  // "ソ" ends in the byte '\': it is part of the name, not a separator.
  EXPECT_EQ(file_name_hash("dir/\x83\x5C.png"), file_name_hash("\x83\x5C.png"));
  EXPECT_NE(file_name_hash("\x83\x5C.png"), file_name_hash(".png"));
  EXPECT_NE(file_name_hash("c.png"), file_name_hash("C.png"));
}

}  // namespace

// A cached file loaded then closed, as a flag query reads a script: the loaded copy stays
// whole, the handle lets go of the entry at once (an unloaded entry and its texture go
// then, not at the release) and reads nothing more.
TEST_F(FileTest, ClosingACachedHandleKeepsItsCopyAndLetsGoOfTheEntry) {
  game.write("img/b.png", "klmnopqrst");
  g_file_texture = FileTextureHooks{load_texture, give_back_texture};
  g_texture_releases = 0;
  ASSERT_EQ(file_preload("img/b.png", 1), 1);
  FileHandle h;
  ASSERT_EQ(file_open(&h, "img/b.png"), 1);
  ASSERT_NE(h.cache_entry, nullptr);
  ASSERT_EQ(h.load(&h), 1);
  EXPECT_EQ(file_unload("img/b.png"), 1);
  EXPECT_EQ(g_texture_releases, 0);  // the handle still holds the entry
  h.position = 3;
  EXPECT_EQ(h.close(&h), 0);
  EXPECT_EQ(h.cache_entry, nullptr);
  EXPECT_EQ(h.position, 0u);
  EXPECT_EQ(g_texture_releases, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data), h.size), "klmnopqrst");
  char buffer[4] = {};
  EXPECT_EQ(h.read(&h, buffer, 1, 4), 0u);
  h.release(&h);
  EXPECT_EQ(g_texture_releases, 1);
}
