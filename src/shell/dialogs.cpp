/*
 * Asks a yes-or-no question in a modal GTK warning dialog and returns the answer as a future. The
 * dialog is built by a job posted to the main thread, and the promise is set once: by the response
 * handler or, failing that, when the dialog object is freed.
 */
#include "dialogs.h"

#include <gtk/gtk.h>

#include <memory>

#include "runtime.h"
#include "ui_state.h"

namespace dialogs {

namespace {
// The answered flag keeps the promise from being set twice, which std::promise rejects with an
// exception.
struct Question {
  std::shared_ptr<std::promise<bool>> answer;
  bool answered = false;
};
}  // namespace

std::future<bool> confirm(std::string text, std::string ok, std::string cancel) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  shell::post_main([answer, text = std::move(text), ok = std::move(ok), cancel = std::move(cancel)] {
    GtkWindow* parent = shell::ui().window;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quenlor Mail");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Focus goes to the affirmative button, so Enter picks it.
    if (GtkWidget* affirmative = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT))
      gtk_widget_grab_focus(affirmative);
    // The question lives as long as the dialog object; its handler cannot run once the dialog is disposed.
    auto* question = new Question{answer};
    g_object_set_data_full(G_OBJECT(dialog), "quenlor-question", question, [](gpointer data) {
      auto* q = static_cast<Question*>(data);
      if (!q->answered) q->answer->set_value(false);  // destroyed without an answer
      delete q;
    });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* q = static_cast<Question*>(data);
                       if (!q->answered) {
                         q->answered = true;
                         // Any other response, including the one a window close sends, gives
                         // false.
                         q->answer->set_value(response == GTK_RESPONSE_ACCEPT);
                       }
                       // Destroying the dialog frees the Question through the destroy notify
                       // above; answered is already true by then, so it sets nothing.
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     question);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return future;
}

}  // namespace dialogs
