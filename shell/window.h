// Vantrel's library window: a list of albums and files, and quelmor runs over them.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

// Makes the main window (titled "Vantrel") with `paths` (files or folders) added to its list.
// The window owns everything it runs; a run still going is cancelled when it is destroyed.
GtkWidget* createLibraryWindow(const std::vector<std::string>& paths);

// The text of the window's message bar, empty when none shows.
std::string libraryWindowMessage(GtkWidget* window);
