// Geometric effects: Mosaic, the waves, the splits, TurnOver and Ripple, stepped on the test
// clock; their state blocks and what their releases leave.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/system.h"
#include "effect_fixture.h"
#include "graphics/effect_ripple.h"
#include "scene/set.h"

namespace {

using GeometricEffects = EffectFixture;

uint32_t pattern(int x, int y) { return uint32_t(x * 7 + y * 13) * 0x01030507u; }

TEST_F(GeometricEffects, MosaicBlocksAreFlooredMeansAndLeaveTheRemainder) {
  Image* saved = exact_image(8, 6, [](int x, int y) {
    return bgra(x * 10 + y, y * 20 + x * 3, 255 - x * y, 100 + x + y);
  });
  Image* work = image_copy_exact(saved);
  effect_mosaic_blocks(work, saved, 3);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      uint32_t want = image_row(saved, y)[x];
      if (x < 6) {
        const int bx = x / 3 * 3, by = y / 3 * 3;
        int sum[4] = {0, 0, 0, 0};
        for (int j = by; j < by + 3; ++j)
          for (int i = bx; i < bx + 3; ++i)
            for (int c = 0; c < 4; ++c) sum[c] += byte_of(image_row(saved, j)[i], c);
        want = bgra(sum[0] / 9, sum[1] / 9, sum[2] / 9, sum[3] / 9);
      }
      EXPECT_EQ(image_row(work, y)[x], want) << x << "," << y;
    }
  }
  image_release(&work);
  image_release(&saved);
}

TEST_F(GeometricEffects, MosaicUpStaysWithItsEndBlocksAndDownGivesThePictureBack) {
  SceneObject* o = make("m");
  Image* original = exact_image(400, 300, pattern);
  give_image(o, original);
  ASSERT_EQ(apply(o, "Mosaic", 0, 1000, 500), 1);
  auto* r = static_cast<MosaicRecord*>(o->effect);
  EXPECT_EQ(r->end_block, 30);
  EXPECT_EQ(o->sprite->image, r->work);
  int frames = 0;
  while (o->on_effect_step == effect_mosaic_update && frames < 1000) {
    step(o);
    ++frames;
  }
  EXPECT_EQ(frames, 31);  // 30 frames of 500 ms at 60 a second, then the end
  ASSERT_EQ(o->effect, r);
  EXPECT_EQ(r->block, 30);
  const Image* shown = o->sprite->image;
  EXPECT_EQ(image_row(shown, 29)[29], image_row(shown, 0)[0]);
  EXPECT_NE(image_row(shown, 30)[30], image_row(shown, 0)[0]);
  // A new Mosaic replaces it: the saved picture goes back first and is shown again at 0.
  ASSERT_EQ(apply(o, "Mosaic", 1000, 0, 100), 1);
  r = static_cast<MosaicRecord*>(o->effect);
  EXPECT_EQ(r->saved, original);
  while (o->on_effect_step == effect_mosaic_update) step(o);
  EXPECT_EQ(o->effect, nullptr);
  EXPECT_EQ(o->sprite->image, original);
  EXPECT_EQ(o->sprite->owns_image, 1);
  obj_delete(o, 1);
}

TEST_F(GeometricEffects, EasedRefusalsLeaveNoEffect) {
  SceneObject* o = make("m");
  for (const char* name : {"Mosaic", "LowWave", "Spiral", "Split", "TurnOver", "Ripple"}) {
    EXPECT_EQ(apply(o, name, 0, 10), 0) << name << " without a Sprite";
  }
  give_image(o, exact_image(40, 40, pattern));
  for (const char* name : {"Mosaic", "SuperWave", "Spiral", "SoftSplit", "TurnOver", "Ripple"}) {
    for (auto [a, b] : {std::pair{1001, 0}, {0, 1001}, {-1, 0}, {0, -5}}) {
      EXPECT_EQ(apply(o, name, a, b), 0) << name << " " << a << " " << b;
      EXPECT_EQ(o->effect, nullptr);
    }
  }
  // Spiral is accepted and changes nothing.
  ASSERT_EQ(apply(o, "Spiral", 0, 1000, 100), 1);
  EXPECT_EQ(effect_kind(o), EFFECT_KIND_SPIRAL);
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(sprite_draw));
  EXPECT_EQ(step(o), 0);
  obj_delete(o, 1);
}

TEST_F(GeometricEffects, WavePhaseTablesAccumulateInSixteenSixteenSteps) {
  std::vector<int> phase(200);
  effect_wave_phase(phase.data(), 200, 64);
  EXPECT_EQ(phase[0], 0);
  EXPECT_EQ(phase[25], 7);  // 25 x 64 / 200 is 8, but the step is 20971 / 65536
  EXPECT_EQ(phase[199], 63);
  effect_wave_phase(phase.data(), 200, 4096);
  EXPECT_EQ(phase[199] / 256, 15);  // sixteen periods
}

TEST_F(GeometricEffects, WaveShiftsRowsAlongTheSineAndWorksOncePer32Ms) {
  SceneObject* o = make("w");
  give_image(o, exact_image(64, 64, pattern), 100, 100);
  Transform plain = *o->sprite->transform;
  ASSERT_EQ(apply(o, "LowWave", 1000, 1000, 1000), 1);
  auto* r = static_cast<WaveRecord*>(o->effect);
  EXPECT_EQ(r->start_amplitude, 32);
  EXPECT_EQ(r->period, 64);
  const Transform& t = *o->sprite->transform;
  for (int row = 100; row < 164; ++row) {
    const int v = plain.span.start_v[row] >> 16;
    const int offset = int(double(g_sine_table[v & 255]) * 32.0);  // phase[v] = v on 64 rows
    EXPECT_EQ(t.span.edge[row].min_x, plain.span.edge[row].min_x + offset) << row;
  }
  EXPECT_EQ(t.span.edge[50].min_x, SPAN_EMPTY_MIN);
  // A step sees the time of the pass before it as the step time.
  const uint32_t created = r->last_wave;
  fixture_advance(100);  // the clock runs ahead of the step times, as in the render thread
  o->last_step_time = created + 32;
  EXPECT_EQ(o->on_effect_step(o), SLOT_EFFECT_EARLY);
  o->last_step_time = created + 33;
  EXPECT_EQ(o->on_effect_step(o), 1);
  o->sprite->opacity = 0;
  const Transform before = *o->sprite->transform;
  EXPECT_EQ(step(o, 40), 1);
  EXPECT_EQ(std::memcmp(&before.span, &o->sprite->transform->span, sizeof before.span), 0);
  o->sprite->opacity = 255;
  // At the end a wave with an end amplitude goes on at it; one ending at 0 stops.
  while (r->active) step(o, 100);
  EXPECT_EQ(r->amplitude, 32);
  EXPECT_EQ(step(o, 40), 1);
  ASSERT_EQ(apply(o, "HighWave", 1000, 0, 100), 1);
  while (o->effect) step(o, 40);
  EXPECT_EQ(o->sprite->transform->span.edge[120].min_x, plain.span.edge[120].min_x);
  obj_delete(o, 1);
}

TEST_F(GeometricEffects, RippleStepsAtExactly32Ms) {
  SceneObject* o = make("r");
  give_image(o, exact_image(64, 48, pattern));
  ASSERT_EQ(apply(o, "Ripple", 1000, 1000, 1000), 1);
  auto* r = static_cast<RippleRecord*>(o->effect);
  EXPECT_EQ(r->steps, 1);
  EXPECT_EQ(r->start_amplitude, 20);
  EXPECT_EQ(r->wave_number, 80);
  const uint32_t created = r->last_ripple;
  fixture_advance(100);  // the clock runs ahead of the step times, as in the render thread
  o->last_step_time = created + 32;
  EXPECT_EQ(o->on_effect_step(o), 1);
  EXPECT_EQ(r->steps, 2);
  o->last_step_time = created + 63;
  EXPECT_EQ(o->on_effect_step(o), SLOT_EFFECT_EARLY);
  EXPECT_EQ(r->steps, 2);
  // Every pixel of the work image comes from the source the tables give, or is 0.
  step(o, 40);
  const Image* work = r->work;
  for (int n = 0; n < 64 * 48; ++n) {
    const int x = n % 64, y = n / 64;
    const size_t i = size_t(y) * 64 + x;
    const int e = int((double(r->distance[i]) - r->steps) * r->wave_number);
    const double s = double(g_sine_table[e & 255]) * 20.0;
    const int sx = int(x + s * double(g_cosine_table[r->angle[i]]));
    const int sy = int(y - s * double(g_sine_table[r->angle[i]]));
    const bool in = sx >= 0 && sx < 64 && sy >= 0 && sy < 48;
    EXPECT_EQ(image_row(work, y)[x], in ? pattern(sx, sy) : 0u) << x << "," << y;
  }
  // A second Ripple keeps the tables.
  float* distance = r->distance;
  ASSERT_EQ(apply(o, "Ripple", 500, 0, 100), 1);
  EXPECT_EQ(o->effect, r);
  EXPECT_EQ(r->distance, distance);
  EXPECT_EQ(r->steps, 1);
  Image* saved = r->saved;
  while (o->effect) step(o, 40);
  EXPECT_EQ(o->sprite->image, saved);
  obj_delete(o, 1);
}

// The render workers share a step's rows: with every row the processor has, each step gives
// the bytes of the scalar row on one thread, for pictures wider and narrower than their
// tables' rows, over amplitudes of the offset table and past it.
TEST_F(GeometricEffects, RippleStepsWithTheRenderWorkersGiveTheBytesOfOneThread) {
  struct Case {
    int width, height, start, end;
  };
  const Case cases[] = {{300, 200, 1000, 1000}, {97, 400, 0, 1000}, {640, 90, 1000, 0}};
  std::vector<RippleRowKernel> kernels = {effect_ripple_row_scalar};
  for (RippleRowKernel k : {effect_ripple_row_vector(), effect_ripple_row_wide()})
    if (k) kernels.push_back(k);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<std::vector<uint32_t>> want;  // the scalar row's frames, on one thread
    for (size_t k = 0; k < kernels.size(); ++k) {
      for (int workers : {0, 2}) {
        effect_ripple_use(kernels[k]);
        g_system.render_worker_count = workers;
        ASSERT_EQ(render_start(), 1);
        SceneObject* o = make("r");
        give_image(o, exact_image(c.width, c.height, pattern));
        o->sprite->transform->pivot_x = double(c.width / 3);
        o->sprite->transform->pivot_y = double(c.height / 4);
        ASSERT_EQ(apply(o, "Ripple", c.start, c.end, 400), 1);
        std::vector<std::vector<uint32_t>> frames;
        for (int n = 0; n < 8 && o->effect; ++n) {
          step(o, 40);
          const Image* work = static_cast<RippleRecord*>(o->effect)->work;
          std::vector<uint32_t> bytes;
          for (int y = 0; y < work->height; ++y)
            bytes.insert(bytes.end(), image_row(work, y), image_row(work, y) + work->width);
          frames.push_back(std::move(bytes));
        }
        obj_delete(o, 1);
        render_stop();
        if (want.empty()) {
          want = std::move(frames);
          continue;
        }
        ASSERT_EQ(frames.size(), want.size()) << "row " << k << ", workers " << workers;
        for (size_t i = 0; i < frames.size(); ++i)
          EXPECT_TRUE(frames[i] == want[i]) << "row " << k << ", workers " << workers << ", frame "
                                            << i;
      }
    }
  }
  effect_ripple_use(nullptr);
  g_system.render_worker_count = 0;
}

TEST_F(GeometricEffects, HardSplitMakes288PiecesAndFallsOffTheScreen) {
  SceneObject* o = make("s");
  give_image(o, exact_image(120, 96, pattern), 10, 20);
  ASSERT_EQ(apply(o, "HardSplit", 0, 1000, 200), 1);
  auto* r = static_cast<SplitRecord*>(o->effect);
  int pieces = 0;
  for (Sprite* p : r->pieces) pieces += p != nullptr;
  EXPECT_EQ(pieces, 288);
  EXPECT_EQ(r->start_y, 20);
  EXPECT_EQ(r->end_y, 576);
  for (int i = 0; i < 288; ++i) ASSERT_TRUE(r->spin[i] >= 1 && r->spin[i] <= 3);
  EXPECT_EQ(o->on_effect_draw, static_cast<EffectDrawSlot>(effect_split_draw));
  EXPECT_EQ(draw(o), 1);
  int frames = 0;
  while (o->effect && frames < 100) {
    step(o);
    ++frames;
  }
  EXPECT_EQ(o->effect, nullptr);
  EXPECT_EQ(o->y, 576);
  EXPECT_EQ(o->sprite->y, 576);
  // One that ends on the screen keeps its pieces and stops stepping.
  o->y = 20;
  place(o, 10, 20);
  ASSERT_EQ(apply(o, "SoftSplit", 0, 0, 100), 1);
  while (o->on_effect_step == effect_split_update) step(o);
  EXPECT_NE(o->effect, nullptr);
  EXPECT_EQ(effect_kind(o), EFFECT_KIND_SPLIT);
  obj_delete(o, 1);
}

TEST_F(GeometricEffects, TurnOverCountsTo64AndRunsEachColumnTwiceAbove32) {
  SceneObject* o = make("t");
  give_image(o, exact_image(128, 64, pattern));
  ASSERT_EQ(apply(o, "TurnOver", 1000, 1000, 100), 1);
  auto* r = static_cast<TurnOverRecord*>(o->effect);
  EXPECT_EQ(r->end_count, 64);
  EXPECT_EQ(r->order[1 * 32 + 2], 2 * 32 + 1);  // group 1 lists column 1 top to bottom
  // The create's own step ran all 64 groups: every tile moved twice.
  EXPECT_EQ(r->offset_x[0], 0 + 8);
  EXPECT_EQ(r->tiles[0]->transform->rot_y, 8);
  EXPECT_EQ(r->tiles[0]->transform->scale_x, 1008);
  while (o->on_effect_step == effect_turnover_update) step(o);
  EXPECT_EQ(o->on_effect_step, static_cast<ObjSlot>(effect_none));
  EXPECT_EQ(draw(o), 1);
  obj_delete(o, 1);
}

TEST_F(GeometricEffects, SplitAndTurnOverLeaveOutEmptyPiecesOfNarrowPictures) {
  for (int width : {1, 2, 31, 32, 33}) {
    SceneObject* o = make("t");
    give_image(o, exact_image(width, 40, pattern), 5, 5);
    ASSERT_EQ(apply(o, "TurnOver", 0, 1000, 100), 1) << width;
    auto* r = static_cast<TurnOverRecord*>(o->effect);
    const int tw = width / 32 + 1;
    const int last = width - 31 * tw - 1;
    EXPECT_EQ(r->tiles[31] != nullptr, last > 0) << width;
    for (int i = 0; i < 10; ++i) step(o);
    draw(o);
    ASSERT_EQ(apply(o, "Split", 0, 500, 100), 1) << width;
    for (int i = 0; i < 10; ++i) step(o);
    draw(o);
    obj_delete(o, 1);
  }
}

// The state block of a Mosaic in its 10th frame, byte for byte, and its restore.
TEST_F(GeometricEffects, MosaicStateBlockRoundTrip) {
  SceneObject* o = make("m");
  give_image(o, exact_image(200, 100, pattern));
  ASSERT_EQ(apply(o, "Mosaic", 100, 900, 1000, "QuadIn"), 1);
  auto* r = static_cast<MosaicRecord*>(o->effect);
  for (int i = 0; i < 9; ++i) step(o);
  ASSERT_EQ(effect_eased_index(&r->head.eased), 9u);
  ByteWriter out{};
  ASSERT_EQ(effect_find_save(o->effect_name)(o, &out), 1);
  const uint8_t want[] = {100, 0, 0, 0, 132, 3, 0, 0, 232, 3, 0, 0, 'Q', 'u', 'a', 'd',
                          'I', 'n', 0, 0, 0, 0, 0, 0, 9, 0};
  ASSERT_EQ(out.size, sizeof want);
  EXPECT_EQ(std::memcmp(out.data, want, sizeof want), 0);

  SceneObject* copy = make("n");
  give_image(copy, exact_image(200, 100, pattern));
  std::strcpy(copy->effect_name, "Mosaic");
  ByteReader in = bytes_reader(out.data, out.size);
  ASSERT_EQ(effect_find_restore("Mosaic")(copy, &in), 1);
  EXPECT_EQ(in.pos, in.end);
  auto* c = static_cast<MosaicRecord*>(copy->effect);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->head.eased.frame, r->head.eased.frame);
  EXPECT_STREQ(c->head.eased.easing, "QuadIn");
  EXPECT_EQ(c->head.eased.frame_count, r->head.eased.frame_count);
  step(o);
  step(copy);
  EXPECT_EQ(c->block, r->block);
  bytes_writer_free(&out);
  obj_delete(o, 1);
  obj_delete(copy, 1);
}

TEST_F(GeometricEffects, HostileEasedBlocksAreRefusedOrEndAtOnce) {
  const uint8_t whole[] = {0, 0, 0, 0, 232, 3, 0, 0, 100, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0};
  for (const char* name : {"Mosaic", "LowWave", "Split", "Ripple"}) {
    SceneObject* o = make("h");
    give_image(o, exact_image(64, 64, pattern));
    std::strcpy(o->effect_name, name);
    EffectRestore restore = effect_find_restore(name);
    // Every cut of the block is refused and creates nothing.
    for (size_t n = 0; n < sizeof whole; ++n) {
      ByteReader in = bytes_reader(whole, n);
      EXPECT_EQ(restore(o, &in), 0) << name << " cut at " << n;
      EXPECT_EQ(o->effect, nullptr);
    }
    // An easing name without its terminator.
    const uint8_t open[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 'a', 'b', 'c'};
    ByteReader in = bytes_reader(open, sizeof open);
    EXPECT_EQ(restore(o, &in), 0);
    // A 200-byte name is cut to the buffer; a counter at 0x7FFFFFFF ends the effect at once.
    std::vector<uint8_t> block(whole, whole + 12);
    block.insert(block.end(), 200, 'e');
    const uint8_t tail[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    block.insert(block.end(), tail, tail + 8);
    in = bytes_reader(block.data(), block.size());
    EXPECT_EQ(restore(o, &in), 1) << name;
    EXPECT_EQ(in.pos, in.end);
    // Each ends as its own end rule says: Mosaic stays, the wave and Ripple go on at their
    // end amplitude, the split rests where the load put its object (a slot saved after a
    // split ended holds the place the object fell to).
    switch (effect_kind(o)) {
      case EFFECT_KIND_SPLIT:
        EXPECT_EQ(o->on_effect_step, static_cast<ObjSlot>(effect_none));
        EXPECT_EQ(o->y, 0);
        break;
      case EFFECT_KIND_MOSAIC:
        EXPECT_EQ(o->on_effect_step, static_cast<ObjSlot>(effect_none));
        break;
      case EFFECT_KIND_WAVE:
        EXPECT_EQ(static_cast<WaveRecord*>(o->effect)->active, 0);
        break;
      case EFFECT_KIND_RIPPLE:
        EXPECT_EQ(static_cast<RippleRecord*>(o->effect)->active, 0);
        break;
      default:
        EXPECT_EQ(o->effect, nullptr) << name;
        EXPECT_EQ(o->y, 576);
    }
    step(o);
    obj_delete(o, 1);
  }
}

// The pieces draw from the picture they were cut from: a new picture given to the object
// while they show must not leave them reading the old one after it is freed.
TEST_F(GeometricEffects, ANewPictureUnderSplitOrTurnOverPiecesIsDrawnSafely) {
  for (const char* name : {"Split", "HardSplit", "TurnOver"}) {
    SceneObject* o = make("p");
    give_image(o, exact_image(96, 64, pattern), 10, 10);
    ASSERT_EQ(apply(o, name, 0, 500, 300), 1) << name;
    step(o, 40);
    SceneRequest request{};
    request.image = exact_image(40, 30, pattern);
    ASSERT_EQ(req_set_image(o, &request), 1) << name;
    for (int i = 0; i < 4; ++i) {
      step(o, 40);
      draw(o);
    }
    EXPECT_EQ(o->effect, nullptr) << name;
    EXPECT_EQ(o->sprite->image, request.image) << name;
    obj_delete(o, 1);
  }
  // A tone on a picture another object owns gives the object its own copy; the pieces of
  // the shared picture go with it, and the owner may then free it.
  SceneObject* owner = make("owner");
  give_image(owner, exact_image(96, 64, pattern));
  SceneObject* o = make("p");
  give_image(o, owner->sprite->image, 10, 10);
  owner->sprite->image->owner = owner;
  ASSERT_EQ(apply(o, "TurnOver", 0, 500, 300), 1);
  SceneRequest tone{};
  tone.params[REQ_PARAM_CODE16] = 759;  // grey
  ASSERT_EQ(req_set_tone(o, &tone), 1);
  EXPECT_EQ(o->effect, nullptr);
  obj_delete(owner, 1);
  step(o, 40);
  draw(o);
  obj_delete(o, 1);
}

TEST_F(GeometricEffects, DeletingAnObjectReleasesEachEffect) {
  for (const char* name : {"Mosaic", "LowWave", "MiddleWave", "SuperWave", "Spiral", "Split",
                           "HardSplit", "TurnOver", "Ripple"}) {
    SceneObject* o = make("d");
    give_image(o, exact_image(48, 40, pattern));
    ASSERT_EQ(apply(o, name, 200, 800, 300), 1) << name;
    step(o, 40);
    obj_delete(o, 1);
  }
}

// Each wave takes the period of its own name; start and end amplitudes are per mille of
// half the width (distinct, so that swapping them shows).
TEST_F(GeometricEffects, EachWaveTakesThePeriodOfItsName) {
  const struct {
    const char* name;
    int period;
  } rows[] = {{"LowWave", 64}, {"MiddleWave", 512}, {"HighWave", 1024}, {"SuperWave", 4096}};
  for (const auto& row : rows) {
    SceneObject* o = make("w");
    give_image(o, exact_image(80, 32, pattern));
    ASSERT_EQ(apply(o, row.name, 500, 250, 1000), 1) << row.name;
    auto* r = static_cast<WaveRecord*>(o->effect);
    EXPECT_EQ(r->period, row.period) << row.name;
    EXPECT_EQ(r->start_amplitude, 20) << row.name;
    EXPECT_EQ(r->end_amplitude, 10) << row.name;
    obj_delete(o, 1);
  }
}

}  // namespace
