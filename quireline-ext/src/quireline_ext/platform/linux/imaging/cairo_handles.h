// Owners for the cairo and GObject handles the module's composers hold.
#pragma once

#include <cairo.h>
#include <glib-object.h>

#include <memory>

namespace quireline::imaging {

struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { if (s) cairo_surface_destroy(s); }
};
struct ContextDestroy {
  void operator()(cairo_t* c) const { if (c) cairo_destroy(c); }
};
// Takes an untyped pointer so that one deleter serves every GObject type; it drops a single
// reference, and the object lives on while others hold one.
struct GObjectUnref {
  void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { if (e) g_error_free(e); }
};

using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDestroy>;
// Wrap only a reference the caller owns: a borrowed pointer would be released once too often.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace quireline::imaging
