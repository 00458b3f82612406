#include "shell/desktop/announcer.h"

#include "shell/runtime.h"

namespace announcer {

namespace {
// The label, owned by the window; cleared when the window destroys it.
GtkWidget*& label() {
  static GtkWidget* widget = nullptr;
  return widget;
}
}  // namespace

GtkWidget* wrap(GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  GtkWidget* text = gtk_label_new("");
  gtk_widget_set_opacity(text, 0.0);
  gtk_widget_set_halign(text, GTK_ALIGN_START);
  gtk_widget_set_valign(text, GTK_ALIGN_START);
  gtk_widget_set_can_focus(text, FALSE);
  gtk_widget_set_no_show_all(text, TRUE);  // hidden until there is something to say
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), text);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), text, TRUE);
  label() = text;
  g_signal_connect(text, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { label() = nullptr; }), nullptr);
  gtk_widget_show(overlay);
  return overlay;
}

void announce(std::string text, bool alert) {
  if (text.empty()) return;
  shell::post_main([text = std::move(text), alert] {
    GtkWidget* widget = label();
    if (!widget) return;
    // Screen readers speak an info bar or an alert when it comes into view: hidden first, so that the same
    // text said twice is heard twice.
    gtk_widget_hide(widget);
    gtk_label_set_text(GTK_LABEL(widget), text.c_str());
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) {
      atk_object_set_role(accessible, alert ? ATK_ROLE_ALERT : ATK_ROLE_INFO_BAR);
      atk_object_set_name(accessible, text.c_str());
    }
    gtk_widget_show(widget);
  });
}

}  // namespace announcer
