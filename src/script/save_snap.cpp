// The scene snapshot's blocks that belong to the modules above the scene: the command re-run
// in its saved context, the text's font and typing state, sound channels, movies and loop
// regions, and their restart once the scene is rebuilt. Each reader parses the whole block
// first and changes nothing when given no object (the check before a load).
#include <cstdio>
#include <cstring>
#include <new>

#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "script/block.h"
#include "script/save.h"
#include "script/script.h"
#include "sound/movie.h"
#include "sound/sound.h"
#include "text/text.h"
#include "text/wait_icon.h"

namespace {

// Size of the face-name buffer on both sides: the writer sends at most 31 characters plus the
// terminator, and the reader refuses a longer face through bytes_get_text4.
constexpr int kFaceBytes = 32;

int put(ByteWriter* out, int v) { return bytes_put_i32(out, v); }

// Reads one 32-bit integer; on a failed read *v keeps its old value and the caller returns 0.
int get(ByteReader* in, int* v) {
  int32_t x = 0;
  if (!bytes_get_i32(in, &x)) return 0;
  *v = x;
  return 1;
}

// Reads a presence or boolean word: 0 and 1 pass, while any other value (2, say) marks the reader
// failed so that the whole load fails.
int flag(ByteReader* in, int* v) {
  if (!get(in, v)) return 0;
  if (*v == 0 || *v == 1) return 1;
  in->failed = 1;
  return 0;
}

// For values that were read but are out of range; `return refuse(in)` both fails the reader and
// ends the caller.
int refuse(ByteReader* in) {
  in->failed = 1;
  return 0;
}

// ---- Command and context ----

int exec_command(int owner_id, const char* name_space, const char* command) {
  // Runs the saved command only when its owner context still exists and snap_command_allowed
  // accepts the text; otherwise it returns 0 without running anything.
  ScriptContext* ctx = script_context_by_saved_id(owner_id);
  if (!ctx || !snap_command_allowed(command)) return 0;
  // The command goes into a zero-filled local buffer; snprintf truncates anything longer so that
  // the copy always ends with a terminator.
  char text[SNAP_COMMAND_BYTES + 8] = {};
  std::snprintf(text, sizeof text, "%s", command);
  return script_exec_text(name_space, ctx, text);
}

// Maps a saved context id to the live context's unique_id, or -1 when no context carries that id.
int context_id(int owner_id) {
  ScriptContext* ctx = script_context_by_saved_id(owner_id);
  return ctx ? ctx->unique_id : -1;
}

// ---- Font ----

int font_write(SceneObject* o, ByteWriter* out) {
  // Layout: flag 1, then style, inline colour, outline colour, height and weight as 32-bit words,
  // then the italic, underline and strike-out bytes, then the face text.
  const Font& f = o->text->font;
  put(out, 1);
  for (int v : {f.style, f.inline_colour, f.outline_colour, f.desc.height, f.desc.weight})
    put(out, v);
  bytes_put_u8(out, f.desc.italic);
  bytes_put_u8(out, f.desc.underline);
  bytes_put_u8(out, f.desc.strike_out);
  char face[kFaceBytes];
  std::memcpy(face, f.desc.face, sizeof face);
  // Forces a terminator at byte 31, so a face that fills all 32 bytes is still written as a
  // terminated string.
  face[kFaceBytes - 1] = '\0';
  return bytes_put_text4(out, face);
}

// apply 0 only parses; a missing font block (flag 0) is accepted.
int font_read(ByteReader* in, int apply) {
  int present = 0;
  if (!flag(in, &present)) return 0;
  if (!present) return 1;
  int v[5];
  uint8_t bytes[3];
  char face[kFaceBytes];
  for (int& x : v)
    if (!get(in, &x)) return 0;
  for (uint8_t& b : bytes)
    if (!bytes_get_u8(in, &b)) return 0;
  if (!bytes_get_text4(in, face, sizeof face)) return 0;
  // Weight must lie in 0..1000: 700 passes, 1200 is refused.
  if (v[4] < 0 || v[4] > 1000) return refuse(in);
  // The arguments come in a different order from the stored one: face, height (v[3]), inline
  // colour (v[1]), outline colour (v[2]), weight (v[4]), style (v[0]).
  if (apply) settings_set_font(face, v[3], v[1], v[2], v[4], v[0]);
  return 1;
}

// ---- Text ----

struct TextBlock {
  // In write order: instant, backlog, wait_icon, owns_source, line_started, cursor, revealed,
  // pending_clear.
  int head[8];
  int wait[TEXT_SLOTS];
  int pause[TEXT_SLOTS];
  // interval, the thread word (1 or -1) and the inline block's id.
  int tail[3];
  int has_voice, voice_index;
  // One live voice channel per text slot, as text_write writes it.
  struct Voice {
    int present;
    uint8_t state;
    int volume, frequency, pan, position, suspend;
  } voices[TEXT_SLOTS];
};

int text_write(SceneObject* o, ByteWriter* out) {
  const TextObject& t = *o->text;
  put(out, 1);
  const ScriptBlock* code = static_cast<const ScriptBlock*>(t.inline_block);
  for (int v : {t.instant.load(), t.backlog, t.wait_icon, t.owns_source, t.line_started,
                t.cursor, t.revealed, t.pending_clear})
    put(out, v);
  for (int v : t.wait) put(out, v);
  for (int v : t.pause) put(out, v);
  put(out, t.interval);
  // The thread word is 1 while an inline code thread runs, -1 otherwise; the block id that follows
  // is 0 unless both the thread and its block exist.
  put(out, t.inline_thread != HANDLE_NONE ? 1 : -1);
  put(out, t.inline_thread != HANDLE_NONE && code ? int(code->id) : 0);
  // The current voice is the first slot whose channel is also the object's sound channel; with no
  // such slot only a 0 is written.
  int current = -1;
  for (int i = 0; i < TEXT_SLOTS && current < 0; i++)
    if (t.voice[i] && t.voice[i]->channel && t.voice[i]->channel == o->sound) current = i;
  put(out, current >= 0 ? 1 : 0);
  if (current >= 0) put(out, current);
  for (int i = 0; i < TEXT_SLOTS; i++) {
    const SoundChannel* ch = t.voice[i] ? t.voice[i]->channel : nullptr;
    const int state = ch ? ch->state.load() : 0;
    // Only channels that are neither stopped nor ready are saved: a flag 1, the state byte and
    // five values; the others get flag 0.
    const int live = ch && state != SOUND_STOPPED && state != SOUND_READY;
    put(out, live);
    if (!live) continue;
    bytes_put_u8(out, uint8_t(state));
    for (int v : {ch->volume.load(), ch->frequency.load(), ch->pan.load(), ch->played.load(),
                  ch->suspend.load()})
      put(out, v);
  }
  return !out->failed;
}

bool sound_state_ok(int state) {
  return state == SOUND_STOPPED || state == SOUND_READY || state == SOUND_PLAYING ||
         state == SOUND_PAUSED || state == SOUND_FROZEN;
}

// Every field is read before any range check, and each check marks the reader failed.
int text_parse(ByteReader* in, TextBlock* b) {
  for (int& v : b->head)
    if (!get(in, &v)) return 0;
  for (int& v : b->wait)
    if (!get(in, &v)) return 0;
  for (int& v : b->pause)
    if (!get(in, &v)) return 0;
  for (int& v : b->tail)
    if (!get(in, &v)) return 0;
  if (!flag(in, &b->has_voice)) return 0;
  if (b->has_voice && !get(in, &b->voice_index)) return 0;
  // The voice index must address a slot: with 8 slots, 0..7 pass and 8 is refused.
  if (b->has_voice && (b->voice_index < 0 || b->voice_index >= TEXT_SLOTS)) return refuse(in);
  for (auto& v : b->voices) {
    if (!flag(in, &v.present)) return 0;
    if (!v.present) continue;
    if (!bytes_get_u8(in, &v.state) || !get(in, &v.volume) || !get(in, &v.frequency) ||
        !get(in, &v.pan) || !get(in, &v.position) || !get(in, &v.suspend))
      return 0;
    if (!sound_state_ok(v.state) || v.position < 0) return refuse(in);
  }
  // Flags, the character count (within the table) and the inline code's thread word.
  for (int i : {0, 1, 2, 4})
    if (b->head[i] != 0 && b->head[i] != 1) return refuse(in);
  // The cursor and the revealed count may equal TEXT_SLOTS (all characters); only values beyond
  // that are refused.
  if (b->head[5] < 0 || b->head[5] > TEXT_SLOTS || b->head[6] < 0 || b->head[6] > TEXT_SLOTS)
    return refuse(in);
  if (b->tail[1] != 1 && b->tail[1] != -1) return refuse(in);
  for (int w : b->wait)
    if (w < TEXT_WAIT_NONE || w > TEXT_WAIT_TIMED) return refuse(in);
  return 1;
}

int text_read(SceneObject* o, ByteReader* in) {
  int present = 0;
  if (!flag(in, &present)) return 0;
  if (!present) return 1;
  // The block lives on the heap; the Free guard deletes it on every return below, and a failed
  // allocation fails the load.
  TextBlock* b = new (std::nothrow) TextBlock;
  if (!b) return refuse(in);
  struct Free {
    TextBlock* b;
    ~Free() { delete b; }
  } free_block{b};
  if (!text_parse(in, b)) return 0;
  // No object means the check pass: the block parsed cleanly and nothing changes.
  if (!o) return 1;
  TextObject* t = o->text;
  if (!t) return refuse(in);
  const int count = b->head[5];
  // The scene stays locked until the end; each early return below unlocks it first.
  scene_lock();
  for (int i = 0; i < TEXT_SLOTS; i++) {
    t->wait[i] = b->wait[i];
    // Negative pauses are clamped to 0.
    t->pause[i] = b->pause[i] < 0 ? 0 : b->pause[i];
  }
  t->backlog = b->head[1];
  t->wait_icon = b->head[2];
  // Inline code before the saved character has run already; a block running at the save is
  // started again by the final pass.
  for (int i = 0; i < count && i < TEXT_SLOTS; i++) t->code[i] = nullptr;
  if (b->tail[1] == 1 && count < TEXT_SLOTS) t->code[count] = nullptr;
  // Typed again up to the saved character; under STATE_LOADING nothing is logged.
  for (int guard = 0; t->cursor < count && guard < 4 * TEXT_SLOTS; guard++) {
    const int before = t->cursor;
    const int r = text_update(o);
    if (r <= 0 && t->cursor == before) break;
  }
  // If retyping stopped short or overshot, the cursor is set to the saved value anyway.
  if (t->cursor != count) t->cursor = count;
  t->instant.store(b->head[0]);
  t->line_started = b->head[4];
  t->revealed = b->head[6];
  t->pending_clear = b->head[7];
  t->interval = b->tail[0];
  // A cursor equal to TEXT_SLOTS is past every per-slot array, so nothing below is indexed in that
  // case.
  if (t->cursor < TEXT_SLOTS) {
    // A click wait saved while it waited takes the input of the rebuilt scene.
    if (t->wait[t->cursor] == TEXT_WAIT_INPUT) text_watch_input(t);
    if (t->wait_icon && t->wait[t->cursor] == TEXT_WAIT_INPUT)
      wait_icon_select(t->icon_kind[t->cursor]);
    t->line_break[t->cursor] = 0;
  }
  // A running inline code block is started again by the final pass.
  t->inline_index = b->tail[1] == 1 ? t->cursor : -1;
  // Until after_load runs, the pointer field holds the block's id as an integer; after_load turns
  // it back into a block.
  t->inline_block = b->tail[1] == 1 ? reinterpret_cast<void*>(intptr_t(b->tail[2])) : nullptr;
  for (int i = 0; i < TEXT_SLOTS; i++) {
    const auto& v = b->voices[i];
    SoundChannel* ch = t->voice[i] ? t->voice[i]->channel : nullptr;
    if (!v.present) continue;
    // A voice saved as live must have a channel in the rebuilt slot; otherwise the load is
    // refused.
    if (!ch) {
      scene_unlock();
      return refuse(in);
    }
    ch->state.store(v.state);
    ch->volume.store(v.volume);
    ch->frequency.store(v.frequency);
    ch->pan.store(v.pan);
    ch->played.store(v.position);
    ch->suspend.store(v.suspend);
    if (!sound_channel_restore(ch)) {
      scene_unlock();
      return refuse(in);
    }
  }
  // The index was range-checked in text_parse; an empty slot leaves the current voice unchanged.
  if (b->has_voice && t->voice[b->voice_index]) {
    t->voice_record = t->voice[b->voice_index];
    t->voice_channel = t->voice_record->channel;
  }
  scene_unlock();
  return 1;
}

// ---- Sound ----

int sound_write(SceneObject* o, ByteWriter* out) {
  const SoundChannel* ch = o->sound;
  // An object that only uses another object's channel writes 0 and nothing more.
  const int owned = ch->owner == o;
  put(out, owned);
  if (!owned) return !out->failed;
  bytes_put_u8(out, ch->state.load());
  for (int v : {ch->loop_count.load(), ch->volume.load(), ch->frequency.load(), ch->pan.load(),
                ch->played.load(), ch->suspend.load()})
    put(out, v);
  for (const SoundFade& f : ch->fades) {
    // A fade counts as running while its thread exists and has not been told to stop; only running
    // fades write their from, to, duration, step, rate and curve.
    const int running = f.thread != HANDLE_NONE && !f.stop.load();
    put(out, running);
    if (!running) continue;
    for (int v : {f.from, f.to, f.duration, f.step, f.rate}) put(out, v);
    char curve[sizeof f.curve];
    std::memcpy(curve, f.curve, sizeof curve);
    curve[sizeof curve - 1] = '\0';
    bytes_put_text4(out, curve);
  }
  return !out->failed;
}

int sound_read(SceneObject* o, ByteReader* in) {
  int present = 0;
  if (!flag(in, &present)) return 0;
  if (!present) return 1;
  uint8_t state = 0;
  int v[6];
  if (!bytes_get_u8(in, &state)) return 0;
  for (int& x : v)
    if (!get(in, &x)) return 0;
  // The position must not be negative, and suspend must be 0 or 1.
  if (!sound_state_ok(state) || v[4] < 0 || (v[5] != 0 && v[5] != 1)) return refuse(in);
  struct Fade {
    int running, values[5];
    char curve[16];
  } fades[3] = {};
  for (Fade& f : fades) {
    if (!flag(in, &f.running)) return 0;
    if (!f.running) continue;
    for (int& x : f.values)
      if (!get(in, &x)) return 0;
    if (!bytes_get_text4(in, f.curve, sizeof f.curve)) return 0;
    if (f.values[2] < 0) return refuse(in);
  }
  if (!o) return 1;
  SoundChannel* ch = o->sound;
  // Sound is restored only into a channel this object owns.
  if (!ch || ch->owner != o) return refuse(in);
  ch->loop_count.store(v[0]);
  ch->volume.store(v[1]);
  ch->frequency.store(v[2]);
  ch->pan.store(v[3]);
  ch->played.store(v[4]);
  ch->suspend.store(v[5]);
  // A channel saved as stopped is stopped before its state is stored.
  if (state == SOUND_STOPPED) sound_channel_stop(ch);
  ch->state.store(state);
  int (*const set[3])(const char*, SoundChannel*, int, const char*) = {
      sound_channel_set_volume, sound_channel_set_pan, sound_channel_set_frequency};
  std::atomic<int>* current[3] = {&ch->volume, &ch->pan, &ch->frequency};
  for (int i = 0; i < 3; i++) {
    const Fade& f = fades[i];
    if (!f.running) continue;
    // For each running fade the current value is briefly set to the fade's start, so the setter
    // fades from there to the target, given as text (to 80 becomes "80"). The saved current value
    // is then put back.
    const int keep = current[i]->load();
    current[i]->store(f.values[0]);
    char target[16];
    std::snprintf(target, sizeof target, "%d", f.values[1]);
    set[i](target, ch, f.values[2], f.curve);
    current[i]->store(keep);
  }
  // A failed restore of the channel fails the load.
  return sound_channel_restore(ch) ? 1 : refuse(in);
}

int loop_write(SceneObject* o, ByteWriter* out) {
  put(out, 1);
  put(out, o->sound->loop_start.load());
  return put(out, o->sound->loop_end.load());
}

int loop_read(SceneObject* o, ByteReader* in) {
  int present = 0, start = 0, end = 0;
  if (!flag(in, &present)) return 0;
  if (!present) return 1;
  if (!get(in, &start) || !get(in, &end)) return 0;
  if (start < 0 || end < 0) return refuse(in);
  // Loop points for an object without a sound channel are parsed and then ignored.
  if (o && o->sound) sound_channel_set_loop_point(o->sound, start, end);
  return 1;
}

// ---- Movie ----

int movie_write(SceneObject* o, ByteWriter* out) {
  MovieTexture* m = o->movie;
  const int owned = m->owner == o;
  put(out, owned);
  if (!owned) return !out->failed;
  // The 64-bit position is written as two 32-bit words, low word first.
  const uint64_t position = uint64_t(m->position);
  put(out, m->state.load());
  bytes_put_u32(out, uint32_t(position));
  bytes_put_u32(out, uint32_t(position >> 32));
  put(out, m->loop);
  return put(out, snap_callback_id(o->on_movie));
}

int movie_read(SceneObject* o, ByteReader* in) {
  int present = 0;
  if (!flag(in, &present)) return 0;
  if (!present) return 1;
  int state = 0, loop = 0, callback = 0;
  uint32_t low = 0, high = 0;
  if (!get(in, &state) || !bytes_get_u32(in, &low) || !bytes_get_u32(in, &high) ||
      !get(in, &loop) || !get(in, &callback))
    return 0;
  if (state != MOVIE_STOPPED && state != MOVIE_PLAYING && state != MOVIE_PAUSED &&
      state != MOVIE_FROZEN)
    return refuse(in);
  // The reader joins the words back together; a value with the top bit set reads as negative and
  // is refused.
  const int64_t position = int64_t(uint64_t(high) << 32 | low);
  if (position < 0) return refuse(in);
  if (!o) return 1;
  MovieTexture* m = o->movie;
  if (!m || m->owner != o) return refuse(in);
  m->loop = loop;
  ObjSlot slot = snap_callback_from_id(callback);
  // An id that maps to no callback keeps the object's current callback.
  if (slot) o->on_movie = slot;
  if (state == MOVIE_STOPPED) {
    // A stopped movie stays stopped: its idle slot does not start it again.
    if (m->stop) m->stop(m);
    m->position = position;
    return 1;
  }
  // Held at the saved frame, which goes into the texture now. A movie that played goes on
  // with the rest of the scene (its sounds too) when the final pass resumes it, so the
  // loading pause does not eat into it; a paused one stays paused.
  if (m->pause) m->pause(m);
  if (m->seek) m->seek(m, position);
  m->state.store(state == MOVIE_PLAYING ? int(MOVIE_FROZEN) : state);
  movie_texture_update(m, nullptr);
  // An object left on the idle callback gets movie_step and is marked frozen, which after_load
  // resumes.
  if (o->on_movie == obj_cb_idle) {
    o->on_movie = movie_step;
    m->state.store(MOVIE_FROZEN);
  }
  return 1;
}

// ---- Final pass ----

bool replays(int state) {
  return state == SOUND_PLAYING || state == SOUND_PAUSED || state == SOUND_FROZEN;
}

// The state is read before play changes it, so a channel saved as paused is played and then paused
// again.
void play_again(SoundChannel* ch) {
  const int state = ch->state.load();
  sound_channel_play(ch);
  if (state == SOUND_PAUSED) sound_channel_pause(ch);
}

int after_load(SceneObject* o) {
  // A text object's channels are replayed through its voices below, not here.
  if (!o->text && o->sound && o->sound->owner == o && replays(o->sound->state.load()))
    play_again(o->sound);
  if (o->movie && o->movie->owner == o && o->movie->state.load() == MOVIE_FROZEN &&
      o->movie->resume)
    o->movie->resume(o->movie);
  TextObject* t = o->text;
  if (!t) return 1;
  if (t->inline_index >= 0 && t->inline_block) {
    const int id = int(reinterpret_cast<intptr_t>(t->inline_block));
    // The id is taken out of the pointer field first, so a block lookup or thread creation that
    // fails leaves the field null.
    t->inline_block = nullptr;
    ScriptBlock* b = script_block_by_id(id);
    if (!b) return 0;
    const Handle thread = script_thread_create(1, script_process_restart_thread_proc, b);
    if (thread == HANDLE_NONE) return 0;
    t->inline_thread = thread;
    t->inline_block = b;
    // Scene input is turned off while the restarted inline code runs.
    scene_enable_all(0);
  }
  for (TextVoice* v : t->voice) {
    // Voices whose class is disabled in the settings are stopped; an enabled one becomes the
    // object's sound, and when several replay, the last one wins.
    if (!v || !v->channel || !replays(v->channel->state.load())) continue;
    if (settings_voice_enabled(v->class_name)) {
      play_again(v->channel);
      t->voice_channel = v->channel;
      t->voice_record = v;
      o->sound = v->channel;
      obj_note_borrows(o);
    } else {
      sound_channel_stop(v->channel);
    }
  }
  return 1;
}

}  // namespace

// The snapshot reaches this file's blocks only through these hooks; each reader must parse exactly
// the layout its writer produces.
void save_snap_install() {
  g_snap_hooks.exec_command = exec_command;
  g_snap_hooks.context_id = context_id;
  g_snap_hooks.font_write = font_write;
  g_snap_hooks.font_read = font_read;
  g_snap_hooks.text_write = text_write;
  g_snap_hooks.text_read = text_read;
  g_snap_hooks.sound_write = sound_write;
  g_snap_hooks.sound_read = sound_read;
  g_snap_hooks.movie_write = movie_write;
  g_snap_hooks.movie_read = movie_read;
  g_snap_hooks.loop_write = loop_write;
  g_snap_hooks.loop_read = loop_read;
  g_snap_hooks.after_load = after_load;
}
