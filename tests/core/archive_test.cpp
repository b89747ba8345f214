/*
 * Tests the archive layer: archives built in memory by archive_build are written into a test game
 * folder, archive_init scans that folder into the global list g_archives, and load_game_file and
 * file_open serve entries by a path whose first component picks an archive. Lookups ignore case
 * and treat '/' and '\' alike. The tests cover the four compressed and scrambled variants, which
 * archive a path chooses, loading one archive without the scan, and refusal of damaged tables and
 * data. Each test ends with archive_shutdown, so the next one scans again from an empty list.
 */
#include "core/archive.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "core/archive_format.h"
#include "core/file.h"
#include "game_folder.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The fixed seed makes the content the same on every run; each byte is the low 8 bits of one
// 32-bit draw.
std::vector<uint8_t> random_bytes(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(length);
  for (uint8_t& b : out) b = uint8_t(rng());
  return out;
}


class ArchiveTest : public ::testing::Test {
 protected:
  // Without the shutdown the next test's archive_init would return 0, as a second call does below,
  // and would keep serving this test's archives.
  void TearDown() override { archive_shutdown(); }
  GameFolder game;
};

struct Variant {
  bool compressed, scrambled;
};

class ArchiveReadBack : public ArchiveTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(ArchiveReadBack, EntriesReadWholeAndAsStreams) {
  ArchiveWriterOptions options;
  options.compressed = GetParam().compressed;
  options.scrambled = GetParam().scrambled;
  // 9000 bytes reach well past the 4096-byte offsets checked below, so the stream starts inside
  // the scrambled prefix and ends beyond it.
  const std::vector<uint8_t> large = random_bytes(9000, 3);
  // The third field is the entry type, read back as ArchiveEntry::type.
  const std::vector<ArchiveWriterEntry> entries = {
      {"Title.png", bytes_of("title bytes"), 1},
      {"sub/Deep.TXT", large, 0},
      // "ソ" (0x83 0x5C) and "表" (0x95 0x5C): second bytes equal to '\'.
      {"\x83\x5C\x95\x5C/\x95\x5C.txt", bytes_of("kanji"), 0},
  };
  game.write("bg.qva", archive_build(entries, options));
  ASSERT_EQ(archive_init(), 1);
  EXPECT_EQ(archive_init(), 0);  // the folder is scanned once

  // The archive's base name without its extension, here "bg", is the first path component, matched
  // in any case.
  EXPECT_EQ(load_game_file("bg/Title.png"), "title bytes");
  EXPECT_EQ(load_game_file("BG\\TITLE.PNG"), "title bytes");
  EXPECT_EQ(load_game_file("bg/sub\\deep.txt"), std::string(large.begin(), large.end()));
  EXPECT_EQ(load_game_file("bg/\x83\x5C\x95\x5C\\\x95\x5C.TXT"), "kanji");
  // Only a whole entry name matches: the leading folder's name with ".txt" added names no entry.
  EXPECT_EQ(load_game_file("bg/\x83\x5C\x95\x5C.txt"), "<none>");

  // Streaming: reads stop at the entry's end, seeks count from the entry.
  FileHandle h;
  ASSERT_EQ(file_open(&h, "bg/Sub/Deep.txt"), 1);
  // A non-null archive_entry shows the file is served from the archive rather than from disk.
  EXPECT_STREQ(h.path, "bg/Sub/Deep.txt");  // the caller's path is kept
  ASSERT_NE(h.archive_entry, nullptr);
  ASSERT_EQ(h.open(&h), 1);
  EXPECT_EQ(h.size, large.size());
  EXPECT_EQ(h.tell(&h), 0);
  std::vector<uint8_t> streamed;
  uint8_t piece[7];
  // Reading in 7-byte pieces puts the piece boundaries at odd offsets, one of them across the 4096
  // mark. read returns the number of whole items and returns 0 at the entry's end.
  while (size_t n = h.read(&h, piece, 1, sizeof piece))
    streamed.insert(streamed.end(), piece, piece + n);
  EXPECT_EQ(streamed, large);
  // Whence 0 counts from the entry's start. At 8990 only 10 bytes remain, so the read returns
  // min(8, 10) = 8.
  for (int32_t at : {0, 5, 4095, 4096, 4101, 8990}) {  // inside and past the scrambled prefix
    ASSERT_EQ(h.seek(&h, at, 0), 0);
    uint8_t b[8] = {};
    size_t n = h.read(&h, b, 1, sizeof b);
    ASSERT_EQ(n, std::min<size_t>(8, large.size() - size_t(at))) << at;
    EXPECT_TRUE(std::equal(b, b + n, large.begin() + at)) << at;
  }
  // Whence 2 counts back from the end, so 10 gives 9000 - 10 = 8990.
  ASSERT_EQ(h.seek(&h, 10, 2), 0);
  EXPECT_EQ(h.tell(&h), int32_t(large.size()) - 10);
  uint8_t tail[400];
  // With 10 bytes left and 4-byte items, 2 whole items are counted, yet all 10 bytes are checked
  // as copied.
  EXPECT_EQ(h.read(&h, tail, 4, 100), 2u);  // 10 bytes left: two whole items
  EXPECT_TRUE(std::equal(tail, tail + 10, large.end() - 10));
  ASSERT_EQ(h.seek(&h, 0, 2), 0);
  EXPECT_EQ(h.tell(&h), int32_t(large.size()));
  EXPECT_EQ(h.read(&h, piece, 1, 1), 0u);
  // Archive entries are read-only: writing, opening for writing and removing all return 0.
  EXPECT_EQ(h.write(&h, piece, 1, 1), 0u);
  EXPECT_EQ(h.open_write(&h), 0);
  EXPECT_EQ(h.remove(&h), 0);
  h.release(&h);
}

INSTANTIATE_TEST_SUITE_P(Variants, ArchiveReadBack,
                         ::testing::Values(Variant{false, false}, Variant{false, true},
                                           Variant{true, false}, Variant{true, true}));

TEST_F(ArchiveTest, FirstComponentChoosesArchivesInNameOrder) {
  auto one = [](const char* name, const char* data) {
    ArchiveWriterOptions options;
    options.scrambled = true;
    return archive_build({{name, bytes_of(data), 0}}, options);
  };
  game.write("zz.qva", one("a.txt", "zz"));
  game.write("BGM.QVA", one("a.txt", "bgm"));
  game.write("bg.qva", one("a.txt", "bg"));
  // The extension does not decide: system.dat is served as an archive, while notes.txt and the
  // three-byte file are not.
  game.write("system.dat", one("System.ini", "ini"));
  game.write("a.txt", "disk");
  game.write("notes.txt", "not an archive");
  game.write("short", "QVA");
  game.write("bgx.qva/inner", "a folder is skipped");
  ASSERT_EQ(archive_init(), 1);

  // Names compare without case, so "bg." sorts before "bgm" because '.' is lower than 'm'. bg.qva
  // therefore comes first, and "other/" falls back to it.
  EXPECT_EQ(load_game_file("bgm/a.txt"), "bgm");    // bg.qva's name does not begin with bgm
  EXPECT_EQ(load_game_file("bg/a.txt"), "bg");      // bg.qva comes before BGM.QVA
  EXPECT_EQ(load_game_file("ZZ/a.txt"), "zz");
  EXPECT_EQ(load_game_file("other/a.txt"), "bg");   // no archive named so: the first that has it
  EXPECT_EQ(load_game_file("a.txt"), "disk");       // a bare name is never served from archives
  // A leading "./" is dropped before the first component is taken.
  EXPECT_EQ(load_game_file("./system/System.ini"), "ini");
  EXPECT_EQ(load_game_file("system/missing.ini"), "<none>");
}

TEST_F(ArchiveTest, OneArchiveReadsFromMemoryOrOnePathWithoutTheScan) {
  ArchiveWriterOptions options;
  options.scrambled = true;
  options.compressed = true;
  const std::vector<uint8_t> bytes =
      archive_build({{"a.txt", bytes_of("alpha"), 0}, {"Sub/B.png", bytes_of("beta"), 1}},
                    options);
  game.write("pack.qva", bytes);
  // Neither call touches g_archives; each result belongs to the caller, who frees it with
  // archive_free.
  Archive* loaded = archive_load((game.path() + "/pack.qva").c_str(), "pack.qva");
  Archive* parsed = archive_parse(bytes.data(), bytes.size(), "pack.qva");
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(g_archives, nullptr) << "neither joins the scanned list";
  for (Archive* archive : {loaded, parsed}) {
    EXPECT_STREQ(archive->base_name, "pack.qva");
    EXPECT_EQ(archive->by_hash_count, 2u);
    // Entries are found by hash plus normalised name: "Sub/B.png" is held as "sub\\b.png".
    ArchiveEntry* b = archive_find_entry(archive, archive_name_hash("sub\\b.png"), "sub\\b.png");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, 1);
    EXPECT_EQ(b->unpacked_size, 4u);
  }
  EXPECT_STREQ(parsed->path, "");
  EXPECT_EQ(std::string(loaded->path), game.path() + "/pack.qva");

  // Served through the file layer once it is the archive list.
  g_archives = loaded;
  EXPECT_EQ(load_game_file("pack/sub/b.png"), "beta");
  // The list is cleared before the free, so g_archives never points at a freed archive.
  g_archives = nullptr;
  archive_free(loaded);
  archive_free(parsed);

  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 50);
  EXPECT_EQ(archive_parse(cut.data(), cut.size(), "pack.qva"), nullptr);
  // A base name of 260 bytes is refused whole rather than cut.
  EXPECT_EQ(archive_parse(bytes.data(), bytes.size(), std::string(260, 'n').c_str()), nullptr);
  // The longest base name the record holds, 259 bytes, is kept whole.
  const std::string longest(259, 'n');
  Archive* named = archive_parse(bytes.data(), bytes.size(), longest.c_str());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(std::string(named->base_name), longest);
  archive_free(named);
  EXPECT_EQ(archive_load((game.path() + "/missing.qva").c_str(), "missing.qva"), nullptr);
}

TEST_F(ArchiveTest, DamagedAndHostileArchivesAreRefused) {
  const std::vector<ArchiveWriterEntry> entries = {
      {"ok.txt", bytes_of("fine"), 0},
      {"x.txt", random_bytes(6000, 9), 0},
  };
  ArchiveWriterOptions compressed;
  compressed.compressed = true;
  ArchiveLayout layout;
  const std::vector<uint8_t> plain = archive_build(entries, {}, &layout);
  ArchiveLayout zlayout;
  const std::vector<uint8_t> packed = archive_build(entries, compressed, &zlayout);
  // Field offsets inside the second record (name "x.txt", 5 bytes).
  const size_t record = layout.record_offsets[1];
  // The offsets count from the record's start: a 4-byte name length, the 5 name bytes, then 5 more
  // bytes, which puts the offset word at 14 and the stored size at 18.
  const size_t offset_field = record + 4 + 5 + 5, stored_field = offset_field + 4;
  // In the compressed layout the unpacked size sits at 4 + 5 + 13 = 22, right after the stored
  // size.
  const size_t unpacked_field = zlayout.record_offsets[1] + 4 + 5 + 13;

  auto patched = [](std::vector<uint8_t> bytes, size_t at, uint32_t value) {
    archive_put_u32(bytes, at, value);
    return bytes;
  };
  auto cut = [](const std::vector<uint8_t>& bytes, size_t size) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size));
  };
  std::vector<uint8_t> flipped = packed;
  // Flipping a byte inside x.txt's deflate stream leaves the table intact, so the entry stays
  // listed but cannot be loaded.
  flipped[zlayout.data_offsets[1] + 40] ^= 0xFF;
  std::vector<uint8_t> version2 = plain;
  version2[3] = 2;

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok_readable;  // whether the healthy first entry is still served
    bool x_listed;     // whether the damaged entry is kept in the table (its load fails)
  } cases[] = {
      {"header cut short", cut(plain, 30), false, false},
      {"table cut short", cut(plain, record + 6), false, false},
      {"data cut short", cut(plain, plain.size() - 1), true, false},
      {"offset past the end", patched(plain, offset_field, 0xFFFFFFF0u), true, false},
      {"stored size past the end", patched(plain, stored_field, 0xFFFFFFFFu), true, false},
      {"data offset past the end", patched(plain, 37, 0xFFFFFFFFu), false, false},
      {"entry count larger than the file", patched(plain, 17, 0xFFFFFFFFu), false, false},
      {"entry count one too many", patched(plain, 17, 3), false, false},
      {"name length 260", patched(plain, record, 260), false, false},
      {"name length with the top bit", patched(plain, record, 0x80000005u), false, false},
      {"other version", version2, false, false},
      {"wrong key word 1", patched(plain, 7, 1), false, false},
      {"wrong key word 2", patched(plain, 11, 1), false, false},
      {"unpacked size over the cap", patched(packed, unpacked_field, 0xFFFFFFFFu), true, true},
      {"unpacked size past what the stored bytes inflate to",
       patched(packed, unpacked_field, zlayout.stored_sizes[1] * 1032 + 1), true, true},
      {"unpacked size too small", patched(packed, unpacked_field, 5999), true, true},
      {"unpacked size too large", patched(packed, unpacked_field, 6001), true, true},
      {"damaged stream", flipped, true, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case makes archive_init see only this case's archive; the shutdown at the
    // loop's end lets the next case scan again.
    GameFolder folder;
    folder.write("data.qva", c.bytes);
    ASSERT_EQ(archive_init(), 1);
    EXPECT_EQ(load_game_file("data/x.txt"), "<none>");
    EXPECT_EQ(load_game_file("data/ok.txt"), c.ok_readable ? "fine" : "<none>");
    // g_archives is null when the whole archive was refused, so the lookup is guarded.
    bool listed = g_archives && archive_find_entry(g_archives, archive_name_hash("x.txt"), "x.txt");
    EXPECT_EQ(listed, c.x_listed);
    FileHandle h;
    file_open(&h, "data/x.txt");
    uint8_t b[16];
    // Opening may fail for a refused entry. When it succeeds, a seek to the end must still yield
    // no bytes.
    if (h.open(&h)) {
      h.seek(&h, 0, 2);
      EXPECT_EQ(h.read(&h, b, 1, sizeof b), 0u);
    }
    h.release(&h);
    archive_shutdown();
  }
}

// An entry name of 259 bytes, the longest the table holds, is read whole (one more is
// refused: see the table above).
TEST_F(ArchiveTest, EntryNameOfTheLargestLengthIsKept) {
  // 200 + 1 + 58 = 259 bytes.
  const std::string name = std::string(200, 'd') + "/" + std::string(58, 'n');
  ASSERT_EQ(name.size(), 259u);
  game.write("data.qva", archive_build({{name, bytes_of("long"), 0}, {"short.txt", bytes_of("s"), 0}}, {}));
  ASSERT_EQ(archive_init(), 1);
  ASSERT_NE(g_archives, nullptr);
  std::string stored = name;  // as the table holds it
  // Normalising in place turns the name into the form the table stores, which the hash and the
  // lookup both need.
  archive_normalise_name(stored.data());
  EXPECT_NE(archive_find_entry(g_archives, archive_name_hash(stored.c_str()), stored.c_str()), nullptr);
  EXPECT_EQ(load_game_file("data/short.txt"), "s");
}

}  // namespace
