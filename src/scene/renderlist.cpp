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

// Stable insertion sort by (z_order, creation_seq) that moves objects between nodes and
// leaves the nodes linked as they are; a list that is nearly in order costs one pass.
// Puts an object into a node; the object keeps the node it is in.
void place(RenderNode* node, SceneObject* object) {
  node->object = object;
  if (object) object->node = node;
}

void sort_list(RenderList* list) {
  RenderNode* first = list->head.next;
  if (!first || !first->next) return;
  for (RenderNode* node = first->next; node; node = node->next) {
    SceneObject* object = node->object;
    RenderNode* hole = node;
    while (hole != first && before(object, hole->prev->object)) {
      place(hole, hole->prev->object);
      hole = hole->prev;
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
  std::memset(node, 0, sizeof(RenderNode));
  mem_free(node);
  render_list_head()->first_visible = nullptr;
  return 1;
}

void render_list_sort(int snapshot) {
  RenderList* list = snapshot ? &g_render_lists[0] : render_list_head();
  if (list->sorted) return;
  if (!list->head.next || !list->head.next->next) return;
  sort_list(list);
  list->sorted = 1;
  render_list_head()->first_visible = nullptr;
}

void render_list_sort_by_creation() {
  RenderList* list = &g_render_lists[0];
  RenderNode* first = list->head.next;
  if (first) {
    for (RenderNode* node = first->next; node; node = node->next) {
      SceneObject* object = node->object;
      RenderNode* hole = node;
      while (hole != first && object->creation_seq < hole->prev->object->creation_seq) {
        place(hole, hole->prev->object);
        hole = hole->prev;
      }
      place(hole, object);
    }
  }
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
