#include <cstring>

#include "scene/object.h"

SceneObject* obj_find_alias(const char* text) {
  if (!text || !*text) return nullptr;
  RenderList* list = render_list_head();
  const char* star = std::strchr(text, '*');
  const char* slash = std::strchr(text, '/');
  if (star) {
    size_t n = size_t(star - text);
    for (RenderNode* node = list->head.next; node; node = node->next) {
      SceneObject* o = node->object;
      if (o && o->alias[0] && std::strncmp(o->alias, text, n) == 0) return o;
    }
    return nullptr;
  }
  size_t n = slash ? size_t(slash - text) : std::strlen(text);
  for (RenderNode* node = list->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    if (!o || !o->alias[0] || std::strlen(o->alias) != n || std::strncmp(o->alias, text, n) != 0)
      continue;
    return slash ? obj_find_path(o->first_child, slash + 1) : o;
  }
  return nullptr;
}
