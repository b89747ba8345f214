// Whether a sound channel's threads have caught up with the stepped mixer: the test clock
// moves the mixer at once, while the stream and fade threads refill and fade in real time,
// so a test that steps the clock waits for this before each step to hear the same output
// every run.
#pragma once

#include "core/thread.h"
#include "platform/sync.h"
#include "sound/sound.h"

// Blocked in a timed wait whose time has not come (at 0 it is waking up).
inline bool sound_thread_parked(Handle thread) {
  const uint32_t left = thread_clock_wait_left(thread);
  return left != WAIT_INFINITE && left > 0;
}

inline bool sound_thread_quiet(Handle thread) {
  return thread == HANDLE_NONE || thread_has_ended(thread) || sound_thread_parked(thread);
}

// True when the channel (null: none) has no thread with work due: every fade thread and the
// stream thread parked on what they wait for, with nothing set that would wake them.
inline bool sound_channel_settled(const SoundChannel* ch) {
  if (!ch) return true;
  for (const SoundFade& f : ch->fades)
    if (!sound_thread_quiet(f.thread)) return false;
  const uint8_t state = ch->state.load();
  if (ch->thread == HANDLE_NONE || thread_has_ended(ch->thread)) return true;
  if (state == SOUND_READY) return true;  // suspended
  if (state == SOUND_STOPPED || !sound_thread_parked(ch->thread)) return false;
  // Woken by an event but not yet running counts as busy.
  switch (ch->waiting.load()) {
    case SOUND_WAIT_NOTIFY:
      for (Handle e : ch->notify)
        if (event_is_set(e)) return false;
      return true;
    case SOUND_WAIT_PAUSE: return !event_is_set(ch->pause_event);
    case SOUND_WAIT_TIME: return !event_is_set(ch->notify[2]);
    default: return false;
  }
}
