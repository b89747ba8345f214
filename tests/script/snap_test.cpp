// The scene snapshot block: the minimal record of a named object byte for byte against a
// fixture written field by field, the 212-byte Transform block, the level round trips of
// fades and transitions, and a table of damaged blocks that the check refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/text.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "save_writer.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "script/save.h"
#include "script/var.h"
#include "fake_font.h"
#include "script_fixture.h"
#include "snap_reader.h"
#include "sound/sound.h"
#include "text/font.h"
#include "text/text.h"

namespace {

constexpr uint32_t kSignature = 0xF1F257C5u;

// The fields of a record after its command text and names, all blocks absent.
SaveWriter& absent_blocks(SaveWriter& w) {
  for (int i = 0; i < 5; i++) w.u32(0);   // camera, cube, window, proxy, sprite
  w.u32(0);                               // held image
  w.u32(0);                               // text
  for (int i = 0; i < 6; i++) w.u32(0);   // fade, zoom, move, rotate, shake, transition
  w.u32(0);                               // trail
  w.u32(0);                               // effect
  w.u32(0).u32(0);                        // sound, movie
  return w;
}

// The ints of a record after its identity: the neighbours' identities (left, right, up,
// down), then locked, disused, hideable, clickable, z order, reserved, relative, x, y, z,
// base x, y, z.
struct RecordInts {
  uint32_t neighbours[4] = {};
  int values[13] = {};
};

// A whole record of a named object with the given command, owner and identity.
std::string name_record(const std::string& command, int owner, uint32_t identity,
                        const std::string& name = "a", const RecordInts& ints = {}) {
  SaveWriter w;
  w.i32(owner).u32(identity).u32(0);      // owner id, address, no font
  w.str(command).str("").str(name).str("").str("");
  w.u32(identity);
  for (uint32_t n : ints.neighbours) w.u32(n);
  for (int v : ints.values) w.i32(v);
  absent_blocks(w);
  w.u32(4097).u32(4097).u32(4097);        // on_text, on_draw, on_activate: idle
  w.u32(0).u32(0).u32(0).u32(0);          // scroll bar, loop, render target, choice
  return w.data();
}

std::string block_of(const std::vector<std::string>& records) {
  SaveWriter w;
  w.bytes("QVSF").u32(kSignature).u32(uint32_t(16 + records.size() * SNAP_RECORD_BYTES))
      .u32(uint32_t(records.size()));
  std::string out = w.data();
  for (const std::string& r : records) {
    std::string slot = r;
    slot.resize(SNAP_RECORD_BYTES, '\0');
    out += slot;
  }
  return out;
}

int check(const std::string& block, int slot = 1) {
  SnapImages images{nullptr, nullptr, nullptr, slot, 0};
  return snap_check(reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size()),
                    &images);
}

class SnapTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    vars_install();
    vars_clear_scene();
  }
  void TearDown() override {
    if (ctx_) scene_root_remove(ctx_->unique_id);
    vars_clear_scene();
    ScriptTest::TearDown();
  }
  void run(const std::string& body) {
    write("start.txt", "\nchapter main\n{\n" + body + "\n}\n");
    ctx_ = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx_, nullptr);
    for (ScriptBlock* b = &ctx_->first_block; b && b->in_use; b = b->list_next)
      b->delete_objects = 0;
    run_to_end(ctx_);
  }
  // The snapshot block of the scene now (slot 1, its images counted in `images` when given);
  // empty when the save failed.
  static std::string saved_block(SnapImages* images = nullptr) {
    uint32_t size = 0;
    SnapImages own{nullptr, nullptr, nullptr, 1, 0};
    uint8_t* block = snap_save(1, &size, images ? images : &own);
    if (!block) return {};
    const std::string bytes(reinterpret_cast<char*>(block), size);
    mem_free(block);
    return bytes;
  }
  ScriptContext* ctx_ = nullptr;
};

TEST_F(SnapTest, ANamedObjectIsTheMinimalRecordAndReadsBack) {
  run("CreateName(\"a\");");
  SceneObject* o = obj_find_path(root_first_object(ctx_->unique_id), "a");
  ASSERT_NE(o, nullptr);
  SnapImages images{nullptr, nullptr, nullptr, 1, 0};
  const std::string got = saved_block(&images);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.size(), 30736u);
  EXPECT_EQ(got, block_of({name_record("CreateName(\"a\");", ctx_->unique_id, o->identity)}));
  EXPECT_EQ(check(got), 1);
  EXPECT_EQ(images.count, 0);
}

// The flags, neighbours and positions of a record, each given a value unlike its
// neighbour's: each is written in its own place and comes back into its own field.
TEST_F(SnapTest, EveryFlagAndNeighbourOfARecordKeepsItsPlace) {
  run("CreateName(\"a\");\nCreateName(\"b\");\nCreateName(\"c\");");
  SceneObject* first = root_first_object(ctx_->unique_id);
  SceneObject* a = obj_find_path(first, "a");
  SceneObject* b = obj_find_path(first, "b");
  SceneObject* c = obj_find_path(first, "c");
  ASSERT_TRUE(a && b && c);
  a->left = b;
  a->right = c;
  a->up = nullptr;
  a->down = b;
  obj_note_borrows(a);
  const int values[13] = {1, 0, 1, 0, 3, 0, 1, 11, 22, 33, 44, 55, 66};
  int* fields[13] = {&a->locked, &a->disused, &a->hideable, &a->clickable, &a->z_order,
                     nullptr, &a->relative, &a->x, &a->y, &a->z, &a->base_x, &a->base_y,
                     &a->base_z};
  for (int i = 0; i < 13; i++)
    if (fields[i]) *fields[i] = values[i];
  RecordInts ints;
  const uint32_t neighbours[4] = {b->identity, c->identity, 0, b->identity};
  std::copy(std::begin(neighbours), std::end(neighbours), ints.neighbours);
  std::copy(std::begin(values), std::end(values), ints.values);
  const uint32_t ids[3] = {a->identity, b->identity, c->identity};
  ASSERT_NE(ids[1], ids[2]);

  SnapImages images{nullptr, nullptr, nullptr, 1, 0};
  const std::string got = saved_block(&images);
  ASSERT_FALSE(got.empty());
  const int owner = ctx_->unique_id;
  EXPECT_EQ(got, block_of({name_record("CreateName(\"a\");", owner, ids[0], "a", ints),
                           name_record("CreateName(\"b\");", owner, ids[1], "b"),
                           name_record("CreateName(\"c\");", owner, ids[2], "c")}));
  ASSERT_EQ(check(got), 1);

  // Read back into an empty scene (a locked object is not deleted): every field where it
  // was.
  a->locked = 0;
  scene_delete(owner, "*");
  ASSERT_EQ(root_first_object(owner), nullptr);
  ctx_->saved_unique_id = owner;  // as a load of the slot's script state leaves it
  ASSERT_EQ(snap_load(reinterpret_cast<const uint8_t*>(got.data()), uint32_t(got.size()),
                      &images),
            1);
  ASSERT_EQ(scene_restore_after_load(), 1);
  first = root_first_object(owner);
  a = obj_find_path(first, "a");
  b = obj_find_path(first, "b");
  c = obj_find_path(first, "c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->left, b);
  EXPECT_EQ(a->right, c);
  EXPECT_EQ(a->up, nullptr);
  EXPECT_EQ(a->down, b);
  int* back[13] = {&a->locked, &a->disused, &a->hideable, &a->clickable, &a->z_order,
                   nullptr, &a->relative, &a->x, &a->y, &a->z, &a->base_x, &a->base_y,
                   &a->base_z};
  for (int i = 0; i < 13; i++) {
    if (back[i]) {
      EXPECT_EQ(*back[i], values[i]) << "int " << i;
    }
  }
}

// A large scene's links (each object's neighbours, named by identity) all come back after a
// load, to the objects they named.
TEST_F(SnapTest, EveryNeighbourOfALargeSceneComesBackAfterALoad) {
  constexpr int kCount = 300;
  std::string body;
  for (int i = 0; i < kCount; i++) body += "CreateName(\"n" + std::to_string(i) + "\");\n";
  run(body);
  auto object = [&](int i) {
    return obj_find_path(root_first_object(ctx_->unique_id), ("n" + std::to_string(i)).c_str());
  };
  std::vector<SceneObject*> objects;
  for (int i = 0; i < kCount; i++) {
    objects.push_back(object(i));
    ASSERT_NE(objects.back(), nullptr) << i;
  }
  // Left and right the ring's neighbours, down the object half the ring on, up none.
  for (int i = 0; i < kCount; i++) {
    SceneObject* o = objects[i];
    o->left = objects[(i + kCount - 1) % kCount];
    o->right = objects[(i + 1) % kCount];
    o->down = objects[(i + kCount / 2) % kCount];
    o->up = nullptr;
    obj_note_borrows(o);
  }
  SnapImages images{nullptr, nullptr, nullptr, 1, 0};
  const std::string got = saved_block(&images);
  ASSERT_FALSE(got.empty());
  const int owner = ctx_->unique_id;
  scene_delete(owner, "*");
  ASSERT_EQ(root_first_object(owner), nullptr);
  ctx_->saved_unique_id = owner;
  ASSERT_EQ(snap_load(reinterpret_cast<const uint8_t*>(got.data()), uint32_t(got.size()), &images), 1);
  ASSERT_EQ(scene_restore_after_load(), 1);
  for (int i = 0; i < kCount; i++) {
    objects[i] = object(i);
    ASSERT_NE(objects[i], nullptr) << i;
  }
  for (int i = 0; i < kCount; i++) {
    const SceneObject* o = objects[i];
    EXPECT_EQ(o->left, objects[(i + kCount - 1) % kCount]) << i;
    EXPECT_EQ(o->right, objects[(i + 1) % kCount]) << i;
    EXPECT_EQ(o->down, objects[(i + kCount / 2) % kCount]) << i;
    EXPECT_EQ(o->up, nullptr) << i;
  }
}

// Objects drawn in another order than they were made in (by depth) are saved and made again in
// the order they were made in: after the load, objects at one depth still draw oldest first.
TEST_F(SnapTest, ObjectsComeBackInTheOrderTheyWereMadeNotDrawn) {
  run("CreateName(\"a\");\nCreateName(\"b\");\nCreateName(\"c\");");
  auto object = [&](const char* name) {
    return obj_find_path(root_first_object(ctx_->unique_id), name);
  };
  const int depths[3] = {5, 1, 3};
  const char* names[3] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(object(names[i]), nullptr);
    object(names[i])->z_order = depths[i];
  }
  render_list_sort(1);
  ASSERT_EQ(g_render_lists[0].head.next->object, object("b")) << "drawn by depth first";
  SnapImages images{nullptr, nullptr, nullptr, 1, 0};
  const std::string got = saved_block(&images);
  ASSERT_FALSE(got.empty());
  const int owner = ctx_->unique_id;
  scene_delete(owner, "*");
  ctx_->saved_unique_id = owner;
  ASSERT_EQ(snap_load(reinterpret_cast<const uint8_t*>(got.data()), uint32_t(got.size()), &images), 1);
  ASSERT_EQ(scene_restore_after_load(), 1);
  SceneObject* a = object("a");
  SceneObject* b = object("b");
  SceneObject* c = object("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(a->creation_seq, b->creation_seq);
  EXPECT_LT(b->creation_seq, c->creation_seq);
  EXPECT_EQ(a->z_order, 5);
  EXPECT_EQ(b->z_order, 1);
  EXPECT_EQ(c->z_order, 3);
}

// A record written straight into its slot: one that does not fit with its trail is
// written again without it (the rest of the slot zero), and one that fits is left as it
// was written; the block reads back either way.
TEST_F(SnapTest, ARecordTooLargeWithItsTrailIsWrittenWithoutIt) {
  run("CreateColor(\"big\", 0, 0, 0, 64, 64, #102030);\n"
      "CreateColor(\"small\", 0, 0, 0, 64, 64, #102030);");
  SceneObject* big = obj_find_path(root_first_object(ctx_->unique_id), "big");
  SceneObject* small = obj_find_path(root_first_object(ctx_->unique_id), "small");
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  // A trail of 129 zero copies and a long command text: over the slot only together.
  std::string command = "CreateColor(\"big\", 0, 0, 0, 64, 64, #102030";
  command += std::string(size_t(SNAP_COMMAND_BYTES) - 3 - command.size(), ' ') + ");";
  std::memcpy(big->command_text, command.c_str(), command.size() + 1);
  for (SceneObject* o : {big, small}) o->trail.enabled = 1;
  auto record = [](SceneObject* o, int with_trail) {
    ByteWriter w{};
    EXPECT_EQ(snap_write_object(&w, o, nullptr, with_trail), 1);
    std::string r(reinterpret_cast<const char*>(w.data), w.size);
    bytes_writer_free(&w);
    return r;
  };
  const std::string big_full = record(big, 1), big_cut = record(big, 0);
  const std::string small_full = record(small, 1);
  ASSERT_GT(big_full.size(), size_t(SNAP_RECORD_BYTES));
  ASSERT_LE(big_cut.size(), size_t(SNAP_RECORD_BYTES));
  ASSERT_LE(small_full.size(), size_t(SNAP_RECORD_BYTES));
  const std::string got = saved_block();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, block_of({big_cut, small_full}));
  EXPECT_EQ(check(got), 1);
  for (SceneObject* o : {big, small}) o->trail.enabled = 0;
}

TEST_F(SnapTest, TheTransformBlockKeepsItsOffsets) {
  Transform t{};
  t.corner_count = 4;
  for (int c = 0; c < 4; c++)
    for (int a = 0; a < 3; a++) t.corners[c][a] = c * 10 + a + 0.5;
  t.width = 640;
  t.height = 480;
  for (int i = 0; i < 4; i++) {
    t.tex_u[i] = int16_t(i + 1);
    t.tex_v[i] = int16_t(-i - 1);
    t.proj_x[i] = int16_t(100 + i);
    t.proj_y[i] = int16_t(200 + i);
  }
  t.pos_x = 12.25, t.pos_y = -3.5, t.depth = 7.0;
  t.rot_x = 10, t.rot_y = 20, t.rot_z = 30;
  t.scale_x = 1000, t.scale_y = 500, t.scale_z = 250;
  t.pivot_x = 32.5, t.pivot_y = 16.25;
  ByteWriter out{};
  ASSERT_TRUE(snap_put_transform(&out, &t));
  ASSERT_EQ(out.size, size_t(SNAP_TRANSFORM_BYTES));
  auto f64 = [&](size_t at) {
    double v;
    std::memcpy(&v, out.data + at, 8);
    return v;
  };
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, out.data + at, 4);
    return v;
  };
  auto i16 = [&](size_t at) {
    int16_t v;
    std::memcpy(&v, out.data + at, 2);
    return v;
  };
  EXPECT_EQ(i32(0), 4);
  EXPECT_EQ(f64(4), 0.5);
  EXPECT_EQ(f64(4 + 8 * 11), 32.5);
  EXPECT_EQ(i32(100), 640);
  EXPECT_EQ(i32(104), 480);
  EXPECT_EQ(i16(108), 1);
  EXPECT_EQ(i16(116), -1);
  EXPECT_EQ(i16(124), 100);
  EXPECT_EQ(i16(132), 200);
  EXPECT_EQ(f64(140), 12.25);
  EXPECT_EQ(f64(156), 7.0);
  EXPECT_EQ(i32(164), 10);
  EXPECT_EQ(i32(176), 1000);
  EXPECT_EQ(f64(188), 32.5);
  EXPECT_EQ(f64(196), 16.25);
  EXPECT_EQ(i32(204), 0);
  EXPECT_EQ(i32(208), 0);
  Transform back{};
  ByteReader in = bytes_reader(out.data, out.size);
  ASSERT_TRUE(snap_get_transform(&in, &back));
  EXPECT_EQ(std::memcmp(back.corners, t.corners, sizeof t.corners), 0);
  EXPECT_EQ(back.rot_z, 30);
  EXPECT_EQ(back.angle_z, 30.0);
  EXPECT_EQ(back.pivot_y, 16.25);
  // A coordinate that is not a number is refused.
  const double nan = std::nan("");
  std::memcpy(out.data + 140, &nan, 8);
  in = bytes_reader(out.data, out.size);
  EXPECT_FALSE(snap_get_transform(&in, &back));
  bytes_writer_free(&out);
}

// An effect with a Sprite of its own ends its record with the size it was made with; the
// check refuses a record whose effect could not be made at that size, and anything but that
// block or zeros right after the last block.
TEST_F(SnapTest, TheSizeAnEffectWasMadeWithIsSavedAndChecked) {
  run("CreateName(\"a\");\nDrawEffect(\"a\", 0, \"Lens\", 65, 65, NULL);");
  const std::string block = saved_block();
  ASSERT_FALSE(block.empty());
  ASSERT_EQ(check(block), 1);
  const size_t tag = block.find("QVSE");
  ASSERT_NE(tag, std::string::npos) << "no size block";
  int32_t sides[2];
  std::memcpy(sides, block.data() + tag + 4, sizeof sides);
  EXPECT_EQ(sides[0], 65);
  EXPECT_EQ(sides[1], 65);
  auto with_word = [&block](size_t at, uint32_t v) {
    std::string b = block;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  EXPECT_EQ(check(with_word(tag + 8, 64)), 0) << "a Lens of 65 x 64";
  EXPECT_EQ(check(with_word(tag + 8, 1025)), 0) << "a Lens of 65 x 1025";
  EXPECT_EQ(check(with_word(tag, 0x12345678)), 0) << "another tag";
}

// A split ends its record with the place its fall is made from (the object's y at the make,
// the seed of its spins, its steps, the y of its last step); a record without that block, as
// older builds write it, is taken, and one with it twice, or with the size block after it, is
// refused.
TEST_F(SnapTest, TheSplitsPlaceIsSavedAfterTheRecordAndChecked) {
  run("CreateColor(\"a\", 5, 30, 37, 65, 101, #C08040);\n"
      "DrawEffect(\"a\", 700, \"HardSplit\", 100, 700, NULL);");
  const std::string block = saved_block();
  ASSERT_FALSE(block.empty());
  ASSERT_EQ(check(block), 1);
  const size_t tag = block.find("QVSP");
  ASSERT_NE(tag, std::string::npos) << "no place block";
  int32_t place[4];
  std::memcpy(place, block.data() + tag + 4, sizeof place);
  EXPECT_EQ(place[0], 37) << "the y at the make";
  // The make's first step, if it ran, put the object at the fall's start: 37 + 539 / 10.
  ASSERT_LE(place[2], 1) << "steps";
  EXPECT_EQ(place[3], place[2] == 0 ? 37 : 90) << "the y of the last step";
  auto with = [&block](const std::string& bytes, size_t at) {
    std::string b = block;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  EXPECT_EQ(check(with(std::string(20, '\0'), tag)), 1) << "an older build's record";
  EXPECT_EQ(check(with("QVSP", tag + 20)), 0) << "the place twice";
  EXPECT_EQ(check(with("QVSE", tag + 20)), 0) << "the size after the place";
  EXPECT_EQ(check(with("QVSQ", tag)), 0) << "another tag";
}

// A text box made with the fake font (single-byte glyphs 8 wide), and the script floor's
// writers and readers of a text's state installed for the test.
class SnapTextTest : public SnapTest {
 protected:
  void SetUp() override {
    SnapTest::SetUp();
    glyph_cache_init();
    text_install();
    std::strcpy(g_settings.font_face, "Face");
    g_settings.font_size = 16;
    save_snap_install();
  }
  void TearDown() override {
    g_snap_hooks = hooks_;
    SnapTest::TearDown();
  }
  const SnapHooks hooks_ = g_snap_hooks;
  FakeFontScope fake_;
};

// A text's state is checked before a load takes it: its flags, the place its reveal stands at,
// its waits, the inline code's thread word, the voice it plays and each voice's sound are
// refused out of their ranges, and taken at both ends of them.
TEST_F(SnapTextTest, ATextsStateOutOfItsRangesIsRefused) {
  run("CreateText(\"t\", 5, 10, 20, AUTO, 200, \"abc\");");
  const std::string block = saved_block();
  ASSERT_FALSE(block.empty());
  ASSERT_EQ(check(block), 1);
  std::vector<SnapRecord> records;
  std::string error;
  ASSERT_TRUE(snap_decode(block, &records, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].has_text, 1);
  // Words from the text block's start: 8 head words (instant, backlog, wait icon, owns its
  // source, line started, cursor, revealed, pending clear), the waits, the pauses, the tail
  // (interval, thread word, code id), the current voice flag, one flag per voice.
  const size_t head = records[0].text_at, waits = head + 8 * 4;
  const size_t tail = waits + 2 * TEXT_SLOTS * 4, voice_flag = tail + 3 * 4;
  auto with_words = [&](size_t at, const std::vector<int32_t>& words, bool insert = false,
                        const std::string* base = nullptr) {
    std::string b = base ? *base : block;
    std::string bytes(words.size() * 4, '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size());
    if (insert) {
      // The record grows into its slot's zero tail.
      const size_t slot_end = head + (SNAP_RECORD_BYTES - (head - 16) % SNAP_RECORD_BYTES);
      b.erase(slot_end - bytes.size(), bytes.size());
      b.insert(at, bytes);
    } else {
      b.replace(at, bytes.size(), bytes);
    }
    return b;
  };
  // The current voice flag set and the voice's index after it.
  auto current_voice = [&](int32_t index) {
    const std::string flagged = with_words(voice_flag, {1});
    return with_words(voice_flag + 4, {index}, true, &flagged);
  };
  // A voice entry after the current voice flag: present, its state byte, then volume,
  // frequency, pan, position and suspend.
  auto voice_entry = [&](uint8_t state, int32_t position) {
    std::string b = block;
    std::string bytes(4 + 1 + 5 * 4, '\0');
    const int32_t present = 1, values[5] = {-300, 44100, 10, position, 0};
    std::memcpy(bytes.data(), &present, 4);
    bytes[4] = char(state);
    std::memcpy(bytes.data() + 5, values, sizeof values);
    // Over the first voice's flag word (0), into the slot's zero tail.
    const size_t first = voice_flag + 4;
    const size_t slot_end = head + (SNAP_RECORD_BYTES - (head - 16) % SNAP_RECORD_BYTES);
    b.erase(slot_end - (bytes.size() - 4), bytes.size() - 4);
    b.replace(first, 4, bytes);
    return b;
  };
  const struct {
    const char* what;
    std::string block;
    int taken;
  } rows[] = {
      {"instant 2", with_words(head, {2}), 0},
      {"backlog -1", with_words(head + 4, {-1}), 0},
      {"wait icon 2", with_words(head + 8, {2}), 0},
      {"line started 2", with_words(head + 16, {2}), 0},
      {"cursor -1", with_words(head + 20, {-1}), 0},
      {"cursor at the table's end", with_words(head + 20, {TEXT_SLOTS}), 1},
      {"cursor past the table", with_words(head + 20, {TEXT_SLOTS + 1}), 0},
      {"revealed past the table", with_words(head + 24, {TEXT_SLOTS + 1}), 0},
      {"first wait below none", with_words(waits, {TEXT_WAIT_NONE - 1}), 0},
      {"last wait timed", with_words(waits + (TEXT_SLOTS - 1) * 4, {TEXT_WAIT_TIMED}), 1},
      {"last wait past timed", with_words(waits + (TEXT_SLOTS - 1) * 4, {TEXT_WAIT_TIMED + 1}), 0},
      {"thread word 0", with_words(tail + 4, {0}), 0},
      {"current voice flag 2", with_words(voice_flag, {2}), 0},
      {"current voice the first", current_voice(0), 1},
      {"current voice the last", current_voice(TEXT_SLOTS - 1), 1},
      {"current voice past the last", current_voice(TEXT_SLOTS), 0},
      {"current voice -1", current_voice(-1), 0},
      {"a voice playing", voice_entry(SOUND_PLAYING, 0), 1},
      {"a voice of an unknown state", voice_entry(9, 0), 0},
      {"a voice at a place before its start", voice_entry(SOUND_PLAYING, -1), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(row.block.size(), block.size());
    EXPECT_EQ(check(row.block), row.taken);
  }
}

// Each picture made at run time goes to one of the slot's image files, of which a slot holds
// at most SNAP_IMAGE_LIMIT: the last is written and named; one more picture, or no writer,
// fails the save rather than leave a record without its picture.
TEST_F(SnapTest, RunTimePicturesBeyondTheSlotsImagesFailTheSave) {
  std::string body;
  for (int i = 0; i <= SNAP_IMAGE_LIMIT; i++)
    body += "CreateColor(\"c" + std::to_string(i) + "\", 5, 1, 2, 1, 1, #C08040);\n";
  run(body);
  std::vector<SceneObject*> objects;
  for (int i = 0; i <= SNAP_IMAGE_LIMIT; i++) {
    SceneObject* o =
        obj_find_path(root_first_object(ctx_->unique_id), ("c" + std::to_string(i)).c_str());
    ASSERT_TRUE(o && o->sprite && o->sprite->image) << i;
    objects.push_back(o);
  }
  for (int i = 0; i < SNAP_IMAGE_LIMIT; i++) objects[i]->sprite->image->format |= IMAGE_KIND_RUNTIME;
  int written = 0;
  auto write = [](void* context, int, const uint8_t*, size_t) {
    ++*static_cast<int*>(context);
    return 1;
  };
  uint32_t size = 0;
  SnapImages images{write, nullptr, &written, 7, 0};
  uint8_t* saved = snap_save(7, &size, &images);
  ASSERT_NE(saved, nullptr);
  const std::string block(reinterpret_cast<char*>(saved), size);
  mem_free(saved);
  EXPECT_EQ(written, SNAP_IMAGE_LIMIT);
  EXPECT_EQ(images.count, SNAP_IMAGE_LIMIT);
  EXPECT_NE(block.find("images\\0007_0999.qvf"), std::string::npos);

  objects[SNAP_IMAGE_LIMIT]->sprite->image->format |= IMAGE_KIND_RUNTIME;
  EXPECT_EQ(snap_save(7, &size, &images), nullptr) << "one picture more than the files";
  objects[SNAP_IMAGE_LIMIT]->sprite->image->format &= ~IMAGE_KIND_RUNTIME;
  SnapImages no_writer{nullptr, nullptr, nullptr, 7, 0};
  EXPECT_EQ(snap_save(7, &size, &no_writer), nullptr) << "no writer";
  EXPECT_EQ(snap_save(7, &size, nullptr), nullptr) << "no images";
}

TEST(SnapLevels, EveryLevelAndSoftnessComesBack) {
  for (int level = 0; level < 256; level++)
    EXPECT_EQ(trunc_to_int(snap_level_per_mille(level) * 0.255), level) << level;
  for (int softness = 1; softness <= 1000; softness++) {
    const double factor = 255.0 / softness;
    EXPECT_EQ(int(std::lround(255.0 / factor)), softness);
  }
}

TEST(SnapCommands, OnlyOneObjectCreatingStatementMayRunAgain) {
  struct Row {
    const char* text;
    int allowed;
  } rows[] = {
      {"CreateName(\"a\");", 1},
      {"CreateColor(\"c\",3,10,20,8,4,#FF000080);", 1},
      {"CreateChoice(\"ch\",,,,,,);", 1},
      {"CreateText(\"t\",0,0,0,100,20,\"a;b\");", 1},
      {"System(\"x\");", 0},
      {"Load(1);", 0},
      {"unknownFunction();", 0},
      {"CreateName(\"a\");CreateName(\"b\");", 0},
      {"CreateName(\"a\");Load(1);", 0},
      {"CreateName (\"a\");", 0},
      {"CreateName(\"a\")", 0},
      {"CreateName(\"a);", 0},
      {"CreateNameX(\"a\");", 0},
      {"CreateName(\"a\"); ", 0},
      {"", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(snap_command_allowed(r.text), r.allowed) << r.text;
}

TEST(SnapCheck, DamagedBlocksAreRefused) {
  const std::string good = name_record("CreateName(\"a\");", 7, 3);
  ASSERT_EQ(check(block_of({good})), 1);
  ASSERT_EQ(check(block_of({})), 1);

  auto with_word = [](std::string block, size_t at, uint32_t v) {
    std::memcpy(block.data() + at, &v, 4);
    return block;
  };
  // The offset of the first block flag (camera) in the good record.
  const size_t names = 12 + std::strlen("CreateName(\"a\");") + 4 + 4 + 5 + 4 + 4;
  const size_t camera = 16 + names + 18 * 4;
  struct Row {
    const char* what;
    std::string block;
  } rows[] = {
      {"truncated", block_of({good}).substr(0, 30000)},
      {"wrong signature", with_word(block_of({good}), 4, 0x12345678)},
      {"wrong magic", "QVSX" + block_of({good}).substr(4)},
      {"count too large", with_word(block_of({good}), 12, 2)},
      {"count wrapping the total", with_word(with_word(block_of({good}), 12, 0x80000000u), 8,
                                             16)},
      {"total beyond the block", with_word(block_of({good}), 8, 30736 + 30720)},
      {"unterminated command", block_of({std::string(good.substr(0, 12)) +
                                         std::string(SNAP_RECORD_BYTES - 12, 'x')})},
      {"System", block_of({name_record("System(\"x\");", 7, 3)})},
      {"Load", block_of({name_record("Load(1);", 7, 3)})},
      {"unknown function", block_of({name_record("unknownFunction();", 7, 3)})},
      {"two statements", block_of({name_record("CreateName(\"a\");CreateName(\"b\");", 7, 3)})},
      {"command of 2,048 bytes",
       block_of({name_record("CreateName(\"" + std::string(2040, 'a') + "\");", 7, 3)})},
      {"name of 128 bytes", block_of({name_record("CreateName(\"a\");", 7, 3,
                                                  std::string(128, 'n'))})},
      {"identity 0", block_of({name_record("CreateName(\"a\");", 7, 0)})},
      {"flag 2", with_word(block_of({good}), camera, 2)},
      {"locked 5", with_word(block_of({good}), 16 + names + 5 * 4, 5)},
      {"choice flag 2",
       with_word(block_of({good}), good.size() + 16 - 4, 2)},
  };
  for (const Row& r : rows) EXPECT_EQ(check(r.block), 0) << r.what;
}

// A reference names a run-time image file of the save folder's images, of any slot (a slot
// folder copied to another number keeps the names it was saved with); nothing else.
TEST(SnapCheck, ImageReferencesNameOnlyFilesOfTheSaveFoldersImages) {
  // A sprite block with a run-time image reference, everything else absent.
  auto record = [](const std::string& reference) {
    SaveWriter w;
    w.i32(7).u32(3).u32(0);
    w.str("CreateColor(\"a\",0,0,0,4,4,#000000);").str("").str("a").str("").str("");
    w.u32(3);
    for (int i = 0; i < 17; i++) w.u32(0);
    w.u32(0).u32(0).u32(0).u32(0);  // camera, cube, window, proxy
    w.u32(1).u32(3).u32(1).u32(0).u32(0);  // sprite, owner, owns image, x, y
    w.bytes(std::string(1, '\xFF')).u32(0);  // opacity, blend
    w.bytes(std::string(SNAP_TRANSFORM_BYTES, '\0'));
    w.u32(1).u32(1).bytes(std::string("\x13\x00", 2)).str(reference).u32(0).u32(0);
    w.u32(0).u32(0);
    for (int i = 0; i < 6; i++) w.u32(0);
    w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    return w.data();
  };
  int reads = 0;
  auto read = [](void* context, const char*) -> Image* {
    ++*static_cast<int*>(context);
    return nullptr;
  };
  for (const char* bad : {"images\\0001_000.qvf", "..\\0001_0000.qvf", "images/0001_0000.qvf",
                          "images\\0001_0000.qvf\\x", "common\\0001_0000.qvf", "..\\mag\\0001_0000.qvf",
                          "/mages\\0001_0000.qvf", "images\\0000_0000.qvf", "images\\0001_1000.qvf"}) {
    const std::string block = block_of({record(bad)});
    SnapImages images{nullptr, read, &reads, 1, 0};
    EXPECT_EQ(snap_check(reinterpret_cast<const uint8_t*>(block.data()),
                         uint32_t(block.size()), &images),
              0)
        << bad;
  }
  EXPECT_EQ(reads, 0) << "a bad reference is never opened";
  // A good reference, of this slot or another, is read; one whose file is missing is
  // refused, after one read.
  for (const char* good : {"images\\0001_0000.qvf", "images\\0002_0999.qvf"}) {
    const std::string block = block_of({record(good)});
    SnapImages images{nullptr, read, &reads, 1, 0};
    EXPECT_EQ(snap_check(reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size()),
                         &images),
              0);
  }
  EXPECT_EQ(reads, 2);
}

// Braces and line ends outside quotes could carry a second statement into a load; inside
// quotes they are text. The longest command kept whole is taken, one byte more is not.
TEST(SnapCommands, BracesAndLineEndsCountOnlyInsideQuotes) {
  struct Row {
    std::string text;
    int allowed;
  } rows[] = {
      {"CreateName(\"a\"){Load(1)};", 0},
      {"CreateName(\"a\")};", 0},
      {"CreateName({\"a\");", 0},
      {"CreateName(\"a\"\n);", 0},
      {"CreateName(\"a\"\r);", 0},
      {"CreateName(\"a\",\r\nLoad(1));", 0},
      {"CreateText(\"t\",0,0,0,100,20,\"{x}\");", 1},
      {"CreateText(\"t\",0,0,0,100,20,\"a\r\nb\");", 1},
      {"CreateName(\"" + std::string(2047 - 15, 'n') + "\");", 1},
      {"CreateName(\"" + std::string(2048 - 15, 'n') + "\");", 0},
  };
  ASSERT_EQ(rows[8].text.size(), 2047u);
  for (const Row& r : rows) EXPECT_EQ(snap_command_allowed(r.text.c_str()), r.allowed) << r.text.size();
}

}  // namespace
