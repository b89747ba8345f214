// Variables: the table and its lookups, the variable blocks byte for byte, the refusal of
// every damaged block, the common file through the file layer, the gallery flags, the
// displayed-text mirror, and threads that share one string variable.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "container_writer.h"
#include "core/container.h"
#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/text.h"
#include "game_folder.h"
#include "platform/codepage.h"
#include "script/expr.h"
#include "script/var.h"

namespace {

std::string cp(const std::string& utf8) {
  std::string out;
  utf8_to_cp(utf8.data(), utf8.size(), out);
  return out;
}

class VarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage_set(932);
    g_state.store(STATE_RUNNING);
    vars_clear_persistent();
    vars_clear_scene();
  }
  void TearDown() override {
    vars_clear_persistent();
    vars_clear_scene();
  }
};

std::vector<uint8_t> serialize_scene() {
  uint32_t size = 0;
  uint8_t* block = vars_serialize_scene(&size);
  std::vector<uint8_t> out(block, block + size);
  mem_free(block);
  return out;
}

std::vector<uint8_t> serialize_persistent() {
  uint32_t size = 0;
  uint8_t* block = vars_serialize_persistent(&size);
  std::vector<uint8_t> out(block, block + size);
  mem_free(block);
  return out;
}

std::string text_of(const char* name) {
  Variable* v = var_find(name);
  if (!v) return "<none>";
  char buffer[VAR_TEXT_SIZE];
  var_copy_text(v, buffer, sizeof buffer);
  return buffer;
}

TEST_F(VarTest, OneNumberRecordIsExactlyItsBytes) {
  Variable* a = var_get_or_create("$a");
  ASSERT_NE(a, nullptr);
  var_set_number(a, 5.0);
  std::vector<uint8_t> block = serialize_scene();
  std::vector<uint8_t> expected(16 + 1024, 0);
  std::memcpy(expected.data(), "QVSL", 4);
  const uint8_t header[] = {0xC5, 0x57, 0xF2, 0xF1, 0x10, 0x04, 0, 0, 1, 0, 0, 0};
  std::memcpy(expected.data() + 4, header, sizeof header);
  uint8_t* r = expected.data() + 16;
  r[0] = 2;
  r[1] = '$';
  r[2] = 'a';
  // name NUL at 3, three zero bytes, then the double 5.0 at 7.
  const double five = 5.0;
  std::memcpy(r + 7, &five, 8);
  EXPECT_EQ(block, expected);
}

TEST_F(VarTest, TwoHundredRecordsAndARoundTripAtEveryLimit) {
  for (int i = 0; i < 200; i++) {
    std::string name = "#v" + std::to_string(i);
    var_set_number(var_get_or_create(name.c_str()), i);
  }
  std::vector<uint8_t> block = serialize_persistent();
  EXPECT_EQ(block.size(), 16u + 200u * 1024u);
  EXPECT_EQ(std::memcmp(block.data(), "QVSG", 4), 0);

  // Longest name and key, and a text of double-byte characters that must give way.
  vars_clear_scene();
  std::string name = "$" + std::string(126, 'n');
  std::string key(127, 'k');
  std::string text;
  while (text.size() + 2 <= 1023) text += cp("表");
  Variable* big = var_get_or_create(name.c_str());
  var_set_string(big, text.c_str());
  var_set_key(big, key.c_str());
  var_set_number(var_get_or_create("$n"), -2.5);
  var_write(var_get_or_create("$u"), VAR_UNTYPED, nullptr, "raw");
  block = serialize_scene();
  ASSERT_EQ(block.size(), 16u + 3u * 1024u);
  vars_clear_scene();
  ASSERT_TRUE(vars_load_scene(block.data(), uint32_t(block.size())));
  Variable* back = var_find(name.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(var_type(back), VAR_STRING);
  std::string cut = text_of(name.c_str());
  EXPECT_EQ(cut.size(), 1003u - 127u - 127u - 1u);  // whole characters only
  EXPECT_EQ(cut, text.substr(0, cut.size()));
  EXPECT_STREQ(back->key, key.c_str());
  EXPECT_EQ(back->key_hash, str_byte_sum(key.c_str()));
  EXPECT_EQ(var_number(var_find("$n")), -2.5);
  EXPECT_EQ(var_type(var_find("$u")), VAR_UNTYPED);
  EXPECT_EQ(text_of("$u"), "raw");
  // A loaded block replaces the whole part.
  var_set_number(var_get_or_create("$extra"), 1);
  ASSERT_TRUE(vars_load_scene(block.data(), uint32_t(block.size())));
  EXPECT_EQ(var_find("$extra"), nullptr);
}

// A small valid block of two records, and the same block damaged in every way.
TEST_F(VarTest, EveryDamagedBlockIsRefusedAndChangesNothing) {
  var_set_number(var_get_or_create("#a"), 7);
  var_set_string(var_get_or_create("#s"), "text");
  const std::vector<uint8_t> good = serialize_persistent();
  ASSERT_EQ(good.size(), 16u + 2048u);
  vars_clear_persistent();
  var_set_string(var_get_or_create("#keep"), "kept");
  const std::vector<uint8_t> before = serialize_persistent();

  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  for (size_t n = 0; n < good.size(); n += (n < 64 ? 1 : 97))
    bad.push_back({"cut to " + std::to_string(n), std::vector<uint8_t>(good.begin(), good.begin() + n)});
  auto variant = [&](const std::string& what, auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    bad.push_back({what, b});
  };
  variant("magic of the other part", [](auto& b) { std::memcpy(b.data(), "QVSL", 4); });
  variant("signature", [&](auto& b) { put32(b, 4, 0xF1F257C4); });
  variant("total", [&](auto& b) { put32(b, 8, 16 + 1024); });
  variant("count", [&](auto& b) { put32(b, 12, 3); });
  variant("count over the part", [&](auto& b) {
    put32(b, 12, 0x40000001);
    put32(b, 8, 16 + 1024u * 0x40000001u);
  });
  variant("longer than its total", [](auto& b) { b.push_back(0); });
  variant("name without NUL", [](auto& b) { std::memset(b.data() + 16 + 1, 'x', 1023); });
  variant("text without NUL", [](auto& b) { std::memset(b.data() + 16 + 1024 + 15, 'x', 1009); });
  variant("key without NUL", [](auto& b) {
    std::memset(b.data() + 16 + 1024 + 23, 'x', 1001);
  });
  variant("type 3", [](auto& b) { b[16 + 1024] = 3; });
  variant("sigil of the other part", [](auto& b) { b[16 + 1] = '$'; });
  variant("empty name", [](auto& b) { b[16 + 1] = 0; });
  for (const auto& [what, b] : bad) {
    EXPECT_EQ(vars_load_persistent(b.data(), uint32_t(b.size())), 0) << what;
    EXPECT_EQ(serialize_persistent(), before) << what;
  }
  EXPECT_EQ(vars_load_persistent(nullptr, 0), 0);
  EXPECT_EQ(vars_load_scene(good.data(), uint32_t(good.size())), 0);  // a QVSG is no QVSL
  ASSERT_TRUE(vars_load_persistent(good.data(), uint32_t(good.size())));
  EXPECT_EQ(text_of("#s"), "text");
  EXPECT_EQ(var_find("#keep"), nullptr);
}

class VarFileTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    saved_ = g_settings;
    std::snprintf(g_settings.save_folder, sizeof g_settings.save_folder, "save");
    g_saving_enabled.store(1);
  }
  void TearDown() override {
    g_saving_enabled.store(0);
    g_settings = saved_;
    VarTest::TearDown();
  }
  GameFolder folder_;
  Settings saved_;
};

TEST_F(VarFileTest, CommonFileComesBackAndHostileFilesLeaveItEmpty) {
  var_set_number(var_get_or_create("#visits"), 3);
  var_set_string(var_get_or_create("#name"), cp("名前").c_str());
  ASSERT_TRUE(vars_save_common());
  std::vector<uint8_t> file = folder_.read("save/common/val.qvf");
  ASSERT_GE(file.size(), 16u);
  EXPECT_EQ(std::memcmp(file.data(), "QVSF", 4), 0);
  vars_clear_persistent();
  ASSERT_TRUE(vars_init());
  EXPECT_EQ(var_number(var_find("#visits")), 3.0);
  EXPECT_EQ(text_of("#name"), cp("名前"));

  // A container that does not unpack, and a block that is refused: nothing is loaded.
  const std::vector<std::vector<uint8_t>> hostile = {
      std::vector<uint8_t>(file.begin(), file.begin() + file.size() / 2),
      [] {
        std::vector<uint8_t> block(16 + 1024, 0);
        std::memcpy(block.data(), "QVSG", 4);
        return container_build(std::string(block.begin(), block.end()),
                               container_key_for("val.qvf"));
      }(),
  };
  for (const auto& bytes : hostile) {
    folder_.write("save/common/val.qvf", bytes);
    ASSERT_TRUE(vars_init());
    EXPECT_EQ(var_find("#visits"), nullptr);
  }
  g_saving_enabled.store(0);
  EXPECT_TRUE(vars_save_common());  // nothing written, success
}

TEST_F(VarTest, LookupsMembersAndKeys) {
  var_set_string(var_get_or_create("$a"), "s");
  Variable* m = var_get_or_create("$a/2");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(var_type(m), VAR_STRING);  // a member takes its array's type
  EXPECT_EQ(var_find("$b/1") != nullptr, true);  // found by creating it
  EXPECT_EQ(var_find("$b") != nullptr, true);
  EXPECT_EQ(var_find("$missing"), nullptr);
  EXPECT_EQ(var_get_or_create("plain"), nullptr);
  EXPECT_EQ(var_count_members("$a"), 1);  // $a/2, a string
  EXPECT_EQ(var_count_members("$b"), 1);  // $b/1 is not set, but $b exists
  EXPECT_EQ(var_count_members("$none"), 0);
  var_set_key(var_get_or_create("$h/0"), "red");
  var_set_key(var_get_or_create("$h/1"), "blue");
  Variable* blue = var_find_by_key("$h/", "blue");
  ASSERT_NE(blue, nullptr);
  EXPECT_STREQ(blue->name, "$h/1");
  // A name longer than 127 bytes is cut; the part fills up and then refuses.
  std::string longname = "$" + std::string(500, 'z');
  Variable* cut = var_get_or_create(longname.c_str());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::strlen(cut->name), 127u);
  int made = 0;
  for (int i = 0; i < VAR_SCENE_COUNT + 1; i++) {
    std::string name = "$f" + std::to_string(i);
    if (var_get_or_create(name.c_str())) made++;
  }
  EXPECT_EQ(made, VAR_SCENE_COUNT - 8);  // the eight made above ($h too) hold their places
  EXPECT_EQ(var_get_or_create("$f10240"), nullptr);
}

TEST_F(VarTest, GalleryFlags) {
  struct Case {
    const char* path;
    int handled;
    const char* flag;
  } cases[] = {
      {"ev_013.png", 1, "#ev_013"},   {"image/bg_sky", 1, "#bg_sky"},
      {"cg01.png", 1, nullptr},       {"bg1", 0, nullptr},
      {"dir/bg-01.JPG", 1, "#bg-01"}, {"a\\ev02.bmp", 1, "#ev02"},
      {"bgm.ogg.png", 1, "#bgm.ogg"},
  };
  for (const Case& c : cases) {
    vars_clear_persistent();
    EXPECT_EQ(gallery_flag_set(c.path), c.handled) << c.path;
    if (c.flag) {
      Variable* v = var_find(c.flag);
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(var_number(v), 1.0) << c.path;
      EXPECT_EQ(var_type(v), VAR_NUMBER) << c.path;
    } else {
      EXPECT_EQ(serialize_persistent().size(), 16u) << c.path;
    }
  }
}

TEST_F(VarTest, LastTextMirror) {
  struct Case {
    std::vector<uint32_t> codes;
    std::string expected;
  } cases[] = {
      {{0, 'a', 'b'}, "ab"},
      {{0, 0x3F0021}, "?!"},
      {{0, 0x210021, 0x21003F, 0x3F003F}, "!!!???"},
      {{0, 0x82A0, 'x'}, "\x82\xA0x"},
      {{0, 0x12345678}, "x"},  // low byte 0x78
      {{'q', 0}, ""},
  };
  for (const Case& c : cases) {
    for (uint32_t code : c.codes) last_text_append(code);
    EXPECT_EQ(text_of("$SYSTEM_last_text"), c.expected);
  }
  last_text_append(0);
  for (int i = 0; i < 119; i++) last_text_append('a');
  last_text_append(0x82A0);  // the last append that still starts below 120 bytes
  last_text_append('z');     // the buffer is full
  std::string full = text_of("$SYSTEM_last_text");
  EXPECT_EQ(full, std::string(119, 'a') + "\x82\xA0");
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(last_text_append('x'), 0);
  g_state.store(STATE_RUNNING);
  EXPECT_EQ(text_of("$SYSTEM_last_text"), full);
}

TEST_F(VarTest, WritersAndReadersOfOneStringNeverSeeTornText) {
  Variable* v = var_get_or_create("$shared");
  const std::string a(1000, 'a'), b(600, 'b');
  var_set_string(v, a.c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 5000; i++) {
      var_set_string(v, (i & 1 ? b : a).c_str());
      var_append_text(v, "");
    }
    stop = true;
  });
  std::thread reader([&] {
    char buffer[VAR_TEXT_SIZE];
    while (!stop) {
      var_copy_text(v, buffer, sizeof buffer);
      std::string s(buffer);
      if (s != a && s != b) torn++;
      char t[EXPR_TEXT_SIZE];
      char stmt[] = "$copy=$shared";
      expr_eval(t, nullptr, stmt);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  std::string copy = text_of("$copy");
  EXPECT_TRUE(copy == a || copy == b);
}

}  // namespace

namespace {

// One record of a block: type, name, number, text and no key, laid out as the store writes it.
void put_record(std::vector<uint8_t>& block, uint8_t type, const char* name, double number,
                const char* text) {
  std::vector<uint8_t> r(1024, 0);
  r[0] = type;
  const size_t n = std::strlen(name), t = std::strlen(text);
  std::memcpy(r.data() + 1, name, n);
  size_t pos = 1 + n + 1 + 3;
  std::memcpy(r.data() + pos, &number, 8);
  std::memcpy(r.data() + pos + 8, text, t);
  block.insert(block.end(), r.begin(), r.end());
  const uint32_t count = uint32_t((block.size() - 16) / 1024), total = uint32_t(block.size());
  std::memcpy(block.data() + 8, &total, 4);
  std::memcpy(block.data() + 12, &count, 4);
}

std::vector<uint8_t> scene_header() {
  std::vector<uint8_t> block(16, 0);
  std::memcpy(block.data(), "QVSL\xC5\x57\xF2\xF1", 8);
  return block;
}

}  // namespace

// A block whose system variables carry subscripts in their stored names (as a name keeps them
// when they cannot be resolved): loading applies each by the name it has, so no subscript is
// evaluated, no member is made and the block comes back byte for byte, however often.
TEST_F(VarTest, StoredSubscriptsOfSystemNamesAreNeverEvaluatedByALoad) {
  std::vector<uint8_t> block = scene_header();
  put_record(block, 0, "$SYSTEM_last_text[$n++]", 0, "");
  put_record(block, 1, "$a", 0, "text");
  put_record(block, 0, "$SYSTEM_last_text[3]", 4, "");
  put_record(block, 2, "$n", 7, "");
  put_record(block, 0, "$SYSTEM_tag[$m=1]", 0, "");
  ASSERT_TRUE(vars_load_scene(block.data(), uint32_t(block.size())));
  EXPECT_EQ(var_number(var_find_stored("$n")), 7) << "a subscript ran";
  EXPECT_EQ(var_find_stored("$m"), nullptr);
  EXPECT_EQ(var_find_stored("$SYSTEM_last_text"), nullptr);
  EXPECT_EQ(var_find_stored("$SYSTEM_last_text/3"), nullptr);
  const std::vector<uint8_t> first = serialize_scene();
  EXPECT_EQ(first, block);
  ASSERT_TRUE(vars_load_scene(first.data(), uint32_t(first.size())));
  EXPECT_EQ(serialize_scene(), first);
}

namespace {

// A block of n number records named sigil + index, built as the store writes one.
std::vector<uint8_t> numbered_block(const char* magic, char sigil, int n) {
  std::vector<uint8_t> block(16 + size_t(n) * 1024, 0);
  std::memcpy(block.data(), magic, 4);
  std::memcpy(block.data() + 4, "\xC5\x57\xF2\xF1", 4);
  const uint32_t total = uint32_t(block.size()), count = uint32_t(n);
  std::memcpy(block.data() + 8, &total, 4);
  std::memcpy(block.data() + 12, &count, 4);
  for (int i = 0; i < n; i++) {
    uint8_t* r = block.data() + 16 + size_t(i) * 1024;
    r[0] = 2;
    const int len = std::snprintf(reinterpret_cast<char*>(r + 1), 16, "%cv%d", sigil, i);
    const double value = i;
    std::memcpy(r + 1 + len + 1 + 3, &value, 8);
  }
  return block;
}

}  // namespace

// Each part holds its own number of records (8,192 persistent, 10,240 scene): a part takes
// a block and a new variable up to its limit and refuses one more; a count between the two
// limits loads into the scene part only.
TEST_F(VarTest, EachPartTakesBlocksAndVariablesUpToItsOwnLimit) {
  const struct {
    const char* magic;
    char sigil;
    int limit;
    int (*load)(const uint8_t*, uint32_t);
    std::vector<uint8_t> (*serialize)();
  } parts[] = {{"QVSG", '#', 8192, vars_load_persistent, serialize_persistent},
               {"QVSL", '$', 10240, vars_load_scene, serialize_scene}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.magic);
    const std::vector<uint8_t> past = numbered_block(p.magic, p.sigil, p.limit + 1);
    EXPECT_EQ(p.load(past.data(), uint32_t(past.size())), 0);
    const std::vector<uint8_t> full = numbered_block(p.magic, p.sigil, p.limit);
    ASSERT_EQ(p.load(full.data(), uint32_t(full.size())), 1);
    EXPECT_EQ(p.serialize(), full);
    const std::string last = std::string(1, p.sigil) + "v" + std::to_string(p.limit - 1);
    EXPECT_EQ(var_number(var_find(last.c_str())), p.limit - 1);
    const std::string more = std::string(1, p.sigil) + "more";
    EXPECT_EQ(var_get_or_create(more.c_str()), nullptr) << "a full part takes no more";
  }
  // Between the limits: the scene part takes it.
  const std::vector<uint8_t> between = numbered_block("QVSL", '$', 8193);
  EXPECT_EQ(vars_load_scene(between.data(), uint32_t(between.size())), 1);
  vars_clear_persistent();
  EXPECT_EQ(vars_load_persistent(numbered_block("QVSG", '#', 8193).data(), 16 + 8193 * 1024), 0);
  // A part one short of full takes one more variable.
  vars_clear_scene();
  const std::vector<uint8_t> short_one = numbered_block("QVSL", '$', 10239);
  ASSERT_EQ(vars_load_scene(short_one.data(), uint32_t(short_one.size())), 1);
  EXPECT_NE(var_get_or_create("$more"), nullptr);
  EXPECT_EQ(var_get_or_create("$again"), nullptr);
}

// Blocks that must load and come back byte for byte, and again after a second load (the
// fuzz target's check): every input kept from the fuzz runs, and system variables whose
// effects reach other system variables, loaded in each play mode. Restoring the message
// window does not end auto mode, so the restored auto flag does not hang on the record order
// or on the mode the load meets, and no $SYSTEM_text_auto is made that the block lacks.
TEST_F(VarTest, BlocksComeBackByteForByteWhateverModeTheLoadMeets) {
  struct Row {
    std::string what;
    bool scene;
    std::vector<uint8_t> block;
    bool exact;  // the first save gives the block itself
  };
  std::vector<Row> rows;
  const std::filesystem::path kept =
      std::filesystem::path(OSTREVAN_SOURCE_DIR) / "tests/fuzz/regressions/variables";
  for (const auto& entry : std::filesystem::directory_iterator(kept)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(bytes.empty()) << entry.path();
    rows.push_back({entry.path().filename().string(), bool(bytes[0] & 1),
                    std::vector<uint8_t>(bytes.begin() + 1, bytes.end()), false});
  }
  ASSERT_FALSE(rows.empty());
  std::vector<uint8_t> erase_then_auto = scene_header();
  put_record(erase_then_auto, 2, "$SYSTEM_text_erase", 0, "");
  put_record(erase_then_auto, 2, "$SYSTEM_text_auto", 1, "");
  rows.push_back({"window shown, then auto on", true, erase_then_auto, true});
  std::vector<uint8_t> auto_then_erase = scene_header();
  put_record(auto_then_erase, 2, "$SYSTEM_text_auto", 1, "");
  put_record(auto_then_erase, 2, "$SYSTEM_text_erase", 1, "");
  rows.push_back({"auto on, then window hidden", true, auto_then_erase, true});
  std::vector<uint8_t> erase_alone = scene_header();
  put_record(erase_alone, 2, "$SYSTEM_text_erase", 1, "");
  put_record(erase_alone, 2, "$SYSTEM_menu_lock", 1, "");
  rows.push_back({"window hidden and menu locked, no auto variable", true, erase_alone, true});

  const int auto_before = g_auto_mode.load(), skip_before = g_skip_mode.load();
  const int auto_lock = g_system.text_auto_lock.load(), erase_lock = g_system.text_erase_lock.load();
  g_system.text_auto_lock.store(0);
  g_system.text_erase_lock.store(0);
  for (const Row& row : rows) {
    for (int mode : {0, 1, 2}) {  // none, auto, skip
      SCOPED_TRACE(row.what + ", mode " + std::to_string(mode));
      vars_clear_scene();
      vars_clear_persistent();
      g_auto_mode.store(mode == 1);
      g_skip_mode.store(mode == 2);
      auto load = [&](const std::vector<uint8_t>& b) {
        return row.scene ? vars_load_scene(b.data(), uint32_t(b.size()))
                         : vars_load_persistent(b.data(), uint32_t(b.size()));
      };
      auto save = [&] { return row.scene ? serialize_scene() : serialize_persistent(); };
      ASSERT_TRUE(load(row.block));
      const std::vector<uint8_t> first = save();
      if (row.exact) {
        EXPECT_EQ(first, row.block);
      }
      ASSERT_TRUE(load(first));
      EXPECT_EQ(save(), first);
    }
  }
  g_auto_mode.store(auto_before);
  g_skip_mode.store(skip_before);
  g_system.text_auto_lock.store(auto_lock);
  g_system.text_erase_lock.store(erase_lock);
}
