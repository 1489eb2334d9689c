/*
 * Names a JSON value's kind for error texts by testing its held type.
 */
#include "moxmarshal/ArgumentTraits.h"

namespace moxmarshal {

const char* VariantKindName(const VariantPtr& v) {
  namespace ser = moxcore::serialization;
  // Must come first, since the later tests dereference v.
  if (!v) return "missing";
  if (ser::IsNull(*v) || v->empty()) return "null";
  if (v->type() == typeid(bool)) return "boolean";
  // Both integer types share one name.
  if (v->type() == typeid(int64_t) || v->type() == typeid(uint64_t)) return "integer";
  if (v->type() == typeid(double)) return "number";
  if (v->type() == typeid(std::string)) return "string";
  if (ser::IsArray(*v)) return "array";
  if (ser::IsObject(*v)) return "object";
  return "unknown";
}

}  // namespace moxmarshal
