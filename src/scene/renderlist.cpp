#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "core/system.h"
#include "scene/object.h"

RenderList g_render_lists[2];

namespace {

bool before(const SceneObject* a, const SceneObject* b) {
  if (a->z_order != b->z_order) return a->z_order < b->z_order;
  return a->creation_seq < b->creation_seq;
}

bool created_before(const SceneObject* a, const SceneObject* b) {
  return a->creation_seq < b->creation_seq;
}

// Puts an object into a node; the object keeps the node it is in.
void place(RenderNode* node, SceneObject* object) {
  node->object = object;
  if (object) object->node = node;
}

// The objects of a list in its order, sorted as a whole and put back node by node; false
// (the list as it was) without memory for them.
bool sort_whole(RenderList* list, bool (*less)(const SceneObject*, const SceneObject*)) {
  size_t count = 0;
  for (RenderNode* node = list->head.next; node; node = node->next) count++;
  SceneObject** objects = static_cast<SceneObject**>(mem_alloc_unzeroed(count * sizeof(SceneObject*)));
  if (!objects) return false;
  size_t i = 0;
  for (RenderNode* node = list->head.next; node; node = node->next) objects[i++] = node->object;
  std::stable_sort(objects, objects + count, less);
  i = 0;
  for (RenderNode* node = list->head.next; node; node = node->next) place(node, objects[i++]);
  mem_free(objects);
  return true;
}

// Stable sort by `less` that moves objects between nodes and leaves the nodes linked as
// they are. A list that is nearly in order (a frame's few new objects) costs one pass of
// insertion; one far from it (objects of many depths made at once, a list put in creation
// order for a save) is sorted as a whole once the insertion has moved more objects than a
// few per node, so no order costs more than n log n.
void sort_nodes(RenderList* list, bool (*less)(const SceneObject*, const SceneObject*)) {
  RenderNode* first = list->head.next;
  if (!first || !first->next) return;
  size_t visited = 1, moves = 0;
  bool whole = true;
  for (RenderNode* node = first->next; node; node = node->next) {
    visited++;
    if (whole && moves > 4 * visited + 64) {
      if (sort_whole(list, less)) return;
      whole = false;
    }
    SceneObject* object = node->object;
    RenderNode* hole = node;
    while (hole != first && less(object, hole->prev->object)) {
      place(hole, hole->prev->object);
      hole = hole->prev;
      moves++;
    }
    place(hole, object);
  }
}

// The last node of a list, as the list keeps it (a list cleared as a whole has none).
RenderNode* tail_of(RenderList* list) {
  if (!list->head.next) list->last = nullptr;
  return list->last ? list->last : &list->head;
}

}  // namespace

RenderList* render_list_head() {
  return &g_render_lists[g_state.load() == STATE_SYSTEM_SCRIPT ? 1 : 0];
}

int render_list_add(SceneObject* object) {
  RenderList* list = render_list_head();
  RenderNode* node = mem_new<RenderNode>();
  if (!node) return 0;
  node->in_use = 1;
  node->list = list;
  place(node, object);
  RenderNode* last = tail_of(list);
  last->next = node;
  node->prev = last;
  list->last = node;
  // The newest object stays known: creation numbers only grow, so the one this list
  // numbered last is its newest even when the one before was not known.
  if (object) {
    if (last == &list->head || (list->newest && object->creation_seq > list->newest->creation_seq) ||
        (!list->newest && object->creation_seq == list->creation_counter))
      list->newest = object;
  }
  list->sorted = 0;
  list->first_visible = nullptr;
  return 1;
}

int render_list_remove(SceneObject* object) {
  if (!object) return 0;
  RenderNode* node = object->node;
  if (!node || node->object != object || !node->list) {
    // An object that does not know its node (added twice, its node since taken): the
    // lists are searched, list 0 first.
    node = nullptr;
    for (RenderList& list : g_render_lists) {
      for (RenderNode* n = list.head.next; n && !node; n = n->next) {
        if (n->object != object) continue;
        node = n;
        node->list = &list;
      }
    }
    if (!node) return 0;
  }
  RenderList* list = node->list;
  node->prev->next = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->last = node->prev == &list->head ? nullptr : node->prev;
  if (object->node == node) object->node = nullptr;
  if (list->newest == object) list->newest = nullptr;
  std::memset(node, 0, sizeof(RenderNode));
  mem_free(node);
  render_list_head()->first_visible = nullptr;
  return 1;
}

void render_list_sort(int snapshot) {
  RenderList* list = snapshot ? &g_render_lists[0] : render_list_head();
  if (list->sorted) return;
  if (!list->head.next || !list->head.next->next) return;
  sort_nodes(list, before);
  list->sorted = 1;
  render_list_head()->first_visible = nullptr;
}

void render_list_sort_by_creation() {
  RenderList* list = &g_render_lists[0];
  sort_nodes(list, created_before);
  list->sorted = 0;
  render_list_head()->first_visible = nullptr;
}

RenderNode* render_list_last_saveable() {
  RenderList* list = render_list_head();
  RenderNode* last = tail_of(list);
  for (RenderNode* node = last; node && node != &list->head; node = node->prev)
    if (node->object && !node->object->not_saved) return node;
  return &list->head;
}

SceneObject* render_list_newest_saveable() {
  RenderList* list = render_list_head();
  if (list->newest && !list->newest->not_saved) return list->newest;
  // The list is searched, learning its newest object on the way.
  SceneObject* newest = nullptr;
  SceneObject* best = nullptr;
  for (RenderNode* n = list->head.next; n; n = n->next) {
    SceneObject* o = n->object;
    if (!o) continue;
    if (!newest || o->creation_seq > newest->creation_seq) newest = o;
    if (!o->not_saved && (!best || o->creation_seq > best->creation_seq)) best = o;
  }
  list->newest = newest;
  return best;
}
