// Read flags: fresh maps of a text (line breaks unread, comments and quotes), reuse and
// rebuild by length, the skip stop at unread text, and common\cqst.qvf byte for byte with a
// table of damaged files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container_writer.h"
#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "game_folder.h"
#include "platform/codepage.h"
#include "save_writer.h"
#include "script/read_flags.h"

namespace {

// A script file held in memory as the loader holds it: the text, NUL-terminated.
struct TextFile {
  explicit TextFile(const std::string& path, const std::string& text) {
    file_open(&file, path.c_str());
    file.data = static_cast<uint8_t*>(mem_alloc(text.size() + 64));
    std::memcpy(file.data, text.data(), text.size());
    file.size = uint32_t(text.size());
  }
  ~TextFile() { file.release(&file); }
  std::string text() const { return std::string(reinterpret_cast<char*>(file.data), file.size); }
  ScriptFile file;
};

std::string flags_of(const char* name) {
  uint32_t length = 0;
  const uint8_t* flags = read_flags_lookup(name, &length);
  if (!flags) return "<none>";
  std::string out;
  for (uint32_t i = 0; i < length; i++) out += char('0' + flags[i]);
  return out;
}

class ReadFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage_set(932);
    read_flags_free();
    g_state.store(STATE_RUNNING);
  }
  void TearDown() override {
    read_flags_free();
    g_skip_mode.store(0);
    g_system.skip_absolute.store(0);
  }
};

TEST_F(ReadFlagsTest, FreshMapsLeaveOnlyMessageLineBreaksUnread) {
  struct Case {
    const char* text;
    const char* flags;
  } cases[] = {
      {"ab\r\ncd\n", "1100110"},
      {"a//c\r\nb\n", "11111110"},          // a line comment takes its line end
      {"/*x*/\r\nb\r\n", "1111111100"},     // a block comment and the line end after it
      {"\"//\"\r\n", "111100"},            // no comment inside quotes
      {"/* a\r\n /* b */ c\r\n*/x\n", "1111111111111111111110"},  // nested
      {"a\x10\x10z\n", "11110"},           // the loader's blanks count as read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    read_flags_free();
    TextFile f("data/Script.txt", c.text);
    ASSERT_TRUE(read_flags_build(&f.file));
    EXPECT_EQ(flags_of("Script.txt"), c.flags);
  }
  // Every 0x10 becomes a line break, wherever it falls among 16-byte runs and the bytes after
  // the last whole run.
  for (const std::vector<size_t>& at :
       {std::vector<size_t>{1, 3}, {0, 15, 16, 17, 31, 32, 33, 46, 47, 48, 49}}) {
    std::string text(at.size() > 2 ? 50 : 4, 'a');
    std::string want = text;
    for (size_t i : at) text[i] = '\x10', want[i] = '\n';
    TextFile blanks("data/b.txt", text);
    read_flags_build(&blanks.file);
    EXPECT_EQ(blanks.text(), want);
  }
}

TEST_F(ReadFlagsTest, SameLengthKeepsTheMarksAnotherLengthStartsFresh) {
  TextFile a("data/s.txt", "x\ny\n");
  ASSERT_TRUE(read_flags_build(&a.file));
  EXPECT_TRUE(read_flags_mark(&a.file, 1));
  EXPECT_EQ(flags_of("s.txt"), "1110");
  // Another folder, same name and length: the same map.
  TextFile same("other\\s.txt", "p\nq\n");
  ASSERT_TRUE(read_flags_build(&same.file));
  EXPECT_EQ(flags_of("s.txt"), "1110");
  // A mark through a file of another length finds no map.
  TextFile longer("data/s.txt", "x\ny\nz\n");
  EXPECT_FALSE(read_flags_mark(&longer.file, 1));
  ASSERT_TRUE(read_flags_build(&longer.file));
  EXPECT_EQ(flags_of("s.txt"), "101010");
  EXPECT_TRUE(read_flags_mark_range("s.txt", 1, 100));
  EXPECT_EQ(flags_of("s.txt"), "111111");
  EXPECT_FALSE(read_flags_mark_range("none.txt", 0, 1));
}

// A marker remembers what it found for its file; every change of the maps (a free, a
// rebuild of another length, maps parsed from a block) sends its next mark to the new ones.
TEST_F(ReadFlagsTest, AMarkAfterTheMapsChangedGoesToTheNewMaps) {
  TextFile a("data/s.txt", "x\ny\n");
  EXPECT_FALSE(read_flags_mark(&a.file, 1));  // no map yet
  ASSERT_TRUE(read_flags_build(&a.file));
  EXPECT_TRUE(read_flags_mark(&a.file, 1));
  EXPECT_EQ(flags_of("s.txt"), "1110");
  uint32_t size = 0;
  uint8_t* block = read_flags_serialize(&size);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(read_flags_mark(&a.file, 3));
  EXPECT_EQ(flags_of("s.txt"), "1111");
  // Parsed maps replace (and free) the arrays: the mark lands in the new one.
  ASSERT_TRUE(read_flags_parse(block, size));
  mem_free(block);
  EXPECT_EQ(flags_of("s.txt"), "1110");
  EXPECT_TRUE(read_flags_mark(&a.file, 3));
  EXPECT_EQ(flags_of("s.txt"), "1111");
  read_flags_free();
  EXPECT_FALSE(read_flags_mark(&a.file, 1));
  ASSERT_TRUE(read_flags_build(&a.file));
  EXPECT_TRUE(read_flags_mark(&a.file, 3));
  EXPECT_EQ(flags_of("s.txt"), "1011");
}

// Marks from another thread while the list of maps grows and is rebuilt under them.
TEST_F(ReadFlagsTest, ThreadsMarkWhileMapsAreBuilt) {
  std::string text;
  for (int i = 0; i < 64; i++) text += "ab\n";
  TextFile a("data/a.txt", text);
  ASSERT_TRUE(read_flags_build(&a.file));
  std::atomic<bool> stop{false};
  std::thread marker([&] {
    for (uint32_t i = 0; !stop.load(); i++) read_flags_mark(&a.file, (i % 64) * 3 + 2);
  });
  std::vector<std::unique_ptr<TextFile>> others;
  for (int i = 0; i < 64; i++) {
    others.push_back(std::make_unique<TextFile>("o" + std::to_string(i) + ".txt", "q\n"));
    read_flags_build(&others.back()->file);
    read_flags_build(&a.file);  // same length: the same map
  }
  stop.store(true);
  marker.join();
  for (uint32_t i = 0; i < 64; i++) read_flags_mark(&a.file, i * 3 + 2);
  EXPECT_EQ(flags_of("a.txt"), std::string(text.size(), '1'));
}

TEST_F(ReadFlagsTest, UnreadTextEndsSkipModeExceptAbsoluteSkipOrOutsideRunning) {
  struct Case {
    int absolute;
    int state;
    uint32_t position;
    int skip_after;
  } cases[] = {
      {0, STATE_RUNNING, 1, 0},         // unread line break: skipping stops
      {0, STATE_RUNNING, 0, 1},         // already read
      {1, STATE_RUNNING, 1, 1},         // absolute skip goes on
      {0, STATE_SYSTEM_SCRIPT, 1, 1},   // only in the running state
      {0, STATE_RUNNING, 99, 1},        // outside the map
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    read_flags_free();
    TextFile f("s.txt", "a\nb\n");
    read_flags_build(&f.file);
    g_skip_mode.store(1);
    g_system.skip_absolute.store(c.absolute);
    g_state.store(c.state);
    EXPECT_TRUE(read_flags_mark(&f.file, c.position));
    EXPECT_EQ(g_skip_mode.load(), c.skip_after);
  }
  g_state.store(STATE_RUNNING);
}

class ReadFlagFileTest : public ReadFlagsTest {
 protected:
  void SetUp() override {
    ReadFlagsTest::SetUp();
    saved_ = g_settings;
    std::snprintf(g_settings.save_folder, sizeof g_settings.save_folder, "save");
    g_saving_enabled.store(1);
  }
  void TearDown() override {
    g_saving_enabled.store(0);
    g_settings = saved_;
    ReadFlagsTest::TearDown();
  }
  std::string payload() const {
    std::string out;
    EXPECT_TRUE(container_read(folder_.read("save/common/cqst.qvf"), container_key_for("cqst.qvf"),
                               out));
    return out;
  }
  GameFolder folder_;
  Settings saved_;
};

TEST_F(ReadFlagFileTest, TheFileIsItsFieldsAndComesBack) {
  TextFile a("data/a.txt", "x\ny\n");
  TextFile b("b.txt", "");
  read_flags_build(&a.file);
  read_flags_build(&b.file);
  read_flags_mark(&a.file, 1);
  ASSERT_TRUE(read_flags_save());
  const std::string expected = save_cqst_payload({{"a.txt", std::string("\1\1\1\0", 4)}, {"b.txt", ""}});
  EXPECT_EQ(payload(), expected);

  // The fixture, written by the test's own writer, is read back.
  const std::string fixture = save_cqst_payload({{"c.txt", std::string("\0\1", 2)}});
  folder_.write("save/common/cqst.qvf", container_build(fixture, container_key_for("cqst.qvf")));
  ASSERT_TRUE(read_flags_load());
  EXPECT_EQ(flags_of("c.txt"), "01");
  EXPECT_EQ(flags_of("a.txt"), "<none>");

  g_saving_enabled.store(0);
  read_flags_free();
  EXPECT_TRUE(read_flags_save());  // disabled: success, nothing written
  EXPECT_EQ(payload(), fixture);
}

TEST_F(ReadFlagFileTest, DamagedFilesLeaveNoMaps) {
  const std::string good = save_cqst_payload({{"a.txt", "\1\1"}, {"b.txt", "\1"}});
  std::string unterminated = good;
  std::memset(&unterminated[8], 'n', 260);
  const std::string cases[] = {
      good.substr(0, good.size() - 1),                                       // truncated
      good + "x",                                                            // trailing bytes
      SaveWriter().u32(3).data() + good.substr(4),                           // count too large
      SaveWriter().u32(0x00F83E10u).data() + good.substr(4),                 // count x 264 wraps
      SaveWriter().u32(1).u32(0xFFFFFFF0u).fixed("a.txt", 260).bytes("\1").data(),  // length
      unterminated,                                                          // name
      std::string("\1\0", 2),                                                // short header
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    TextFile a("a.txt", "q\n");
    read_flags_build(&a.file);
    folder_.write("save/common/cqst.qvf", container_build(bytes, container_key_for("cqst.qvf")));
    EXPECT_FALSE(read_flags_load());
    EXPECT_EQ(flags_of("a.txt"), "<none>");
  }
  folder_.write("save/common/cqst.qvf", container_build(good, container_key_for("cqst.qvf")));
  ASSERT_TRUE(read_flags_load());
  EXPECT_EQ(flags_of("b.txt"), "1");
}

}  // namespace
