// Save slots: the slot files byte for byte against fixtures written field by field, a failed
// save that leaves every file as it was, a save cut off at each disk step and completed or
// dropped by the start-up recovery, deletion, and damaged slots that a load refuses before
// anything is torn down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "container_writer.h"
#include "core/mem.h"
#include "core/system.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "platform/window.h"
#include "save_writer.h"
#include "scoped.h"
#include "script/read_flags.h"
#include "script/save.h"
#include "script/script_state.h"
#include "script/var.h"
#include "script_fixture.h"

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

// Step numbers at which disk_step fails or ends the process; -1 matches no step, so by default
// every disk step of a save goes on.
int g_fail_step = -1;
int g_exit_step = -1;
// SetUp installs this as g_save_disk_step, so a save calls it at each disk step. At g_exit_step it
// ends the process with code 7 through _exit, which skips destructors and stream flushes, as a
// cut-off would. At g_fail_step it returns 0, which the tests expect to make save_slot_write
// return false. Any other step returns 1.
int disk_step(int step) {
  if (step == g_exit_step) _exit(7);
  return step != g_fail_step;
}

// Texts of the message boxes shown while box_ is in place, so a test can count the boxes a refused
// load shows.
std::vector<std::string> g_boxes;
// Records the box text and returns 1 without showing a window.
int record_box(uint32_t, const char* text, const char*, uint32_t) {
  g_boxes.push_back(text);
  return 1;
}

// Each test starts from a running start.txt chapter with $a = 1 and #p = 5, saving enabled in the
// save folder, and every disk step routed through disk_step. TearDown unhooks the step and clears
// the globals again.
class SaveTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // Read flags and both variable sets are process-wide, so they are cleared before each test as
    // well as after it, and no test sees another test's values.
    read_flags_free();
    vars_clear_scene();
    vars_clear_persistent();
    std::snprintf(g_settings.save_folder, sizeof g_settings.save_folder, "save");
    g_saving_enabled.store(1);
    // Hooked before any save runs, and both step numbers reset so no step of this test fails or
    // exits unless the test asks for it.
    g_save_disk_step = disk_step;
    g_fail_step = g_exit_step = -1;
    g_boxes.clear();
    write("start.txt", "\nchapter main\n{\n\tDraw();\n\tWaitKey();\n}\n");
    // A loaded root context gives a save a script state to serialize and a load a running chain
    // that must survive a refusal.
    ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->running.store(1);
    set("$a", 1);
    set("#p", 5);
  }
  void TearDown() override {
    // Unhooked first, so nothing after this test calls disk_step with its step settings.
    g_save_disk_step = nullptr;
    g_saving_enabled.store(0);
    vars_clear_scene();
    vars_clear_persistent();
    read_flags_free();
    ScriptTest::TearDown();
  }
  static void set(const char* name, double v) { var_set_number(var_get_or_create(name), v); }
  // Every file under the save folder.
  Files files() const {
    // Keys are paths relative to the save folder, for example "0001/val.qvf". A missing folder
    // gives an empty map. Because Files is a std::map, the names come out sorted.
    Files out;
    const std::filesystem::path root = std::filesystem::path(folder_.path()) / "save";
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file())
        out[std::filesystem::relative(e.path(), root).string()] =
            folder_.read("save/" + std::filesystem::relative(e.path(), root).string());
    return out;
  }
  void put(const Files& f) const {
    // The whole folder is removed first, so files that are not in f do not survive, such as a
    // commit or .tmp file left by an earlier round.
    std::filesystem::remove_all(std::filesystem::path(folder_.path()) / "save");
    for (const auto& [name, bytes] : f) folder_.write("save/" + name, bytes);
  }
  std::string payload(const std::string& path) const {
    // The container key is chosen by the base name after the last '/', so "save/0001/val.qvf" uses
    // the key for "val.qvf". A read failure is reported with the path.
    std::string out;
    EXPECT_TRUE(container_read(folder_.read(path),
                               container_key_for(path.substr(path.rfind('/') + 1).c_str()), out))
        << path;
    return out;
  }
  // The block a serializer returns, as bytes.
  static std::string block(uint8_t* (*serialize)(uint32_t*)) {
    uint32_t size = 0;
    uint8_t* b = serialize(&size);
    std::string out = b ? std::string(reinterpret_cast<char*>(b), size) : "<none>";
    mem_free(b);
    return out;
  }
  // Sends message boxes to record_box for the fixture's lifetime.
  ScopedMessageBox box_{record_box};
};

// Nothing runs between the save and the serializer calls, so each slot file must equal what its
// serializer returns now.
TEST_F(SaveTest, TheSlotFilesAreTheirBlocks) {
  ASSERT_TRUE(save_slot_write(1));
  EXPECT_EQ(payload("save/0001/script.qvf"), block(script_state_serialize));
  // An empty scene: the snapshot header with no records.
  EXPECT_EQ(payload("save/0001/frames.qvf"),
            SaveWriter().bytes("QVSF").u32(0xF1F257C5u).u32(16).u32(0).data());
  EXPECT_EQ(payload("save/0001/bklg.qvf"), SaveWriter().bytes("QVSB").u32(0).data());
  EXPECT_EQ(payload("save/0001/val.qvf"), block(vars_serialize_scene));
  EXPECT_EQ(payload("save/common/val.qvf"), block(vars_serialize_persistent));
  // Slot 1 writes four files and the common folder writes two. No thum.qvf is expected here.
  const Files f = files();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : f) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"0001/bklg.qvf", "0001/frames.qvf",
                                             "0001/script.qvf", "0001/val.qvf",
                                             "common/cqst.qvf", "common/val.qvf"}));
  EXPECT_TRUE(save_slot_exists(1));
  EXPECT_FALSE(save_slot_exists(2));
  // A missing thumbnail does not matter; a missing backlog does.
  folder_.write("save/0001/thum.qvf", std::string("x"));
  std::filesystem::remove(std::filesystem::path(folder_.path()) / "save/0001/thum.qvf");
  EXPECT_TRUE(save_slot_exists(1));
  std::filesystem::remove(std::filesystem::path(folder_.path()) / "save/0001/bklg.qvf");
  EXPECT_FALSE(save_slot_exists(1));
}

// A run-time image of the old save is part of the state that must survive. $a = 2 makes the
// attempted save differ from the old one, so any partial write would show up in the comparison.
TEST_F(SaveTest, AFailedSaveLeavesEveryFileAsItWas) {
  ASSERT_TRUE(save_slot_write(1));
  folder_.write("save/images/0001_0000.qvf", std::string("old image"));
  const Files before = files();
  set("$a", 2);
  // Only steps up to SAVE_STEP_COMMIT are failed here. The cut-off test below covers the later
  // steps.
  for (int step = SAVE_STEP_TEMP_SCRIPT; step <= SAVE_STEP_COMMIT; step++) {
    SCOPED_TRACE(step);
    g_fail_step = step;
    EXPECT_FALSE(save_slot_write(1));
    EXPECT_EQ(files(), before);
  }
}

TEST_F(SaveTest, ASaveCutOffAtAnyDiskStepRecoversToTheOldOrTheNewSave) {
  // The "fast" style forks without re-running the program, so the child keeps g_exit_step and the
  // disk_step hook that were set in this process.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(save_slot_write(1));
  folder_.write("save/images/0001_0000.qvf", std::string("stale image"));
  const Files old_save = files();
  set("$a", 2);
  set("#p", 6);
  // The new save changes both $a and #p, so the slot's val.qvf and common/val.qvf both differ from
  // the old save.
  ASSERT_TRUE(save_slot_write(1));
  const Files new_save = files();
  ASSERT_NE(old_save.at("0001/val.qvf"), new_save.at("0001/val.qvf"));
  for (int step = 0; step < SAVE_STEP_COUNT; step++) {
    SCOPED_TRACE(step);
    // The previous round's recovery may have left the new save, so every round starts again from
    // the old one.
    put(old_save);
    g_exit_step = step;
    EXPECT_EXIT(save_slot_write(1), ::testing::ExitedWithCode(7), "");
    // Reset in the parent, so the recovery below never exits.
    g_exit_step = -1;
    ASSERT_TRUE(save_recover_all());
    const Files now = files();
    // A cut-off at or before SAVE_STEP_COMMIT must recover to the whole old slot. A later cut-off
    // must recover to the whole new slot. The slot is never a mix of the two.
    const Files& slot_from = step <= SAVE_STEP_COMMIT ? old_save : new_save;
    for (const char* name : {"0001/script.qvf", "0001/frames.qvf", "0001/bklg.qvf", "0001/val.qvf"})
      EXPECT_EQ(now.at(name), slot_from.at(name)) << name;
    // The common variables are whole: the old file until the slot was complete.
    EXPECT_EQ(now.at("common/val.qvf"),
              (step <= SAVE_STEP_COMMON_VAL ? old_save : new_save).at("common/val.qvf"));
    // After any cut-off, recovery removes the commit file and every .tmp file. The older save's
    // image is kept only while the old slot is kept.
    EXPECT_EQ(now.count("0001/commit.qvf"), 0u);
    EXPECT_EQ(now.count("images/0001_0000.qvf"), step <= SAVE_STEP_COMMIT ? 1u : 0u);
    for (const auto& [name, bytes] : now) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_TRUE(save_slot_exists(1));
  }
}

// Images 0000 and 0001 of slot 1 go. 0003 stays because 0002 is missing, and slot 2's image stays
// because it belongs to another slot.
TEST_F(SaveTest, DeletionStopsAtTheFirstMissingImageAndSlotZeroIsTheCommonFiles) {
  ASSERT_TRUE(save_slot_write(1));
  ASSERT_TRUE(save_slot_write(2));
  for (const char* name : {"images/0001_0000.qvf", "images/0001_0001.qvf", "images/0001_0003.qvf",
                           "images/0002_0000.qvf"})
    folder_.write(std::string("save/") + name, std::string("i"));
  ASSERT_TRUE(save_slot_delete(1));
  Files f = files();
  EXPECT_FALSE(save_slot_exists(1));
  EXPECT_TRUE(save_slot_exists(2));
  EXPECT_EQ(f.count("images/0001_0000.qvf") + f.count("images/0001_0001.qvf"), 0u);
  EXPECT_EQ(f.count("images/0001_0003.qvf") + f.count("images/0002_0000.qvf"), 2u);
  // Deleting slot 0 removes the common files (variables and read flags) and leaves the numbered
  // slots.
  ASSERT_TRUE(save_slot_delete(0));
  f = files();
  EXPECT_EQ(f.count("common/val.qvf") + f.count("common/cqst.qvf"), 0u);
  EXPECT_EQ(f.count("0002/val.qvf"), 1u);
}

// $a is set to 9 after the save, while the slot holds 1. If $a is still 9 after the load, no
// variable from the slot replaced the live ones.
TEST_F(SaveTest, DamagedSlotsAreRefusedBeforeAnythingIsTornDown) {
  ASSERT_TRUE(save_slot_write(1));
  const Files good = files();
  set("$a", 9);
  const std::string script = payload("save/0001/script.qvf");
  struct Case {
    const char* what;
    const char* file;
    std::string bytes;
  } cases[] = {
      {"script cut", "0001/script.qvf", script.substr(0, script.size() - 3)},
      {"script id dangling", "0001/script.qvf",
       SaveWriter().bytes(script).patch(script.size() - 8, 0x7FFFFFFF).data()},
      {"frames", "0001/frames.qvf", "QVSX"},
      {"backlog", "0001/bklg.qvf", ""},
      {"variables", "0001/val.qvf", std::string(40, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files damaged = good;
    // substr(5) drops the "0001/" prefix, so the key is chosen by base name, as payload does.
    damaged[c.file] = container_build(c.bytes, container_key_for(
                                                   std::string(c.file).substr(5).c_str()));
    put(damaged);
    g_boxes.clear();
    // Reset for each case, so the 1 expected below comes from this load alone.
    g_quit.store(0);
    ScriptContext* before = &g_script_roots[0];
    const uint32_t id = before->id;
    g_load_slot.store(1);
    EXPECT_FALSE(save_slot_load());
    EXPECT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_quit.load(), 1);
    EXPECT_EQ(g_script_roots[0].id, id) << "the running chain stays";
    EXPECT_TRUE(g_script_roots[0].in_use);
    EXPECT_EQ(var_number(var_find("$a")), 9.0) << "no variable of the slot is live";
    // The refused load leaves the damaged files exactly as they were put.
    EXPECT_EQ(files(), damaged);
  }
  // Leaves no pending load and a running state for TearDown and the tests that follow.
  g_quit.store(0);
  g_load_slot.store(0);
  g_state.store(STATE_RUNNING);
}

// The read flags are part of the common files: when they cannot be written, writing the
// common files fails, and so does a save of slot 0.
TEST_F(SaveTest, AReadFlagFileThatCannotBeWrittenFailsTheCommonSave) {
  // Writes the common files once, so cqst.qvf exists and can be replaced by a directory.
  ASSERT_TRUE(vars_save_common());
  const std::filesystem::path cqst = std::filesystem::path(folder_.path()) / "save/common/cqst.qvf";
  std::filesystem::remove(cqst);
  // With a subdirectory inside, the path is a non-empty directory, which a file cannot be written
  // over.
  std::filesystem::create_directories(cqst / "blocked");
  EXPECT_FALSE(vars_save_common());
  EXPECT_FALSE(save_slot_write(0));
  // Once the directory is gone, the common save succeeds again, which shows the failure came from
  // that path alone.
  std::filesystem::remove_all(cqst);
  EXPECT_TRUE(vars_save_common());
}

TEST_F(SaveTest, SlotArgumentsAreIntegersOnly) {
  record_all();
  set_handler("Save", cmd_Save);
  set_handler("DeleteSaveFile", cmd_DeleteSaveFile);
  ASSERT_TRUE(save_slot_write(3));
  free_all();
  // Neither a quoted string nor "3x" is taken as a slot number. Slot 3 survives, and so does
  // cqst.qvf, one of slot 0's files. The integer 7 in Save(7) writes slot 7.
  write("cmd.txt", "\nchapter main\n{\n\tDeleteSaveFile(\"abc\");\n\tDeleteSaveFile(3x);\n"
                   "\tSave(7);\n}\n");
  ScriptContext* ctx = script_context_load("cmd.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  EXPECT_TRUE(save_slot_exists(3));
  EXPECT_TRUE(folder_.exists("save/common/cqst.qvf"));
  EXPECT_TRUE(save_slot_exists(7));
}

TEST_F(SaveTest, AThumbnailIsScaledFromTheSceneSnapshotAndGoesWithItsSlot) {
  Image* saved_snapshot = g_display.scene_snapshot;
  // The snapshot is swapped for a solid frame and restored at the end, so the display keeps its
  // own image.
  g_display.scene_snapshot = image_create(FRAME_WIDTH, FRAME_HEIGHT, 0x336699, 255);
  ASSERT_NE(g_display.scene_snapshot, nullptr);
  g_system.save_thumbnail_width.store(64);
  g_system.save_thumbnail_height.store(36);
  ASSERT_TRUE(save_slot_write(1));
  // The expected payload is built from the same snapshot at the same 64 by 36 size, so the save
  // must write exactly image_thumbnail's result in qvsi form.
  Image* thumb = image_thumbnail(64, 36);
  ASSERT_NE(thumb, nullptr);
  size_t size = 0;
  uint8_t* block = qvsi_serialise(thumb, &size);
  EXPECT_EQ(payload("save/0001/thum.qvf"), std::string(reinterpret_cast<char*>(block), size));
  mem_free(block);
  image_release(&thumb);
  // A save without a snapshot leaves no stale thumbnail behind.
  image_release(&g_display.scene_snapshot);
  // Restoring the original snapshot, then saving again, must remove the thumbnail the previous
  // save wrote.
  g_display.scene_snapshot = saved_snapshot;
  ASSERT_TRUE(save_slot_write(1));
  EXPECT_FALSE(folder_.exists("save/0001/thum.qvf"));
  // Zero sizes are restored, so the saves of later tests write no thumbnail.
  g_system.save_thumbnail_width.store(0);
  g_system.save_thumbnail_height.store(0);
}

TEST_F(SaveTest, TheArrowComesBackAfterAFailedSaveAndDeletion) {
  record_all();
  set_handler("Save", cmd_Save);
  set_handler("DeleteSaveFile", cmd_DeleteSaveFile);
  // Every Save in this test fails at the commit step.
  g_fail_step = SAVE_STEP_COMMIT;
  for (const char* line : {"Save(2);", "DeleteSaveFile(2);"}) {
    SCOPED_TRACE(line);
    free_all();
    write("cmd.txt", std::string("\nchapter main\n{\n\t") + line + "\n}\n");
    // The wait cursor is set before each statement, so the arrow seen afterwards must come from
    // the command, even after a failed save.
    g_system.cursor.shape = IDC_WAIT;
    ScriptContext* ctx = script_context_load("cmd.txt", "main", nullptr);
    ASSERT_NE(ctx, nullptr);
    run_to_end(ctx);
    EXPECT_EQ(g_system.cursor.shape.load(), IDC_ARROW);
  }
  // The failed Save(2) never made slot 2, and the deletion found nothing to remove.
  EXPECT_FALSE(save_slot_exists(2));
}

// The commit file keeps the thumbnail flag and the image count apart: a save with a
// thumbnail and no run-time images, cut off just after its commit point, recovers with its
// thumbnail and without the older save's image.
TEST_F(SaveTest, RecoveryKeepsTheThumbnailOfASaveWithoutImages) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(save_slot_write(1));
  folder_.write("save/images/0001_0000.qvf", std::string("stale image"));
  Image* saved_snapshot = g_display.scene_snapshot;
  g_display.scene_snapshot = image_create(FRAME_WIDTH, FRAME_HEIGHT, 0x336699, 255);
  ASSERT_NE(g_display.scene_snapshot, nullptr);
  g_system.save_thumbnail_width.store(32);
  g_system.save_thumbnail_height.store(18);
  // For both steps, recovery must keep the new thumbnail, delete the older save's image and drop
  // commit.qvf. The thumbnail flag must not be lost just because the image count is zero.
  for (int step : {SAVE_STEP_RENAME_SCRIPT, SAVE_STEP_DELETE_STALE}) {
    SCOPED_TRACE(step);
    g_exit_step = step;
    EXPECT_EXIT(save_slot_write(1), ::testing::ExitedWithCode(7), "");
    g_exit_step = -1;
    ASSERT_TRUE(save_recover_all());
    EXPECT_TRUE(folder_.exists("save/0001/thum.qvf"));
    EXPECT_FALSE(folder_.exists("save/images/0001_0000.qvf"));
    EXPECT_FALSE(folder_.exists("save/0001/commit.qvf"));
    // Recovery deleted the stale image, so it is written again for the next step.
    folder_.write("save/images/0001_0000.qvf", std::string("stale image"));
  }
  image_release(&g_display.scene_snapshot);
  g_display.scene_snapshot = saved_snapshot;
  g_system.save_thumbnail_width.store(0);
  g_system.save_thumbnail_height.store(0);
}

// The top slot is a slot like any other; the one past it is none.
TEST_F(SaveTest, TheTopSlotIsWrittenReadAndDeletedAndTheNextIsRefused) {
  record_all();
  set_handler("DeleteSaveFile", cmd_DeleteSaveFile);
  ASSERT_TRUE(save_slot_write(9999));
  ASSERT_TRUE(save_slot_write(9998));
  EXPECT_TRUE(folder_.exists("save/9999/val.qvf"));
  EXPECT_TRUE(save_slot_exists(9999));
  EXPECT_TRUE(save_slot_mount(9999));
  // Slot 10000 is refused by every entry point: write, exists, mount, directory creation and a
  // load request. No folder is created for it.
  EXPECT_FALSE(save_slot_write(10000));
  EXPECT_FALSE(folder_.exists("save/10000"));
  EXPECT_FALSE(save_slot_exists(10000));
  EXPECT_FALSE(save_slot_mount(10000));
  EXPECT_FALSE(save_dirs_ensure(10000));
  // The pending load slot is kept and restored, so the refused request does not leak into later
  // tests.
  const int held_slot = g_load_slot.load();
  g_load_slot.store(10000);
  EXPECT_EQ(save_handle_load_request(), 0);
  g_load_slot.store(held_slot);
  free_all();
  // DeleteSaveFile(10000) must remove nothing. DeleteSaveFile(9999) removes only the top slot, so
  // 9998 stays.
  write("cmd.txt", "\nchapter main\n{\n\tDeleteSaveFile(10000);\n\tDeleteSaveFile(9999);\n}\n");
  ScriptContext* ctx = script_context_load("cmd.txt", "main", nullptr);
  ASSERT_NE(ctx, nullptr);
  run_to_end(ctx);
  EXPECT_FALSE(save_slot_exists(9999));
  EXPECT_FALSE(folder_.exists("save/9999/val.qvf"));
  EXPECT_TRUE(save_slot_exists(9998));
}

}  // namespace
