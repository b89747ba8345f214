#include <cstring>

#include "scene/object.h"
#include "scene/tween.h"

namespace {

// The text of the string variable `name` (sigil included), or null for a missing variable or
// one that holds a number. Variables reach the scene through the tweens' variable hook.
const char* variable_text(const char* name) {
  double number = 0;
  const char* text = nullptr;
  if (!g_tween_hooks.var_value || !g_tween_hooks.var_value(name, &number, &text)) return nullptr;
  return text;
}

bool is_variable(const char* text) { return *text == '$' || *text == '#'; }

// The first object of the current render list whose alias is exactly the n bytes at `alias`;
// an empty alias names nothing.
SceneObject* find_exact(const char* alias, size_t n) {
  if (!alias || n == 0) return nullptr;
  for (RenderNode* node = render_list_head()->head.next; node; node = node->next) {
    SceneObject* o = node->object;
    if (o && o->alias[0] && std::strlen(o->alias) == n && std::strncmp(o->alias, alias, n) == 0)
      return o;
  }
  return nullptr;
}

}  // namespace

SceneObject* obj_find_alias(const char* text) {
  if (!text || !*text) return nullptr;
  RenderList* list = render_list_head();
  if (const char* star = std::strchr(text, '*')) {
    size_t n = size_t(star - text);
    for (RenderNode* node = list->head.next; node; node = node->next) {
      SceneObject* o = node->object;
      if (o && o->alias[0] && std::strncmp(o->alias, text, n) == 0) return o;
    }
    return nullptr;
  }
  const char* slash = std::strchr(text, '/');
  if (!slash) {
    const char* alias = is_variable(text) ? variable_text(text) : text;
    return alias ? find_exact(alias, std::strlen(alias)) : nullptr;
  }
  size_t n = size_t(slash - text);
  SceneObject* o = nullptr;
  if (is_variable(text)) {
    char name[OBJ_NAME_BYTES];
    if (n >= sizeof(name)) return nullptr;
    std::memcpy(name, text, n);
    name[n] = 0;
    const char* alias = variable_text(name);
    if (alias) o = find_exact(alias, std::strlen(alias));
  } else {
    o = find_exact(text, n);
  }
  return o ? obj_find_path(o->first_child, slash + 1) : nullptr;
}
