// Owning pointers for GMime's objects: the reference is dropped when the pointer goes. For the mime part's
// own files; its public header shows no GMime type.
#pragma once

#include <glib-object.h>

#include <memory>

namespace mime {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

}  // namespace mime
