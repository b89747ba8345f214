#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "scene_fixture.h"

namespace {

std::vector<std::string> g_visited;

int record(SceneObject* o, SceneRequest*) {
  g_visited.push_back(o->name);
  return 1;
}

int record_request(SceneObject* o, const char*) {
  g_visited.push_back(o->name);
  return 1;
}

int busy_slot(SceneObject*) { return 1; }

// The wait test asks every object it tests whether its sound plays; the tree's objects
// carry themselves as their "sound", so the asks show the order and where the walk stopped.
std::string g_busy_name;
int sound_asked(const SoundChannel* sound) {
  const SceneObject* o = reinterpret_cast<const SceneObject*>(sound);
  g_visited.push_back(o->name);
  return g_busy_name == o->name ? 1 : 0;
}

class WalkTest : public SceneFixture {
 protected:
  // a (relative) with x, y; ab; abc; ba; b (not relative) with z; alias al on ab, al2 on a.
  void SetUp() override {
    SceneFixture::SetUp();
    for (const char* p : {"a", "ab", "abc", "ba", "b", "a/x", "a/y", "b/z"})
      ASSERT_NE(make(p), nullptr) << p;
    find("b")->relative = 0;
    std::strcpy(find("ab")->alias, "al");
    std::strcpy(find("a")->alias, "al2");
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
      n->object->on_request = record_request;
    g_visited.clear();
  }
  void TearDown() override {
    for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next) n->object->sound = nullptr;
    SceneFixture::TearDown();
  }
  static std::vector<std::string> walk(const char* pattern, int all = 0,
                                       int (*apply)(SceneObject*, SceneRequest*) = record) {
    g_visited.clear();
    SceneRequest r{};
    std::strcpy(r.pattern, pattern);
    r.all = all;
    r.apply = apply;
    r.owner_id = 1;
    r.result = 1;
    scene_walk(root_first_object(1), &r);
    EXPECT_STREQ(r.pattern, pattern) << "the walk restores the pattern";
    return g_visited;
  }
};

using Names = std::vector<std::string>;

TEST_F(WalkTest, PatternsNameTheObjectsTheySelect) {
  struct Case {
    const char* pattern;
    int all;
    Names expected;
  };
  const Case cases[] = {
      {"a", 0, {"a", "x", "y"}},
      {"a*", 0, {"a", "x", "y", "ab", "abc"}},
      {"*", 0, {"a", "x", "y", "ab", "abc", "ba", "b"}},
      {"a/x", 0, {"x"}},
      {"a*/x", 0, {"x"}},
      {"b", 0, {"b"}},
      {"b", 1, {"b", "z"}},
      {"@al", 0, {"ab"}},
      {"@al*", 0, {"a", "x", "y", "ab"}},
      {"@al2/x", 0, {"x"}},
      {"c", 0, {}},
      {"a/q/r", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.pattern, c.all), c.expected) << c.pattern;
}

TEST_F(WalkTest, GameSceneAliasFromSystemScript) {
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(walk("@al"), Names{}) << "the system scene's list has no alias al";
  EXPECT_EQ(walk("<@al"), Names{"ab"});
}

TEST_F(WalkTest, RequestDoesNotDescend) {
  EXPECT_EQ(walk("a", 0, req_call_request), Names{"a"});
  EXPECT_EQ(walk("a", 1, req_call_request), Names{"a"});
}

TEST_F(WalkTest, DeleteByPrefixKeepsTheRest) {
  SceneRequest r{};
  std::strcpy(r.pattern, "a*");
  r.apply = req_delete;
  r.owner_id = 1;
  EXPECT_EQ(scene_walk(root_first_object(1), &r), 1);
  EXPECT_EQ(list_names(0), (Names{"ba", "b", "z"}));
  EXPECT_EQ(root_first_object(1), find("ba"));
}

TEST_F(WalkTest, AliasDeleteRestartsUntilNothingMatches) {
  ASSERT_EQ(scene_delete(1, "@al2/*"), 1);
  EXPECT_EQ(find("a")->first_child, nullptr);
  ASSERT_EQ(scene_delete(1, "@al"), 1);
  EXPECT_EQ(find("ab"), nullptr);
  // A path below the alias that names nothing ends the walk.
  EXPECT_EQ(scene_delete(1, "@al2/q/r"), 1);
  EXPECT_EQ(list_names(0), (Names{"a", "abc", "ba", "b", "z"}));
}

TEST_F(WalkTest, WaitTestStopsAtTheFirstBusyObject) {
  g_scene_hooks.sound_is_playing = sound_asked;
  for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
    n->object->sound = reinterpret_cast<SoundChannel*>(n->object);
  g_busy_name = "ab";
  EXPECT_EQ(walk("*", 0, req_wait_test), (Names{"a", "x", "y", "ab"}));
  g_busy_name = "";
  EXPECT_EQ(walk("*", 0, req_wait_test), (Names{"a", "x", "y", "ab", "abc", "ba", "b"}));
  // With a compared step, only the slot that holds it counts.
  find("abc")->on_fade = busy_slot;
  SceneRequest w{};
  std::strcpy(w.pattern, "*");
  w.apply = req_wait_test;
  w.result = 1;
  w.compare = busy_slot;
  scene_walk(root_first_object(1), &w);
  EXPECT_EQ(w.result, 0);
  find("abc")->on_fade = obj_cb_idle;
  w.result = 1;
  scene_walk(root_first_object(1), &w);
  EXPECT_EQ(w.result, 1);
}

using ObjectTest = SceneFixture;

TEST_F(ObjectTest, CreateNeedsTheParentAndReplacesTheSameName) {
  EXPECT_EQ(make("a/b"), nullptr);
  EXPECT_EQ(make("/a"), nullptr);
  EXPECT_EQ(make("a/"), nullptr);
  EXPECT_EQ(obj_create_named(-1, "a"), nullptr);
  EXPECT_EQ(obj_create_named(1, nullptr), nullptr);
  EXPECT_EQ(obj_create_named(7, "a"), nullptr) << "no root carries id 7";
  SceneObject* a = make("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->owner_id, 1);
  EXPECT_EQ(a->name_hash, str_byte_sum("a"));
  EXPECT_NE(a->identity, 0u);
  SceneObject* b = make("a/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->parent, a);
  ASSERT_NE(make("a/b/c"), nullptr);
  const uint32_t old_identity = b->identity;
  EXPECT_NE(make("a/b")->identity, old_identity);
  EXPECT_EQ(list_names(0), (Names{"a", "b"})) << "the old b went with its subtree";
  char path[64];
  ASSERT_EQ(obj_full_path(find("a/b"), path, sizeof(path)), 1);
  EXPECT_STREQ(path, "a/b");
  EXPECT_EQ(obj_full_path(find("a/b"), path, 3), 0);
  EXPECT_EQ(obj_full_path(root_object_of(1), path, sizeof(path)), 0);
}

TEST_F(ObjectTest, LockedNameIsNotReplaced) {
  SceneObject* a = make("a");
  a->locked = 1;
  EXPECT_EQ(make("a"), nullptr);
  EXPECT_EQ(find("a"), a);
  EXPECT_EQ(obj_delete(a, 1), 0);
  a->locked = 0;
}

TEST_F(ObjectTest, RootIsKnownByIdentityNotByName) {
  SceneObject* r1 = make("ROOT1");
  ASSERT_NE(r1, nullptr);
  SceneObject* c = make("ROOT1/c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(obj_root_id(c), 1);
  EXPECT_EQ(obj_root_id(root_object_of(1)), 1);
  EXPECT_EQ(g_scene_roots.object_count, 2);
  EXPECT_EQ(obj_delete(r1, 1), 1);
  EXPECT_EQ(root_first_object(1), nullptr);
  EXPECT_EQ(obj_delete(root_object_of(1), 1), 1) << "a ROOT is never freed";
  EXPECT_STREQ(root_object_of(1)->name, "ROOT");
}

TEST_F(ObjectTest, NamesOf128BytesAreRefused) {
  std::string n127(127, 'n'), n128(128, 'n');
  EXPECT_EQ(make(n128.c_str()), nullptr);
  ASSERT_NE(make(n127.c_str()), nullptr);
  std::string child = n127 + "/" + std::string(127, 'c');
  ASSERT_NE(make(child.c_str()), nullptr);
  EXPECT_EQ(obj_exists(std::string(127, 'c').c_str(), n127.c_str(), 1), 1);
  EXPECT_EQ(make((n127 + "/" + n128).c_str()), nullptr);
  EXPECT_EQ(find(child.c_str())->parent, find(n127.c_str()));
}

TEST_F(ObjectTest, DeletingTheFirstObjectOfAnotherTreeUpdatesThatTree) {
  ASSERT_EQ(scene_root_add(2), 1);
  SceneObject* p = make("p", 2);
  make("q", 2);
  std::strcpy(p->alias, "other");
  make("a");
  // The alias reaches into tree 2 from a request of context 1.
  ASSERT_EQ(scene_delete(1, "@other"), 1);
  EXPECT_EQ(root_first_object(2), find("q", 2));
  EXPECT_EQ(root_first_object(1), find("a"));
  EXPECT_EQ(scene_root_remove(2), 1);
  EXPECT_EQ(scene_root_remove(2), 0);
}

TEST_F(ObjectTest, DrawingOrderIsZOrderThenCreation) {
  const int z[5] = {0, -1, 0, 5, 0};
  const char* names[5] = {"o0", "o1", "o2", "o3", "o4"};
  for (int i = 0; i < 5; i++) make(names[i])->z_order = z[i];
  render_list_sort(0);
  EXPECT_EQ(list_names(0), (Names{"o1", "o0", "o2", "o4", "o3"}));
  EXPECT_EQ(g_render_lists[0].sorted, 1);
  find("o0")->z_order = 9;
  g_render_lists[0].sorted = 0;
  render_list_sort(0);
  EXPECT_EQ(list_names(0), (Names{"o1", "o2", "o4", "o3", "o0"}));
  render_list_sort_by_creation();
  EXPECT_EQ(list_names(0), (Names{"o0", "o1", "o2", "o3", "o4"}));
  EXPECT_EQ(g_render_lists[0].sorted, 0);
  find("o4")->not_saved = 1;
  EXPECT_EQ(render_list_last_saveable()->object, find("o3"));
}

// Many objects of many depths made at once are far from drawing order (and a list in
// drawing order is far from creation order): both sorts still give the exact stable order.
TEST_F(ObjectTest, ListsFarFromTheirOrderSortExactly) {
  constexpr int kCount = 600;
  std::vector<int> z(kCount);
  for (int i = 0; i < kCount; i++) {
    z[i] = (i * 37) % 23 - 11;
    make(("o" + std::to_string(i)).c_str())->z_order = z[i];
  }
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return z[a] < z[b]; });
  Names drawing, creation;
  for (int i : order) drawing.push_back("o" + std::to_string(i));
  for (int i = 0; i < kCount; i++) creation.push_back("o" + std::to_string(i));
  for (int round = 0; round < 2; round++) {
    render_list_sort(0);
    EXPECT_EQ(list_names(0), drawing);
    render_list_sort_by_creation();
    EXPECT_EQ(list_names(0), creation);
  }
  for (RenderNode* n = g_render_lists[0].head.next; n; n = n->next)
    EXPECT_EQ(n->object->node, n) << n->object->name << " knows its node";
}

// The newest saved object: the one made last, or before it while it is not saved; after the
// newest goes, the one made before; in the system script's list, that list's own.
TEST_F(ObjectTest, NewestSavedObjectFollowsCreationHidingAndDeletion) {
  EXPECT_EQ(render_list_newest_saveable(), nullptr);
  make("a")->z_order = 5;
  make("b");
  make("c")->z_order = -5;
  render_list_sort(0);  // the newest is no longer last in the list
  EXPECT_EQ(render_list_newest_saveable(), find("c"));
  find("c")->not_saved = 1;
  EXPECT_EQ(render_list_newest_saveable(), find("b"));
  find("c")->not_saved = 0;
  ASSERT_EQ(scene_delete(1, "c"), 1);
  EXPECT_EQ(render_list_newest_saveable(), find("b"));
  ASSERT_EQ(scene_delete(1, "b"), 1);
  make("d");
  EXPECT_EQ(render_list_newest_saveable(), find("d"));
  // The same name made again is the newest, the old one gone.
  make("a");
  EXPECT_EQ(render_list_newest_saveable(), find("a"));
  g_state.store(STATE_SYSTEM_SCRIPT);
  EXPECT_EQ(render_list_newest_saveable(), nullptr);
  SceneObject* s = make("s");
  EXPECT_EQ(render_list_newest_saveable(), s);
  g_state.store(STATE_RUNNING);
  EXPECT_EQ(render_list_newest_saveable(), find("a"));
}

TEST_F(ObjectTest, SystemScriptObjectsUseTheSecondList) {
  make("g");
  g_state.store(STATE_SYSTEM_SCRIPT);
  SceneObject* s = make("s");
  EXPECT_EQ(s->creation_seq, 1) << "numbered by list 1's counter";
  g_state.store(STATE_RUNNING);
  EXPECT_EQ(list_names(0), Names{"g"});
  EXPECT_EQ(list_names(1), Names{"s"});
}

// Deleting an object takes its resources from every object that shares them, in either
// list, whichever list is current.
TEST_F(ObjectTest, SharersLoseWhatTheDeletedObjectOwned) {
  for (int current : {STATE_RUNNING, STATE_SYSTEM_SCRIPT}) {
    SCOPED_TRACE(current);
    SceneObject* owner = make("owner");
    give_sprite(owner, 4, 4);
    g_state.store(STATE_SYSTEM_SCRIPT);
    SceneObject* sharer = make("sharer");
    g_state.store(STATE_RUNNING);
    SceneObject* neighbour = make("neighbour");
    sharer->sprite = sprite_share_image(owner->sprite->image);
    sharer->sprite->owner = sharer;
    sharer->on_draw = obj_draw_image;
    neighbour->up = owner;
    neighbour->right = owner;
    obj_note_borrows(sharer);
    obj_note_borrows(neighbour);
    g_hover_object = owner;
    g_state.store(current);
    ASSERT_EQ(obj_delete(owner, 1), 1);
    g_state.store(STATE_RUNNING);
    EXPECT_EQ(sharer->sprite, nullptr);
    EXPECT_EQ(sharer->on_draw, obj_cb_idle);
    EXPECT_EQ(sharer->on_activate, obj_cb_idle);
    EXPECT_EQ(sharer->saveable, 0);
    EXPECT_EQ(neighbour->up, nullptr);
    EXPECT_EQ(neighbour->right, nullptr);
    EXPECT_EQ(g_hover_object, nullptr);
    ASSERT_EQ(scene_delete(1, "*"), 1);
  }
}

class DeferredTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    g_walk_gate = event_create(1);
    g_delete_gate = event_create(1);
    g_request_gate = event_create(1);
  }
};

TEST_F(DeferredTest, DisusedObjectGoesOnlyWhenIdleUnlockedAndGatesOpen) {
  struct Case {
    const char* what;
    bool busy, locked, disused;
    Handle* closed_gate;
    int deleted;
  };
  const Case cases[] = {
      {"not disused", false, false, false, nullptr, 0},
      {"busy", true, false, true, nullptr, 0},
      {"locked", false, true, true, nullptr, 0},
      {"walk gate closed", false, false, true, &g_walk_gate, 0},
      {"delete gate closed", false, false, true, &g_delete_gate, 0},
      {"request gate closed", false, false, true, &g_request_gate, 0},
      {"idle", false, false, true, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneObject* o = make("d");
    o->disused = c.disused;
    o->locked = c.locked;
    if (c.busy) o->on_fade = busy_slot;
    if (c.closed_gate) event_reset(*c.closed_gate);
    EXPECT_EQ(obj_delete_deferred(o), c.deleted);
    EXPECT_EQ(find("d") != nullptr, c.deleted == 0);
    EXPECT_EQ(g_deleting.load(), 0);
    if (c.closed_gate) event_set(*c.closed_gate);
    for (Handle g : {g_walk_gate, g_delete_gate, g_request_gate}) EXPECT_EQ(event_is_set(g), 1);
    if (SceneObject* left = find("d")) {
      left->locked = 0;
      left->on_fade = obj_cb_idle;
      obj_delete(left, 1);
    }
  }
}

TEST_F(ObjectTest, LookupsAcrossRoots) {
  ASSERT_EQ(scene_root_add(2), 1);
  SceneObject* a = make("a", 2);
  give_sprite(a, 2, 2, 5, 6);
  a->x = 5;
  a->y = 6;
  int* pos = obj_find_position("a");
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos[0], 5);
  EXPECT_EQ(pos[1], 6);
  EXPECT_EQ(obj_find_surface("a", nullptr, -1), a->sprite->image);
  EXPECT_EQ(obj_find_position(""), nullptr);
  EXPECT_EQ(obj_find_sound("a"), nullptr);
  SceneObject* img = make("ns/img", 2);
  EXPECT_EQ(img, nullptr) << "no parent ns";
  make("ns", 2);
  img = make("ns/img", 2);
  img->image = a->sprite->image;
  EXPECT_EQ(obj_find_surface("img", "ns", 2), a->sprite->image);
  EXPECT_EQ(obj_find_surface("img", "\001ns", 2), a->sprite->image);
  EXPECT_EQ(obj_exists("img", "ns", 2), 1);
  EXPECT_EQ(obj_exists("img", "ns", 1), 0);
  img->image = nullptr;
  scene_root_remove(2);
}


// Thousands of named objects coming and going, some of them with long names: each name finds
// its own object (the first of its name among the siblings), a pattern of one name reaches
// just that object and its subtree, and new objects still go last among the siblings and in
// the drawing list.
TEST_F(ObjectTest, ManyNamedObjectsAreFoundAndKeptInOrderAsTheyComeAndGo) {
  constexpr int kCount = 3000;
  auto name = [](int i) {
    return (i % 7 == 5 ? "an_object_named_at_length_" : "o") + std::to_string(i);
  };
  for (int i = 0; i < kCount; i++) {
    ASSERT_NE(make(name(i).c_str()), nullptr) << i;
    if (i % 10 == 0) {
      ASSERT_NE(make((name(i) + "/k").c_str()), nullptr) << i;
    }
  }
  // Every third goes, the first and the last among them.
  std::vector<bool> gone(kCount, false);
  for (int i = 0; i < kCount; i += 3) {
    ASSERT_EQ(obj_delete(find(name(i).c_str()), 1), 1) << i;
    gone[size_t(i)] = true;
  }
  ASSERT_EQ(obj_delete(find(name(kCount - 1).c_str()), 1), 1);
  gone[kCount - 1] = true;
  for (int i = 0; i < kCount; i++) {
    SceneObject* o = find(name(i).c_str());
    if (gone[size_t(i)]) {
      EXPECT_EQ(o, nullptr) << i;
      continue;
    }
    ASSERT_NE(o, nullptr) << i;
    EXPECT_EQ(o->name, name(i));
    EXPECT_EQ(o->parent, root_object_of(1));
    SceneObject* k = find((name(i) + "/k").c_str());
    EXPECT_EQ(k != nullptr, i % 10 == 0) << i;
    if (k) {
      EXPECT_EQ(k->parent, o);
    }
  }
  // Made again, the gone names come last, in the tree and in the drawing list.
  for (int i : {kCount - 1, 0, 3}) ASSERT_NE(make(name(i).c_str()), nullptr);
  ASSERT_NE(make((name(0) + "/k").c_str()), nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; i++)
    if (!gone[size_t(i)]) expected.push_back(name(i));
  for (int i : {kCount - 1, 0, 3}) expected.push_back(name(i));
  std::vector<std::string> siblings;
  for (SceneObject* o = root_first_object(1); o; o = o->next) siblings.push_back(o->name);
  EXPECT_TRUE(siblings == expected);
  const std::vector<std::string> drawn = list_names(0);
  ASSERT_GE(drawn.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(drawn.end() - 4, drawn.end()),
            (Names{name(kCount - 1), name(0), name(3), "k"}));
  // A pattern of one name: that object and its subtree, and a lookup from a later sibling
  // still sees only the siblings from there on.
  g_visited.clear();
  SceneRequest r{};
  std::strcpy(r.pattern, "o1000");
  r.apply = record;
  scene_walk(root_first_object(1), &r);
  EXPECT_EQ(g_visited, (Names{"o1000", "k"}));
  SceneObject* from = find("o1001");
  EXPECT_EQ(obj_match_sibling(from, "o1000"), nullptr);
  EXPECT_EQ(obj_match_sibling(from, "o1002"), find("o1002"));
}

// An object under an opaque full-screen object adds nothing to a dirty rectangle that is
// already there; one above it, or one alone, adds its area.
TEST_F(ObjectTest, DirtyMarkingSkipsObjectsUnderAFullScreenCover) {
  auto shown = [&](const char* path, int w, int h, int x, int y) {
    SceneObject* o = make(path);
    give_sprite(o, w, h, x, y);
    o->on_draw = obj_draw_image;
    return o;
  };
  SceneObject* low = shown("low", 10, 10, 10, 10);
  SceneObject* cover = shown("cover", FRAME_WIDTH, FRAME_HEIGHT, 0, 0);
  SceneObject* high = shown("high", 10, 10, 100, 100);
  // The left edge of the dirty rectangle (an area is added with a 2-pixel margin).
  auto dirty_after = [&](SceneObject* o) {
    g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
    dirty_rect_add(500, 500, 1, 1);
    obj_mark_dirty(o);
    return g_dirty_rect.left;
  };
  EXPECT_EQ(dirty_after(low), 498) << "under the cover";
  EXPECT_EQ(dirty_after(high), 98);
  EXPECT_EQ(dirty_after(cover), 0);
  cover->sprite->opacity = 128;  // no longer a cover
  EXPECT_EQ(dirty_after(low), 8);
  cover->sprite->opacity = 255;
  g_state.store(STATE_SYSTEM_SCRIPT);  // the other list is current
  EXPECT_EQ(dirty_after(high), 498);
  g_state.store(STATE_RUNNING);
  g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
}

}  // namespace
