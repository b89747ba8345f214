// Sound channels on the stepped audio device: the test clock drives the mixer, and after
// every step the fixture waits (in real time, bounded) until each stream and fade thread has
// taken its notifications and sits in a timed wait again, so every run mixes the same output.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "game_folder.h"
#include "platform/clock.h"
#include "sound/sound.h"
#include "sound_settled.h"
#include "sound_writer.h"

class SoundFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_set_test(5000);
    threads_init();
    g_quit.store(0);
    g_state.store(STATE_RUNNING);
    Settings& s = g_settings;
    s.bgm_on = s.se_on = s.voice_on = 1;
    s.bgm_volume = s.se_volume = s.voice_volume = 1000;
    s.pan_bgm = s.pan_se = s.pan_voice = 0;
    s.frequency_bgm = s.frequency_se = s.frequency_voice = 1000;
    ASSERT_EQ(sound_init(), 1);
    ASSERT_EQ(audio_device(), AUDIO_DEVICE_STEPPED);
    audio_capture_take();
  }
  void TearDown() override {
    for (SoundChannel*& ch : made_) sound_channel_destroy(&ch);
    g_quit.store(1);
    sound_shutdown();
    g_quit.store(0);
    g_state.store(STATE_NONE);
    threads_shutdown();
    clock_set_source(nullptr);
  }

  // A channel that the fixture destroys at the end (unless the test did).
  SoundChannel*& make(const char* name, const char* file) {
    made_.push_back(sound_channel_create(name, file));
    return made_.back();
  }

  static bool settled(const SoundChannel* ch) { return sound_channel_settled(ch); }
  void settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      bool all = settled(g_sound.silent);
      for (SoundChannel* ch : made_) all = all && settled(ch);
      if (all) return;
      if (std::chrono::steady_clock::now() >= until) {
        auto tell = [](const char* what, const SoundChannel* ch) {
          if (!ch) return;
          fprintf(stderr, "%s state %d thread %ld ended %d on-clock %d events %d%d%d\n", what,
                  ch->state.load(), long(ch->thread), thread_has_ended(ch->thread),
                  thread_waits_on_clock(ch->thread), event_is_set(ch->notify[0]),
                  event_is_set(ch->notify[1]), event_is_set(ch->notify[2]));
        };
        tell("silent", g_sound.silent);
        for (SoundChannel* ch : made_) tell("made", ch);
        FAIL() << "a sound thread did not settle";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Moves the clock on in steps of 5 ms (220 or 221 output frames each).
  void step(int ms) {
    settle();
    for (int t = 0; t < ms; t += 5) {
      clock_advance(5);
      settle();
    }
  }
  // Steps until the channel is stopped; false after `ms`.
  bool step_until_stopped(SoundChannel* ch, int ms) {
    for (int t = 0; t < ms; t += 5) {
      if (ch->state.load() == SOUND_STOPPED && thread_has_ended(ch->thread)) return true;
      step(5);
    }
    return ch->state.load() == SOUND_STOPPED;
  }

  GameFolder folder_;
  std::vector<SoundChannel*> made_;
};

// 16-bit samples of captured output.
inline std::vector<int16_t> as_samples(const Bytes& pcm16) {
  std::vector<int16_t> out(pcm16.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = int16_t(uint16_t(pcm16[2 * i] | pcm16[2 * i + 1] << 8));
  return out;
}
