// TurnOver's draw: the tiles of a column share one projection per shape and are drawn in one
// walk over the frame; the bytes must be those of every tile projected on its own and drawn
// alone in tile order, frame after frame of a run.
#include <gtest/gtest.h>

#include <random>

#include "core/system.h"
#include "effect_fixture.h"

namespace {

using TurnOverDraw = EffectFixture;

struct DrawCase {
  const char* what;
  int width, height, x, y;  // the picture and where it stands
  bool alpha;               // texels with alpha (opaque pairs then follow the bands)
  bool mask;
  uint8_t opacity;
  DirtyRect dirty;
  int workers;  // 2: the frame is drawn as two bands meeting in the middle
};

// The same run of the effect on two objects with the same picture: one as the engine runs
// it, one whose tiles each project into their own table and are drawn one by one.
TEST_F(TurnOverDraw, OneWalkGivesTheBytesOfEveryTileDrawnAlone) {
  const DrawCase cases[] = {
      {"full frame, opaque", 1024, 576, 0, 0, false, false, 255, {0, 0, 1024, 576, 0}, 1},
      {"cut by the dirty rectangle, mask, translucent", 600, 400, 150, 90, false, true, 180,
       {203, 117, 771, 451, 0}, 1},
      {"alpha texels, mask, two bands", 500, 300, 260, 140, true, true, 255,
       {77, 51, 901, 500, 0}, 2},
      {"above and left of the screen, alpha, translucent", 700, 500, -230, -170, true, false,
       97, {0, 0, 1024, 576, 0}, 1},
      {"below the screen, two bands, odd middle", 640, 480, 300, 330, false, true, 255,
       {1, 2, 1000, 575, 0}, 2},
  };
  std::mt19937 rng(24);
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.workers > 1) {
      g_system.render_worker_count = c.workers;
      ASSERT_EQ(render_start(), 1);
    }
    auto picture = [&](uint32_t seed) {
      std::mt19937 pixels(seed);
      Image* image = exact_image(c.width, c.height, [&](int, int) {
        const uint32_t p = pixels();
        if (!c.alpha) return p | 0xFF000000u;
        const uint32_t kinds[] = {0, 0xFF000000u, p & 0xFF000000u};
        return (p & 0x00FFFFFFu) | kinds[pixels() % 3];
      });
      if (c.alpha) image->format = 3 | IMAGE_HAS_ALPHA;
      return image;
    };
    const uint32_t seed = rng();
    SceneObject* engine = make("engine");
    give_image(engine, picture(seed), c.x, c.y);
    SceneObject* alone = make("alone");
    give_image(alone, picture(seed), c.x, c.y);
    engine->sprite->opacity = alone->sprite->opacity = c.opacity;

    ASSERT_EQ(apply(engine, "TurnOver", 0, 1000, 700), 1);
    SceneRequest request{};
    request.name = "TurnOver";
    request.params[1] = 1000;
    request.time = 700;
    void* record = effect_find_create("TurnOver")(alone, &request);
    ASSERT_NE(record, nullptr);
    auto* own = static_cast<TurnOverRecord*>(record);
    own->own_tables = 1;
    alone->effect = record;
    alone->on_effect_step(alone);

    TestTarget mask, background;
    for (uint32_t& p : background.pixels) p = rng();
    const uint32_t choices[] = {0, 0x00FFFFFF, 0xFFFFFFFF, 0x00808080};
    for (uint32_t& p : mask.pixels) p = (rng() & 1) ? choices[rng() % 4] : rng();
    std::vector<uint8_t*> mask_rows(mask.rows);
    for (int r = 0; r < 576; r += 37) mask_rows[r] = nullptr;  // rows the mask leaves out
    uint8_t* const* rows = c.mask ? mask_rows.data() : nullptr;
    g_dirty_rect = c.dirty;

    int frames = 0, turned_over = 0;
    while (engine->on_effect_step == effect_turnover_update && frames < 60) {
      step(engine);
      step(alone, 0);
      ++frames;
      target = background;
      ASSERT_EQ(engine->on_effect_draw(engine->sprite, rows, nullptr, engine->effect), 1);
      const TestTarget walked = target;
      target = background;
      for (Sprite* tile : own->tiles) {
        if (!tile) continue;
        tile->opacity = alone->sprite->opacity;
        sprite_draw_projected(tile, rows);
      }
      ASSERT_EQ(effect_kind(engine), EFFECT_KIND_TURNOVER);
      const auto* r = static_cast<TurnOverRecord*>(engine->effect);
      if (r->tiles[0]->transform->rot_y == 180) ++turned_over;
      size_t first = 0;
      while (first < target.pixels.size() && walked.pixels[first] == target.pixels[first]) ++first;
      ASSERT_EQ(first, target.pixels.size())
          << "frame " << frames << " at " << first % 1024 << "," << first / 1024 << std::hex
          << " got " << walked.pixels[first] << " want " << target.pixels[first];
    }
    EXPECT_GT(frames, 30);
    EXPECT_GT(turned_over, 0);  // the run reached tiles turned all the way too
    obj_delete(engine, 1);
    obj_delete(alone, 1);
    if (c.workers > 1) {
      render_stop();
      g_system.render_worker_count = 0;
    }
  }
  g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
}

}  // namespace
