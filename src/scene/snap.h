// The scene snapshot: every saveable object of the game scene, in creation order, as the
// command that made it and the state it has since gained, one record per 30,720-byte slot of
// the block; the rebuild that re-runs each command and puts the state back; the final pass
// that re-links objects to one another. Also the codes of the slot functions, the targets of
// the waits.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

struct SceneObject;
struct Image;
struct Transform;

enum CallbackId : int {
  CB_NONE = 0,
  CB_IDLE = 4097,
  CB_ERASED = 4098,
  CB_HIDDEN = 4099,
  CB_FINISHED = 4100,
  CB_DRAW_IMAGE = 8193,
  CB_TEXT_STEP = 8194,
  CB_DRAW_PROXY = 8195,
  CB_DRAW_CUBE = 8196,
  CB_CHOOSE_DRAW = 16385,
  CB_PLAY = 20481,        // WaitPlay's code: names no function, so it waits for everything
  CB_MOVIE_FRAME = 24577,
};

typedef int (*SnapCallback)(SceneObject* object);

// The function of a code, or null for 0 and for codes that name none.
SnapCallback snap_callback_from_id(int id);
// The code of a function, or 0.
int snap_callback_id(SnapCallback function);

constexpr uint32_t SNAP_SIGNATURE = 0xF1F257C5u;
constexpr uint32_t SNAP_RECORD_BYTES = 30720;
constexpr uint32_t SNAP_HEADER_BYTES = 16;
constexpr int SNAP_TRANSFORM_BYTES = 212;
constexpr int SNAP_TRAIL_ENTRIES = 129;
constexpr int SNAP_COMMAND_BYTES = 2048;   // a command text is saved whole: at most 2,047 bytes
constexpr int SNAP_IMAGE_LIMIT = 1000;
// The most records a snapshot holds (a block of 1 GiB): the writer refuses a scene with more
// saveable objects, and the reader unpacks a snapshot file up to the block of that many, so
// every snapshot written reads back.
constexpr uint32_t SNAP_RECORD_LIMIT = ((1u << 30) - SNAP_HEADER_BYTES) / SNAP_RECORD_BYTES;
// The limit in force (SNAP_RECORD_LIMIT; a test lowers it) and the block size it allows.
extern std::atomic<uint32_t> g_snap_record_limit;
uint32_t snap_block_limit();

// Where the run-time images of a snapshot go and come from (the slot writer and reader).
struct SnapImages {
  // Writes the raw image block of image number `index` of the slot; 1 or 0.
  int (*write)(void* context, int index, const uint8_t* block, size_t size);
  // Reads the image a reference ("images\NNNN_NNNN.qvf", already checked; its slot may be
  // another than the one loading) names; null when it is missing or unreadable.
  Image* (*read)(void* context, const char* reference);
  void* context;
  int slot;
  int count;        // images written so far (the next index)
  int refused_record = -1;  // set by a check or load that fails: the record's index, -1 the header
};

// What the snapshot needs from the modules above the scene. Each block hook writes or reads
// its whole block including the leading flag; a reader given a null object only checks the
// block (nothing changes); given an object, a present block whose resource the object lacks
// fails. An empty entry writes the block absent and refuses a present one.
struct SnapHooks {
  // Runs one object-creating command text in the context whose saved unique id is owner_id,
  // with the name space; 1 on success.
  int (*exec_command)(int owner_id, const char* name_space, const char* command);
  // The current unique id of the context saved as owner_id; -1 when there is none.
  int (*context_id)(int owner_id);
  // The font block of a text object; its reader makes the saved font the default text font
  // when `apply` is set.
  int (*font_write)(SceneObject* object, ByteWriter* out);
  int (*font_read)(ByteReader* in, int apply);
  int (*text_write)(SceneObject* object, ByteWriter* out);
  int (*text_read)(SceneObject* object, ByteReader* in);
  int (*sound_write)(SceneObject* object, ByteWriter* out);
  int (*sound_read)(SceneObject* object, ByteReader* in);
  int (*movie_write)(SceneObject* object, ByteWriter* out);
  int (*movie_read)(SceneObject* object, ByteReader* in);
  int (*loop_write)(SceneObject* object, ByteWriter* out);
  int (*loop_read)(SceneObject* object, ByteReader* in);
  // The final pass's media steps of one object (sound, text code and voices, movie); 1 or 0.
  int (*after_load)(SceneObject* object);
};
extern SnapHooks g_snap_hooks;

// The snapshot block of render list 0 (a mem_alloc block, *size its length), run-time images
// written through `images`; null when a record does not fit its slot even without its trail,
// an image cannot be written or no index is left, or memory runs out.
uint8_t* snap_save(int slot, uint32_t* size, SnapImages* images);
// Parses every record of a block without changing anything: 1 when the header, every
// field, every command text and every image reference hold, and every render target names
// an object of the block.
int snap_check(const uint8_t* block, uint32_t size, SnapImages* images);
// 1 when the header holds and every record's owner is one of the `count` context ids
// (the saved unique ids of the slot's script state): a record is never run in no context.
// The index of a record refused goes to *refused_record (-1: the header) when it is given.
int snap_check_owners(const uint8_t* block, uint32_t size, const int* owners, size_t count,
                      int* refused_record = nullptr);
// Rebuilds every record in order (the engine is loading, scene lock not held); 1 when all
// succeeded, 0 at the first failure.
int snap_load(const uint8_t* block, uint32_t size, SnapImages* images);
// One record: the writer returns 1 when the whole record was written.
int snap_write_object(ByteWriter* out, SceneObject* object, SnapImages* images, int with_trail);
// Reads one record: rebuilds the object, or with check set only parses it.
int snap_read_object(ByteReader* in, SnapImages* images, int check);
// The same for the snapshot as it is stored: the block packed into a container (as every
// save-folder file is) under `key`, written and read one record at a time so that neither the
// writer nor the reader ever holds the block whole. The container is byte for byte the one
// the whole block packs to. The reader refuses a container that does not unpack whole.
uint8_t* snap_save_packed(int slot, uint8_t key, uint32_t* size, SnapImages* images);
int snap_check_packed(const uint8_t* container, uint32_t size, uint8_t key, SnapImages* images);
int snap_check_owners_packed(const uint8_t* container, uint32_t size, uint8_t key,
                             const int* owners, size_t count, int* refused_record = nullptr);
int snap_load_packed(const uint8_t* container, uint32_t size, uint8_t key, SnapImages* images);
// Re-links the rebuilt scene (windows, projections, render targets, focus neighbours) and
// restarts its media; 1, or 0 on failure.
int scene_restore_after_load();
// 1 when the text is exactly one statement of an object-creating command: a keyword of the
// constructors' table, '(' at once, and ");" at its end with no other ';' outside quotes.
int snap_command_allowed(const char* command);
// A Transform as its 212-byte block, and back (angles kept unrounded from the rotation).
int snap_put_transform(ByteWriter* out, const Transform* transform);
int snap_get_transform(ByteReader* in, Transform* transform);
// The fade target byte as the per mille text value that gives it back exactly, and the same
// for the transition levels.
int snap_level_per_mille(int level);
