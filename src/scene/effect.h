// Screen effects: the registry that maps an effect name to its functions, the protocol every
// effect follows (create, step, release, draw, save and restore), and the rules the eased
// effects share. Effects run under LOCK_SCENE; each state record is the effect's own
// (mem_alloc), and its first field is the effect's kind, so a restore knows its own record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

struct SceneObject;
struct SceneRequest;
struct Image;
struct Sprite;
struct TransitionMap;

enum EffectKind : int {
  EFFECT_KIND_NONE = 0,
  EFFECT_KIND_PLAIN,
  EFFECT_KIND_NEGAPOSI,
  EFFECT_KIND_MONOCHROME,
  EFFECT_KIND_SEPIA,
  EFFECT_KIND_MORVIKBLUE,
  EFFECT_KIND_LENS,
  EFFECT_KIND_MOSAIC,
  EFFECT_KIND_WAVE,
  EFFECT_KIND_SPIRAL,
  EFFECT_KIND_SPLIT,
  EFFECT_KIND_TURNOVER,
  EFFECT_KIND_RIPPLE,
  EFFECT_KIND_DROP,
  EFFECT_KIND_FLOATBUBBLE,
  EFFECT_KIND_RAIN,
  EFFECT_KIND_LOOKUPRAIN,
};

// Create: the new state record, or null (the object then has no effect).
typedef void* (*EffectCreate)(SceneObject* object, SceneRequest* request);
// Save writes the effect's state; restore reads it from the snapshot's block and returns 1,
// or 0 when the block is refused (the reader is then marked failed).
typedef int (*EffectSave)(SceneObject* object, ByteWriter* out);
typedef int (*EffectRestore)(SceneObject* object, ByteReader* in);

struct EffectEntry {
  const char* name;
  EffectCreate create;
  EffectSave save;
  EffectRestore restore;
  int own_sprite;  // 1: the effect puts a Sprite of its own in place of the object's
  int kind;        // the EffectKind its records carry
};

// The rows, ended by a row with a null name.
extern const EffectEntry g_effect_registry[];

// The row a request's name matches: its characters equal the row's name and the next one is
// NUL, a tab or a blank. No row: effect_none and effect_state_none.
const EffectEntry* effect_find(const char* name);
EffectCreate effect_find_create(const char* name);
// The first row whose records carry the kind, or null (EFFECT_KIND_NONE has none).
const EffectEntry* effect_find_kind(int kind);
// Creates the named effect on the object: its new state record, or null. An effect that puts
// a Sprite of its own is refused (null, the object left as it was) on an object whose Sprite
// a record of its kind draws into: a mask's or stencil's proxy, a scroll bar's thumb, a
// cube's render, a movie's or a text's frame.
void* effect_create(const char* name, SceneObject* object, SceneRequest* request);
// 0 when the object's Sprite belongs to such a record.
int effect_sprite_replaceable(const SceneObject* object);
// 1 when an effect of the kind that puts a Sprite of its own takes the width and height
// (the request's params 0 and 1): the creates refuse exactly the sizes refused here, so a
// load can tell before it tears anything down whether it can make the effect again. Other
// kinds take any size.
int effect_size_accepted(int kind, int width, int height);
EffectSave effect_find_save(const char* name);
EffectRestore effect_find_restore(const char* name);

// Frees the record, clears the name and puts back the plain draw and the idle step and
// release; 1 (0 for null).
int effect_reset(SceneObject* object, int replaced);
// Nothing, 0: as a create (null), a step (the render thread drops it) or a release.
void* effect_none(SceneObject* object, SceneRequest* request);
int effect_none(SceneObject* object);
int effect_none(SceneObject* object, int replaced);
// Writes and reads nothing.
int effect_state_none(SceneObject* object, ByteWriter* out);
int effect_state_none(SceneObject* object, ByteReader* in);

// The picture the object's effect works from: the Sprite's image, or, while Mosaic or Ripple
// shows a work image of their own, the picture they made it from.
const Image* effect_base_image(const SceneObject* object);
// The kind of the object's record, EFFECT_KIND_NONE when it has none.
int effect_kind(const SceneObject* object);
// Runs the object's release with replaced 1 when it has an effect record.
void effect_release_current(SceneObject* object);
// Splits and TurnOver draw pieces cut from the object's picture: they are released before
// that picture is replaced, so that none reads it once it is freed.
void effect_release_pieces(SceneObject* object);
// Copies at most 63 bytes of the request's name into the object's effect_name.
void effect_set_name(SceneObject* object, const char* name);
// Number and text of a script variable through the settings' store; 0 when it is missing.
int effect_var_number(const char* name, double* value);
int effect_var_text(const char* name, char* buffer, size_t size);

// The part every eased effect keeps: the 16.16 frame counter, the frame count, the EaseTable
// and what the state block saves.
struct EasedState {
  int frame;            // 16.16; read as unsigned
  int frame_count;
  double* ease;
  int start, end;       // per mille as requested
  int duration;         // ms
  char easing[64];
};

// The head of every eased record: its kind, then the shared part.
struct EasedRecord {
  int kind;
  EasedState eased;
};

// Refusals and the frame count: 0 for a strength above 1000 (or negative) or an object
// without a Sprite.
int effect_eased_begin(EasedState* state, const SceneObject* object,
                       const SceneRequest* request);
// Builds the EaseTable of frame count steps; 1 or 0.
int effect_eased_table(EasedState* state, int amplitude);
// The frame index; 1 while it is below the frame count.
uint32_t effect_eased_index(const EasedState* state);
int effect_eased_running(const EasedState* state);
// start + table[i] toward end (truncated), at index i (the last entry at or past the count).
int effect_eased_value(const EasedState* state, int start, int end);
void effect_eased_advance(EasedState* state, const SceneObject* object);
void effect_eased_free(EasedState* state);
int effect_eased_save(const EasedState* state, ByteWriter* out);

// A read eased block.
struct EasedBlock {
  int start, end, duration;
  char easing[64];
  uint32_t frame;
};
int effect_eased_read(ByteReader* in, EasedBlock* block);
// The common restore: reads the block, re-creates the effect named by the object's
// effect_name with its values, sets the frame counter; returns the new state (null: none)
// through `state` and 1, or 0 when the block is refused.
int effect_eased_recreate(SceneObject* object, ByteReader* in, int kind, EasedState** state);

// Colour filters and Lens.
void* effect_plain_create(SceneObject* object, SceneRequest* request);
void* effect_negaposi_create(SceneObject* object, SceneRequest* request);
void* effect_monochrome_create(SceneObject* object, SceneRequest* request);
void* effect_sepia_create(SceneObject* object, SceneRequest* request);
void* effect_morvikblue_create(SceneObject* object, SceneRequest* request);
void* effect_lens_create(SceneObject* object, SceneRequest* request);
int effect_plain_save(SceneObject* object, ByteWriter* out);
int effect_plain_restore(SceneObject* object, ByteReader* in);
int effect_lens_update(SceneObject* object);
int effect_lens_destroy(SceneObject* object, int replaced);
// Passive: the Plain filter freezes what lies behind it at its next draw; 0 when the object's
// effect is not Plain.
int effect_plain_passive(SceneObject* object);

// Geometric effects.
void* effect_mosaic_create(SceneObject* object, SceneRequest* request);
int effect_mosaic_update(SceneObject* object);
int effect_mosaic_destroy(SceneObject* object, int replaced);
int effect_mosaic_save(SceneObject* object, ByteWriter* out);
int effect_mosaic_restore(SceneObject* object, ByteReader* in);
void* effect_wave_create(SceneObject* object, SceneRequest* request);
int effect_wave_update(SceneObject* object);
int effect_wave_destroy(SceneObject* object, int replaced);
int effect_wave_save(SceneObject* object, ByteWriter* out);
int effect_wave_restore(SceneObject* object, ByteReader* in);
void* effect_spiral_create(SceneObject* object, SceneRequest* request);
void* effect_split_create(SceneObject* object, SceneRequest* request);
int effect_split_update(SceneObject* object);
int effect_split_destroy(SceneObject* object, int replaced);
int effect_split_save(SceneObject* object, ByteWriter* out);
int effect_split_restore(SceneObject* object, ByteReader* in);
// The place a split's fall is made from, kept after the object's record (the effect's own
// block holds only its strengths and frame counter).
struct SplitPlace {
  int made_y;
  uint32_t seed;
  uint32_t steps;
  int last_y;
};
// The object's split's place; 0 when its effect is no split.
int effect_split_place(const SceneObject* object, SplitPlace* place);
// After the restore: the split falls again from the place it was made at, with the spins it
// was made with, its pieces moved as far as the saved steps took them. 1, or 0 when the
// object has no split or its table cannot be made (the split is then left as restored).
int effect_split_resume(SceneObject* object, const SplitPlace* place);
int effect_split_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                      void* effect);
void* effect_turnover_create(SceneObject* object, SceneRequest* request);
int effect_turnover_update(SceneObject* object);
int effect_turnover_destroy(SceneObject* object, int replaced);
int effect_turnover_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                         void* effect);
void* effect_ripple_create(SceneObject* object, SceneRequest* request);
int effect_ripple_update(SceneObject* object);
int effect_ripple_destroy(SceneObject* object, int replaced);
int effect_ripple_save(SceneObject* object, ByteWriter* out);
int effect_ripple_restore(SceneObject* object, ByteReader* in);

// Particle effects.
void* effect_drop_create(SceneObject* object, SceneRequest* request);
int effect_drop_update(SceneObject* object);
int effect_drop_destroy(SceneObject* object, int replaced);
int effect_drop_save(SceneObject* object, ByteWriter* out);
int effect_drop_restore(SceneObject* object, ByteReader* in);
void* effect_rain_create(SceneObject* object, SceneRequest* request);
int effect_rain_update(SceneObject* object);
int effect_rain_save(SceneObject* object, ByteWriter* out);
int effect_rain_restore(SceneObject* object, ByteReader* in);
void* effect_lookuprain_create(SceneObject* object, SceneRequest* request);
int effect_lookuprain_update(SceneObject* object);
void* effect_floatbubble_create(SceneObject* object, SceneRequest* request);
int effect_floatbubble_update(SceneObject* object);
int effect_floatbubble_destroy(SceneObject* object, int replaced);
int effect_floatbubble_draw(Sprite* sprite, uint8_t* const* mask,
                            const TransitionMap* transition, void* effect);
