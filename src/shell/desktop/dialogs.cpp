#include "shell/desktop/dialogs.h"

#include <gtk/gtk.h>

#include <memory>

#include "shell/desktop/desktop.h"
#include "shell/runtime.h"
#include "shell/ui_state.h"

namespace dialogs {

namespace {
struct Question {
  std::shared_ptr<std::promise<bool>> answer;
  bool answered = false;
};

using Picked = std::optional<std::vector<files::Picked>>;
struct Choice {
  std::shared_ptr<std::promise<Picked>> answer;
  bool answered = false;
};

struct Saving {
  std::function<void(std::optional<files::Picked>)> done;
  bool answered = false;
};

// The chooser's files: local paths, or URIs for files the desktop reaches otherwise.
std::vector<files::Picked> chosen(GtkFileChooser* chooser) {
  std::vector<files::Picked> out;
  GSList* list = gtk_file_chooser_get_files(chooser);
  for (GSList* l = list; l; l = l->next) {
    GFile* file = G_FILE(l->data);
    if (gchar* path = g_file_get_path(file)) {
      out.push_back({files::Picked::Kind::Path, path});
      g_free(path);
    } else if (gchar* uri = g_file_get_uri(file)) {
      out.push_back({files::Picked::Kind::Url, uri});
      g_free(uri);
    }
  }
  g_slist_free_full(list, g_object_unref);
  return out;
}
}  // namespace

std::future<bool> confirm(std::string text, std::string ok, std::string cancel) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  shell::post_main([answer, text = std::move(text), ok = std::move(ok), cancel = std::move(cancel)] {
    GtkWindow* parent = shell::ui().window;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quenlor Mail");
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_ACCEPT);
    // The one question asked this way removes something: its button is drawn as a destructive one, and the
    // safe answer is the default and has the focus, so that Enter keeps what would be removed.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    if (GtkWidget* affirmative = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT))
      gtk_style_context_add_class(gtk_widget_get_style_context(affirmative),
                                  GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    if (GtkWidget* negative = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
      gtk_widget_grab_focus(negative);
    // A screen reader reads the question once, from the dialog's label: a description of the same text would
    // have it read twice.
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
                         q->answer->set_value(response == GTK_RESPONSE_ACCEPT);
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     question);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return future;
}

std::future<std::optional<std::vector<files::Picked>>> open_files() {
  auto answer = std::make_shared<std::promise<Picked>>();
  auto future = answer->get_future();
  shell::post_main([answer] {
    // The buttons speak the interface's language, as the save dialog's do.
    const std::string cancel = desktop::tr("_Abbrechen", "_Cancel");
    const std::string open = desktop::tr("_Öffnen", "_Open");
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(nullptr, shell::ui().window, GTK_FILE_CHOOSER_ACTION_OPEN, cancel.c_str(),
                                    GTK_RESPONSE_CANCEL, open.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* choice = new Choice{answer};
    g_object_set_data_full(G_OBJECT(dialog), "quenlor-choice", choice, [](gpointer data) {
      auto* c = static_cast<Choice*>(data);
      if (!c->answered) c->answer->set_value(std::nullopt);  // destroyed without an answer: cancelled
      delete c;
    });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* c = static_cast<Choice*>(data);
                       if (!c->answered) {
                         c->answered = true;
                         Picked result;
                         if (response == GTK_RESPONSE_ACCEPT) result = chosen(GTK_FILE_CHOOSER(d));
                         c->answer->set_value(std::move(result));
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     choice);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return future;
}

std::string save_folder(const char* downloads, const char* home) {
  if (downloads && *downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  if (home && *home && g_file_test(home, G_FILE_TEST_IS_DIR)) return home;
  return {};
}

void save_file(std::string suggested_name, std::function<void(std::optional<files::Picked>)> done) {
  shell::post_main([name = std::move(suggested_name), done = std::move(done)]() mutable {
    const std::string cancel = desktop::tr("_Abbrechen", "_Cancel");
    const std::string save = desktop::tr("_Speichern", "_Save");
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(nullptr, shell::ui().window, GTK_FILE_CHOOSER_ACTION_SAVE, cancel.c_str(),
                                    GTK_RESPONSE_CANCEL, save.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Never the working directory the program happened to start in: the download folder, else home.
    const std::string folder =
        save_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* saving = new Saving{std::move(done)};
    g_object_set_data_full(G_OBJECT(dialog), "quenlor-saving", saving, [](gpointer data) {
      auto* s = static_cast<Saving*>(data);
      if (!s->answered) s->done(std::nullopt);  // destroyed without an answer: cancelled
      delete s;
    });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* s = static_cast<Saving*>(data);
                       if (!s->answered) {
                         s->answered = true;
                         std::optional<files::Picked> result;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           auto picked = chosen(GTK_FILE_CHOOSER(d));
                           if (!picked.empty()) result = std::move(picked.front());
                         }
                         s->done(std::move(result));
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     saving);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace dialogs
