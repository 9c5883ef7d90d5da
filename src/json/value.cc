/*
 * Looks up object members by name without copying: the pointers returned lead into the value's own
 * map and last no longer than the member.
 */
#include "json/value.h"

namespace tarnwick::json {

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Object& object = as_object();
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

const std::string* Value::find_string(std::string_view name) const {
  const Value* member = find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace tarnwick::json
