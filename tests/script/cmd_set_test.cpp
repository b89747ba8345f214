// The Set, Request, Delete and DrawEffect handlers called as the dispatcher calls them: one
// table of statements, each row saying whether and how its object changed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../scene/scene_fixture.h"
#include "core/mem.h"
#include "core/system.h"
#include "scene/create.h"
#include "script/block.h"
#include "script/command.h"
#include "script_fixture.h"

namespace {

// Context every handler runs in: SetUp opens it and each row ends by deleting all of its objects.
constexpr int kCtxId = 1;

// Trail of Request hook calls, "name:keyword;" each. It is cleared before every row, so only that
// row's call shows.
std::string g_requests;
// Hook attached to "a" for the Request row; it appends to the trail and returns 1 whatever it is
// given.
int record_request(SceneObject* o, const char* keyword) {
  g_requests += std::string(o->name) + ":" + keyword + ";";
  return 1;
}

// Joins the scene fixture with the handler context through which the tests call handlers as the
// dispatcher would.
class SetCommands : public SceneFixture, protected HandlerContext {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    // Events are closed first so that creating them starts from nothing an earlier test left, and
    // the test stops if creation fails.
    system_events_close();
    ASSERT_TRUE(system_events_create());
    // The command lock starts set; with it reset, the handlers that take it return 0, as the
    // second test shows.
    event_set(g_command_lock);
    codepage_set(932);
    open_context(kCtxId);
  }
  void TearDown() override {
    // Sets the lock again in case a test left it reset, before the events are closed.
    event_set(g_command_lock);
    system_events_close();
    SceneFixture::TearDown();
  }

  // The objects every row starts from: "a" with a 4x4 Sprite, "big" with a 1024x576 one,
  // "img" with an 8x4 green Image of its own, "cube" with a Cube, "bar" with a Scrollbar.
  void make_objects() {
    give_sprite(make("a"), 4, 4);
    SceneObject* img = make("img");
    img->image = image_create(8, 4, 0x00FF00, 255);
    img->image->owner = img;
    give_sprite(make("big"), FRAME_WIDTH, FRAME_HEIGHT);
    SceneObject* cube = make("cube");
    // Fov starts at 45 so the rejected SetFov row can show it unchanged.
    cube->cube = mem_new<Cube>();
    cube->cube->release = cube_release;
    cube->cube->fov = 45;
    SceneObject* bar = make("bar");
    bar->scrollbar = mem_new<Scrollbar>();
    bar->scrollbar->release = scrollbar_release;
    // Step starts at 1, the value the rejected SetScrollSpeed rows expect to keep.
    bar->scrollbar->step = 1;
    bar->scrollbar->orientation = SCROLL_VERTICAL;
  }

};

// Each row runs on freshly made objects and must report the whole statement consumed; its check
// then says what changed.
TEST_F(SetCommands, EachStatementChangesWhatItNamesOrNothing) {
  using Check = std::function<void()>;
  // Looked up on each call rather than once, since the objects are remade every row and Delete
  // removes "a".
  auto a = [] { return find("a"); };
  const struct {
    CommandHandler handler;
    std::string statement;
    Check check;
  } cases[] = {
      {cmd_SetFov, "SetFov(\"cube\", -1);", [] { EXPECT_EQ(find("cube")->cube->fov, 45); }},
      {cmd_SetFov, "SetFov(\"cube\", 0);", [] { EXPECT_EQ(find("cube")->cube->fov, 0); }},
      {cmd_SetScrollSpeed, "SetScrollSpeed(\"bar\", 5);",
       [] { EXPECT_EQ(find("bar")->scrollbar->step, 5); }},
      {cmd_SetScrollSpeed, "SetScrollSpeed(\"bar\", 5.0);",
       [] { EXPECT_EQ(find("bar")->scrollbar->step, 1); }},
      {cmd_SetScrollSpeed, "SetScrollSpeed(\"bar\", -1);",
       [] { EXPECT_EQ(find("bar")->scrollbar->step, 1); }},
      {cmd_SetScrollbar, "SetScrollbar(\"bar\", \"bar\");",
       [] { EXPECT_EQ(find("bar")->scrollbar->active, 1); }},
      {cmd_SetScrollbar, "SetScrollbar(\"bar\", \"missing\");",
       [] { EXPECT_EQ(find("bar")->scrollbar->active, 0); }},
      // Off whatever the text unless it is TRUE; on keeps a running trail running.
      {cmd_SetBlur, "SetBlur(\"a\", 1, 4, 500, 16, FALSE);",
       [&] { EXPECT_EQ(a()->trail.enabled, 0); }},
      {cmd_SetBlur, "SetBlur(\"a\");", [&] { EXPECT_EQ(a()->trail.enabled, 0); }},
      {cmd_SetBlur, "SetBlur(\"a\", true, 4, 500, 16, FALSE);",
       [&] { EXPECT_EQ(a()->trail.enabled, 1); }},
      {cmd_SetSurface, "SetSurface(\"a\", \"@wide\");",
       [&] { EXPECT_EQ(a()->sprite->render_target, find("big")->sprite->image); }},
      {cmd_SetSurface, "SetSurface(\"a\", \"\");",
       [&] { EXPECT_EQ(a()->sprite->render_target, nullptr); }},
      {cmd_SetSurface, "SetSurface(\"a\", \"big\");",
       [&] { EXPECT_EQ(a()->sprite->render_target, find("big")->sprite->image); }},
      {cmd_SetChip, "SetChip(\"a\", 1, 2, 3, 4);", [&] { EXPECT_EQ(a()->x, 0); }},
      {cmd_Disable, "Disable(\"a\");", [&] { EXPECT_EQ(a()->drawing_enabled, 0); }},
      {cmd_SetAlias, "SetAlias(\"a\", \"al\");", [&] { EXPECT_STREQ(a()->alias, "al"); }},
      {cmd_SetNextFocus, "SetNextFocus(\"a\", \"big\", upper);",
       [&] { EXPECT_EQ(a()->up, find("big")); }},
      {cmd_SetShade, "SetShade(\"a\", light);",
       [&] { EXPECT_EQ(a()->sprite->image->shade_code, 376); }},
      {cmd_SetTone, "SetTone(\"a\", Sepia);",
       [&] { EXPECT_EQ(a()->sprite->image->tone_code, 370); }},
      {cmd_SetComposite, "SetComposite(\"a\", 1.5, 0, \"img\");",
       [&] { EXPECT_EQ(a()->sprite->image->format, 0u); }},
      {cmd_SetComposite, "SetComposite(\"a\", 0, 1, \"img\");", [&] {
         // With "img" composited in, "a" must report format 276, keep 0x336699 in row 0 and take
         // img's green in row 1, alpha masked off.
         EXPECT_EQ(a()->sprite->image->format, 276u);
         EXPECT_EQ(image_row(a()->sprite->image, 0)[0] & 0xFFFFFFu, 0x336699u);
         EXPECT_EQ(image_row(a()->sprite->image, 1)[0] & 0xFFFFFFu, 0x00FF00u);
       }},
      {cmd_SetImage, "SetImage(\"a\", \"img\");", [&] {
         // Width 8 shows img's picture arrived, and a different pointer shows "a" holds its own
         // image, not img's.
         EXPECT_EQ(a()->sprite->image->width, 8);
         EXPECT_NE(a()->sprite->image, find("img")->image);
       }},
      {cmd_SetImage, "SetImage(\"a\", \"nothing.png\");",
       [&] { EXPECT_EQ(a()->sprite->image->width, 4); }},
      {cmd_SetVertex, "SetVertex(\"a\", center, middle);",
       [&] { EXPECT_EQ(a()->sprite->transform->pivot_x, 2.0); }},
      {cmd_Request, "Request(\"a\", \"Smooth\");",
       [] { EXPECT_EQ(g_requests, "a:Smooth;"); }},
      {cmd_DrawEffect, "DrawEffect(\"a\", 0, \"Sepia\", 8, 8, linear);",
       [&] { EXPECT_NE(a()->effect, nullptr); }},
      {cmd_Delete, "Delete(\"a\");", [&] { EXPECT_EQ(a(), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    make_objects();
    // The hook is attached again each row because make_objects builds "a" anew.
    find("a")->on_request = record_request;
    // A running trail before each row lets the SetBlur rows tell turned off (0) from kept on (1).
    find("a")->trail.enabled = 1;
    find("big")->alias[0] = 0;
    // Alias "wide" on "big" lets the "@wide" SetSurface row reach big's image through the alias.
    std::strcpy(find("big")->alias, "wide");
    g_requests.clear();
    // A handler returns how many characters it consumed; "Disable(\"a\");" is 13, so the full
    // length means the statement was taken whole.
    EXPECT_EQ(call(c.handler, c.statement), int(c.statement.size()));
    c.check();
    // Removing every object lets the next row's make_objects start from an empty scene.
    scene_delete(kCtxId, "*");
  }
}

// With the lock reset, the handlers that take it change nothing and return 0; Delete does not take
// it and runs.
TEST_F(SetCommands, ABusyCommandLockLeavesTheStatementForTheNextPass) {
  make_objects();
  event_reset(g_command_lock);
  // All four get the same SetAlias text; each returns 0, and the alias check after shows none of
  // them acted.
  for (CommandHandler h : {cmd_SetAlias, cmd_SetChip, cmd_Disable, cmd_DrawEffect})
    EXPECT_EQ(call(h, "SetAlias(\"a\", \"al\");"), 0);
  EXPECT_STREQ(find("a")->alias, "");
  // Request and Delete do not take it.
  EXPECT_EQ(call(cmd_Delete, "Delete(\"a\");"), 12);
  EXPECT_EQ(find("a"), nullptr);
  event_set(g_command_lock);
  scene_delete(kCtxId, "*");
}

}  // namespace
