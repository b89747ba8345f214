// Save slots. A slot is written so that nothing is lost: every block is built in memory,
// the slot files are written as temporaries, then a commit file marks the point after which
// the save counts; the temporaries are renamed into place, stale files deleted and the
// commit file removed. Start-up recovery completes a slot that has a commit file and drops
// the temporaries of one that has none, so a crash at any step leaves either the previous
// save or the new one. A load reads and checks every file before anything is torn down.
#include "script/save.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/cursor.h"
#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "platform/files.h"
#include "core/text.h"
#include "graphics/blend.h"
#include "graphics/decode.h"
#include "graphics/display.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "graphics/image.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "script/command.h"
#include "script/mode.h"
#include "script/script.h"
#include "script/script_state.h"
#include "script/var.h"
#include "sound/movie.h"
#include "text/backlog.h"

std::atomic<int> g_load_slot{0};
std::atomic<int> g_load_delete_slot{0};
int (*g_save_disk_step)(int step) = nullptr;

namespace {

// The slot's four files, in the order they are written and read.
const char* const SLOT_FILES[4] = {"script.qvf", "frames.qvf", "bklg.qvf", "val.qvf"};
constexpr const char* COMMIT_FILE = "commit.qvf";
constexpr const char* TEMP_SUFFIX = ".tmp";
constexpr int IMAGE_INDEX_LIMIT = 1000;
constexpr char COMMIT_MAGIC[4] = {'Q', 'V', 'S', 'C'};

bool step_allowed(int step) { return !g_save_disk_step || g_save_disk_step(step); }

std::string base() { return std::string(g_settings.save_folder); }

std::string slot_path(int slot, const char* name) {
  char folder[8];
  std::snprintf(folder, sizeof folder, "%04d", slot);
  return base() + "/" + folder + "/" + name;
}

std::string image_path(int slot, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d_%04d.qvf", slot, index);
  return base() + "/images/" + name;
}

bool fits(const std::string& path) { return !path.empty() && path.size() < FILE_PATH_SIZE; }

bool valid_slot(int slot) { return slot >= 1 && slot <= SAVE_SLOT_MAX; }

// Packs the block under the name of `final_path` (its key) and writes it to `write_path`
// whole; the block stays the caller's.
bool write_packed(const std::string& final_path, const std::string& write_path,
                  const uint8_t* block, uint32_t size) {
  return fits(final_path) && fits(write_path) &&
         file_write_packed(final_path.c_str(), write_path.c_str(), block, size);
}

// A heap block (mem_alloc) and its length, freed with it: what a serializer or the file
// layer made, kept as it is and handed on without a copy.
class OwnedBlock {
 public:
  OwnedBlock() = default;
  OwnedBlock(OwnedBlock&& other) noexcept : bytes_(other.bytes_), length_(other.length_) {
    other.bytes_ = nullptr;
    other.length_ = 0;
  }
  OwnedBlock& operator=(OwnedBlock&& other) noexcept {
    if (this != &other) {
      reset(other.bytes_, other.length_);
      other.bytes_ = nullptr;
      other.length_ = 0;
    }
    return *this;
  }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;
  ~OwnedBlock() { mem_free(bytes_); }

  const uint8_t* data() const { return bytes_; }
  uint32_t size() const { return length_; }
  void reset(uint8_t* block, uint32_t length) {
    if (block != bytes_) mem_free(bytes_);
    bytes_ = block;
    length_ = block ? length : 0;
  }
  // Hands the block over; this holds nothing afterwards.
  uint8_t* take() {
    uint8_t* b = bytes_;
    bytes_ = nullptr;
    length_ = 0;
    return b;
  }

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
};

// Loads a file through the file layer (unpacked) and keeps the handle's own block; false
// when it cannot be read. A packed file unpacks with the key of its own name, or of
// `key_path`'s when given (a copy of a file under another name keeps its first key).
bool read_file(const std::string& path, OwnedBlock& out, const char* key_path = nullptr,
               uint32_t limit = 0, bool keep_packed = false) {
  if (!fits(path)) return false;
  FileHandle h;
  if (!file_open(&h, path.c_str())) return false;
  if (key_path) h.name_hash = file_name_hash(key_path);
  h.unpack_limit = limit;
  h.keep_packed = keep_packed ? 1 : 0;
  const bool ok = h.load(&h) && h.data;
  if (ok) {
    out.reset(h.data, h.size);
    h.data = nullptr;
  }
  h.release(&h);
  return ok;
}

bool exists(const std::string& path) { return fits(path) && files_find(path.c_str()); }
void remove_file(const std::string& path) {
  if (exists(path)) files_remove(path.c_str());
}

// The indices of the slot's files in the images folder that end in `suffix` (".qvf", or
// the temporaries' ".qvf.tmp"): every "NNNN_MMMM" name of the slot's number, whatever gap
// a deletion cut short by a kill left between them.
std::vector<int> image_indices(int slot, const std::string& suffix) {
  std::vector<int> out;
  std::vector<FilesEntry> entries;
  if (!files_list((base() + "/images").c_str(), entries)) return out;
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%04d_", slot);
  for (const FilesEntry& e : entries) {
    const std::string& n = e.name;
    if (e.is_folder || n.size() != 9 + suffix.size() || n.compare(0, 5, prefix) != 0 ||
        n.compare(9, std::string::npos, suffix) != 0)
      continue;
    int index = 0;
    bool digits = true;
    for (size_t i = 5; i < 9; i++) {
      digits = digits && n[i] >= '0' && n[i] <= '9';
      index = index * 10 + (n[i] - '0');
    }
    if (digits) out.push_back(index);
  }
  return out;
}

void remove_temporaries(int slot) {
  for (const char* name : SLOT_FILES) remove_file(slot_path(slot, name) + TEMP_SUFFIX);
  remove_file(slot_path(slot, "thum.qvf") + TEMP_SUFFIX);
  for (int i : image_indices(slot, std::string(".qvf") + TEMP_SUFFIX))
    files_remove((image_path(slot, i) + TEMP_SUFFIX).c_str());
}

// The commit file: its magic, the count of run-time images, the thumbnail flag.
struct Commit {
  uint32_t images;
  uint32_t thumbnail;
};
constexpr size_t COMMIT_BYTES = 12;

void put_word(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = uint8_t(v >> (8 * i));
}
uint32_t get_word(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool read_commit(int slot, Commit* c) {
  OwnedBlock b;
  if (!read_file(slot_path(slot, COMMIT_FILE), b) || b.size() != COMMIT_BYTES ||
      std::memcmp(b.data(), COMMIT_MAGIC, 4) != 0)
    return false;
  c->images = get_word(b.data() + 4);
  c->thumbnail = get_word(b.data() + 8);
  return c->images <= IMAGE_INDEX_LIMIT && c->thumbnail <= 1;
}

// The steps after the commit point: renames, stale files, the commit file. `live` runs the
// test hook (a save); recovery runs them unhooked. 1 when all went through.
bool finish_commit(int slot, const Commit& c, bool live) {
  bool ok = true;
  for (int i = 0; i < 4; i++) {
    if (live && !step_allowed(SAVE_STEP_RENAME_SCRIPT + i)) return false;
    std::string to = slot_path(slot, SLOT_FILES[i]), from = to + TEMP_SUFFIX;
    if (exists(from) && !files_rename_replace(from.c_str(), to.c_str())) ok = false;
  }
  if (live && !step_allowed(SAVE_STEP_DELETE_STALE)) return false;
  std::string thumb = slot_path(slot, "thum.qvf");
  if (c.thumbnail) {
    std::string from = thumb + TEMP_SUFFIX;
    if (exists(from) && !files_rename_replace(from.c_str(), thumb.c_str())) ok = false;
  } else {
    remove_file(thumb);
  }
  for (uint32_t i = 0; i < c.images; i++) {
    std::string to = image_path(slot, int(i)), from = to + TEMP_SUFFIX;
    if (exists(from) && !files_rename_replace(from.c_str(), to.c_str())) ok = false;
  }
  // Every image of the slot past the new count is stale, also one beyond a gap.
  for (int i : image_indices(slot, ".qvf"))
    if (i >= int(c.images)) files_remove(image_path(slot, i).c_str());
  if (!ok) return false;
  if (live && !step_allowed(SAVE_STEP_DELETE_COMMIT)) return false;
  return files_remove(slot_path(slot, COMMIT_FILE).c_str()) != 0;
}

// The backlog's block when there is no backlog: its magic and a record count of 0.
constexpr uint8_t EMPTY_BACKLOG[8] = {'Q', 'V', 'S', 'B', 0, 0, 0, 0};

bool is_empty_backlog(const OwnedBlock& b) {
  return b.size() == sizeof EMPTY_BACKLOG &&
         std::memcmp(b.data(), EMPTY_BACKLOG, sizeof EMPTY_BACKLOG) == 0;
}

// The slot's blocks; the snapshot's (parts[1]) is already packed: its writer packs it a
// record at a time.
struct SlotBlocks {
  OwnedBlock parts[4];
  int images = 0;
};

// The key a slot's snapshot file is packed under: its name's.
uint8_t frames_key(int slot) { return uint8_t(file_name_hash(slot_path(slot, SLOT_FILES[1]).c_str())); }

// Writes an already packed block as the temporary of `path`; taken (and freed) here.
bool write_temporary_container(const std::string& path, OwnedBlock& block) {
  const std::string temporary = path + TEMP_SUFFIX;
  const uint32_t size = block.size();
  uint8_t* data = block.take();
  if (!fits(temporary)) {
    mem_free(data);
    return false;
  }
  return data && file_write_container_owned(temporary.c_str(), data, size);
}

// Writes a block as the temporary of `path`, packed under the final name: every file of
// a slot (its blocks, run-time images and thumbnail) goes this way before the commit.
bool write_temporary(const std::string& path, const uint8_t* block, size_t size) {
  return block && size <= UINT32_MAX &&
         write_packed(path, path + TEMP_SUFFIX, block, uint32_t(size));
}

// As write_temporary for a block that is taken (and freed) here.
bool write_temporary_owned(const std::string& path, OwnedBlock& block) {
  const std::string temporary = path + TEMP_SUFFIX;
  const uint32_t size = block.size();
  uint8_t* data = block.take();
  if (!fits(path) || !fits(temporary)) {
    mem_free(data);
    return false;
  }
  return data && file_write_packed_owned(path.c_str(), temporary.c_str(), data, size);
}

// The snapshot's run-time images: written as temporaries of the slot being saved (the
// commit makes them count), read from the slot being loaded. A load reads each image twice,
// in its check and in the rebuild: the file's unpacked bytes are kept from the first read.
struct SlotImages {
  int slot = 0;
  struct Read {
    std::string reference;
    OwnedBlock bytes;
  };
  std::vector<Read> read;
};

int write_image(void* context, int index, const uint8_t* block, size_t size) {
  const int slot = static_cast<SlotImages*>(context)->slot;
  if (index < 0 || index >= IMAGE_INDEX_LIMIT) return 0;
  return write_temporary(image_path(slot, index), block, size) ? 1 : 0;
}

// The reference is "images\NNNN_NNNN.qvf" (checked by the snapshot reader): the file the
// slot was saved with, of the slot's number then. A slot folder copied or moved to another
// number still names the first slot's file. The player may have copied that file along
// under the new number: such a copy still unpacks only with the key of the name it was
// written under, and it is taken first, as the first slot's own file may have been saved
// anew since. Else the named file itself.
Image* read_image(void* context, const char* reference) {
  if (!context || !reference || std::strlen(reference) != 20) return nullptr;
  SlotImages* images = static_cast<SlotImages*>(context);
  std::vector<SlotImages::Read>& read = images->read;
  for (const SlotImages::Read& r : read)
    if (r.reference == reference) return qvsi_parse(r.bytes.data(), r.bytes.size());
  OwnedBlock bytes;
  const std::string named = base() + "/images/" + (reference + 7);
  const int saved_slot = std::atoi(reference + 7), index = std::atoi(reference + 12);
  const bool copy = saved_slot != images->slot && valid_slot(images->slot) &&
                    read_file(image_path(images->slot, index), bytes, reference + 7);
  if (!copy && !read_file(named, bytes)) return nullptr;
  Image* image = qvsi_parse(bytes.data(), bytes.size());
  if (image) read.push_back({reference, std::move(bytes)});
  return image;
}

// Keeps a serializer's heap block of `size` bytes in `out`; false for none.
bool take_block(uint8_t* block, uint32_t size, OwnedBlock& out) {
  if (!block) return false;
  out.reset(block, size);
  return true;
}

bool take_block(uint8_t* (*serialize)(uint32_t* size), OwnedBlock& out) {
  uint32_t size = 0;
  uint8_t* block = serialize(&size);
  return take_block(block, size, out);
}

bool empty_backlog(OwnedBlock& out) {
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(sizeof EMPTY_BACKLOG));
  if (block) std::memcpy(block, EMPTY_BACKLOG, sizeof EMPTY_BACKLOG);
  return take_block(block, uint32_t(sizeof EMPTY_BACKLOG), out);
}

bool build_blocks(int slot, SlotBlocks* out) {
  if (!take_block(script_state_serialize, out->parts[0])) return false;
  SlotImages slot_images;
  slot_images.slot = slot;
  SnapImages images{write_image, read_image, &slot_images, slot, 0};
  uint32_t size = 0;
  uint8_t* frames = snap_save_packed(slot, frames_key(slot), &size, &images);
  out->images = images.count;
  if (!take_block(frames, size, out->parts[1])) return false;
  if (!take_block(backlog_serialize, out->parts[2]) && !empty_backlog(out->parts[2]))
    return false;
  return take_block(vars_serialize_scene, out->parts[3]);
}

// The mounted slot: its number and its four files, unpacked but for the snapshot, which is
// kept as it is stored (when `frames_packed`) and unpacked a record at a time as it is read.
struct Mount {
  int slot = 0;
  OwnedBlock parts[4];
  bool frames_packed = false;
};
Mount& g_slot_preload = *new Mount;
// MountSavedata, Save and DeleteSaveFile run on script threads, the load on the main thread.
std::mutex g_preload_mutex;

// A Save or a deletion of the mounted slot drops the mount: a later Load reads the files.
void drop_mount_of(int slot) {
  Mount dropped;
  std::lock_guard<std::mutex> lock(g_preload_mutex);
  if (g_slot_preload.slot == slot) std::swap(dropped, g_slot_preload);
}

// Why the load under way failed: the slot's file and what in it was refused, for the line
// on standard error. The load runs on the main thread only.
std::string g_load_refusal;

void refuse_load(const std::string& why) {
  if (g_load_refusal.empty()) g_load_refusal = why;
}

// A slot file's path as the line shows it: '/' between folders, no leading "./".
std::string shown(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.rfind("./", 0) == 0) out.erase(0, 2);
  return "'" + out + "' ";
}

// Reads the slot's four files, in their order; false at the first that cannot be read.
// With `why`, the refusal names that file.
bool read_slot(int slot, Mount* m, bool why = false) {
  if (!valid_slot(slot)) return false;
  // The snapshot is read up to the largest block its writer writes, and kept packed: it is
  // read through once here, so a file that does not unpack whole is refused as before.
  for (int i = 0; i < 4; i++) {
    const std::string path = slot_path(slot, SLOT_FILES[i]);
    if (i == 1 && read_file(path, m->parts[1], nullptr, 0, true)) {
      const OwnedBlock& b = m->parts[1];
      // A container, not a snapshot block (which begins with the same magic) that a
      // preloaded file already holds unpacked.
      m->frames_packed = b.size() >= 8 && std::memcmp(b.data(), "QVSF", 4) == 0 &&
                         get_word(b.data() + 4) != SNAP_SIGNATURE;
      if (!m->frames_packed ||
          container_check(b.data(), b.size(), frames_key(slot), snap_block_limit()))
        continue;
    } else if (i != 1 && read_file(path, m->parts[i])) {
      continue;
    }
    if (why)
      refuse_load(shown(path) +
                  (exists(path) ? "cannot be read (cut short, or not a block this engine packed)"
                                : "does not exist"));
    return false;
  }
  m->slot = slot;
  return true;
}

// One line on standard error naming the slot and why, then entry 113 under the main
// window's title, with the error icon; then the program ends (with exit code 1: the main
// loop sees the failed load).
void show_load_failure() {
  const std::string line = "the game could not be loaded from slot " +
                           std::to_string(g_load_slot.load()) + ": " +
                           (g_load_refusal.empty() ? std::string("its restore failed") : g_load_refusal);
  g_load_refusal.clear();
  msgbox_print_line(line.c_str());
  char text[512];
  string_load(STR_LOAD_FAILED, text, sizeof text);
  g_message_box(g_window.main, text, g_window.title, MB_ICONERROR);
  g_quit.store(1);
  if (g_quit_event != 0 && g_quit_event != HANDLE_NONE) event_set(g_quit_event);
  // A failure after the script state was restored leaves its thread suspended: it is let
  // run now, sees the quit and ends, where the stop at shutdown would otherwise wait out
  // its watchdog on a thread that can never end. (A running thread is left alone.)
  const Handle thread = g_script_roots[0].thread;
  if (thread != 0 && thread != HANDLE_NONE) thread_resume(thread);
}

// The slot of Save and Load: the text's leading number as atoi reads it ("3.5" and "3a"
// give 3, "abc" gives 0), refused outside 0..9999 (a long run of digits is refused, not
// wrapped).
bool atoi_slot(const char* text, int* slot) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > SAVE_SLOT_MAX) return false;
  }
  if (negative && v != 0) return false;
  *slot = int(v);
  return true;
}

// Integer text 0..9999 only: "abc" must not become slot 0.
bool slot_arg(const char* text, int* slot) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') text++;
  if (!*text) return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) end++;
  if (!end || *end || v < 0 || v > SAVE_SLOT_MAX) return false;
  *slot = int(v);
  return true;
}

[[maybe_unused]] const bool g_save_hooks_installed =
    (g_settings_save_dirs = save_dirs_ensure, save_snap_install(), true);

}  // namespace

namespace {

// The cursor shape of the save commands and the load, shown at once.
void set_cursor_shape(int shape) { cursor_show_shape(shape); }

}  // namespace

int save_dirs_ensure(int slot) {
  const char* folder = g_settings.save_folder;
  if (!folder[0] || slot < 0 || slot > SAVE_SLOT_MAX) return 0;
  const std::string b(folder);
  // Room for "/images" at slot 0, for a slot's "/NNNN/script.qvf" above it.
  if (b.size() + (slot > 0 ? 16 : 7) >= FILE_PATH_SIZE) return 0;
  auto ensure = [](const std::string& p) {
    return files_is_folder(p.c_str()) || files_make_folders(p.c_str());
  };
  if (!ensure(b) || !ensure(b + "/common") || !ensure(b + "/images")) return 0;
  if (slot > 0) {
    char name[8];
    std::snprintf(name, sizeof name, "%04d", slot);
    if (!ensure(b + "/" + name)) return 0;
  }
  return 1;
}

int save_slot_exists(int slot) {
  if (!valid_slot(slot) || !g_settings.save_folder[0]) return 0;
  for (const char* name : SLOT_FILES)
    if (!exists(slot_path(slot, name))) return 0;
  return exists(base() + "/common/val.qvf") ? 1 : 0;
}

int save_slot_delete(int slot) {
  if (!g_settings.save_folder[0] || slot < 0 || slot > SAVE_SLOT_MAX) return 1;
  files_failure_clear();
  if (slot == 0) {
    remove_file(base() + "/common/val.qvf");
    remove_file(base() + "/common/cqst.qvf");
  } else {
    drop_mount_of(slot);
    remove_file(slot_path(slot, "thum.qvf"));
    for (const char* name : SLOT_FILES) remove_file(slot_path(slot, name));
    // The images up to the first missing index, the last first: a deletion cut short leaves
    // the first ones, which the next deletion finds, never a gap it would stop at.
    int count = 0;
    while (count < IMAGE_INDEX_LIMIT && exists(image_path(slot, count))) count++;
    while (count > 0) files_remove(image_path(slot, --count).c_str());
  }
  std::string path, reason;
  if (!files_failure(path, reason)) return 1;
  const std::string line = (slot == 0 ? std::string("the common save data were not deleted")
                                      : "save slot " + std::to_string(slot) + " was not deleted") +
                           ": cannot remove '" + path + "': " + reason;
  msgbox_print_line(line.c_str());
  return 0;
}

int save_recover(int slot) {
  if (!valid_slot(slot) || !g_settings.save_folder[0]) return 1;
  char folder[8];
  std::snprintf(folder, sizeof folder, "%04d", slot);
  files_remove_leftovers((base() + "/" + folder).c_str());
  Commit c{};
  if (exists(slot_path(slot, COMMIT_FILE)) && read_commit(slot, &c)) {
    finish_commit(slot, c, false);
  } else {
    remove_file(slot_path(slot, COMMIT_FILE));
    remove_temporaries(slot);
  }
  return 1;
}

int save_recover_all() {
  if (!g_settings.save_folder[0]) return 1;
  for (const char* folder : {"", "/common", "/images"})
    files_remove_leftovers((base() + folder).c_str());
  std::vector<FilesEntry> entries;
  if (!files_list(g_settings.save_folder, entries)) return 1;
  for (const FilesEntry& e : entries) {
    if (!e.is_folder || e.name.size() != 4) continue;
    int slot = 0;
    bool digits = true;
    for (char ch : e.name) {
      digits = digits && ch >= '0' && ch <= '9';
      slot = slot * 10 + (ch - '0');
    }
    if (digits) save_recover(slot);
  }
  return 1;
}

namespace {

int write_slot(int slot) {
  if (slot == 0) return vars_save_common();
  if (!valid_slot(slot) || !save_dirs_ensure(slot)) return 0;
  drop_mount_of(slot);
  save_recover(slot);
  SlotBlocks blocks;
  // One moment of the game: every script thread stands between two statements or waits
  // while the script state, the scene and the variables are taken.
  script_statements_hold();
  const bool built = build_blocks(slot, &blocks);
  script_statements_release();
  if (!built) {
    remove_temporaries(slot);
    return 0;
  }
  // Before the commit point: temporaries only; a failure removes them and changes nothing.
  for (int i = 0; i < 4; i++) {
    const std::string path = slot_path(slot, SLOT_FILES[i]);
    if (!step_allowed(SAVE_STEP_TEMP_SCRIPT + i) ||
        !(i == 1 ? write_temporary_container(path, blocks.parts[i])
                 : write_temporary_owned(path, blocks.parts[i]))) {
      remove_temporaries(slot);
      return 0;
    }
  }
  // The thumbnail, scaled from the scene snapshot; none when no image could be made, but a
  // made one that cannot be written fails the save.
  uint32_t thumbnail = 0;
  if (Image* thumb = image_thumbnail(g_system.save_thumbnail_width.load(),
                                     g_system.save_thumbnail_height.load())) {
    size_t size = 0;
    uint8_t* block = qvsi_serialise(thumb, &size);
    image_release(&thumb);
    const bool ok = write_temporary(slot_path(slot, "thum.qvf"), block, size);
    mem_free(block);
    if (!ok) {
      remove_temporaries(slot);
      return 0;
    }
    thumbnail = 1;
  }
  const Commit commit{uint32_t(blocks.images), thumbnail};
  uint8_t record[COMMIT_BYTES];
  std::memcpy(record, COMMIT_MAGIC, 4);
  put_word(record + 4, commit.images);
  put_word(record + 8, commit.thumbnail);
  const std::string commit_path = slot_path(slot, COMMIT_FILE);
  if (!step_allowed(SAVE_STEP_COMMIT) ||
      !write_packed(commit_path, commit_path, record, COMMIT_BYTES)) {
    remove_file(commit_path);
    remove_temporaries(slot);
    return 0;
  }
  // After it the save counts: what is left undone here, start-up recovery completes.
  if (!finish_commit(slot, commit, true)) return 0;
  if (!step_allowed(SAVE_STEP_COMMON_VAL)) return 0;
  return vars_save_common();
}

// A save that was not written says so on standard error: the slot, and the file that
// could not be written with the system's reason (else the save folder).
void report_save_failure(int slot) {
  std::string path, reason;
  std::string line = slot == 0 ? std::string("the common save data were not saved")
                               : "the game was not saved in slot " + std::to_string(slot);
  if (files_failure(path, reason))
    line += ": cannot write '" + path + "': " + reason;
  else
    line += std::string(" (save folder '") + g_settings.save_folder + "')";
  msgbox_print_line(line.c_str());
}

}  // namespace

int save_slot_write(int slot) {
  if (!g_saving_enabled.load()) return 1;
  files_failure_clear();
  const int written = write_slot(slot);
  if (!written) report_save_failure(slot);
  return written;
}

int save_slot_mount(int slot) {
  // The earlier mount goes first, so a failed mount leaves none.
  Mount earlier;
  {
    std::lock_guard<std::mutex> lock(g_preload_mutex);
    std::swap(earlier, g_slot_preload);
  }
  Mount m;
  if (!read_slot(slot, &m)) return 0;
  std::lock_guard<std::mutex> lock(g_preload_mutex);
  std::swap(m, g_slot_preload);
  return 1;
}

int save_slot_load() {
  const int slot = g_load_slot.load();
  engine_set_state(STATE_LOADING);
  g_load_refusal.clear();
  Mount m;
  {
    std::lock_guard<std::mutex> lock(g_preload_mutex);
    if (g_slot_preload.slot == slot && valid_slot(slot)) std::swap(m, g_slot_preload);
  }
  if (m.slot != slot && !read_slot(slot, &m, true)) {
    m.slot = 0;
  }
  // Every reader checks its block before anything is torn down; nothing is applied until
  // the old scene and scripts are gone, so no old thread writes into what is restored.
  const OwnedBlock& script = m.parts[0];
  const OwnedBlock& frames = m.parts[1];
  const OwnedBlock& backlog = m.parts[2];
  SlotImages slot_images;
  slot_images.slot = m.slot;
  SnapImages images{write_image, read_image, &slot_images, m.slot, 0};
  const bool backlog_empty = is_empty_backlog(backlog);
  std::vector<int> contexts;
  auto file = [&](int part) { return shown(slot_path(slot, SLOT_FILES[part])); };
  // Each refusal names the record of the file that did not hold.
  std::string where;
  bool ok = valid_slot(m.slot);
  if (ok && !script_state_check(script.data(), uint32_t(script.size()), &contexts, &where)) {
    ok = false;
    refuse_load(file(0) + "is refused at " + where);
  }
  // The snapshot as the slot holds it: packed (read a record at a time) or a whole block.
  const bool packed = m.frames_packed;
  const uint8_t key = frames_key(slot);
  auto check_frames = [&] {
    return packed ? snap_check_packed(frames.data(), frames.size(), key, &images)
                  : snap_check(frames.data(), frames.size(), &images);
  };
  int owner_record = -1;
  auto check_owners = [&] {
    return packed ? snap_check_owners_packed(frames.data(), frames.size(), key, contexts.data(),
                                             contexts.size(), &owner_record)
                  : snap_check_owners(frames.data(), frames.size(), contexts.data(),
                                      contexts.size(), &owner_record);
  };
  if (ok && !check_frames()) {
    ok = false;
    refuse_load(file(1) + "is refused at " +
                (images.refused_record < 0 ? std::string("its header")
                                           : "object record " + std::to_string(images.refused_record + 1)));
  }
  if (ok && !check_owners()) {
    ok = false;
    refuse_load(file(1) + "is refused at " +
                (owner_record < 0 ? std::string("its header")
                                  : "object record " + std::to_string(owner_record + 1) +
                                        ": it names a script context that " + file(0) +
                                        "does not hold"));
  }
  if (ok && !backlog_empty && !backlog_check(backlog.data(), backlog.size(), &where)) {
    ok = false;
    refuse_load(file(2) + "is refused at " + where);
  }
  if (ok && !vars_check_scene(m.parts[3].data(), uint32_t(m.parts[3].size()), &where)) {
    ok = false;
    refuse_load(file(3) + "is refused at " + where);
  }
  if (!ok) {
    show_load_failure();
    return 0;
  }
  scene_shutdown();
  // A script thread that outlived the stop still uses its chain: nothing is loaded into it.
  if (!script_stop_all()) {
    refuse_load("a script thread of the game did not stop for the load");
    show_load_failure();
    return 0;
  }
  scene_init();
  // In order: scene variables (their system variables act on the new scene), backlog,
  // script state, snapshot.
  if (!vars_load_scene(m.parts[3].data(), uint32_t(m.parts[3].size()))) {
    refuse_load(file(3) + "was not restored: its variables could not be set");
    show_load_failure();
    return 0;
  }
  if (backlog_empty) {
    backlog_clear();
  } else {
    backlog_restore(backlog.data(), backlog.size());
  }
  if (!script_state_restore(script.data(), uint32_t(script.size()), &where)) {
    refuse_load(file(0) + "was not restored at " + where);
    show_load_failure();
    return 0;
  }
  images.refused_record = -1;
  if (!(packed ? snap_load_packed(frames.data(), frames.size(), key, &images)
              : snap_load(frames.data(), frames.size(), &images))) {
    refuse_load(file(1) + "was not restored: " +
                (images.refused_record < 0 ? std::string("its scene could not be rebuilt")
                                           : "object record " + std::to_string(images.refused_record + 1) +
                                                 " could not be rebuilt"));
    show_load_failure();
    return 0;
  }
  return 1;
}

namespace {

// The picture shown while a slot loads (#SYSTEM_loading_image), at its variables' place or
// centred; null when there is none.
Sprite* loading_sprite() {
  Variable* v = var_find("#SYSTEM_loading_image");
  char name[FILE_PATH_SIZE] = {};
  if (!v || !var_copy_text(v, name, sizeof name) || !name[0]) return nullptr;
  Sprite* s = sprite_from_file(name);
  if (!s || !s->image || !s->transform) {
    sprite_drop(&s);
    return nullptr;
  }
  Variable* x = var_find("#SYSTEM_loading_image_x");
  Variable* y = var_find("#SYSTEM_loading_image_y");
  s->x = x ? trunc_to_int(var_number(x)) : 512 - s->image->width / 2;
  s->y = y ? trunc_to_int(var_number(y)) : 288 - s->image->height / 2;
  sprite_project(s->transform, nullptr, FRAME_HEIGHT, s->x, s->y);
  return s;
}

// A cleared frame with the picture at the opacity, presented.
void show_loading(Sprite* s, int opacity) {
  scene_lock();
  if (g_display.frame_clear) g_display.frame_clear();
  if (s) {
    s->opacity = uint8_t(opacity);
    sprite_draw(s, nullptr);
  }
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  g_display.frame_touched = 1;
  // Presented under the lock, as the render thread presents: the script threads still run
  // until the load stops them, and they mark the frame dirty under it.
  display_present();
  scene_unlock();
}

}  // namespace

int save_handle_load_request() {
  const int slot = g_load_slot.load();
  if (!valid_slot(slot)) return 0;
  // A full-window movie holds the scene until it ends: the load stops it first (the script
  // that played it is stopped with the others and its statement runs again if saved there).
  movie_window_stop();
  Sprite* picture = loading_sprite();
  show_loading(picture, 0);
  set_cursor_shape(IDC_WAIT);
  for (int opacity = 0; picture && opacity < 256; opacity += 16) {
    show_loading(picture, opacity);
    clock_sleep_ms(16);
  }
  const int loaded = save_slot_load();
  set_cursor_shape(IDC_ARROW);
  for (int opacity = 255; picture && opacity > 0; opacity -= 16) {
    show_loading(picture, opacity);
    clock_sleep_ms(16);
  }
  if (picture) {
    show_loading(nullptr, 0);
    sprite_drop(&picture);
  }
  // A failed load ends the program: the main loop sees the 0 and the quit.
  if (!loaded) return 0;
  clock_sleep_ms(300);
  sysvar_reset_menu_flags();
  if (!scene_restore_after_load()) {
    refuse_load(shown(slot_path(slot, SLOT_FILES[1])) +
                "was not restored: the rebuilt scene could not be linked or its media restarted");
    show_load_failure();
    return 0;
  }
  scene_resume_media();
  Handle thread = g_script_roots[0].thread;
  if (thread != HANDLE_NONE) thread_resume(thread);
  if (g_load_delete_slot.load()) save_slot_delete(slot);
  // The request is done before the game runs again: a restored script may ask for the next
  // load at once, and its request must not be cleared after it.
  g_load_slot.store(0);
  g_load_delete_slot.store(0);
  wndproc_set_mode(WNDPROC_GAME);
  engine_set_state(STATE_RUNNING);
  return 1;
}

// ---- Commands ----


char* cmd_Save(ScriptContext*, ScriptBlock* block, char* cursor) {
  char* after = cursor;
  CommandArgs args;
  if (!command_args_begin(&after, &args)) return after + 1;
  int held = 0;
  if (!command_lock_try(&held)) return cursor;
  int slot = 0;
  if (atoi_slot(command_arg_next(&args, block, nullptr, 0, ARG_PLAIN), &slot)) {
    set_cursor_shape(IDC_WAIT);
    // A saved game resumes after this statement.
    if (block) {
      block->statement_start = block->cursor = after + 1;
      script_block_publish(block);
    }
    save_slot_write(slot);
    // The arrow comes back also after a failed save.
    set_cursor_shape(IDC_ARROW);
  }
  command_lock_release(&held);
  return after + 1;
}

char* cmd_DeleteSaveFile(ScriptContext*, ScriptBlock* block, char* cursor) {
  char* after = cursor;
  CommandArgs args;
  if (!command_args_begin(&after, &args)) return after + 1;
  int held = 0;
  if (!command_lock_try(&held)) return cursor;
  int slot = 0;
  if (slot_arg(command_arg_next(&args, block, nullptr, 0, ARG_PLAIN), &slot)) {
    set_cursor_shape(IDC_WAIT);
    save_slot_delete(slot);
    set_cursor_shape(IDC_ARROW);
  }
  command_lock_release(&held);
  return after + 1;
}

char* cmd_Load(ScriptContext*, ScriptBlock* block, char* cursor) {
  char* after = cursor;
  CommandArgs args;
  if (!command_args_begin(&after, &args)) return after + 1;
  int held = 0;
  if (!command_lock_try(&held)) return cursor;
  int slot = 0;
  const char* slot_text = command_arg_next(&args, block, nullptr, 0, ARG_PLAIN);
  const char* delete_text = command_arg_next(&args, block, nullptr, 0, ARG_PLAIN);
  if (slot_arg(slot_text, &slot) && slot == 0) {
    // Slot 0: the persistent variables are read back from common\val.qvf, nothing else.
    OwnedBlock common;
    if (g_settings.save_folder[0] && read_file(base() + "/common/val.qvf", common))
      vars_load_persistent(common.data(), uint32_t(common.size()));
  } else if (g_saving_enabled.load() && atoi_slot(slot_text, &slot) && valid_slot(slot)) {
    // Only TRUE deletes the slot after the load; a number keeps it.
    g_load_delete_slot.store(delete_text && str_equal_fold(delete_text, "TRUE") ? 1 : 0);
    g_load_slot.store(slot);
    // Input that comes before the main loop takes the request goes to the loading procedure.
    wndproc_set_mode(WNDPROC_LOADING);
    engine_set_state(STATE_LOAD_REQUEST);
    cursor_refresh_pos(g_window.main);
  }
  command_lock_release(&held);
  return after + 1;
}
