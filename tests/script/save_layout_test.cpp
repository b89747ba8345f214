// The save folder byte for byte: a known scene is saved into slot 1 and every
// file the save leaves (and the commit file it writes on the way) is unpacked
// here and compared with a fixture written field by field; each fixture, packed
// here, is read back by the engine. Then hostile files, one table per reader,
// and whole slots that a load must refuse before anything of the running game
// is torn down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "container_writer.h"
#include "core/file.h"
#include "core/input.h"
#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "engine_harness.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/window.h"
#include "save_writer.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "scene/tween.h"
#include "scoped.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "script/script_state.h"
#include "script/var.h"
#include "script_fixture.h"
#include "sound_writer.h"
#include "var_read.h"

namespace {

using Files = std::map<std::string, std::string>;

const char kScript[] =
    "\nchapter main\n{\n"
    "\tCreateName(\"a\");\n"
    "\tCreateColor(\"s\", 1, 10, 20, 8, 4, #FF000080);\n"
    "\tFade(\"s\", 1000, 0, NULL, FALSE);\n"
    "\tCreateSurface(\"t\", 2, 0, 0, TRUE);\n"
    "}\n";

std::vector<std::string> g_boxes;
std::vector<std::string> g_captions;
int record_box(uint32_t, const char* text, const char* caption, uint32_t) {
  g_boxes.push_back(text);
  g_captions.push_back(caption ? caption : "");
  return 1;
}

// The commit file as it stood when the save passed its commit point.
std::string g_commit;
std::string g_commit_path;
int capture_commit(int step) {
  if (step == SAVE_STEP_RENAME_SCRIPT) {
    std::ifstream in(g_commit_path, std::ios::binary);
    g_commit.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return 1;
}

// A Transform as its 212-byte block.
std::string transform_block(const Transform& t) {
  SaveWriter w;
  w.i32(t.corner_count);
  for (const auto& corner : t.corners)
    for (double v : corner) w.f64(v);
  w.i32(t.width).i32(t.height);
  for (const int16_t* column : {t.tex_u, t.tex_v, t.proj_x, t.proj_y})
    for (int i = 0; i < 4; i++) w.u16(uint16_t(column[i]));
  w.f64(t.pos_x).f64(t.pos_y).f64(t.depth);
  w.i32(t.rot_x).i32(t.rot_y).i32(t.rot_z).i32(t.scale_x).i32(t.scale_y).i32(t.scale_z);
  w.f64(t.pivot_x).f64(t.pivot_y).u32(0).u32(0);
  return w.data();
}

// The identity of a neighbour, 0 for none.
uint32_t identity_or_zero(const SceneObject* o) { return o ? o->identity : 0; }

// The head of a record: owner, address, no font, the texts and the 18 ints (identity, the
// four neighbours, four flags, z order, a reserved 0, relative, the position, the base).
SaveWriter& record_head(SaveWriter& w, const SceneObject* o, const std::string& command) {
  w.i32(o->owner_id).u32(o->identity).u32(0);
  w.str(command).str("").str(o->name).str("").str("");
  w.u32(o->identity).u32(identity_or_zero(o->left)).u32(identity_or_zero(o->right));
  w.u32(identity_or_zero(o->up)).u32(identity_or_zero(o->down));
  for (int v : {o->locked, o->disused, o->hideable, o->clickable, o->z_order, 0, o->relative,
                o->x, o->y, o->z, o->base_x, o->base_y, o->base_z})
    w.i32(v);
  return w.u32(0).u32(0).u32(0).u32(0);  // camera, cube, window, proxy
}

// A Sprite block whose image is loaded by name (not made at run time) or is the
// slot's run-time image `reference`.
SaveWriter& sprite_block(SaveWriter& w, const SceneObject* o, const std::string& reference) {
  const Sprite* s = o->sprite;
  w.u32(1).u32(o->identity).u32(1).i32(s->x).i32(s->y).u8(s->opacity).i32(s->blend_mode);
  w.bytes(transform_block(*s->transform));
  w.u32(1);  // the image belongs to the object
  if (reference.empty()) {
    w.u32(0);
  } else {
    w.u32(1).u16(uint16_t(s->image->format)).str(reference);
  }
  return w.u32(0).u32(0);  // shade, tone
}

// The tail of a record without held image, text, other tweens, trail, effect
// and media.
// With a target, the render-target block names that object.
SaveWriter& record_tail(SaveWriter& w, int on_text, int on_draw, int on_activate,
                        uint32_t target = 0) {
  w.u32(0).u32(0).u32(0).u32(0);  // trail, effect, sound, movie
  w.i32(on_text).i32(on_draw).i32(on_activate);
  w.u32(0).u32(0);  // scroll bar, loop
  if (target)
    w.u32(1).u32(target);
  else
    w.u32(0);
  return w.u32(0);  // choice
}

// The record of a block with nothing in it: no name space, parameters, stacks
// or texts.
std::string empty_block_record(const ScriptBlock* b) {
  const uint32_t statement = b->statement_start && b->statement_start > b->start
                                 ? uint32_t(b->statement_start - b->start)
                                 : 0;
  SaveWriter w;
  w.str("").u32(b->id).u32(1).i32(b->state.load()).i32(b->delete_objects).u32(0);
  w.i32(b->kind).i32(b->mode).u32(0);
  w.zeros(16 * 4);  // parameters
  w.u32(statement);
  w.zeros(32 * 4);  // while and select stacks
  w.zeros(10 * 4);  // depths and done flags
  w.zeros(16 * 4);  // command texts
  w.u32(0).u32(0);  // next, return-to
  return w.data();
}

// The minimal record of a named object: every block absent, the slot functions
// idle.
std::string minimal_record(int owner, uint32_t identity, const std::string& command,
                           const std::string& name = "a", uint32_t target = 0) {
  SaveWriter w;
  w.i32(owner).u32(identity).u32(0).str(command).str("").str(name).str("").str("");
  w.u32(identity).zeros(17 * 4);
  w.zeros(4 * 4 + 2 * 4 + 4 + 6 * 4);  // camera, cube, window, proxy, sprite, held, text, tweens
  return record_tail(w, CB_IDLE, CB_IDLE, CB_IDLE, target).data();
}

class SaveLayoutTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    vars_install();
    read_flags_free();
    vars_clear_scene();
    vars_clear_persistent();
    std::snprintf(g_settings.save_folder, sizeof g_settings.save_folder, "save");
    g_saving_enabled.store(1);
    g_boxes.clear();
  }
  void TearDown() override {
    g_save_disk_step = nullptr;
    g_saving_enabled.store(0);
    if (ctx_) scene_root_remove(ctx_->unique_id);
    vars_clear_scene();
    vars_clear_persistent();
    read_flags_free();
    ScriptTest::TearDown();
  }
  // Runs the known scene; its context stays as the running game.
  void build_scene() {
    write("start.txt", kScript);
    ctx_ = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx_, nullptr);
    for (ScriptBlock* b = &ctx_->first_block; b && b->in_use; b = b->list_next)
      b->delete_objects = 0;
    run_to_end(ctx_);
    ctx_->running.store(1);
    var_set_number(var_get_or_create("$a"), 1);
    var_set_number(var_get_or_create("#p"), 5);
  }
  SceneObject* object(const char* name) const {
    return obj_find_path(root_first_object(ctx_->unique_id), name);
  }
  std::filesystem::path root() const { return std::filesystem::path(folder_.path()) / "save"; }
  Files files() const {
    Files out;
    if (!std::filesystem::exists(root())) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
      if (e.is_regular_file()) {
        const std::string name = std::filesystem::relative(e.path(), root()).string();
        const std::vector<uint8_t> b = folder_.read("save/" + name);
        out[name] = std::string(b.begin(), b.end());
      }
    return out;
  }
  void put(const Files& f) const {
    std::filesystem::remove_all(root());
    for (const auto& [name, bytes] : f) folder_.write("save/" + name, bytes);
  }
  static std::string key_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  static std::string unpack(const std::string& path, const std::string& bytes) {
    std::string out;
    EXPECT_TRUE(container_read(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                               container_key_for(key_name(path).c_str()), out))
        << path;
    return out;
  }
  static std::string pack(const std::string& path, const std::string& payload) {
    const std::vector<uint8_t> b =
        container_build(payload, container_key_for(key_name(path).c_str()));
    return std::string(b.begin(), b.end());
  }
  // A file of the save folder as the engine's file layer gives it (unpacked).
  static std::string engine_read(const std::string& path) {
    FileHandle h;
    if (!file_open(&h, path.c_str())) return "<none>";
    std::string out =
        h.load(&h) && h.data ? std::string(reinterpret_cast<char*>(h.data), h.size) : "<none>";
    h.release(&h);
    return out;
  }
  ScriptContext* ctx_ = nullptr;
  ScopedMessageBox box_{record_box};
};

// Where two blocks part, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i);
}

TEST_F(SaveLayoutTest, EveryFileOfTheSaveFolderIsItsFieldsAndReadsBack) {
  build_scene();
  SceneObject* a = object("a");
  SceneObject* s = object("s");
  SceneObject* t = object("t");
  ASSERT_TRUE(a && s && t);
  ASSERT_TRUE(s->sprite && s->sprite->transform && t->sprite && t->sprite->transform);
  // The Sprite in mid-fade: half-way down from its start.
  ASSERT_EQ(s->on_fade, tween_step_fade);
  s->fade.frame = 30;
  // Fields of one kind hold different values, each differing from its neighbours, so a
  // field written in another's place shows: neighbours (left, right, none up, down), flags,
  // the depth and the base; the transform's angles, scales and pivot.
  s->left = a;
  s->right = t;
  s->up = nullptr;
  s->down = a;
  obj_note_borrows(s);
  ASSERT_NE(a->identity, t->identity);
  s->locked = 1;
  s->disused = 0;
  s->hideable = 1;
  s->clickable = 0;
  s->z = 7;
  s->base_x = 31;
  s->base_y = 42;
  s->base_z = 53;
  Transform* st = s->sprite->transform;
  st->rot_x = 4;
  st->rot_y = -5;
  st->rot_z = 6;
  st->scale_x = 1100;
  st->scale_y = 1200;
  st->scale_z = 1300;
  st->pivot_x = 1.25;
  st->pivot_y = -2.5;
  // A thumbnail from a flat snapshot.
  Image* saved_snapshot = g_display.scene_snapshot;
  g_display.scene_snapshot = image_create(FRAME_WIDTH, FRAME_HEIGHT, 0x336699, 255);
  g_system.save_thumbnail_width.store(8);
  g_system.save_thumbnail_height.store(4);
  g_commit_path = (root() / "0001" / "commit.qvf").string();
  g_commit.clear();
  g_save_disk_step = capture_commit;
  ASSERT_TRUE(save_slot_write(1));
  g_save_disk_step = nullptr;
  image_release(&g_display.scene_snapshot);
  g_display.scene_snapshot = saved_snapshot;
  g_system.save_thumbnail_width.store(0);
  g_system.save_thumbnail_height.store(0);

  // script.qvf: one context, its one file, the 2,048-byte empty slot table
  // after it, the context record and one 344-byte record per block.
  SaveWriter script;
  script.bytes("QVSS").u32(0xF1F257C5u).u32(0).u32(1);
  script.u32(ctx_->load_times[0])
      .str(ctx_->files[0].path)
      .u32(uint32_t(std::strlen(kScript)))
      .bytes(kScript);
  const std::string empty_slots(2048 - 4, '\0');
  script.bytes(empty_slots);
  script.u32(ctx_->id).i32(ctx_->unique_id).u32(1).u32(1);
  script.u32(ctx_->current ? ctx_->current->id : 0).u32(0).u32(0);
  int blocks = 0;
  for (ScriptBlock* b = &ctx_->first_block; b && b->in_use; b = b->list_next, blocks++) {
    const std::string record = empty_block_record(b);
    ASSERT_EQ(record.size(), 344u);
    script.bytes(record);
  }
  ASSERT_GT(blocks, 0);
  script.patch(8, uint32_t(script.size()));

  // frames.qvf: the minimal CreateName record, the Sprite in mid-fade, the
  // surface made at run time whose image goes beside the slot.
  SaveWriter name_record;
  record_head(name_record, a, "CreateName(\"a\");").u32(0).u32(0);  // sprite, held image
  name_record.u32(0).zeros(6 * 4);                                  // text, six tweens
  record_tail(name_record, CB_IDLE, CB_IDLE, CB_IDLE);
  SaveWriter fade_record;
  record_head(fade_record, s, "CreateColor(\"s\",1,10,20,8,4,#FF000080);");
  sprite_block(fade_record, s, "").u32(0).u32(0);  // held image, text
  fade_record.u32(1)
      .u8(s->fade.start)
      .u8(s->fade.target)
      .u32(30)
      .i32(s->fade.rate)
      .i32(1000)
      .i32(s->fade.steps)
      .str(s->fade.easing);
  fade_record.zeros(5 * 4);
  record_tail(fade_record, snap_callback_id(s->on_text), CB_DRAW_IMAGE,
              snap_callback_id(s->on_activate));
  SaveWriter surface_record;
  record_head(surface_record, t, "CreateSurface(\"t\",2,0,0,TRUE);");
  sprite_block(surface_record, t, "images\\0001_0000.qvf").u32(0).u32(0);
  surface_record.zeros(6 * 4);
  record_tail(surface_record, snap_callback_id(t->on_text), CB_DRAW_IMAGE,
              snap_callback_id(t->on_activate));
  const std::string frames =
      save_snap_block({name_record.data(), fade_record.data(), surface_record.data()});
  ASSERT_EQ(save_snap_block({name_record.data()}).size(), 30736u);

  // The read flags of the script as they stand (which bytes are read is another
  // test's).
  uint32_t flag_count = 0;
  const uint8_t* flag_bytes = read_flags_lookup("start.txt", &flag_count);
  ASSERT_NE(flag_bytes, nullptr);
  ASSERT_EQ(flag_count, std::strlen(kScript));
  const std::string flags(reinterpret_cast<const char*>(flag_bytes), flag_count);
  const std::string thumb_pixels = save_qvsi(19, 8, 4, 0xFF336699u);
  struct Row {
    const char* path;
    std::string fixture;
    std::function<bool(const std::string& path)> reads_back;
  } rows[] = {
      {"common/val.qvf", save_var_block("QVSG", {save_var_record(2, "#p", 5)}),
       [](const std::string& p) {
         vars_clear_persistent();
         const std::string b = engine_read(p);
         return vars_load_persistent(reinterpret_cast<const uint8_t*>(b.data()),
                                     uint32_t(b.size())) &&
                var_number(var_find("#p")) == 5;
       }},
      {"common/cqst.qvf", save_cqst_payload({{"start.txt", flags}}),
       [](const std::string&) {
         read_flags_free();
         return read_flags_load() && read_flags_lookup("start.txt", nullptr) != nullptr;
       }},
      {"images/0001_0000.qvf", save_qvsi(277, 1024, 576, 0),
       [](const std::string& p) {
         Image* image = image_read_qvsi(p.c_str());
         const bool ok = image && image->width == 1024 && image->format == 277;
         image_release(&image);
         return ok;
       }},
      {"0001/script.qvf", script.data(),
       [](const std::string& p) {
         const std::string b = engine_read(p);
         return script_state_check(reinterpret_cast<const uint8_t*>(b.data()),
                                   uint32_t(b.size())) == 1;
       }},
      {"0001/frames.qvf", frames,
       [](const std::string& p) {
         const std::string b = engine_read(p);
         SnapImages images{
             nullptr,
             [](void*, const char* reference) {
               return image_read_qvsi((std::string("save/images/") + (reference + 7)).c_str());
             },
             nullptr, 1, 0};
         return snap_check(reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()),
                           &images) == 1;
       }},
      {"0001/bklg.qvf", SaveWriter().bytes("QVSB").u32(0).data(),
       [](const std::string& p) { return engine_read(p) == std::string("QVSB\0\0\0\0", 8); }},
      {"0001/val.qvf",
       save_var_block("QVSL", {save_var_record(1, "$SYSTEM_present_process", 0, "main"),
                               save_var_record(2, "$a", 1)}),
       [](const std::string& p) {
         vars_clear_scene();
         const std::string b = engine_read(p);
         return vars_load_scene(reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size())) &&
                var_number(var_find("$a")) == 1;
       }},
      {"0001/thum.qvf", thumb_pixels,
       [](const std::string& p) {
         Image* image = image_read_qvsi(p.c_str());
         const bool ok = image && image->width == 8 && image->height == 4 &&
                         image_row(image, 3)[7] == 0xFF336699u;
         image_release(&image);
         return ok;
       }},
  };
  const Files saved = files();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : saved) names.push_back(name);
  std::vector<std::string> expected_names;
  for (const Row& r : rows) expected_names.push_back(r.path);
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names, expected_names);
  Files fixtures;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_EQ(saved.count(r.path), 1u);
    const std::string got = unpack(r.path, saved.at(r.path));
    EXPECT_TRUE(got == r.fixture) << first_difference(got, r.fixture);
    fixtures[r.path] = pack(r.path, r.fixture);
  }
  // The commit file: the count of run-time images and the thumbnail flag.
  EXPECT_EQ(unpack("0001/commit.qvf", g_commit), save_commit(1, 1));

  // The engine reads every fixture back.
  put(fixtures);
  for (const Row& r : rows) EXPECT_TRUE(r.reads_back("save/" + std::string(r.path))) << r.path;
  // A commit file written here completes the slot from its temporaries.
  Files pending = fixtures;
  for (const char* name : {"0001/script.qvf", "0001/frames.qvf", "0001/val.qvf", "0001/thum.qvf",
                           "images/0001_0000.qvf"}) {
    pending[std::string(name) + ".tmp"] = pending.at(name);
    pending[name] = pack(name, "old");
  }
  pending["0001/commit.qvf"] = pack("0001/commit.qvf", save_commit(1, 1));
  put(pending);
  ASSERT_TRUE(save_recover_all());
  EXPECT_EQ(files(), fixtures);
}

// A commit file that does not hold is no commit: the slot keeps its old files
// and the temporaries go.
TEST_F(SaveLayoutTest, ADamagedCommitFileCompletesNothing) {
  Files old_slot;
  for (const char* name : {"0001/script.qvf", "0001/frames.qvf", "0001/bklg.qvf", "0001/val.qvf",
                           "0001/thum.qvf", "images/0001_0000.qvf", "images/0001_0001.qvf"})
    old_slot[name] = pack(name, std::string("old ") + name);
  Files pending = old_slot;
  for (const char* name : {"0001/script.qvf", "0001/frames.qvf", "0001/bklg.qvf", "0001/val.qvf",
                           "0001/thum.qvf", "images/0001_0000.qvf"})
    pending[std::string(name) + ".tmp"] = pack(name, std::string("new ") + name);
  const std::string good = save_commit(1, 1);
  struct Row {
    const char* what;
    std::string file;
  } rows[] = {
      {"empty", ""},
      {"truncated", pack("commit.qvf", good.substr(0, 8))},
      {"trailing byte", pack("commit.qvf", good + "x")},
      {"magic", pack("commit.qvf", "QVSX" + good.substr(4))},
      {"image count over the limit", pack("commit.qvf", save_commit(1001, 1))},
      {"image count that wraps", pack("commit.qvf", save_commit(0xFFFFFFFFu, 1))},
      {"thumbnail flag 2", pack("commit.qvf", save_commit(1, 2))},
      {"damaged container", pack("commit.qvf", good).substr(0, 10)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Files damaged = pending;
    damaged["0001/commit.qvf"] = r.file;
    put(damaged);
    ASSERT_TRUE(save_recover_all());
    EXPECT_EQ(files(), old_slot);
  }
}

// Whole slots, one file damaged per row, through the load: each is refused
// before anything is torn down, entry 113 is shown and the end of the program
// requested; nothing of the slot becomes live and no file of the save folder
// changes.
TEST_F(SaveLayoutTest, ADamagedSlotIsRefusedWholeBeforeTeardown) {
  build_scene();
  ASSERT_TRUE(save_slot_write(1));
  const Files good = files();
  const std::string script = unpack("0001/script.qvf", good.at("0001/script.qvf"));
  const int owner = ctx_->unique_id;
  const uint32_t identity = object("a")->identity;
  // The live game differs from the slot.
  var_set_number(var_get_or_create("$a"), 9);
  std::vector<SceneObject*> live;
  for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) live.push_back(n->object);

  auto word = [](std::string bytes, size_t at, uint32_t v) {
    return SaveWriter().bytes(bytes).patch(at, v).data();
  };
  auto frames = [&](const std::string& command, int record_owner = 0) {
    return save_snap_block(
        {minimal_record(record_owner ? record_owner : owner, identity, command)});
  };
  // The rows' base holds: each row fails by its one damage.
  const std::string base = frames("CreateName(\"a\");");
  SnapImages no_images{nullptr, nullptr, nullptr, 1, 0};
  ASSERT_EQ(
      snap_check(reinterpret_cast<const uint8_t*>(base.data()), uint32_t(base.size()), &no_images),
      1);
  const std::string linked =
      save_snap_block({minimal_record(owner, identity, "CreateName(\"a\");", "a", identity + 1),
                       minimal_record(owner, identity + 1, "CreateName(\"b\");", "b")});
  ASSERT_EQ(snap_check(reinterpret_cast<const uint8_t*>(linked.data()), uint32_t(linked.size()),
                       &no_images),
            1);
  ASSERT_EQ(snap_check_owners(reinterpret_cast<const uint8_t*>(base.data()), uint32_t(base.size()),
                              &owner, 1),
            1);
  const std::string val = save_var_block("QVSL", {save_var_record(2, "$a", 1)});
  const std::string backlog =
      SaveWriter().bytes("QVSB").u32(0xF1F257C5u).u32(24).u32(0).u32(0).u16('a').u16('b').data();
  // The slot's frames with its image reference replaced by one of the same length.
  const std::string good_frames = unpack("0001/frames.qvf", good.at("0001/frames.qvf"));
  auto referencing = [&](const char* reference) {
    std::string f = good_frames;
    const size_t at = f.find("images\\0001_0000.qvf");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) f.replace(at, 20, reference);
    return f;
  };
  struct Row {
    const char* what;
    const char* file;
    std::string payload;
    // Where a copy of the slot's image is put (below the game folder), so the refused
    // reference names a file that exists.
    const char* image_copy = nullptr;
  } rows[] = {
      {"script truncated", "0001/script.qvf", script.substr(0, script.size() - 3)},
      {"script context count that wraps", "0001/script.qvf", word(script, 12, 0x80000001u)},
      {"script id dangling", "0001/script.qvf", word(script, script.size() - 8, 0x7FFFFFFF)},
      {"frames truncated", "0001/frames.qvf", frames("CreateName(\"a\");").substr(0, 30000)},
      {"frames count too large", "0001/frames.qvf", word(frames("CreateName(\"a\");"), 12, 2)},
      {"frames count that wraps", "0001/frames.qvf",
       word(word(frames("CreateName(\"a\");"), 12, 0x80000000u), 8, 16)},
      {"frames System", "0001/frames.qvf", frames("System(\"x\");")},
      {"frames Load", "0001/frames.qvf", frames("Load(1);")},
      {"frames unknown function", "0001/frames.qvf", frames("unknownFunction();")},
      {"frames two statements", "0001/frames.qvf", frames("CreateName(\"a\");CreateName(\"b\");")},
      {"frames command unterminated", "0001/frames.qvf",
       save_snap_block({SaveWriter()
                            .i32(owner)
                            .u32(identity)
                            .u32(0)
                            .bytes(std::string(30720 - 12, 'x'))
                            .data()})},
      {"frames owner dangling", "0001/frames.qvf", frames("CreateName(\"a\");", owner + 1000)},
      {"frames render target dangling", "0001/frames.qvf",
       save_snap_block(
           {minimal_record(owner, identity, "CreateName(\"a\");", "a", identity + 77)})},
      {"frames image missing", "0001/frames.qvf",
       unpack("0001/frames.qvf", good.at("0001/frames.qvf"))},
      {"frames image of another folder", "0001/frames.qvf", referencing("common\\0001_0000.qvf"),
       "save/common/0001_0000.qvf"},
      {"frames image outside the save folder", "0001/frames.qvf",
       referencing("..\\mag\\0001_0000.qvf"), "mag/0001_0000.qvf"},
      {"backlog empty", "0001/bklg.qvf", ""},
      {"backlog header cut", "0001/bklg.qvf", backlog.substr(0, 19)},
      {"backlog length beyond the file", "0001/bklg.qvf", word(backlog, 8, 26)},
      {"backlog length that wraps", "0001/bklg.qvf", word(backlog, 8, 0xFFFFFFFFu)},
      {"backlog signature", "0001/bklg.qvf", word(backlog, 4, 0)},
      {"backlog empty block with a count", "0001/bklg.qvf",
       SaveWriter().bytes("QVSB").u32(1).data()},
      {"variables of the common file", "0001/val.qvf", "QVSG" + val.substr(4)},
      {"variables truncated", "0001/val.qvf", val.substr(0, val.size() - 1)},
      {"variables trailing byte", "0001/val.qvf", word(val, 8, uint32_t(val.size() + 1)) + "x"},
      {"variables count too large", "0001/val.qvf", word(val, 12, 2)},
      {"variables count that wraps", "0001/val.qvf",
       word(word(val, 12, 0x00400001u), 8, 16 + 1024)},
      {"variables name unterminated", "0001/val.qvf",
       val.substr(0, 16) + "\2$" + std::string(1022, 'n')},
      {"variables of the other sigil", "0001/val.qvf",
       save_var_block("QVSL", {save_var_record(2, "#a", 1)})},
      {"variables type 3", "0001/val.qvf", save_var_block("QVSL", {save_var_record(3, "$a", 1)})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Files damaged = good;
    damaged[r.file] = pack(r.file, r.payload);
    if (std::string(r.what) == "frames image missing") damaged.erase("images/0001_0000.qvf");
    const std::string copy = r.image_copy ? r.image_copy : "";
    if (copy.rfind("save/", 0) == 0) damaged[copy.substr(5)] = good.at("images/0001_0000.qvf");
    put(damaged);
    if (!copy.empty() && copy.rfind("save/", 0) != 0) folder_.write(copy, good.at("images/0001_0000.qvf"));
    g_boxes.clear();
    g_quit.store(0);
    const uint32_t id = g_script_roots[0].id;
    g_load_slot.store(1);
    EXPECT_FALSE(save_slot_load());
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_NE(g_boxes[0].find(cp("ゲームを終了します。")), std::string::npos) << "entry 113";
    EXPECT_EQ(g_quit.load(), 1);
    EXPECT_EQ(g_script_roots[0].id, id) << "the running chain stays";
    EXPECT_EQ(var_number(var_find("$a")), 9.0) << "no variable of the slot is live";
    std::vector<SceneObject*> now;
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) now.push_back(n->object);
    EXPECT_EQ(now, live) << "no object of the slot is live";
    EXPECT_EQ(files(), damaged);
  }
  g_quit.store(0);
  g_load_slot.store(0);
  g_state.store(STATE_RUNNING);
}

// [プロダクト] name, [セーブ] enable, [スクリプト] start, in CP932.
const char kLoadIni[] =
    "[\x83v\x83\x8d\x83_\x83N\x83g]\r\nname=LoadRefusal\r\n"
    "[\x83Z\x81[\x83u]\r\nenable=TRUE\r\n"
    "[\x83X\x83N\x83\x8a\x83v\x83g]\r\nstart=start.txt\r\n"
    "[\x83\x45\x83\x42\x83\x93\x83\x68\x83\x45]\r\ntitle=Refusal Window\r\n";

// Saves, waits for the test to damage the slot, changes the scene and loads.
const char kLoadScript[] =
    "\nchapter main\n{\n"
    "\tCreateName(\"kept\");\n"
    "\tCreateColor(\"pic\", 1, 0, 0, 8, 8, #FFFFFF);\n"
    "\t$a = 5;\n"
    "\tSave(1);\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n"
    "\tDelete(\"kept\");\n"
    "\t$a = 6;\n"
    "\tLoad(1);\n"
    "\t$phase = 2;\n"
    "\tWait(600000);\n"
    "}\n";

// A game in a folder of its own that is also its save folder's home (XDG_DATA_HOME), its
// message boxes recorded, the scene and persistent variables cleared.
struct LoadGame {
  explicit LoadGame(const char* script) {
    folder.write("system/System.ini", std::string(kLoadIni));
    folder.write("start.txt", std::string(script));
    vars_clear_scene();
    vars_clear_persistent();
    g_boxes.clear();
    g_captions.clear();
  }
  GameFolder folder;
  ScopedEnv data_home{"XDG_DATA_HOME", folder.path() + "/xdg"};
  ScopedMessageBox box{record_box};
};

// Every file below root, by path.
Files read_tree(const std::string& root) {
  Files out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().string()].assign(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }
  return out;
}

// The engine itself, through the script command: a slot damaged after it was saved is
// refused, entry 113 is shown and the engine ends cleanly, the scene as it was before the
// load and the save folder untouched.
TEST(LoadRefusalEndToEnd, TheEngineShowsTheErrorAndEndsWithNothingOfTheSlotLive) {
  struct Row {
    const char* what;
    const char* file;
    std::function<std::string(const std::string& payload)> damage;
  } rows[] = {
      {"scene variables", "0001/val.qvf",
       [](const std::string& p) { return "QVSG" + p.substr(4); }},
      {"backlog", "0001/bklg.qvf", [](const std::string& p) { return p.substr(0, 6); }},
      {"snapshot command", "0001/frames.qvf",
       [](const std::string& p) {
         std::string out = p;
         const size_t at = out.find("CreateName(\"kept\");");
         // The record stays in its slot: the text is 4 bytes shorter, its slot ends 4 zero
         // bytes later.
         if (at != std::string::npos) {
           out.replace(at, 19, "System(\"kept\");");
           out.insert(16 + 30720 - 4, 4, '\0');
         }
         return out;
       }},
      // The colour field's record made a named node's, its Sprite block kept: a named node
      // has no Sprite to put it back into, which the check finds before anything goes.
      {"Sprite block on a named node", "0001/frames.qvf",
       [](const std::string& p) {
         std::string out = p;
         const std::string colour = "CreateColor(\"pic\",1,0,0,8,8,#FFFFFF);";
         std::string named = "CreateName(\"pic\"";
         named += std::string(colour.size() - named.size() - 2, ' ') + ");";
         const size_t at = out.find(colour);
         if (at != std::string::npos) out.replace(at, colour.size(), named);
         return out;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoadGame game(kLoadScript);
    {
      EngineHarness engine(game.folder);
      ASSERT_TRUE(engine.start());
      ASSERT_TRUE(engine.wait_until([&] { return number_of("$phase") == 1; }, 10));
      std::string save = g_settings.save_folder;
      for (char& c : save)
        if (c == '\\') c = '/';
      const std::filesystem::path path = std::filesystem::path(save) / r.file;
      std::string packed;
      {
        std::ifstream in(path, std::ios::binary);
        packed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      std::string payload;
      ASSERT_TRUE(container_read(std::vector<uint8_t>(packed.begin(), packed.end()),
                                 container_key_for(path.filename().c_str()), payload));
      const std::vector<uint8_t> damaged =
          container_build(r.damage(payload), container_key_for(path.filename().c_str()));
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
      const Files before = read_tree(save);
      // Enter ends the WaitKey (again until the script is past it: a key that comes before
      // the wait begins is not seen).
      EXPECT_TRUE(engine.wait_until(
          [&] {
            if (number_of("$a") != 6) event_set(input_event_handle(INPUT_ENTER));
            engine.advance(4);
            return g_quit.load() != 0;
          },
          20));
      ASSERT_EQ(g_boxes.size(), 1u);
      EXPECT_NE(g_boxes[0].find(cp("ゲームを終了します。")), std::string::npos);
      EXPECT_EQ(g_captions[0], "Refusal Window") << "the main window's title";
      EXPECT_EQ(number_of("$a"), 6) << "the slot's variables never came back";
      EXPECT_NE(number_of("$phase"), 2) << "the script did not go on";
      EXPECT_EQ(read_tree(save), before);
      engine.stop();
    }
  }
  vars_clear_scene();
  vars_clear_persistent();
}

// A picture and a named object; once the test has made the picture draw into an image of
// the named object (which has no Sprite), the game saves and loads: the slot passes its
// check and its rebuild, but the final pass cannot link the render target.
const char kUnlinkableScript[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"pic\", 1, 0, 0, 8, 8, #FFFFFF);\n"
    "\tCreateName(\"kept\");\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n"
    "\tSave(1);\n"
    "\tLoad(1);\n"
    "\t$phase = 2;\n"
    "\tWait(600000);\n"
    "}\n";

// A load that fails only in its final pass shows entry 113 and ends the program; the
// script thread the load had already made, never resumed, is let run to see the quit, so
// the stop at the end never waits out its watchdog on a thread that cannot run.
TEST(LoadRefusalEndToEnd, AFinalPassThatFailsLeavesNoScriptThreadBehind) {
  LoadGame game(kUnlinkableScript);
  Image* target = image_create(FRAME_WIDTH, FRAME_HEIGHT, 0, 0);
  ASSERT_NE(target, nullptr);
  {
    EngineHarness engine(game.folder);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.wait_until([&] { return number_of("$phase") == 1; }, 10));
    ASSERT_TRUE(engine.lock_scene());
    SceneObject* pic = nullptr;
    SceneObject* kept = nullptr;
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) {
      if (n->object && std::strcmp(n->object->name, "pic") == 0) pic = n->object;
      if (n->object && std::strcmp(n->object->name, "kept") == 0) kept = n->object;
    }
    ASSERT_TRUE(pic && pic->sprite && kept);
    target->owner = kept;
    pic->sprite->render_target = target;
    engine.unlock_scene();
    EXPECT_TRUE(engine.wait_until(
        [&] {
          if (g_state.load() == STATE_RUNNING) event_set(input_event_handle(INPUT_ENTER));
          engine.advance(4);
          return g_quit.load() != 0;
        },
        20));
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_NE(g_boxes[0].find(cp("ゲームを終了します。")), std::string::npos) << "entry 113";
    EXPECT_NE(number_of("$phase"), 2) << "the script did not go on";
    const Handle thread = g_script_roots[0].thread;
    EXPECT_TRUE(engine.wait_until([&] { return thread_state(thread) == 0; }, 5))
        << "the restored script thread ended";
    engine.stop();
  }
  image_release(&target);
  g_quit.store(0);
  vars_clear_scene();
  vars_clear_persistent();
}

// The same failing final pass with sounds made after the picture: the load rebuilt them
// playing but the pass ended before it replayed them, so their stream threads were never let
// run. The end of the program still stops and frees them (music and a voice alike).
const char kUnlinkableSoundsScript[] =
    "\nchapter main\n{\n"
    "\tCreateColor(\"pic\", 1, 0, 0, 8, 8, #FFFFFF);\n"
    "\tCreateName(\"kept\");\n"
    "\tCreateSound(\"music\", BGM, \"tone\");\n"
    "\tSetLoop(\"music\", TRUE);\n"
    "\tRequest(\"music\", Play);\n"
    "\tCreateSound(\"voice\", VOICE, \"tone\");\n"
    "\tSetLoop(\"voice\", TRUE);\n"
    "\tRequest(\"voice\", Play);\n"
    "\t$phase = 1;\n"
    "\tWaitKey();\n"
    "\tSave(1);\n"
    "\tLoad(1);\n"
    "\t$phase = 2;\n"
    "\tWait(600000);\n"
    "}\n";

TEST(LoadRefusalEndToEnd, AFinalPassThatFailsStillEndsTheSoundsItHadNotReplayed) {
  LoadGame game(kUnlinkableSoundsScript);
  game.folder.write("tone.wav", wav_write(WavFormat{1, 1, 22050, 16, -1, -1},
                                          pcm_sine(1, 22050, 22050, 440, 8000)));
  Image* target = image_create(FRAME_WIDTH, FRAME_HEIGHT, 0, 0);
  ASSERT_NE(target, nullptr);
  {
    EngineHarness engine(game.folder);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.wait_until([&] { return number_of("$phase") == 1; }, 10));
    ASSERT_TRUE(engine.lock_scene());
    SceneObject* pic = nullptr;
    SceneObject* kept = nullptr;
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) {
      if (n->object && std::strcmp(n->object->name, "pic") == 0) pic = n->object;
      if (n->object && std::strcmp(n->object->name, "kept") == 0) kept = n->object;
    }
    ASSERT_TRUE(pic && pic->sprite && kept);
    target->owner = kept;
    pic->sprite->render_target = target;
    engine.unlock_scene();
    EXPECT_TRUE(engine.wait_until(
        [&] {
          if (g_state.load() == STATE_RUNNING) event_set(input_event_handle(INPUT_ENTER));
          engine.advance(4);
          return g_quit.load() != 0;
        },
        20));
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_NE(number_of("$phase"), 2) << "the script did not go on";
    // Returns only once every channel's stream thread has ended.
    engine.stop();
  }
  image_release(&target);
  g_quit.store(0);
  vars_clear_scene();
  vars_clear_persistent();
}

}  // namespace
