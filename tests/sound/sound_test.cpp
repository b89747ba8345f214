#include "sound/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "scene/ease.h"
#include "scene/keyword.h"
#include "scene/object.h"
#include "sound_fixture.h"

namespace {

// 16-bit stereo at 44,100 Hz: SE halves of 64 ms are 176 x 64 bytes.
constexpr int kSeHalfFrames = 176 * 64 / 4;

WavFormat stereo16() { return WavFormat{}; }

TEST(SoundKinds, ComeFromTheChannelName) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"BGM", SOUND_BGM},    {"BGM2", SOUND_BGM},      {"BGMx", SOUND_NONE},
      {"bgm", SOUND_NONE},   {"SE", SOUND_SE},         {"SE10", SOUND_SE},
      {"SEA", SOUND_NONE},   {"VOICE", SOUND_VOICE},   {"VOICE3", SOUND_VOICE},
      {"VOICEa", SOUND_NONE}, {"SILENT", SOUND_SILENT}, {"SILENT1", SOUND_NONE},
      {"", SOUND_NONE},      {"B", SOUND_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(sound_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(sound_kind(nullptr), SOUND_NONE);
}

// The digit after a channel's prefix at both ends of the digits, and the bytes beside them.
TEST(SoundKinds, EveryDigitEndsAPrefix) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"SE9", SOUND_SE},      {"SE0", SOUND_SE},       {"SE:", SOUND_NONE},
      {"SE/", SOUND_NONE},    {"BGM0", SOUND_BGM},     {"BGM9", SOUND_BGM},
      {"BGM/", SOUND_NONE},   {"BGM:", SOUND_NONE},    {"VOICE0", SOUND_VOICE},
      {"VOICE9", SOUND_VOICE}, {"VOICE:", SOUND_NONE}, {"VOICE/", SOUND_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(sound_kind(c.name), c.kind) << c.name;
}

TEST(SoundVolumeLaw, GivesHundredthsOfADecibel) {
  EXPECT_EQ(sound_attenuation(1.0f, 1000), 0);
  EXPECT_EQ(sound_attenuation(1.0f, 999), -1);
  EXPECT_EQ(sound_attenuation(1.0f, 1001), 0);  // never louder than full
  EXPECT_EQ(sound_attenuation(1.0f, 500), -1000);
  EXPECT_EQ(sound_attenuation(0.01f, 1000), -6644);
  EXPECT_EQ(sound_attenuation(1.0f, 0), -10000);
  EXPECT_EQ(sound_attenuation(0.0f, 1000), -10000);
  EXPECT_EQ(sound_attenuation(1.0f, 1), -9966);
  EXPECT_EQ(sound_attenuation(0.001f, 1), -10000);
}

using SoundChannels = SoundFixture;

TEST_F(SoundChannels, NamesResolveAsGivenThenWavThenOgg) {
  const Bytes wav = wav_write(stereo16(), pcm_pattern(2, 16, 100));
  const Bytes ogg = ogg_write(1, 22050, pcm_sine(1, 22050, 4000, 440, 8000));
  folder_.write("both.wav", wav);
  folder_.write("both.ogg", ogg);
  folder_.write("only.ogg", ogg);
  folder_.write("named.dat", wav);
  struct Case {
    const char* file;
    const char* found;  // null: no channel
  } cases[] = {{"both", "both.wav"},     {"only", "only.ogg"},     {"named.dat", "named.dat"},
               {"both.wav", "both.wav"}, {"missing", nullptr},     {"only.wav", nullptr}};
  for (const Case& c : cases) {
    SoundChannel*& ch = make("SE", c.file);
    if (!c.found) {
      EXPECT_EQ(ch, nullptr) << c.file;
      continue;
    }
    ASSERT_NE(ch, nullptr) << c.file;
    EXPECT_STREQ(ch->file_name, c.found);
    EXPECT_EQ(ch->state.load(), SOUND_READY);
  }
  // The data decides the decoder: the Ogg file is 22,050 Hz mono whatever its name.
  EXPECT_EQ(made_[1]->format.samples_per_sec, 22050u);
  EXPECT_EQ(made_[1]->format.channels, 1);
  EXPECT_EQ(make("BGMx", "both"), nullptr);
  EXPECT_EQ(make("SE", ""), nullptr);
}

// A file that is there but that no decoder opens makes no channel and is named on standard
// error once, however often it is asked for; a missing file and a file that plays say nothing.
TEST_F(SoundChannels, AFileNoDecoderOpensIsNamedOnStandardErrorOnce) {
  WavFormat bits24;
  bits24.bits = 24;
  WavFormat extensible;
  extensible.tag = 0xFFFE;
  folder_.write("deep.wav", wav_write(bits24, pcm_pattern(2, 16, 100)));
  folder_.write("wide.wav", wav_write(extensible, pcm_pattern(2, 16, 100)));
  folder_.write("text.wav", std::string("not a sound at all"));
  folder_.write("fine.wav", wav_write_ffmpeg(stereo16(), pcm_pattern(2, 16, 100)));
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    for (const char* file : {"deep", "wide.wav", "text", "missing"}) EXPECT_EQ(make("SE", file), nullptr) << file;
    EXPECT_NE(make("VOICE", "fine"), nullptr);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "ostrevan: sound file deep.wav cannot be played: its RIFF WAVE chunks give no 8-bit or "
            "16-bit PCM format of 1 or 2 channels and its data\n"
            "ostrevan: sound file wide.wav cannot be played: its WAVE format is WAVE_FORMAT_EXTENSIBLE\n"
            "ostrevan: sound file text.wav cannot be played: it is neither a RIFF WAVE file nor an Ogg "
            "Vorbis stream\n");
}

TEST_F(SoundChannels, SettersReadTheirTexts) {
  folder_.write("a.wav", wav_write(stereo16(), pcm_pattern(2, 16, 44100)));
  SoundChannel* ch = make("SE", "a");
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(10);
  struct Case {
    int start;
    const char* text;
    int result;
    int volume;
  } volumes[] = {
      {500, "1500", 1, 1000}, {500, "-20", 1, 0},   {500, "@-300", 1, 200}, {500, "@700", 1, 1000},
      {500, "@$missing", 0, 500}, {500, "abc", 1, 0}, {500, "250", 1, 250},
  };
  for (const Case& c : volumes) {
    ch->volume.store(c.start);
    EXPECT_EQ(sound_channel_set_volume(c.text, ch, 0, nullptr), c.result) << c.text;
    EXPECT_EQ(ch->volume.load(), c.volume) << c.text;
    if (c.result) {
      EXPECT_EQ(audio_buffer_volume(ch->buffer), sound_attenuation(1.0f, c.volume)) << c.text;
    }
    if (c.volume == 0) {
      // Volume 0 stops a playing channel; play it again for the next row.
      EXPECT_EQ(ch->state.load(), SOUND_STOPPED) << c.text;
      ASSERT_EQ(sound_channel_play(ch), 1);
      step(10);
    }
  }
  // A relative minus 300 on 200 gives 0 and stops the channel.
  ch->volume.store(200);
  EXPECT_EQ(sound_channel_set_volume("@-300", ch, 0, nullptr), 1);
  EXPECT_EQ(ch->volume.load(), 0);
  EXPECT_EQ(ch->state.load(), SOUND_STOPPED);
  EXPECT_EQ(audio_buffer_is_playing(ch->buffer), 0);

  struct PanCase {
    const char* text;
    int pan;
  } pans[] = {{"30", 300}, {"@-5", 250}, {"2000", 10000}, {"@-3000", -10000}, {"@$missing", -10000}};
  for (const PanCase& c : pans) {
    sound_channel_set_pan(c.text, ch, 0, nullptr);
    EXPECT_EQ(audio_buffer_pan(ch->buffer), c.pan) << c.text;
  }
  struct FrequencyCase {
    const char* text;
    int result;
    uint32_t hz;
  } frequencies[] = {{"500", 1, 22050}, {"@100", 1, 26460}, {"0", 1, 44100}, {"5000", 0, 44100},
                     {"-10", 0, 44100}, {"@$missing", 0, 44100}, {"2", 0, 44100}};
  for (const FrequencyCase& c : frequencies) {
    EXPECT_EQ(sound_channel_set_frequency(c.text, ch, 0, nullptr), c.result) << c.text;
    EXPECT_EQ(audio_buffer_frequency(ch->buffer), c.hz) << c.text;
  }
  struct LoopCase {
    const char* text;
    int count;
  } loops[] = {{"TRUE", -1}, {"true", -1}, {"FALSE", 0}, {"3", 3}, {"#missing", 7}, {"x", 0}};
  for (const LoopCase& c : loops) {
    EXPECT_EQ(sound_channel_set_loop(c.text, 7, ch), 1);
    EXPECT_EQ(ch->loop_count.load(), c.count) << c.text;
  }
  EXPECT_EQ(sound_channel_set_volume("10", nullptr, 0, nullptr), 0);
}

// The captured output from the first sample that is not silence.
std::vector<int16_t> from_first_sound(const std::vector<int16_t>& out, size_t* at = nullptr) {
  size_t i = 0;
  while (i < out.size() && out[i] == 0) ++i;
  i &= ~size_t(1);
  if (at) *at = i;
  return std::vector<int16_t>(out.begin() + long(i), out.end());
}

bool all_zero(const std::vector<int16_t>& v, size_t from) {
  return std::all_of(v.begin() + long(std::min(from, v.size())), v.end(), [](int16_t s) { return s == 0; });
}

// What was heard is the wanted samples, then silence only.
void expect_heard_then_silence(const std::vector<int16_t>& heard, const std::vector<int16_t>& want) {
  ASSERT_GE(heard.size(), want.size());
  const auto differ = std::mismatch(want.begin(), want.end(), heard.begin());
  EXPECT_EQ(differ.first, want.end()) << "heard differs from sample " << (differ.first - want.begin())
                                      << " of " << want.size();
  EXPECT_TRUE(all_zero(heard, want.size()));
}

// Data of more than one half, and data ending exactly where a half ends (a loop of whole
// seconds): both play twice, whole, the second play right after the first.
TEST_F(SoundChannels, LoopCountTwoPlaysTheDataTwiceThenStops) {
  auto play_twice = [&](int frames) {
    const Bytes pcm = pcm_pattern(2, 16, frames);
    const std::string name = "twice" + std::to_string(frames);
    folder_.write(name + ".wav", wav_write(stereo16(), pcm));
    SoundChannel* ch = make("SE", name.c_str());
    ASSERT_NE(ch, nullptr);
    sound_channel_set_loop("2", 0, ch);
    ASSERT_EQ(sound_channel_play(ch), 1);
    ASSERT_TRUE(step_until_stopped(ch, 2000));
    step(100);
    const std::vector<int16_t> out = audio_capture_take();
    size_t first = 0;
    const std::vector<int16_t> heard = from_first_sound(out, &first);
    // The primed buffer's two halves of silence come before the data.
    EXPECT_EQ(first, size_t(kSeHalfFrames) * 2 * 2);
    std::vector<int16_t> want = as_samples(pcm);
    want.insert(want.end(), want.begin(), want.end());
    ASSERT_NO_FATAL_FAILURE(expect_heard_then_silence(heard, want));
    EXPECT_EQ(ch->played.load(), 0);
    EXPECT_EQ(audio_buffer_is_playing(ch->buffer), 0);
    // Played again from the start on a new thread.
    ASSERT_EQ(sound_channel_play(ch), 1);
    EXPECT_EQ(ch->state.load(), SOUND_PLAYING);
    ASSERT_TRUE(step_until_stopped(ch, 2000));
    step(100);
    audio_capture_take();
  };
  for (const int frames : {5000, kSeHalfFrames, 2 * kSeHalfFrames}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    ASSERT_NO_FATAL_FAILURE(play_twice(frames));
  }
}

TEST_F(SoundChannels, ALoopRegionRepeatsFromItsStartToItsEnd) {
  const Bytes pcm = pcm_pattern(2, 16, 3000);
  folder_.write("region.wav", wav_write(stereo16(), pcm));
  SoundChannel* ch = make("SE", "region.wav");
  ASSERT_NE(ch, nullptr);
  sound_channel_set_loop("3", 0, ch);
  const int start = 400 * 4, end = 2600 * 4;
  sound_channel_set_loop_point(ch, start, end);
  ASSERT_EQ(sound_channel_play(ch), 1);
  ASSERT_TRUE(step_until_stopped(ch, 2000));
  step(100);
  const std::vector<int16_t> heard = from_first_sound(audio_capture_take());
  const std::vector<int16_t> all = as_samples(pcm);
  std::vector<int16_t> want(all.begin(), all.begin() + end / 2);
  for (int i = 0; i < 2; ++i) want.insert(want.end(), all.begin() + start / 2, all.begin() + end / 2);
  expect_heard_then_silence(heard, want);
}

TEST_F(SoundChannels, AChannelMadeDuringALoadWaitsForItsEnd) {
  const Bytes pcm = pcm_pattern(2, 16, 4000);
  folder_.write("late.wav", wav_write(stereo16(), pcm));
  g_state.store(STATE_LOADING);
  SoundChannel* ch = make("SE", "late");
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(200);
  EXPECT_EQ(audio_buffer_is_playing(ch->buffer), 0);
  EXPECT_TRUE(all_zero(audio_capture_take(), 0));
  g_state.store(STATE_RUNNING);
  ASSERT_TRUE(step_until_stopped(ch, 2000));
  step(100);
  // Primed with data during the load: the data comes from the first frame played.
  const std::vector<int16_t> heard = from_first_sound(audio_capture_take());
  const std::vector<int16_t> want = as_samples(pcm);
  expect_heard_then_silence(heard, want);
}

// What a save slot gives back: a channel playing 1,500 frames in, quieter and to the right.
// The restore primes the buffer with the data from there and applies the settings; the
// sound goes on from that frame once the load is over.
TEST_F(SoundChannels, ARestoreGoesOnFromTheSavedPlaceWithTheSavedSettings) {
  const Bytes pcm = pcm_pattern(2, 16, 6000);
  folder_.write("saved.wav", wav_write(stereo16(), pcm));
  g_state.store(STATE_LOADING);
  SoundChannel*& slow = make("SE", "saved");
  ASSERT_NE(slow, nullptr);
  slow->frequency.store(500);
  ASSERT_EQ(sound_channel_restore(slow), 1);
  EXPECT_EQ(audio_buffer_frequency(slow->buffer), 22050u);
  sound_channel_destroy(&slow);

  SoundChannel* ch = make("SE", "saved");
  ASSERT_NE(ch, nullptr);
  ch->state.store(SOUND_PLAYING);
  ch->played.store(1500 * 4);
  ch->volume.store(500);
  ch->pan.store(2000);
  ASSERT_EQ(sound_channel_restore(ch), 1);
  EXPECT_EQ(audio_buffer_volume(ch->buffer), -1000);
  EXPECT_EQ(audio_buffer_pan(ch->buffer), 2000);
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(100);
  EXPECT_TRUE(all_zero(audio_capture_take(), 0));
  g_state.store(STATE_RUNNING);
  ASSERT_TRUE(step_until_stopped(ch, 2000));
  step(100);
  const std::vector<int16_t> heard = from_first_sound(audio_capture_take());
  const std::vector<int16_t> all = as_samples(pcm);
  const int32_t gain[2] = {audio_gain(-1000 - 2000), audio_gain(-1000)};
  std::vector<int16_t> want;
  for (size_t i = 1500 * 2; i < all.size(); ++i) want.push_back(int16_t((all[i] * gain[i % 2]) >> 16));
  expect_heard_then_silence(heard, want);
}

TEST_F(SoundChannels, RemainingTimeCountsIn64Bits) {
  // 30 s of 44.1 kHz 16-bit stereo: 5,292,000 bytes, whose product with 1,000 needs 64 bits.
  Bytes pcm(size_t(44100) * 4 * 30, 0);
  folder_.write("long.wav", wav_write(stereo16(), pcm));
  SoundChannel* ch = make("BGM", "long");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->total_ms, 30000);
  EXPECT_EQ(sound_channel_remaining_ms(ch), 30000);
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(1000);
  const int played = ch->played.load();
  EXPECT_GT(played, 0);
  EXPECT_EQ(sound_channel_remaining_ms(ch), 30000 - int(int64_t(played) * 1000 / 176400));
  EXPECT_EQ(sound_channel_remaining_ms(nullptr), 0);
  sound_channel_stop(ch);
  EXPECT_EQ(sound_channel_remaining_ms(ch), 0);
}

TEST_F(SoundChannels, AVolumeFadeFollowsItsCurve) {
  folder_.write("fade.wav", wav_write(stereo16(), pcm_pattern(2, 16, 44100)));
  SoundChannel* ch = make("SE", "fade");
  ASSERT_NE(ch, nullptr);
  sound_channel_set_loop("TRUE", 0, ch);
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(10);
  ASSERT_EQ(sound_channel_set_volume("400", ch, 500, "NULL"), 1);
  const SoundFade& fade = ch->fades[SOUND_FADE_VOLUME];
  ASSERT_GE(fade.steps, 1);
  // The linear curve over the same steps and distance.
  double* table = nullptr;
  ASSERT_EQ(ease_linear(&table, fade.steps, 600), 1);
  std::vector<int> on_curve;
  for (int i = 0; i < fade.steps; ++i) on_curve.push_back(1000 - int(table[i]));
  on_curve.push_back(400);
  ease_table_alloc(&table, 0);
  int last = 1000;
  for (int t = 0; t < 700; t += 10) {
    step(10);
    const int v = ch->volume.load();
    EXPECT_LE(v, last);
    EXPECT_NE(std::find(on_curve.begin(), on_curve.end(), v), on_curve.end()) << v;
    EXPECT_EQ(audio_buffer_volume(ch->buffer), sound_attenuation(1.0f, v));
    last = v;
  }
  EXPECT_EQ(last, 400);
  EXPECT_EQ(ch->fades[SOUND_FADE_VOLUME].stop.load(), 1);
  // A fade to 0 stops the channel at its end.
  ASSERT_EQ(sound_channel_set_volume("0", ch, 200, "NULL"), 1);
  step(400);
  EXPECT_EQ(ch->volume.load(), 0);
  EXPECT_EQ(ch->state.load(), SOUND_STOPPED);
}

TEST_F(SoundChannels, ATruncatedWaveStopsAtItsLastByte) {
  const Bytes pcm = pcm_pattern(2, 16, 2000);
  std::vector<WavChunk> chunks = {{"fmt ", wav_fmt_body(stereo16())}, {"data", pcm, 200000}};
  folder_.write("cut.wav", riff_write(chunks));
  SoundChannel* ch = make("SE", "cut");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->data_bytes.load(), 8000);
  sound_channel_set_loop("2", 0, ch);
  ASSERT_EQ(sound_channel_play(ch), 1);
  ASSERT_TRUE(step_until_stopped(ch, 2000));
  const std::vector<int16_t> heard = from_first_sound(audio_capture_take());
  std::vector<int16_t> want = as_samples(pcm);
  want.insert(want.end(), want.begin(), want.end());
  ASSERT_GE(heard.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), heard.begin()));
}

TEST_F(SoundChannels, PauseHoldsThePlaceAndResumeGoesOn) {
  folder_.write("p.wav", wav_write(stereo16(), pcm_pattern(2, 16, 44100)));
  SoundChannel* ch = make("SE", "p");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(sound_channel_pause(ch), 0);  // only from playing
  ASSERT_EQ(sound_channel_play(ch), 1);
  EXPECT_EQ(sound_channel_play(ch), 0);
  step(100);
  EXPECT_EQ(sound_channel_is_playing(ch), 1);
  ASSERT_EQ(sound_channel_pause(ch), 1);
  EXPECT_EQ(sound_channel_is_playing(ch), 0);
  step(200);  // the buffer is held from the mixer's next mix
  EXPECT_EQ(audio_buffer_is_playing(ch->buffer), 0);
  const int played = ch->played.load();
  step(200);
  EXPECT_EQ(ch->played.load(), played);
  ASSERT_EQ(sound_channel_resume(ch), 1);
  step(200);
  EXPECT_EQ(audio_buffer_is_playing(ch->buffer), 1);
  EXPECT_GT(ch->played.load(), played);
  EXPECT_EQ(sound_channel_freeze(ch), 1);
  EXPECT_EQ(ch->state.load(), SOUND_FROZEN);
  EXPECT_EQ(sound_channel_stop(ch), 1);
  EXPECT_EQ(sound_channel_stop(ch), 0);
  step(50);
  EXPECT_TRUE(thread_has_ended(ch->thread));
}

// A ramp of samples 1, 2, 3, ... on both sides: every sample of it is not silence.
Bytes ramp_pcm(int frames) {
  Bytes pcm;
  for (int i = 0; i < frames; ++i)
    for (int side = 0; side < 2; ++side) {
      pcm.push_back(uint8_t((i + 1) & 0xFF));
      pcm.push_back(uint8_t((i + 1) >> 8));
    }
  return pcm;
}

// A fresh channel plays its primed buffer of silence first: the first sample of the file is
// heard after two halves, 128 ms for an effect and 1 s for music, then the data follows whole.
TEST_F(SoundChannels, TheFirstSampleComesAfterTheWholePrimedBuffer) {
  const Bytes pcm = ramp_pcm(3000);
  folder_.write("start.wav", wav_write(stereo16(), pcm));
  struct Case {
    const char* channel;
    int half_ms;
  } cases[] = {{"SE", 64}, {"BGM", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    audio_capture_take();
    SoundChannel*& ch = make(c.channel, "start");
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(sound_channel_play(ch), 1);
    ASSERT_TRUE(step_until_stopped(ch, 4000));
    step(100);
    const std::vector<int16_t> out = audio_capture_take();
    size_t first = 0;
    const std::vector<int16_t> heard = from_first_sound(out, &first);
    // 176 bytes a millisecond (44,100 four-byte frames a second, cut to whole bytes per ms).
    const size_t half_frames = size_t(176) * size_t(c.half_ms) / 4;
    EXPECT_EQ(first, half_frames * 2 * 2);
    const std::vector<int16_t> want = as_samples(pcm);
    ASSERT_GE(heard.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), heard.begin()));
    sound_channel_destroy(&ch);
  }
}

TEST_F(SoundChannels, APausedSoundComesOutWholeWithSilenceOnlyWhilePaused) {
  const Bytes pcm = ramp_pcm(20000);
  folder_.write("ramp.wav", wav_write(stereo16(), pcm));
  SoundChannel* ch = make("SE", "ramp");
  ASSERT_NE(ch, nullptr);
  auto object = std::make_unique<SceneObject>();
  object->sound = ch;
  EXPECT_EQ(obj_pause(object.get()), 0);  // ready, not playing
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(150);
  const int remaining = sound_channel_remaining_ms(ch);
  const int played = ch->played.load();
  ASSERT_EQ(obj_pause(object.get()), 1);
  EXPECT_EQ(ch->state.load(), SOUND_PAUSED);
  EXPECT_EQ(obj_pause(object.get()), 0);
  step(300);
  EXPECT_EQ(sound_channel_remaining_ms(ch), remaining);
  EXPECT_EQ(ch->played.load(), played);
  ASSERT_EQ(obj_resume(object.get()), 1);
  EXPECT_EQ(obj_resume(object.get()), 0);
  ASSERT_TRUE(step_until_stopped(ch, 3000));
  step(100);

  std::vector<int16_t> heard = from_first_sound(audio_capture_take());
  const auto gap = std::find(heard.begin(), heard.end(), int16_t(0));
  ASSERT_NE(gap, heard.end());
  const auto gap_end = std::find_if(gap, heard.end(), [](int16_t s) { return s != 0; });
  // Exactly the frames mixed during the 300 ms (44.1 frames per ms) are silent.
  EXPECT_EQ(gap_end - gap, 300 * 441 / 10 * 2);
  EXPECT_GT(gap - heard.begin(), 0);
  heard.erase(gap, gap_end);
  const std::vector<int16_t> want = as_samples(pcm);
  expect_heard_then_silence(heard, want);
}

// The last part of a sound shorter than a half plays out on the clock; a pause then holds
// the channel in its pause wait (no clock passes for it), and after the resume the part
// plays out for the time that was left: the sound ends the pause's length later.
TEST_F(SoundChannels, APauseDuringTheLastShortPartDelaysTheEndByThePause) {
  // Two halves of an effect (64 ms, 2,816 frames each) and 1,000 frames (22 ms) more.
  folder_.write("tail.wav", wav_write(stereo16(), ramp_pcm(2 * 2816 + 1000)));
  // Steps until the channel waits out its last part; the ms that took, or -1.
  auto to_tail = [&](SoundChannel* ch) {
    for (int t = 0; t < 3000; t += 5) {
      if (ch->waiting.load() == SOUND_WAIT_TIME) return t;
      step(5);
    }
    return -1;
  };
  auto to_end = [&](SoundChannel* ch) {
    for (int t = 0; t < 3000; t += 5) {
      if (ch->state.load() == SOUND_STOPPED) return t;
      step(5);
    }
    return -1;
  };
  SoundChannel* plain = make("SE", "tail");
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(sound_channel_play(plain), 1);
  const int reach = to_tail(plain);
  ASSERT_GE(reach, 0);
  const int tail = to_end(plain);
  ASSERT_GT(tail, 0);

  SoundChannel* paused = make("SE", "tail");
  ASSERT_NE(paused, nullptr);
  ASSERT_EQ(sound_channel_play(paused), 1);
  ASSERT_EQ(to_tail(paused), reach);
  ASSERT_EQ(sound_channel_pause(paused), 1);
  step(300);
  EXPECT_EQ(paused->state.load(), SOUND_PAUSED);
  EXPECT_EQ(paused->waiting.load(), SOUND_WAIT_PAUSE);
  ASSERT_EQ(sound_channel_resume(paused), 1);
  const int rest = to_end(paused);
  EXPECT_GE(rest, tail - 5);
  EXPECT_LE(rest, tail + 5);
  // A stop while paused in the last part ends the channel at once.
  SoundChannel* stopped = make("SE", "tail");
  ASSERT_NE(stopped, nullptr);
  ASSERT_EQ(sound_channel_play(stopped), 1);
  ASSERT_EQ(to_tail(stopped), reach);
  ASSERT_EQ(sound_channel_pause(stopped), 1);
  step(50);
  EXPECT_EQ(stopped->waiting.load(), SOUND_WAIT_PAUSE);
  ASSERT_EQ(sound_channel_stop(stopped), 1);
  step(5);
  EXPECT_TRUE(thread_has_ended(stopped->thread));
}

TEST_F(SoundChannels, TheSceneFreezeHoldsEffectsVoicesAndSuspendingChannelsOnly) {
  folder_.write("s.wav", wav_write(stereo16(), pcm_pattern(2, 16, 44100)));
  ASSERT_NE(g_scene_hooks.sound_pause, nullptr);
  struct Case {
    const char* name;
    const char* keyword;   // Request keyword on the object first, or null
    uint8_t frozen;        // state after the scene freeze
    uint8_t resumed;       // state after the scene resume
  } cases[] = {
      {"SE", nullptr, SOUND_FROZEN, SOUND_PLAYING},
      {"VOICE", nullptr, SOUND_FROZEN, SOUND_PLAYING},
      {"BGM", nullptr, SOUND_PLAYING, SOUND_PLAYING},
      {"BGM", "CompulsorySuspend", SOUND_FROZEN, SOUND_PLAYING},
      {"SE", "EntrustSuspend", SOUND_FROZEN, SOUND_PLAYING},
      {"SE", "Pause", SOUND_PAUSED, SOUND_PAUSED},  // the object's own pause outlasts it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.keyword ? c.keyword : "-"));
    SoundChannel*& ch = make(c.name, "s");
    ASSERT_NE(ch, nullptr);
    auto object = std::make_unique<SceneObject>();
    object->sound = ch;
    ASSERT_EQ(sound_channel_play(ch), 1);
    step(20);
    if (c.keyword) {
      EXPECT_EQ(obj_request_media(object.get(), c.keyword), 1);
    }
    g_scene_hooks.sound_pause(ch);
    EXPECT_EQ(ch->state.load(), c.frozen);
    g_scene_hooks.sound_resume(ch);
    EXPECT_EQ(ch->state.load(), c.resumed);
    sound_channel_destroy(&ch);
  }
}

TEST_F(SoundChannels, AVolumeFadeEndsThePausedTimeLater) {
  folder_.write("long.wav", wav_write(stereo16(), pcm_pattern(2, 16, 44100)));
  SoundChannel* paused = make("SE", "long");
  SoundChannel* plain = make("SE2", "long");
  ASSERT_NE(paused, nullptr);
  ASSERT_NE(plain, nullptr);
  auto object = std::make_unique<SceneObject>();
  object->sound = paused;
  for (SoundChannel* ch : {paused, plain}) {
    sound_channel_set_loop("TRUE", 0, ch);
    ASSERT_EQ(sound_channel_play(ch), 1);
  }
  step(50);
  const uint32_t start = clock_ms();
  for (SoundChannel* ch : {paused, plain})
    ASSERT_EQ(sound_channel_set_volume("0", ch, 400, nullptr), 1);
  // Steps of 5 ms, noting when each fade stops its channel.
  uint32_t ended[2] = {0, 0};
  auto run = [&](int ms) {
    for (int t = 0; t < ms; t += 5) {
      step(5);
      const SoundChannel* chs[2] = {plain, paused};
      for (int i = 0; i < 2; ++i)
        if (!ended[i] && chs[i]->state.load() == SOUND_STOPPED) ended[i] = clock_ms() - start;
    }
  };
  run(100);
  ASSERT_EQ(obj_pause(object.get()), 1);
  const int volume = paused->volume.load();
  EXPECT_LT(volume, 1000);
  run(1000);
  EXPECT_EQ(paused->volume.load(), volume);
  ASSERT_EQ(obj_resume(object.get()), 1);
  run(1000);
  ASSERT_TRUE(ended[0] && ended[1]);
  EXPECT_LT(ended[0], 600u);
  // The fade thread looks at its clock every 50 ms.
  EXPECT_NEAR(double(ended[1]), double(ended[0]) + 1000.0, 50.0);
}

TEST_F(SoundChannels, DestroyWhileStreamingEndsEveryThread) {
  folder_.write("d.ogg", ogg_write(2, 44100, pcm_sine(2, 44100, 44100, 300, 9000)));
  SoundChannel* ch = make("BGM", "d");
  ASSERT_NE(ch, nullptr);
  sound_channel_set_loop("TRUE", 0, ch);
  ASSERT_EQ(sound_channel_play(ch), 1);
  step(700);
  ASSERT_EQ(sound_channel_set_volume("100", ch, 5000, "NULL"), 1);
  ASSERT_EQ(sound_channel_set_pan("50", ch, 5000, nullptr), 1);
  step(100);
  EXPECT_GT(ch->played.load(), 0);
  EXPECT_EQ(sound_channel_destroy(&made_.back()), 1);
  EXPECT_EQ(made_.back(), nullptr);
  // A READY channel goes as well.
  folder_.write("r.wav", wav_write(stereo16(), pcm_pattern(2, 16, 100)));
  ASSERT_NE(make("VOICE", "r"), nullptr);
  EXPECT_EQ(sound_channel_destroy(&made_.back()), 1);
}

TEST_F(SoundChannels, VoiceLevelRaisesTheVoiceEvent) {
  g_voice_event = event_create(0);
  folder_.write("v.wav", wav_write(stereo16(), pcm_sine(2, 44100, 20000, 440, 20000)));
  SoundChannel* ch = make("VOICE", "v");
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(sound_channel_play(ch), 1);
  // The first refill comes after the first half of the primed silence (64 ms).
  step(60);
  EXPECT_EQ(event_is_set(g_voice_event), 0);
  step(10);
  EXPECT_EQ(event_is_set(g_voice_event), 1);
  EXPECT_GT(ch->level.load(), 99);
  sound_channel_stop(ch);
  EXPECT_TRUE(thread_has_ended(ch->thread));  // a voice's stop waits for its thread
  handle_close(g_voice_event);
  g_voice_event = 0;
}

TEST(SoundLevel, AveragesFourFramesOfEveryChannel) {
  SoundChannel ch{};
  ch.format.channels = 2;
  ch.format.bits_per_sample = 16;
  ch.block_bytes = 4;
  const int16_t samples[16] = {100, -100, 0, 0, 0, 0, 0, 0, 300, -300, 0, 0, 0, 0, 32767, -32768};
  // Frames 0, 2 (a quarter of 32 bytes), 6 (three quarters) and 7.
  EXPECT_EQ(sound_level(samples, 32, &ch), (100 + 100 + 0 + 0 + 0 + 0 + 32767 + 32768) / 8);
  ch.format.channels = 1;
  ch.format.bits_per_sample = 8;
  ch.block_bytes = 1;
  const uint8_t bytes[4] = {128, 0, 255, 128};
  // Frames 0, 1, 3 and 3, relative to 128.
  EXPECT_EQ(sound_level(bytes, 4, &ch), (0 + 128 + 0 + 0) / 4);
  EXPECT_EQ(sound_level(bytes, 0, &ch), 0);
}

}  // namespace
