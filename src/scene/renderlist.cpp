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
void sort_list(RenderList* list) {
  RenderNode* first = list->head.next;
  if (!first || !first->next) return;
  for (RenderNode* node = first->next; node; node = node->next) {
    SceneObject* object = node->object;
    RenderNode* hole = node;
    while (hole != first && before(object, hole->prev->object)) {
      hole->object = hole->prev->object;
      hole = hole->prev;
    }
    hole->object = object;
  }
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
  node->object = object;
  RenderNode* last = &list->head;
  while (last->next) last = last->next;
  last->next = node;
  node->prev = last;
  list->sorted = 0;
  list->first_visible = nullptr;
  return 1;
}

int render_list_remove(SceneObject* object) {
  for (RenderList& list : g_render_lists) {
    for (RenderNode* node = list.head.next; node; node = node->next) {
      if (node->object != object) continue;
      node->prev->next = node->next;
      if (node->next) node->next->prev = node->prev;
      std::memset(node, 0, sizeof(RenderNode));
      mem_free(node);
      render_list_head()->first_visible = nullptr;
      return 1;
    }
  }
  return 0;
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
        hole->object = hole->prev->object;
        hole = hole->prev;
      }
      hole->object = object;
    }
  }
  list->sorted = 0;
  render_list_head()->first_visible = nullptr;
}

RenderNode* render_list_last_saveable() {
  RenderList* list = render_list_head();
  RenderNode* last = &list->head;
  while (last->next) last = last->next;
  for (RenderNode* node = last; node && node != &list->head; node = node->prev)
    if (node->object && !node->object->not_saved) return node;
  return &list->head;
}
