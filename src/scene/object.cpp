#include "scene/object.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/blend.h"
#include "graphics/image.h"
#include "platform/clock.h"
#include "scene/create.h"
#include "scene/request.h"
#include "scene/scene.h"

SceneRoot g_scene_roots;
ClipWindow g_root_window;
SceneHooks g_scene_hooks;

namespace {

// Identities of new objects: nonzero 32-bit numbers from a counter (they stand in for an
// address in the snapshot, so they must fit its 4-byte field).
std::atomic<uint32_t> g_identity_counter{0};
// Objects freed so far (under the scene lock): an alias Delete starts its visit over only
// when its recursion really removed something.
uint32_t g_freed_count = 0;

// The name index: an open-addressed table (linear probing) of slots that keep each indexed
// object's key hash, parent and (when short) name beside it, so that a lookup reads the
// object itself only to compare a long name; objects are some kilobytes each, and reading
// one per lookup would cost a cache miss each in a large scene. Objects are
// only ever added as the last of their siblings, and along a probe sequence slots keep the
// order they were added in (removal shifts later slots back, growth moves each run in
// order), so objects of the same parent and name follow each other in sibling order.
// Without a table (it could not be allocated) lookups walk the siblings.
constexpr size_t kSlotNameBytes = 16;
struct IndexSlot {
  uint64_t key;               // index_hash of parent and name
  const SceneObject* parent;
  SceneObject* object;        // null: a free slot
  char name[kSlotNameBytes];  // the name when shorter than this, else empty
};

IndexSlot make_slot(uint64_t key, SceneObject* object) {
  IndexSlot slot{key, object->parent, object, {}};
  const size_t n = strnlen(object->name, kSlotNameBytes);
  if (n < kSlotNameBytes) std::memcpy(slot.name, object->name, n);
  return slot;
}
struct NameIndex {
  IndexSlot* slots;
  uint32_t mask;   // slot count - 1
  uint32_t count;
  bool failed;     // no table: the siblings are walked
};
NameIndex g_index;

uint64_t index_hash(const SceneObject* parent, const char* name) {
  uint64_t h = 1469598103934665603ull ^ uint64_t(reinterpret_cast<uintptr_t>(parent));
  h *= 1099511628211ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

bool slot_matches(const IndexSlot& s, uint64_t key, const SceneObject* parent, const char* name) {
  if (s.key != key || s.parent != parent) return false;
  // Names are never empty: an empty slot name stands for a long one.
  return std::strcmp(s.name[0] ? s.name : s.object->name, name) == 0;
}

// Puts the slot after the last slot of its probe sequence.
void slot_append(IndexSlot* slots, uint32_t mask, const IndexSlot& slot) {
  uint32_t i = uint32_t(slot.key) & mask;
  while (slots[i].object) i = (i + 1) & mask;
  slots[i] = slot;
}

// The slot that holds the object, or null.
IndexSlot* slot_of(const SceneObject* object) {
  if (!g_index.slots) return nullptr;
  const uint64_t key = index_hash(object->parent, object->name);
  for (uint32_t i = uint32_t(key) & g_index.mask; g_index.slots[i].object;
       i = (i + 1) & g_index.mask)
    if (g_index.slots[i].object == object) return &g_index.slots[i];
  return nullptr;
}

// Moves every slot into a new table of `size` slots, leaving out those of the children of
// `drop` (their objects are no longer indexed). The walk starts after a free slot, so each
// run of slots moves in order. False when the table cannot be had.
bool index_rebuild(uint32_t size, const SceneObject* drop) {
  auto* slots = static_cast<IndexSlot*>(mem_alloc(sizeof(IndexSlot) * size));
  if (!slots) return false;
  if (g_index.slots) {
    const uint32_t old_size = g_index.mask + 1;
    uint32_t start = 0;
    while (start < old_size && g_index.slots[start].object) start++;
    for (uint32_t n = 0; n < old_size; n++) {
      const IndexSlot& s = g_index.slots[(start + 1 + n) % old_size];
      if (!s.object) continue;
      if (drop && s.parent == drop) {
        s.object->indexed = 0;
        g_index.count--;
        continue;
      }
      slot_append(slots, size - 1, s);
    }
    mem_free(g_index.slots);
  }
  g_index.slots = slots;
  g_index.mask = size - 1;
  return true;
}

void index_add(SceneObject* object) {
  if (g_index.failed || object->indexed) return;
  // At most half the slots are taken, so probe sequences stay short.
  if (!g_index.slots || (g_index.count + 1) * 2 > g_index.mask + 1) {
    const uint32_t size = g_index.slots ? (g_index.mask + 1) * 2 : 2048;
    if (!index_rebuild(size, nullptr) &&
        (!g_index.slots || (g_index.count + 1) * 4 > (g_index.mask + 1) * 3)) {
      g_index.failed = true;
      return;
    }
  }
  slot_append(g_index.slots, g_index.mask,
              make_slot(index_hash(object->parent, object->name), object));
  object->indexed = 1;
  if (object->parent) object->parent->indexed_children++;
  g_index.count++;
}

void index_remove(SceneObject* object) {
  if (!object->indexed) return;
  object->indexed = 0;
  IndexSlot* slot = slot_of(object);
  if (!slot) return;
  // Later slots of the run move back into the gap when their probe sequence passes it; the
  // slots of one key keep their order.
  const uint32_t mask = g_index.mask;
  uint32_t gap = uint32_t(slot - g_index.slots);
  for (uint32_t j = (gap + 1) & mask; g_index.slots[j].object; j = (j + 1) & mask) {
    const uint32_t home = uint32_t(g_index.slots[j].key) & mask;
    // The slot stays when its home lies cyclically in (gap, j].
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    g_index.slots[gap] = g_index.slots[j];
    gap = j;
  }
  g_index.slots[gap] = IndexSlot{};
  if (object->parent && object->parent->indexed_children > 0) object->parent->indexed_children--;
  g_index.count--;
}

bool index_usable() { return !g_index.failed; }

void borrows_drop_all(SceneObject* object);

uint32_t next_identity() {
  uint32_t id;
  do {
    id = g_identity_counter.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

}  // namespace

void obj_identity_raise(uint32_t past) {
  uint32_t seen = g_identity_counter.load();
  while (seen < past && !g_identity_counter.compare_exchange_weak(seen, past)) {
  }
}

namespace {

SceneRoot* root_of(int id) {
  if (id == -1) return nullptr;
  for (SceneRoot* r = &g_scene_roots; r; r = r->next)
    if (r->context_id == id) return r;
  return nullptr;
}

// A gate that does not exist counts as open.
bool gate_absent(Handle gate) { return gate == 0 || gate == HANDLE_NONE; }

// Waits until the gate is set and resets it in one atomic take. 0 when the engine quits first.
int gate_take(Handle gate) {
  for (;;) {
    if (gate_absent(gate) || event_try_take(gate)) return 1;
    if (g_quit.load()) return 0;
    Handle handles[2] = {gate, gate_absent(g_quit_event) ? HANDLE_NONE : g_quit_event};
    if (wait_any(handles, 2, WAIT_INFINITE) == WAIT_FAILED) return 0;
  }
}

void gate_open(Handle gate) {
  if (!gate_absent(gate)) event_set(gate);
}

bool name_fits(const char* name) { return std::strlen(name) < size_t(OBJ_NAME_BYTES); }

}  // namespace

// ---- Tree and roots ----

SceneObject* root_object_of(int id) {
  SceneRoot* r = root_of(id);
  return r ? &r->root : nullptr;
}

SceneObject* root_first_object(int id) {
  SceneRoot* r = root_of(id);
  return r ? r->root.first_child : nullptr;
}

void root_set_first_object(int id, SceneObject* object) {
  SceneRoot* r = root_of(id);
  if (r) r->root.first_child = object;
}

SceneRoot* root_add_node(SceneRoot* after, int id) {
  if (!after) return nullptr;
  SceneRoot* root;
  if (after == &g_scene_roots && after->context_id == -1) {
    root = after;
  } else {
    root = mem_new<SceneRoot>();
    if (!root) return nullptr;
    root->next = after->next;
    if (after->next) after->next->prev = root;
    after->next = root;
    root->prev = after;
  }
  if (id != -1) {
    root->object_count = 0;
    root->context_id = id;
    // The static root may be reused while heap roots still hang behind it: its next link
    // is kept, so they stay reachable.
  }
  root_init_object(&root->root, id);
  return root;
}

void root_init_object(SceneObject* object, int id) {
  // Objects a cleared tree left behind are not this tree's (the static root is reused).
  if (object == &g_scene_roots.root || object->indexed_children) obj_index_forget_children(object);
  borrows_drop_all(object);
  std::memset(object, 0, sizeof(SceneObject));
  std::strcpy(object->name, "ROOT");
  object->name_hash = str_byte_sum(object->name);
  object->window = &g_root_window;
  g_root_window.owner = object;
  object->owner_id = id;
  object->identity = next_identity();
}

int obj_is_root(const SceneObject* object) {
  return object && std::strncmp(object->name, "ROOT", 4) == 0;
}

int obj_owns_proxy(const SceneObject* object) {
  return object && object->proxy && object->proxy->owner == object;
}

int obj_root_id(const SceneObject* object) {
  // The ROOT is the object embedded in a SceneRoot, known by identity, not by name.
  for (const SceneObject* o = object; o; o = o->parent) {
    if (o->parent) continue;
    for (SceneRoot* r = &g_scene_roots; r; r = r->next)
      if (&r->root == o) return r->context_id;
    return -1;
  }
  return -1;
}

int obj_full_path(const SceneObject* object, char* buffer, int size) {
  if (!object || !buffer || size <= 0 || !object->parent) return 0;
  // Collect the components from the object up to (not including) the ROOT.
  int length = 0;
  for (const SceneObject* o = object; o && o->parent; o = o->parent)
    length += int(std::strlen(o->name)) + (o == object ? 0 : 1);
  if (length + 1 > size) return 0;
  buffer[length] = 0;
  int end = length;
  for (const SceneObject* o = object; o && o->parent; o = o->parent) {
    int n = int(std::strlen(o->name));
    if (o != object) buffer[--end] = '/';
    end -= n;
    std::memcpy(buffer + end, o->name, size_t(n));
  }
  return 1;
}

// ---- Creation ----

void obj_init_defaults(SceneObject* object) {
  SceneRoot* root = root_of(obj_root_id(object));
  if (root) root->object_count++;
  object->glyphs = nullptr;
  object->image = nullptr;
  object->text = nullptr;
  object->sprite = nullptr;
  object->proxy = nullptr;
  object->sound = nullptr;
  object->movie = nullptr;
  object->process = nullptr;
  object->camera = nullptr;
  object->scrollbar = nullptr;
  object->on_proxy_render = nullptr;
  object->effect = nullptr;
  object->on_text = object->on_movie = object->on_draw = object->on_effect_step = obj_cb_idle;
  object->on_fade = object->on_zoom = object->on_move = obj_cb_idle;
  object->on_rotate = object->on_shake = object->on_transition = obj_cb_idle;
  object->on_effect_draw = sprite_draw;
  object->on_request = obj_request_generic;
  object->z_order = 0;
  object->choice_state = 0;
  object->last_step_time = clock_ms();
  RenderList* list = render_list_head();
  object->creation_seq = ++list->creation_counter;
  object->focused = object->steps_off = object->clickable = object->hideable = 0;
  object->disused = object->locked = object->not_saved = object->appeared = 0;
  object->drawing_enabled = 0;
  object->relative = 1;
  object->saveable = 1;
  object->identity = next_identity();
  SceneObject* parent = object->parent;
  if (parent && parent->relative) {
    object->x = parent->x;
    object->y = parent->y;
    object->z = parent->z;
  } else {
    object->x = object->y = object->z = 0;
    object->base_x = object->base_y = object->base_z = 0;
  }
  if (parent) {
    object->proxy = parent->proxy;
    object->window = parent->window;
    object->camera = parent->camera;
  }
  std::memset(&object->fade, 0, sizeof(object->fade));
  std::memset(&object->move, 0, sizeof(object->move));
  std::memset(&object->zoom, 0, sizeof(object->zoom));
  std::memset(&object->rotate, 0, sizeof(object->rotate));
  std::memset(&object->shake, 0, sizeof(object->shake));
  std::memset(&object->transition, 0, sizeof(object->transition));
  object->command_text[0] = object->command_text[1] = 0;
  object->up = object->down = object->left = object->right = nullptr;
  object->trail.enabled = 0;
  std::memset(object->alias, 0, sizeof(object->alias));
  std::memset(object->effect_name, 0, sizeof(object->effect_name));
  object->is_choice = 0;
  for (int& p : object->choice_params) p = -1;
}

namespace {

SceneObject* append_linked(SceneObject* parent, SceneObject* prev) {
  SceneObject* object = mem_new<SceneObject>();
  if (!object) return nullptr;
  object->parent = parent;
  object->prev = prev;
  if (prev)
    prev->next = object;
  else if (parent)
    parent->first_child = object;
  if (parent) parent->last_child = object;
  obj_init_defaults(object);
  if (!render_list_add(object)) {
    if (prev)
      prev->next = nullptr;
    else if (parent)
      parent->first_child = nullptr;
    if (parent) parent->last_child = prev;
    mem_free(object);
    return nullptr;
  }
  obj_note_borrows(object);  // the parent's proxy, window and camera
  return object;
}

// The last of an object's siblings: the parent keeps it.
SceneObject* last_sibling(SceneObject* object) {
  SceneObject* parent = object->parent;
  SceneObject* last = parent ? parent->last_child : nullptr;
  if (!last || last->parent != parent || last->next) {
    last = object;
    while (last->next) last = last->next;
  }
  return last;
}

}  // namespace

SceneObject* obj_append_sibling(SceneObject* object) {
  if (!object) return nullptr;
  SceneObject* last = last_sibling(object);
  return append_linked(last->parent, last);
}

SceneObject* obj_append_child(SceneObject* object) {
  if (!object) return nullptr;
  SceneObject* last = object->first_child ? last_sibling(object->first_child) : nullptr;
  return append_linked(object, last);
}

SceneObject* obj_create_named(int id, const char* path) {
  if (id == -1 || !path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (!*name || !name_fits(name) || path[0] == '/') return nullptr;

  if (obj_find_path(root_first_object(id), path)) {
    // Wait for a deletion in progress with every hold on the scene released, so that the
    // deleting thread (which may need the scene lock) can finish; then look again, since
    // the old object may have gone meanwhile.
    if (!gate_absent(g_delete_gate)) {
      int depth = lock_release_all(LOCK_SCENE);
      int taken = gate_take(g_delete_gate);
      lock_retake(LOCK_SCENE, depth);
      if (!taken) return nullptr;
    }
    SceneObject* old = obj_find_path(root_first_object(id), path);
    if (old && !obj_delete(old, id)) {
      gate_open(g_delete_gate);
      return nullptr;
    }
    gate_open(g_delete_gate);
  }

  SceneObject* object;
  if (slash) {
    size_t parent_length = size_t(slash - path);
    char parent_path[OBJ_COMMAND_BYTES];
    if (parent_length >= sizeof(parent_path)) return nullptr;
    std::memcpy(parent_path, path, parent_length);
    parent_path[parent_length] = 0;
    SceneObject* parent = parent_path[0] == '@' ? obj_find_alias(parent_path + 1)
                                                : obj_find_path(root_first_object(id), parent_path);
    if (!parent) return nullptr;
    object = parent->first_child ? obj_append_sibling(parent->first_child)
                                 : obj_append_child(parent);
  } else {
    SceneObject* first = root_first_object(id);
    if (first) {
      object = obj_append_sibling(first);
    } else {
      SceneObject* root = root_object_of(id);
      object = root ? obj_append_child(root) : nullptr;
    }
  }
  if (!object) return nullptr;
  std::memset(object->name, 0, sizeof(object->name));
  std::strcpy(object->name, name);
  object->owner_id = object->parent ? object->parent->owner_id : id;
  object->name_hash = str_byte_sum(object->name);
  index_add(object);
  return object;
}

// ---- Lookup ----

SceneObject* obj_index_find(const SceneObject* parent, const char* name) {
  if (!g_index.slots || !name) return nullptr;
  const uint64_t key = index_hash(parent, name);
  for (uint32_t i = uint32_t(key) & g_index.mask; g_index.slots[i].object;
       i = (i + 1) & g_index.mask)
    if (slot_matches(g_index.slots[i], key, parent, name)) return g_index.slots[i].object;
  return nullptr;
}

SceneObject* obj_index_next(const SceneObject* object) {
  if (!object || !object->indexed) return nullptr;
  const IndexSlot* slot = slot_of(object);
  if (!slot) return nullptr;
  for (uint32_t i = (uint32_t(slot - g_index.slots) + 1) & g_index.mask; g_index.slots[i].object;
       i = (i + 1) & g_index.mask)
    if (slot_matches(g_index.slots[i], slot->key, object->parent, object->name))
      return g_index.slots[i].object;
  return nullptr;
}

void obj_index_clear() {
  if (g_index.slots) {
    for (uint32_t i = 0; i <= g_index.mask; i++)
      if (g_index.slots[i].object) g_index.slots[i].object->indexed = 0;
    mem_free(g_index.slots);
  }
  g_index = NameIndex{};
}

void obj_index_forget_children(SceneObject* parent) {
  if (!parent) return;
  parent->indexed_children = 0;
  if (!g_index.slots || g_index.count == 0) return;
  if (index_rebuild(g_index.mask + 1, parent)) return;
  // Without memory for a new table the children's slots are removed one by one.
  for (uint32_t i = 0; i <= g_index.mask;) {
    SceneObject* o = g_index.slots[i].object;
    if (o && g_index.slots[i].parent == parent) {
      index_remove(o);  // a later slot may have moved into this one
      continue;
    }
    i++;
  }
}

SceneObject* obj_match_sibling(SceneObject* first, const char* component) {
  if (!component || !*component) return nullptr;
  const char* star = std::strchr(component, '*');
  // From the first of the siblings, an exact name is the index's first of that name.
  if (!star && first && !first->prev && first->parent && index_usable())
    return obj_index_find(first->parent, component);
  for (SceneObject* o = first; o; o = o->next) {
    if (star) {
      if (std::strncmp(o->name, component, size_t(star - component)) == 0) return o;
    } else if (std::strcmp(o->name, component) == 0) {
      return o;
    }
  }
  return nullptr;
}

SceneObject* obj_find_path(SceneObject* first, const char* path) {
  if (!first || !path) return nullptr;
  const char* p = path;
  SceneObject* siblings = first;
  while (*p) {
    if (*p == '@') return obj_find_alias(p + 1);
    const char* end = std::strchr(p, '/');
    size_t n = end ? size_t(end - p) : std::strlen(p);
    if (n >= size_t(OBJ_NAME_BYTES)) return nullptr;
    char component[OBJ_NAME_BYTES];
    std::memcpy(component, p, n);
    component[n] = 0;
    SceneObject* match = obj_match_sibling(siblings, component);
    if (!match || !end || !end[1]) return match;
    siblings = match->first_child;
    if (!siblings) return nullptr;
    p = end + 1;
  }
  return nullptr;
}

namespace {

// The first object that the path names in any root's tree, in chain order, that `accept`
// takes; the search goes on in the next root when the object found is refused.
template <typename Accept>
SceneObject* find_in_roots(const char* path, Accept accept) {
  if (!path || !*path) return nullptr;
  for (SceneRoot* r = &g_scene_roots; r; r = r->next) {
    SceneObject* o = obj_find_path(r->root.first_child, path);
    if (o && accept(o)) return o;
  }
  return nullptr;
}

// "%s/%s" of name space and name, or the bare name; the name space's leading byte 1 is
// skipped and a name space of just that byte counts as none. 0 when it does not fit.
int qualify(const char* name, const char* name_space, char* out, size_t size) {
  if (name_space && name_space[0] == 1) name_space++;
  size_t n = std::strlen(name);
  if (!name_space || !*name_space) {
    if (n >= size) return 0;
    std::memcpy(out, name, n + 1);
    return 1;
  }
  size_t s = std::strlen(name_space);
  if (s + 1 + n >= size) return 0;
  std::memcpy(out, name_space, s);
  out[s] = '/';
  std::memcpy(out + s + 1, name, n + 1);
  return 1;
}

}  // namespace

int* obj_find_position(const char* path) {
  SceneObject* o = find_in_roots(path, [](SceneObject*) { return true; });
  return o ? &o->x : nullptr;
}

TextObject* obj_find_text(const char* path) {
  SceneObject* o = find_in_roots(path, [](SceneObject* x) { return x->sprite || x->image; });
  return o ? o->text : nullptr;
}

SoundChannel* obj_find_sound(const char* path) {
  SceneObject* o = find_in_roots(path, [](SceneObject* x) { return x->sound != nullptr; });
  return o ? o->sound : nullptr;
}

Image* obj_find_surface(const char* name, const char* name_space, int id) {
  if (!name || !*name) return nullptr;
  if (id == -1) {
    SceneObject* o = find_in_roots(name, [](SceneObject* x) { return x->sprite || x->image; });
    if (!o) return nullptr;
    return o->sprite ? o->sprite->image : o->image;
  }
  SceneObject* o;
  if (name[0] == '@') {
    o = obj_find_alias(name + 1);
  } else {
    char path[2 * OBJ_NAME_BYTES + 2];
    if (!qualify(name, name_space, path, sizeof(path))) return nullptr;
    o = obj_find_path(root_first_object(id), path);
  }
  return o ? o->image : nullptr;
}

int obj_exists(const char* name, const char* name_space, int id) {
  if (!name || !*name) return 0;
  if (name[0] == '@') return obj_find_alias(name + 1) ? 1 : 0;
  char path[2 * OBJ_NAME_BYTES + 2];
  if (!qualify(name, name_space, path, sizeof(path))) return 0;
  return obj_find_path(root_first_object(id), path) ? 1 : 0;
}

// ---- Walks ----

namespace {

bool is_wait_test(const SceneRequest* request) { return request->apply == req_wait_test; }
bool stopped_busy(const SceneRequest* request) {
  return is_wait_test(request) && request->result == 0;
}

RenderList* alias_list(const SceneRequest* request) {
  return request->from_system ? &g_render_lists[0] : render_list_head();
}

bool alias_matches(const SceneObject* object, const char* text, size_t n, bool prefix) {
  if (!object->alias[0]) return false;
  if (prefix) return std::strncmp(object->alias, text, n) == 0;
  return std::strlen(object->alias) == n && std::strncmp(object->alias, text, n) == 0;
}

// Applies the request to the object's whole subtree (pattern "*").
int walk_subtree(SceneObject* object, SceneRequest* request) {
  char saved[REQUEST_PATTERN_BYTES];
  std::memcpy(saved, request->pattern, sizeof(saved));
  std::strcpy(request->pattern, "*");
  int r = scene_walk_siblings(object->first_child, request);
  std::memcpy(request->pattern, saved, sizeof(saved));
  return r;
}

}  // namespace

int scene_walk(SceneObject* first, SceneRequest* request) {
  char full[REQUEST_PATTERN_BYTES];
  std::memcpy(full, request->pattern, sizeof(full));
  full[REQUEST_PATTERN_BYTES - 1] = 0;
  if (!first && full[0] != '@' && full[0] != '<') return 0;

  char pattern[REQUEST_PATTERN_BYTES];
  std::strcpy(pattern, full);
  if (pattern[0] == '<' && !request->from_system) {
    std::memmove(pattern, pattern + 1, std::strlen(pattern));
    request->from_system = 1;
  }
  const char* slash = std::strchr(pattern, '/');
  if (!slash) {
    std::strcpy(request->pattern, pattern);
    int r = scene_walk_siblings(first, request);
    std::strcpy(request->pattern, full);
    return r;
  }
  const char* star = std::strchr(pattern, '*');
  bool prefix = star && star < slash;
  size_t n = size_t((prefix ? star : slash) - pattern);
  char component[REQUEST_PATTERN_BYTES];
  std::memcpy(component, pattern, n);
  component[n] = 0;
  const char* rest = slash + 1;

  int result = 1;
  if (component[0] == '@') {
    RenderList* list = alias_list(request);
    const char* text = component + 1;
    size_t tn = n - 1;
    for (RenderNode* node = list->head.next; node;) {
      SceneObject* o = node->object;
      if (o && alias_matches(o, text, tn, prefix)) {
        std::strcpy(request->pattern, rest);
        uint32_t freed = g_freed_count;
        int r = scene_walk(o->first_child, request);
        if (r == 0) result = 0;
        if (stopped_busy(request)) break;
        if (request->apply == req_delete && r && freed != g_freed_count) {
          // The list has changed: start over on the list this visit walks.
          node = list->head.next;
          continue;
        }
      }
      node = node->next;
    }
  } else if (!g_quit.load()) {
    // An exact name from the first sibling: only the index's objects of that name.
    const bool indexed = !prefix && first && !first->prev && first->parent && index_usable();
    for (SceneObject* o = indexed ? obj_index_find(first->parent, component) : first; o;
         o = indexed ? obj_index_next(o) : o->next) {
      if (std::strncmp(o->name, component, n) != 0) continue;
      if (!prefix && std::strlen(o->name) != n) continue;
      std::strcpy(request->pattern, rest);
      if (scene_walk(o->first_child, request) == 0) result = 0;
      if (stopped_busy(request)) break;
    }
  }
  std::strcpy(request->pattern, full);
  return result;
}

int scene_walk_siblings(SceneObject* first, SceneRequest* request) {
  const char* pattern = request->pattern;
  if (!first && pattern[0] != '@') return 0;
  int result = 0;
  auto apply = request->apply;
  if (!apply) return 0;

  if (pattern[0] == '@') {
    char text[REQUEST_PATTERN_BYTES];
    std::strncpy(text, pattern + 1, sizeof(text) - 1);
    text[sizeof(text) - 1] = 0;
    char* star = std::strchr(text, '*');
    if (star) *star = 0;
    size_t n = std::strlen(text);
    RenderList* list = alias_list(request);
    for (RenderNode* node = list->head.next; node;) {
      SceneObject* o = node->object;
      if (o && alias_matches(o, text, n, star != nullptr)) {
        if (apply == req_delete) {
          if (apply(o, request)) {
            result = 1;
            node = list->head.next;
            continue;
          }
        } else {
          if (apply(o, request)) result = 1;
          if (stopped_busy(request)) break;
          if (o->first_child && o->relative && apply != choice_track_mouse)
            if (walk_subtree(o, request)) result = 1;
          if (stopped_busy(request)) break;
        }
      }
      node = node->next;
    }
    return result;
  }

  const char* star = std::strchr(pattern, '*');
  size_t n = star ? size_t(star - pattern) : std::strlen(pattern);
  uint32_t sum = star ? 0 : str_byte_sum(pattern);
  // An exact name from the first sibling visits only the index's objects of that name, in
  // sibling order, as the walk over every sibling would reach them.
  const bool indexed = !star && first && !first->prev && first->parent && index_usable();
  auto after = [indexed](SceneObject* o) { return indexed ? obj_index_next(o) : o->next; };
  for (SceneObject* o = indexed ? obj_index_find(first->parent, pattern) : first; o;) {
    if (request->apply == req_noop) break;
    bool match = star ? std::strncmp(o->name, pattern, n) == 0
                      : o->name_hash == sum && std::strcmp(o->name, pattern) == 0;
    if (!match) {
      o = after(o);
      continue;
    }
    if (apply == req_delete) {
      SceneObject* next = after(o);
      result = apply(o, request);
      o = next;
      continue;
    }
    if (apply == choice_track_mouse) {
      if (apply(o, request)) result = 1;
    } else {
      if (apply(o, request)) result = 1;
      if (stopped_busy(request)) break;
      if (o->first_child && (o->relative || request->all) && apply != req_set_alias &&
          apply != req_call_request)
        if (walk_subtree(o, request)) result = 1;
    }
    if (stopped_busy(request)) break;
    o = after(o);
  }
  return result;
}

// ---- Deletion ----

int obj_delete(SceneObject* object, int id) {
  if (id == -1 || !object || object->locked) return 0;
  obj_delete_children(object->first_child);
  object->first_child = nullptr;
  object->last_child = nullptr;
  SceneObject* parent = object->parent;
  if (!parent) return 1;  // a ROOT stays
  // The object's own parent (for a top-level object, the ROOT of the tree that holds it,
  // which may not be the caller's) gives up its link.
  if (object->next) object->next->prev = object->prev;
  if (object->prev)
    object->prev->next = object->next;
  else
    parent->first_child = object->next;
  if (parent->last_child == object) parent->last_child = object->next ? nullptr : object->prev;
  obj_free(object);
  return 1;
}

void obj_delete_children(SceneObject* first) {
  SceneObject* o = first;
  while (o) {
    SceneObject* next = o->next;
    o->locked = 0;
    obj_delete_children(o->first_child);
    o->first_child = nullptr;
    o->last_child = nullptr;
    if (o->parent && o->parent->first_child == o) o->parent->first_child = nullptr;
    if (o->parent && o->parent->last_child == o) o->parent->last_child = nullptr;
    obj_free(o);
    o = next;
  }
}

// ---- Borrow record ----

// One pair of the record: `borrower` holds something of `owner`'s. Each pair is linked into
// the owner's lent list and the borrower's borrowed list, so either side unlinks it at once.
struct Borrow {
  SceneObject* owner;
  SceneObject* borrower;
  Borrow *lent_prev, *lent_next;
  Borrow *borrowed_prev, *borrowed_next;
};

namespace {

// A pair could not be recorded (no memory): from then on frees look at every object.
bool g_borrows_incomplete = false;

// The objects whose things `object` holds, or that it names as neighbours, the object itself
// left out; at most `max`, duplicates kept. The screen's window is a ROOT's, and a ROOT never
// goes through obj_free (the window's owner may even be a ROOT that is gone): it is left out.
int owners_held(const SceneObject* object, SceneObject** out, int max) {
  const SceneHooks& h = g_scene_hooks;
  SceneObject* found[13] = {
      object->proxy ? object->proxy->owner : nullptr,
      object->image ? object->image->owner : nullptr,
      object->sprite && object->sprite->image ? object->sprite->image->owner : nullptr,
      object->sprite && object->sprite->render_target ? object->sprite->render_target->owner
                                                      : nullptr,
      object->text && h.text_owner ? h.text_owner(object->text) : nullptr,
      object->window && object->window != &g_root_window ? object->window->owner : nullptr,
      object->camera ? object->camera->owner : nullptr,
      object->sound && h.sound_owner ? h.sound_owner(object->sound) : nullptr,
      object->process ? object->process->owner : nullptr,
      object->up,
      object->down,
      object->left,
      object->right,
  };
  int n = 0;
  for (SceneObject* owner : found)
    if (owner && owner != object && n < max) out[n++] = owner;
  return n;
}

bool recorded(const SceneObject* owner, const SceneObject* borrower) {
  for (const Borrow* b = borrower->borrowed; b; b = b->borrowed_next)
    if (b->owner == owner) return true;
  return false;
}

void borrow_unlink(Borrow* b) {
  if (b->lent_prev)
    b->lent_prev->lent_next = b->lent_next;
  else
    b->owner->lent = b->lent_next;
  if (b->lent_next) b->lent_next->lent_prev = b->lent_prev;
  if (b->borrowed_prev)
    b->borrowed_prev->borrowed_next = b->borrowed_next;
  else
    b->borrower->borrowed = b->borrowed_next;
  if (b->borrowed_next) b->borrowed_next->borrowed_prev = b->borrowed_prev;
  mem_free(b);
}

// The object goes (or is made anew): every pair it is part of goes with it.
void borrows_drop_all(SceneObject* object) {
  while (object->lent) borrow_unlink(object->lent);
  while (object->borrowed) borrow_unlink(object->borrowed);
}

// What obj_drop_shared or a neighbour link would let go of: `other` holds something of
// `owner`'s.
[[maybe_unused]] bool holds_from(const SceneObject* other, const SceneObject* owner) {
  SceneObject* owners[13];
  const int n = owners_held(other, owners, 13);
  for (int i = 0; i < n; i++)
    if (owners[i] == owner) return true;
  return false;
}

void drop_neighbour(SceneObject* other, const SceneObject* object) {
  if (other->up == object) other->up = nullptr;
  if (other->down == object) other->down = nullptr;
  if (other->left == object) other->left = nullptr;
  if (other->right == object) other->right = nullptr;
}

}  // namespace

void obj_note_borrows(SceneObject* object) {
  if (!object) return;
  SceneObject* owners[13];
  const int n = owners_held(object, owners, 13);
  for (int i = 0; i < n; i++) {
    SceneObject* owner = owners[i];
    if (recorded(owner, object)) continue;
    Borrow* b = mem_new<Borrow>();
    if (!b) {
      g_borrows_incomplete = true;
      continue;
    }
    b->owner = owner;
    b->borrower = object;
    b->lent_next = owner->lent;
    if (owner->lent) owner->lent->lent_prev = b;
    owner->lent = b;
    b->borrowed_next = object->borrowed;
    if (object->borrowed) object->borrowed->borrowed_prev = b;
    object->borrowed = b;
  }
}

void obj_each_borrower(SceneObject* owner, void (*visit)(SceneObject* other, void* data),
                       void* data) {
  if (!owner || !visit) return;
  if (g_borrows_incomplete) {
    for (RenderList& list : g_render_lists)
      for (RenderNode* node = list.head.next; node; node = node->next)
        if (node->object && node->object != owner) visit(node->object, data);
    return;
  }
  for (Borrow* b = owner->lent; b;) {
    Borrow* next = b->lent_next;
    visit(b->borrower, data);
    b = next;
  }
}

void obj_forget_references(SceneObject* object) {
#ifndef NDEBUG
  // Checked builds hold the record to the truth: no object outside it holds anything of
  // this object's.
  if (!g_borrows_incomplete) {
    for (RenderList& list : g_render_lists)
      for (RenderNode* node = list.head.next; node; node = node->next) {
        SceneObject* other = node->object;
        if (other && other != object && holds_from(other, object) && !recorded(object, other))
          std::abort();
      }
  }
#endif
  if (g_borrows_incomplete) {
    // Both lists: an object of the other scene may share this object's resources as well.
    for (RenderList& list : g_render_lists) {
      for (RenderNode* node = list.head.next; node; node = node->next) {
        SceneObject* other = node->object;
        if (!other || other == object) continue;
        obj_drop_shared(other, object);
        drop_neighbour(other, object);
      }
    }
    while (object->lent) borrow_unlink(object->lent);
  } else {
    // Each pair goes before its borrower lets go: letting go of a shared Sprite may forget
    // the borrower's own lent pairs, never this object's.
    while (Borrow* b = object->lent) {
      SceneObject* other = b->borrower;
      borrow_unlink(b);
      obj_drop_shared(other, object);
      drop_neighbour(other, object);
    }
  }
  SceneObject* hovered = object;
  g_hover_object.compare_exchange_strong(hovered, nullptr);
}

namespace {

// The object's Sprite shows an image that goes: the Sprite goes (with the record that holds
// it), the image stays its owner's.
void lose_shared_sprite(SceneObject* other) {
  obj_mark_dirty(other);  // its area is drawn again without the image
  Sprite* sprite = other->sprite;
  if (other->proxy && other->proxy->owner == other) {
    obj_forget_references(other);
    other->sprite->owns_image = 0;
    proxy_release(&other->proxy);
    other->sprite = nullptr;
  } else {
    sprite->owns_image = 0;
    if (other->scrollbar) {
      scrollbar_release(&other->scrollbar);
      other->sprite = nullptr;
    } else {
      sprite_drop(&other->sprite);
    }
    other->sprite = nullptr;
  }
  other->on_activate = obj_cb_idle;
  other->on_draw = obj_cb_idle;
}

}  // namespace

namespace {

struct ForgetImage {
  SceneObject* owner;
  const Image* image;
};

void forget_image_in(SceneObject* other, void* data) {
  const ForgetImage& f = *static_cast<const ForgetImage*>(data);
  if (other == f.owner) return;
  int dropped = 0;
  if (other->image == f.image) {
    other->image = nullptr;
    dropped = 1;
  }
  if (other->sprite && other->sprite->image == f.image && other->sprite->owner != f.owner) {
    lose_shared_sprite(other);
    dropped = 1;
  }
  if (other->sprite && other->sprite->render_target == f.image)
    other->sprite->render_target = nullptr;
  if (dropped) other->saveable = 0;
}

}  // namespace

void obj_forget_image(SceneObject* owner, const Image* image) {
  if (!image) return;
  ForgetImage f{owner, image};
  if (owner && image->owner == owner) {
    // Only the owner's borrowers can hold its image.
    obj_each_borrower(owner, forget_image_in, &f);
    return;
  }
  // An image nobody owns: any object may show it.
  for (RenderList& list : g_render_lists)
    for (RenderNode* node = list.head.next; node; node = node->next)
      if (node->object) forget_image_in(node->object, &f);
}

void obj_drop_shared(SceneObject* other, SceneObject* owner) {
  const SceneHooks& h = g_scene_hooks;
  int dropped = 0;
  if (other->proxy && other->proxy->owner == owner) {
    other->proxy = nullptr;
    dropped = 1;
  }
  if (other->image && other->image->owner == owner) {
    other->image = nullptr;
    dropped = 1;
  }
  Sprite* sprite = other->sprite;
  if (sprite && sprite->image && sprite->image->owner == owner && sprite->owner != owner) {
    lose_shared_sprite(other);
    dropped = 1;
  }
  if (other->sprite && other->sprite->render_target &&
      other->sprite->render_target->owner == owner)
    other->sprite->render_target = nullptr;
  if (other->text && h.text_owner && h.text_owner(other->text) == owner) {
    other->text = nullptr;
    dropped = 1;
  }
  if (other->window && other->window->owner == owner) {
    other->window = nullptr;
    dropped = 1;
  }
  if (other->camera && other->camera->owner == owner) {
    other->camera = nullptr;
    dropped = 1;
  }
  if (other->sound && h.sound_owner && h.sound_owner(other->sound) == owner) {
    other->sound = nullptr;
    dropped = 1;
  }
  if (other->process && other->process->owner == owner) {
    other->process = nullptr;
    dropped = 1;
  }
  if (dropped) other->saveable = 0;
}

void obj_free(SceneObject* object) {
  if (!object) return;
  const SceneHooks& h = g_scene_hooks;
  obj_forget_references(object);
  obj_mark_dirty(object);
  if (object->proxy && object->proxy->owner == object) {
    proxy_release(&object->proxy);
    object->sprite = nullptr;  // the proxy owned the Sprite
  }
  if (object->glyphs) {
    for (int* g = object->glyphs; *g; g++)
      if (h.glyph_cache_remove) h.glyph_cache_remove(*g);
    mem_free(object->glyphs);
    object->glyphs = nullptr;
  }
  if (object->scrollbar) {
    scrollbar_release(&object->scrollbar);
    object->sprite = nullptr;  // the thumb belonged to the scroll bar
  }
  if (object->image && object->image->owner == object) {
    if (object->image->release)
      object->image->release(&object->image);
    else
      image_release(&object->image);
  }
  // The cube's Sprite is the cube's: cube_release frees it.
  if (object->sprite && object->sprite->owner == object &&
      !(object->cube && object->cube->sprite == object->sprite)) {
    sprite_drop(&object->sprite);
  }
  if (object->text && h.text_owner && h.text_owner(object->text) == object) {
    if (h.text_free) h.text_free(&object->text);
    object->sound = nullptr;  // a text's channel belongs to the text
  }
  if (object->window && object->window->owner == object) {
    mem_free(object->window);
    object->window = nullptr;
  }
  if (object->camera && object->camera->owner == object) {
    mem_free(object->camera);
    object->camera = nullptr;
  }
  if (object->sound && h.sound_owner && h.sound_owner(object->sound) == object &&
      h.sound_release)
    h.sound_release(&object->sound);
  if (object->process && object->process->owner == object)
    process_release(obj_root_id(object), &object->process);
  if (object->movie && h.movie_owner && h.movie_owner(object->movie) == object && h.movie_close)
    h.movie_close(&object->movie);
  if (object->cube) cube_release(&object->cube);
  if (object->on_draw == obj_draw_backlog && h.backlog_reset_view) h.backlog_reset_view();
  object->sprite = nullptr;
  if (object->effect && object->on_effect_release) object->on_effect_release(object, 1);
  mem_free(object->trail.copies);
  object->trail.copies = nullptr;
  tween_free_fade(object);
  tween_free_move(object);
  tween_free_zoom(object);
  tween_free_rotate(object);
  tween_free_shake(object);
  tween_free_transition(object);
  render_list_remove(object);
  index_remove(object);
  borrows_drop_all(object);
  g_freed_count++;
  std::memset(object, 0, sizeof(SceneObject));
  mem_free(object);
}

int obj_delete_deferred(SceneObject* object) {
  if (!object || !object->disused || object->locked) return 0;
  g_deleting.store(1);
  SceneRequest test{};
  test.apply = req_wait_test;
  test.result = 1;
  bool busy = req_wait_test(object, &test) != 0;
  auto open = [](Handle g) { return gate_absent(g) || event_is_set(g); };
  if (busy || !open(g_request_gate) || !open(g_walk_gate) || !open(g_delete_gate)) {
    g_deleting.store(0);
    return 0;
  }
  // The render thread never waits on a gate: each is taken in one step or the deletion is
  // left for the next frame.
  if (!gate_absent(g_delete_gate) && !event_try_take(g_delete_gate)) {
    g_deleting.store(0);
    return 0;
  }
  int deleted = 0;
  if (gate_absent(g_request_gate) || event_try_take(g_request_gate)) {
    deleted = obj_delete(object, obj_root_id(object));
    gate_open(g_request_gate);
  }
  gate_open(g_delete_gate);
  g_deleting.store(0);
  return deleted;
}
