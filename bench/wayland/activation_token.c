// Prints an xdg-activation token that the compositor on WAYLAND_DISPLAY issued, as a launcher or a tray host
// would hand one to the program it activates. Built and used by bench/wayland/window.
#include <stdio.h>
#include <string.h>
#include <wayland-client.h>
#include "xdg-activation-v1-client-protocol.h"
static struct xdg_activation_v1* act;
static char* got;
static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
  if (strcmp(iface, xdg_activation_v1_interface.name) == 0) act = wl_registry_bind(r, name, &xdg_activation_v1_interface, 1);
}
static void global_remove(void* d, struct wl_registry* r, uint32_t name) {}
static const struct wl_registry_listener rl = {global, global_remove};
static void done(void* d, struct xdg_activation_token_v1* t, const char* token) { got = strdup(token); }
static const struct xdg_activation_token_v1_listener tl = {done};
int main(void) {
  struct wl_display* dpy = wl_display_connect(NULL);
  if (!dpy) return 1;
  struct wl_registry* reg = wl_display_get_registry(dpy);
  wl_registry_add_listener(reg, &rl, NULL);
  wl_display_roundtrip(dpy);
  if (!act) return 2;
  struct xdg_activation_token_v1* t = xdg_activation_v1_get_activation_token(act);
  xdg_activation_token_v1_add_listener(t, &tl, NULL);
  xdg_activation_token_v1_set_app_id(t, "com.quenlor.mail");
  xdg_activation_token_v1_commit(t);
  while (!got && wl_display_dispatch(dpy) != -1) {}
  if (!got) return 3;
  puts(got);
  return 0;
}
