// A text object's draw, reached from the scene's image draw: the outline passes around the
// text, then the text.
#include <memory>
#include <utility>
#include <vector>

#include "../scene/scene_fixture.h"
#include "text/font.h"
#include "text/text.h"

namespace {

// What a test effect draw slot saw on each call.
struct DrawCall {
  const Image* image;
  const Transform* transform;
  int x, y;
};
std::vector<DrawCall> g_calls;

int record_draw(Sprite* sprite, uint8_t* const*, const TransitionMap*, void*) {
  g_calls.push_back({sprite->image, sprite->transform, sprite->x, sprite->y});
  return 1;
}

class TextDrawTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    g_calls.clear();
    g_text_erase.store(0);
    g_scene_hooks.text_draw = text_draw;  // as text_install fills it
  }

  // An object outside every tree, with a sprite at (x, y) drawn through record_draw.
  struct Loose {
    std::unique_ptr<SceneObject> object = std::make_unique<SceneObject>();
    Sprite* sprite = nullptr;
    Loose(int x, int y) {
      sprite = sprite_from_new_image(16, 8, 0x336699, 255);
      sprite->opacity = 255;
      sprite->x = x;
      sprite->y = y;
      sprite_project(sprite->transform, nullptr, FRAME_HEIGHT, x, y);
      object->sprite = sprite;
      object->drawing_enabled = 1;
      object->appeared = 1;
      object->on_draw = obj_draw_image;
      object->on_effect_draw = record_draw;
    }
    ~Loose() { sprite_release(&sprite); }
  };
};

TEST_F(TextDrawTest, OutlinePassesGoThroughTheDrawSlotInOrderWithTheirOffsets) {
  struct Case {
    int style;
    std::vector<std::pair<int, int>> offsets;  // the passes before the plain outline
  } cases[] = {
      {FONT_STYLE_LEFT | FONT_STYLE_DOWN, {{-2, 0}, {0, 2}, {-2, 2}}},
      {FONT_STYLE_ANY,
       {{-2, 0}, {2, 0}, {0, 2}, {0, -2}, {-2, 2}, {-2, -2}, {2, 2}, {2, -2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    g_calls.clear();
    Loose l(100, 50);
    auto text = std::make_unique<TextObject>();
    text->font.style = c.style;
    text->outline = image_create(16, 8, 0, 0);
    l.object->text = text.get();
    EXPECT_EQ(obj_draw_image(l.object.get()), 1);
    const size_t passes = c.offsets.size();
    ASSERT_EQ(g_calls.size(), passes + 3);
    for (size_t k = 0; k < passes; k++) {
      SCOPED_TRACE(k);
      const DrawCall& call = g_calls[k];
      EXPECT_EQ(call.image, text->outline);
      EXPECT_EQ(call.x, 100 + c.offsets[k].first);
      EXPECT_EQ(call.y, 50 + c.offsets[k].second);
      EXPECT_NE(call.transform, l.sprite->transform);
      EXPECT_EQ(call.transform->pos_x, 100 + c.offsets[k].first);
      EXPECT_EQ(call.transform->pos_y, 50 + c.offsets[k].second);
    }
    // The outline once more in place, then the glyphs twice.
    EXPECT_EQ(g_calls[passes].image, text->outline);
    EXPECT_EQ(g_calls[passes].transform, l.sprite->transform);
    for (size_t k = passes + 1; k < passes + 3; k++) {
      EXPECT_EQ(g_calls[k].image, l.sprite->image);
      EXPECT_EQ(g_calls[k].x, 100);
    }
    // A moved object moves its passes.
    l.sprite->x = 300;
    sprite_project(l.sprite->transform, nullptr, FRAME_HEIGHT, 300, 50);
    g_calls.clear();
    obj_draw_image(l.object.get());
    EXPECT_EQ(g_calls[0].transform->pos_x, 298);
    image_release(&text->outline);
    l.object->text = nullptr;
  }
}

}  // namespace
