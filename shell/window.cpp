// The library window: header bar actions, the album list, the album picture, progress and
// the bars that report, all driven by quelmor runs whose JSON lines arrive on the main loop.
#include "shell/window.h"

#include "shell/library.h"
#include "shell/quelmorproc.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace {

using namespace vantrel;

// The order must match the types given to gtk_tree_store_new in build(): nine strings, two
// integers, three doubles. A column added here needs its type added there at the same place.
enum Column {
    COL_NAME,
    COL_FORMAT,
    COL_TRACK,
    COL_ALBUM,
    COL_PEAK,
    COL_CLIP,
    COL_STATE,
    COL_METHOD,
    COL_ERROR,
    COL_TRACK_INDEX,  // -1 on album rows
    // Set on both kinds of row: an album row names itself, a track row its parent. With
    // COL_TRACK_INDEX it leads from a row back to albums_ and tracks_, however the view is sorted.
    COL_ALBUM_INDEX,
    COL_TRACK_DB,  // sort keys
    COL_ALBUM_DB,
    COL_PEAK_VALUE,
    COL_COUNT
};

// One listed file. Its position in tracks_ is its identity in the rows, jobs and selections, so
// entries are added but not removed or moved.
struct Track {
    std::string path;
    // Index into albums_.
    size_t album = 0;
    std::string format;
    Figures figures;
    int changedSteps = 0;  // changed by this session's runs, net of undoing
    std::string error;
    // Kept for later updates of the row. A GtkTreeStore iterator stays valid as long as its row
    // exists, and sorting does not change that.
    GtkTreeIter iter{};
};

// A folder and its files, shown as a parent row. `figures` comes from the album line of a
// measuring or applying run and is emptied by refresh() after a change.
struct Album {
    std::string folder;
    Figures figures;
    // Indices into tracks_, in the order the files were listed; drawPicture numbers its bars by
    // this order, not by the view's sorting.
    std::vector<size_t> tracks;
    GtkTreeIter iter{};
};

// One quelmor run of an operation: an action over the files of one album (or a listing).
struct Job {
    Action action;
    ClipChoice clip = ClipChoice::Lower;
    std::vector<std::string> paths;
    long album = -1;  // the album the run's album line belongs to
};

constexpr const char* kMissing =
    "quelmor was not found: install it, or put it beside Vantrel's own program. Nothing can be measured or changed.";

// The window and everything it does. A button gathers tracks with targets(), jobsFor() turns them
// into one Job per album, and startOperation() queues the jobs. runNext() starts them one at a
// time; onLine() and onProgress() take the output, and onJobDone() leads back to runNext() until
// finishOperation() ends the operation and calls its follow-up, which may start another. `busy_`
// allows one operation at a time. All of it happens on the main loop, so no locks are needed.
class LibraryWindow {
public:
    explicit LibraryWindow(const std::vector<std::string>& paths);
    // Waits for a running quelmor to end, so that none of the handlers given to process_ is called
    // on a deleted object.
    ~LibraryWindow() { process_.stopAndWait(); }
    GtkWidget* window() const { return window_; }
    std::string message() const;

private:
    void build();
    GtkWidget* button(const char* label, const char* tooltip, guint key, GdkModifierType mods,
                      void (*handler)(GtkButton*, gpointer));
    void addPaths(const std::vector<std::string>& paths);
    void showMessage(GtkMessageType type, const std::string& text);
    void updateActions();
    std::vector<size_t> targets(bool wholeAlbums) const;
    std::vector<Job> jobsFor(Action action, ClipChoice clip, const std::vector<size_t>& tracks) const;
    void startOperation(const std::string& what, std::vector<Job> jobs, std::function<void()> then);
    void runNext();
    void onLine(const std::string& text);
    void onJobDone(int status, const std::string& errors);
    bool onProgress(const std::string& piece);
    void showProgress();
    void finishOperation();
    void analyse();
    void apply(Action action);
    void review(Action action, std::vector<size_t> tracks);
    void change(Action action, ClipChoice clip, std::vector<size_t> tracks);
    void undo(std::vector<size_t> tracks);
    void removeTags();
    void refresh(const std::vector<size_t>& tracks);
    void cancel();
    void showOptions();
    void saveOptionsNow();
    void runChooser(GtkWidget* dialog);
    size_t albumFor(const std::string& folder);
    void updateTrackRow(size_t t);
    void updateAlbumRow(size_t a);
    long selectedAlbum() const;
    void drawPicture(cairo_t* cr, int width, int height);

    static void onAddFiles(GtkButton*, gpointer self);
    static void onAddFolder(GtkButton*, gpointer self);
    static void onAnalyse(GtkButton*, gpointer self) { static_cast<LibraryWindow*>(self)->analyse(); }
    static void onApplyTrack(GtkButton*, gpointer self) {
        static_cast<LibraryWindow*>(self)->apply(Action::ApplyTrack);
    }
    static void onApplyAlbum(GtkButton*, gpointer self) {
        static_cast<LibraryWindow*>(self)->apply(Action::ApplyAlbum);
    }
    static void onUndo(GtkButton*, gpointer self);
    static void onRemoveTags(GtkButton*, gpointer self) { static_cast<LibraryWindow*>(self)->removeTags(); }
    static void onCancel(GtkButton*, gpointer self) { static_cast<LibraryWindow*>(self)->cancel(); }
    static void onOptions(GtkButton*, gpointer self) { static_cast<LibraryWindow*>(self)->showOptions(); }

    Options options_;
    // Path of the program, looked up once at start. When empty, the actions stay insensitive and
    // the message bar says why.
    std::string quelmor_;
    QuelmorProcess process_;

    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    // Borrowed: the tree view holds the only reference.
    GtkTreeStore* store_ = nullptr;
    GtkWidget* picture_ = nullptr;
    GtkWidget* messageBar_ = nullptr;
    GtkWidget* messageLabel_ = nullptr;
    GtkWidget* undoBar_ = nullptr;
    GtkWidget* undoLabel_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    // Leaves out cancel_, which is sensitive in just the opposite case.
    std::vector<GtkWidget*> actions_;  // insensitive while a run goes on

    std::vector<Track> tracks_;
    std::vector<Album> albums_;
    // Keyed by canonical path, so a file added twice, or by a relative and an absolute name, keeps
    // one row.
    std::unordered_map<std::string, size_t> byPath_;
    std::map<std::string, size_t> byFolder_;

    // The operation going on: its runs, what follows it, its progress.
    std::deque<Job> jobs_;
    // The run in progress, and after it the last one. onLine() reads its action and album to
    // decide what an output line means.
    Job current_{Action::List, ClipChoice::Lower, {}, -1};
    // Follow-up of the operation, called after a cancelled one too; it checks cancelled_ itself
    // where that matters.
    std::function<void()> then_;
    // Name shown in the status line. onLine() and finishOperation() also compare it with "Adding",
    // so changing that word means changing it there too.
    std::string what_;
    // Counts of files over all jobs of the operation. `total_` stays 0 for listings, whose size is
    // unknown beforehand.
    size_t total_ = 0, done_ = 0, failed_ = 0;
    size_t reached_ = 0;               // the file the progress last showed
    size_t jobDone_ = 0;               // files of the jobs before the current one
    int measuring_ = 0, percent_ = 0;  // the current run's progress lines
    // Files written before the present one, and the last write percentage seen; -1 means that the
    // run has not written yet.
    int written_ = 0, writePercent_ = -1;
    bool busy_ = false, cancelled_ = false;
    // The latest unexpected end of a run, kept until finishOperation() shows it, so the queue goes
    // on after one bad album.
    std::string runErrors_;
    // Tracks that the last change altered, which the undo bar offers to change back.
    std::vector<size_t> lastChanged_;
};

// Makes the path absolute and removes "." and ".." by text alone. Symbolic links are not resolved,
// so a file reached through a link counts as another file.
std::string canonical(const std::string& path) {
    gchar* c = g_canonicalize_filename(path.c_str(), nullptr);
    std::string s = c;
    g_free(c);
    return s;
}

std::string baseName(const std::string& path) {
    gchar* b = g_path_get_basename(path.c_str());
    std::string s = b;
    g_free(b);
    return s;
}

std::string dirName(const std::string& path) {
    gchar* d = g_path_get_dirname(path.c_str());
    std::string s = d;
    g_free(d);
    return s;
}

// Changes ASCII letters only, which leaves the bytes of multi-byte UTF-8 characters as they are.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(g_ascii_toupper(c));
    return s;
}

// build() has to come before the calls that touch widgets, and the options and program path before
// addPaths(), which may start a run at once.
LibraryWindow::LibraryWindow(const std::vector<std::string>& paths) {
    options_ = loadOptions(optionsPath());
    quelmor_ = findQuelmor();
    build();
    if (quelmor_.empty()) showMessage(GTK_MESSAGE_ERROR, kMissing);
    updateActions();
    if (!paths.empty()) addPaths(paths);
}

// Connects the handler with this object as its data. A key of 0 means no shortcut; otherwise the
// shortcut emits "clicked" itself, so it takes the same path as the mouse.
GtkWidget* LibraryWindow::button(const char* label, const char* tooltip, guint key, GdkModifierType mods,
                                 void (*handler)(GtkButton*, gpointer)) {
    GtkWidget* b = gtk_button_new_with_mnemonic(label);
    gtk_widget_set_tooltip_text(b, tooltip);
    g_signal_connect(b, "clicked", G_CALLBACK(handler), this);
    if (key) {
        GtkAccelGroup* accel = GTK_ACCEL_GROUP(g_object_get_data(G_OBJECT(window_), "vantrel-accel"));
        gtk_widget_add_accelerator(b, "clicked", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    return b;
}

void LibraryWindow::build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Vantrel");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 680);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "org.quelmor.Vantrel");
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
    // button() looks the group up under this name, so it must be in place before the first button
    // is made. The window's data takes over the reference created above.
    g_object_set_data_full(G_OBJECT(window_), "vantrel-accel", accel, g_object_unref);

    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), "Vantrel");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), header);

    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    GtkWidget* addFiles = button("Add _Files…", "Add music files to the list (Ctrl+O)", GDK_KEY_o, ctrl, onAddFiles);
    GtkWidget* addFolder =
        button("Add F_older…", "Add folders, one album each (Ctrl+Shift+O)", GDK_KEY_o, ctrlShift, onAddFolder);
    GtkWidget* analyse =
        button("_Analyse", "Measure the track and album loudness (Ctrl+E)", GDK_KEY_e, ctrl, onAnalyse);
    GtkWidget* track = button("Apply _Track", "Level every file on its own (Ctrl+T)", GDK_KEY_t, ctrl, onApplyTrack);
    GtkWidget* album = button("Apply Al_bum", "Level each album as a whole (Ctrl+L)", GDK_KEY_l, ctrl, onApplyAlbum);
    GtkWidget* undo = button("_Undo", "Take back every change made to the files (Ctrl+Z)", GDK_KEY_z, ctrl, onUndo);
    GtkWidget* remove = button("_Remove Tags", "Delete the stored results and undo information (Ctrl+Delete)",
                               GDK_KEY_Delete, ctrl, onRemoveTags);
    GtkWidget* opts = button("O_ptions…", "Method, target, clipping, jobs (Ctrl+,)", GDK_KEY_comma, ctrl, onOptions);
    for (GtkWidget* b : {addFiles, addFolder}) gtk_header_bar_pack_start(GTK_HEADER_BAR(header), b);
    GtkWidget* group = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(group), "linked");
    for (GtkWidget* b : {analyse, track, album}) gtk_box_pack_start(GTK_BOX(group), b, FALSE, FALSE, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(analyse), "suggested-action");
    gtk_header_bar_pack_start(GTK_HEADER_BAR(header), group);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), opts);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), remove);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), undo);
    actions_ = {addFiles, addFolder, analyse, track, album, undo, remove, opts};

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    messageBar_ = gtk_info_bar_new();
    messageLabel_ = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(messageLabel_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(messageLabel_), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(messageBar_))), messageLabel_);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(messageBar_), TRUE);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast.
    g_signal_connect(messageBar_, "response",
                     G_CALLBACK(+[](GtkInfoBar* bar, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(bar)); }), nullptr);
    // Keeps gtk_widget_show_all on the window from revealing an empty bar. It also skips the label
    // inside, which is why showMessage() shows both.
    gtk_widget_set_no_show_all(messageBar_, TRUE);
    gtk_box_pack_start(GTK_BOX(box), messageBar_, FALSE, FALSE, 0);

    undoBar_ = gtk_info_bar_new();
    undoLabel_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(undoLabel_), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(undoBar_))), undoLabel_);
    gtk_info_bar_add_button(GTK_INFO_BAR(undoBar_), "Undo the Change", 1);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(undoBar_), TRUE);
    g_signal_connect(undoBar_, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint response, gpointer data) {
                         auto* self = static_cast<LibraryWindow*>(data);
                         gtk_widget_hide(GTK_WIDGET(bar));
                         // 1 is the id given to the button above; the close button sends another
                         // response and only hides the bar. The list is passed by value, so
                         // clearing lastChanged_ later does not affect the undo.
                         if (response == 1) self->undo(self->lastChanged_);
                     }),
                     this);
    gtk_widget_set_no_show_all(undoBar_, TRUE);
    gtk_box_pack_start(GTK_BOX(box), undoBar_, FALSE, FALSE, 0);

    // Types in the order of the Column enum.
    store_ = gtk_tree_store_new(COL_COUNT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT,
                                G_TYPE_DOUBLE, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
    view_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    g_object_unref(store_);  // the view holds it
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(view_), TRUE);
    gtk_tree_view_set_search_column(GTK_TREE_VIEW(view_), COL_NAME);
    gtk_tree_view_set_rubber_banding(GTK_TREE_VIEW(view_), TRUE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view_)), GTK_SELECTION_MULTIPLE);
    atk_object_set_name(gtk_widget_get_accessible(view_), "Files");
    // `column` is the text shown and `sortBy` the column that orders the rows. Gains and peaks
    // sort by their hidden numbers, since as text "+10.54 dB" would come before "+9.03 dB".
    struct ColumnSpec {
        const char* title;
        int column;
        int sortBy;
        int width;
    };
    // Fixed widths and row heights: a list of many thousand rows is laid out without
    // measuring every row.
    const ColumnSpec specs[] = {
        {"Name", COL_NAME, COL_NAME, 230},
        {"Format", COL_FORMAT, COL_FORMAT, 64},
        {"Track Gain", COL_TRACK, COL_TRACK_DB, 122},
        {"Album Gain", COL_ALBUM, COL_ALBUM_DB, 116},
        {"Peak", COL_PEAK, COL_PEAK_VALUE, 64},
        {"Clipping", COL_CLIP, COL_CLIP, 100},
        {"State", COL_STATE, COL_STATE, 140},
        {"Method", COL_METHOD, COL_METHOD, 104},
        {"Error", COL_ERROR, COL_ERROR, 200},
    };
    for (const ColumnSpec& s : specs) {
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        if (s.column == COL_ERROR) g_object_set(cell, "foreground", "#c01c28", nullptr);
        if (s.column == COL_CLIP) g_object_set(cell, "foreground", "#c01c28", "weight", PANGO_WEIGHT_BOLD, nullptr);
        if (s.column == COL_NAME) g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr);
        GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(s.title, cell, "text", s.column, nullptr);
        gtk_tree_view_column_set_sort_column_id(c, s.sortBy);
        gtk_tree_view_column_set_resizable(c, TRUE);
        // Fixed sizing on every column is a condition of the fixed height mode switched on after
        // the loop.
        gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(c, s.width);
        // Spare width goes to the two columns with the longest texts; the others keep the width
        // set above until the user drags them.
        gtk_tree_view_column_set_expand(c, s.column == COL_NAME || s.column == COL_ERROR);
        if (s.column == COL_ERROR) g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        gtk_tree_view_append_column(GTK_TREE_VIEW(view_), c);
    }
    gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view_), TRUE);
    g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(view_)), "changed",
                     G_CALLBACK(+[](GtkTreeSelection*, gpointer data) {
                         // The picture shows the selected album, so it is drawn anew with each
                         // change of the selection.
                         gtk_widget_queue_draw(static_cast<LibraryWindow*>(data)->picture_);
                     }),
                     this);

    // Files and folders dropped on the list are added to it.
    gtk_drag_dest_set(view_, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(view_);
    g_signal_connect(
        view_, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
            // Null when the drop carries no list of URIs; the loop below then does nothing, and
            // addPaths() returns at once on the empty list.
            gchar** uris = gtk_selection_data_get_uris(data);
            std::vector<std::string> paths;
            for (gchar** u = uris; u && *u; ++u) {
                // URIs that name no local file, such as a web address, give null and are passed
                // over.
                if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.emplace_back(f);
                    g_free(f);
                }
            }
            g_strfreev(uris);
            static_cast<LibraryWindow*>(self)->addPaths(paths);
        }),
        this);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), view_);
    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
    gtk_paned_pack1(GTK_PANED(paned), scroller, TRUE, FALSE);

    picture_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(picture_, -1, 170);
    atk_object_set_name(gtk_widget_get_accessible(picture_), "Album picture");
    g_signal_connect(picture_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
                         static_cast<LibraryWindow*>(self)->drawPicture(cr, gtk_widget_get_allocated_width(w),
                                                                        gtk_widget_get_allocated_height(w));
                         return FALSE;
                     }),
                     this);
    gtk_paned_pack2(GTK_PANED(paned), picture_, FALSE, FALSE);
    gtk_box_pack_start(GTK_BOX(box), paned, TRUE, TRUE, 0);

    GtkWidget* bar = gtk_action_bar_new();
    status_ = gtk_label_new("Add files or folders to begin.");
    atk_object_set_description(gtk_widget_get_accessible(status_), "Status");
    gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_END);
    progress_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(progress_, 260, -1);
    gtk_widget_set_valign(progress_, GTK_ALIGN_CENTER);
    // Made by button() like the rest but placed in the action bar. No modifier is needed for
    // Escape.
    cancel_ = button("_Cancel", "Stop the run once the file in hand is finished (Escape)", GDK_KEY_Escape,
                     GdkModifierType(0), onCancel);
    gtk_action_bar_pack_start(GTK_ACTION_BAR(bar), status_);
    gtk_action_bar_pack_end(GTK_ACTION_BAR(bar), cancel_);
    gtk_action_bar_pack_end(GTK_ACTION_BAR(bar), progress_);
    gtk_box_pack_end(GTK_BOX(box), bar, FALSE, FALSE, 0);

    // The window owns this object: it goes when the window does.
    g_object_set_data(G_OBJECT(window_), "vantrel-library", this);
    // Everything the handlers use as `self` ends here. Deleting the object stops a running quelmor
    // first, so the window may take a moment to go.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         // Cleared before the delete, so that libraryWindowMessage() finds null
                         // rather than a dangling pointer.
                         g_object_set_data(G_OBJECT(w), "vantrel-library", nullptr);
                         delete static_cast<LibraryWindow*>(self);
                     }),
                     this);
}

std::string LibraryWindow::message() const {
    // A closed bar keeps its old text in the label, so visibility decides whether there is a
    // message.
    if (!gtk_widget_get_visible(messageBar_)) return "";
    return gtk_label_get_text(GTK_LABEL(messageLabel_));
}

void LibraryWindow::showMessage(GtkMessageType type, const std::string& text) {
    gtk_info_bar_set_message_type(GTK_INFO_BAR(messageBar_), type);
    gtk_label_set_text(GTK_LABEL(messageLabel_), text.c_str());
    // Without quelmor the window is of no use, so the message that says so cannot be closed.
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(messageBar_), !quelmor_.empty());
    gtk_widget_show(messageLabel_);
    gtk_widget_show(messageBar_);
}

// Has to be called after each change of busy_ or cancelled_. Cancel is greyed after the first
// press, since a second would add nothing while the run winds down.
void LibraryWindow::updateActions() {
    const bool usable = !quelmor_.empty() && !busy_;
    for (GtkWidget* w : actions_) gtk_widget_set_sensitive(w, usable);
    gtk_widget_set_sensitive(cancel_, busy_ && !cancelled_);
}

// Finds the album of a folder or creates it with an empty row. The caller passes the canonical
// folder name, because that text is the key. New albums may move albums_ in memory, so hold the
// index and not a reference across this call.
size_t LibraryWindow::albumFor(const std::string& folder) {
    auto found = byFolder_.find(folder);
    if (found != byFolder_.end()) return found->second;
    Album a;
    a.folder = folder;
    // Done before the copy into albums_, so that the stored album carries the iterator of its row.
    gtk_tree_store_append(store_, &a.iter, nullptr);
    albums_.push_back(a);
    const size_t index = albums_.size() - 1;
    byFolder_[folder] = index;
    updateAlbumRow(index);
    return index;
}

// Rewrites the whole row from tracks_ and the album's figures. It has to be called again whenever
// either changes, as the store keeps only finished texts.
void LibraryWindow::updateTrackRow(size_t t) {
    const Track& tr = tracks_[t];
    const Figures& f = tr.figures;
    const Figures& af = albums_[tr.album].figures;
    // A file without figures of its own (one that failed) takes no part in its album's.
    const bool part = f.trackSteps.has_value();
    // The file's own album figure wins; the album's is used only for a file that was measured, so
    // that a failed file does not show a gain it never took part in.
    std::optional<double> albumDb = f.albumDb ? f.albumDb : part ? af.albumDb : std::nullopt;
    std::optional<int> albumSteps = f.albumSteps ? f.albumSteps : part ? af.albumSteps : std::nullopt;
    std::string clip;
    // Tests the two possible changes separately. A peak of 30000 with +1 track step and -1 album
    // step reads "track"; with +1 for both it reads "track, album".
    if (f.maxSample && f.trackSteps && clipsAt(*f.maxSample, *f.trackSteps)) clip = "track";
    if (f.maxSample && albumSteps && clipsAt(*f.maxSample, *albumSteps)) clip += clip.empty() ? "album" : ", album";
    // The temporary strings live until the call returns, and the store copies them. Missing
    // numbers get -1e9 or -1.0 as sort keys, which gathers unmeasured rows at one end. The final
    // -1 ends the argument list.
    gtk_tree_store_set(store_, &tracks_[t].iter, COL_NAME, baseName(tr.path).c_str(), COL_FORMAT,
                       upper(tr.format).c_str(), COL_TRACK, gainText(f.trackDb, f.trackSteps).c_str(), COL_ALBUM,
                       gainText(albumDb, albumSteps).c_str(), COL_PEAK, peakText(f.maxSample).c_str(), COL_CLIP,
                       clip.c_str(), COL_STATE, stateText(f.trackSteps.has_value(), tr.changedSteps).c_str(),
                       COL_METHOD, methodText(f.method).c_str(), COL_ERROR, tr.error.c_str(), COL_TRACK_INDEX,
                       static_cast<int>(t), COL_ALBUM_INDEX, static_cast<int>(tr.album), COL_TRACK_DB,
                       f.trackDb.value_or(-1e9), COL_ALBUM_DB, albumDb.value_or(-1e9), COL_PEAK_VALUE,
                       f.maxSample.value_or(-1.0), -1);
}

// Counts anew over all the album's files instead of keeping running totals, so the row is right
// whatever order lines arrive in and however often a file is reported.
void LibraryWindow::updateAlbumRow(size_t a) {
    const Album& al = albums_[a];
    size_t measured = 0, changed = 0, failed = 0;
    bool clips = false;
    for (size_t t : al.tracks) {
        const Track& tr = tracks_[t];
        // Adds 1 or 0, as a bool converts to a number; the two counts below work alike.
        measured += tr.figures.trackSteps.has_value();
        changed += tr.changedSteps != 0;
        failed += !tr.error.empty();
        const auto steps = tr.figures.albumSteps ? tr.figures.albumSteps : al.figures.albumSteps;
        // Only the album change counts here. A file that would clip through its track change alone
        // is marked on its own row.
        clips = clips || (tr.figures.maxSample && steps && clipsAt(*tr.figures.maxSample, *steps));
    }
    const std::string name = baseName(al.folder) + " (" + std::to_string(al.tracks.size()) + ")";
    std::string state = std::to_string(measured) + " of " + std::to_string(al.tracks.size()) + " measured";
    if (changed) state += ", " + std::to_string(changed) + " changed";
    const std::string error = failed ? std::to_string(failed) + (failed == 1 ? " file failed" : " files failed") : "";
    gtk_tree_store_set(store_, &albums_[a].iter, COL_NAME, name.c_str(), COL_TRACK, "", COL_ALBUM,
                       gainText(al.figures.albumDb, al.figures.albumSteps).c_str(), COL_PEAK,
                       peakText(al.figures.maxSample).c_str(), COL_CLIP, clips ? "album" : "", COL_STATE, state.c_str(),
                       COL_METHOD, methodText(al.figures.method).c_str(), COL_ERROR, error.c_str(), COL_TRACK_INDEX, -1,
                       COL_ALBUM_INDEX, static_cast<int>(a), COL_ALBUM_DB, al.figures.albumDb.value_or(-1e9),
                       COL_PEAK_VALUE, al.figures.maxSample.value_or(-1.0), -1);
}

// Common end of the choosers, of dropping and of the start-up paths. It only asks quelmor for a
// listing; rows appear as onLine() meets files it does not know.
void LibraryWindow::addPaths(const std::vector<std::string>& paths) {
    if (paths.empty() || quelmor_.empty()) return;
    if (busy_) {
        showMessage(GTK_MESSAGE_INFO, "Wait for the run to end (or cancel it) before adding more files.");
        return;
    }
    gtk_widget_hide(messageBar_);
    // One run for all paths, tied to no album, since folders may turn out to hold several.
    Job list{Action::List, ClipChoice::Lower, {}, -1};
    for (const std::string& p : paths) list.paths.push_back(canonical(p));
    if (!paths.empty()) {
        const std::string& first = list.paths.front();
        options_.lastFolder = dirName(first);  // the chooser then shows what was added among its neighbours
        saveOptionsNow();
    }
    startOperation("Adding", {list}, nullptr);
}

// The files an action works on: those selected (an album row stands for all its files), or
// every file when nothing is selected. `wholeAlbums` widens the choice to whole albums.
std::vector<size_t> LibraryWindow::targets(bool wholeAlbums) const {
    // Sets, so that selecting an album row together with some of its files still names each file
    // once, and the result comes out in the order the files were added.
    std::set<size_t> chosen;
    std::set<size_t> albums;
    GtkTreeModel* model = nullptr;
    GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(GTK_TREE_VIEW(view_)), &model);
    for (GList* r = rows; r; r = r->next) {
        GtkTreeIter iter;
        if (!gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(r->data))) continue;
        gint track = -1, album = -1;
        gtk_tree_model_get(model, &iter, COL_TRACK_INDEX, &track, COL_ALBUM_INDEX, &album, -1);
        // With `wholeAlbums`, a track row falls through to the second branch and brings in its
        // album.
        if (track >= 0 && !wholeAlbums)
            chosen.insert(static_cast<size_t>(track));
        else if (album >= 0)
            albums.insert(static_cast<size_t>(album));
    }
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    if (chosen.empty() && albums.empty())
        for (size_t a = 0; a < albums_.size(); ++a) albums.insert(a);
    // Replaces each album by its files. After an empty selection this has become the whole list;
    // with nothing listed the result is empty.
    for (size_t a : albums) chosen.insert(albums_[a].tracks.begin(), albums_[a].tracks.end());
    return {chosen.begin(), chosen.end()};
}

// One run per album, its files named: quelmor takes the files it is given as one album.
std::vector<Job> LibraryWindow::jobsFor(Action action, ClipChoice clip, const std::vector<size_t>& tracks) const {
    // Ordered by album index, so albums are worked through in the order they were added.
    std::map<size_t, Job> byAlbum;
    for (size_t t : tracks) {
        // Creates the job for the first file of an album; later files find it and only add their
        // path.
        Job& j = byAlbum.try_emplace(tracks_[t].album, Job{action, clip, {}, static_cast<long>(tracks_[t].album)})
                     .first->second;
        j.paths.push_back(tracks_[t].path);
    }
    std::vector<Job> jobs;
    for (auto& [album, job] : byAlbum) jobs.push_back(std::move(job));
    return jobs;
}

// Resets all state of the last operation, then starts the first run. Callers check busy_
// beforehand, as this function would overwrite an operation under way. Without jobs it finishes,
// and calls `then`, before returning.
void LibraryWindow::startOperation(const std::string& what, std::vector<Job> jobs, std::function<void()> then) {
    jobs_.assign(jobs.begin(), jobs.end());
    then_ = std::move(then);
    what_ = what;
    total_ = done_ = failed_ = reached_ = 0;
    // A listing counts as 0, because a folder may hold any number of files.
    for (const Job& j : jobs_) total_ += j.action == Action::List ? 0 : j.paths.size();
    busy_ = true;
    cancelled_ = false;
    runErrors_.clear();
    // The offer to undo belongs to the last change and is withdrawn once something else begins.
    gtk_widget_hide(undoBar_);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 0.0);
    gtk_label_set_text(GTK_LABEL(status_), (what_ + "…").c_str());
    updateActions();
    runNext();
}

// Called for the first run and again after each one ends. Runs follow one another, so the clipping
// answer, action and album in current_ hold for all output that arrives.
void LibraryWindow::runNext() {
    if (jobs_.empty() || cancelled_) {
        finishOperation();
        return;
    }
    current_ = std::move(jobs_.front());
    jobs_.pop_front();
    // Base for the progress of this run; the per-run counters below start again with it.
    jobDone_ = done_;
    measuring_ = percent_ = written_ = 0;
    writePercent_ = -1;
    std::string error;
    if (!process_.start(
            quelmor_, quelmorArguments(current_.action, options_, current_.clip, current_.paths),
            [this](const std::string& line) { onLine(line); },
            [this](const std::string& piece) { return onProgress(piece); },
            [this](int status, const std::string& errors) { onJobDone(status, errors); }, error)) {
        showMessage(GTK_MESSAGE_ERROR, "quelmor could not be started: " + error);
        // The same program would be needed for the other jobs, so they are dropped instead of
        // failing one by one.
        jobs_.clear();
        finishOperation();
    }
}

void LibraryWindow::onLine(const std::string& text) {
    Line line;
    // Output that is not a JSON object is passed over.
    if (!parseLine(text, line)) return;
    if (line.type == Line::Album) {
        // A listing's album lines are ignored: only a measuring or changing run over exactly the
        // files of one album speaks for that album.
        if (current_.album >= 0 && current_.action != Action::List) {
            Album& a = albums_[static_cast<size_t>(current_.album)];
            // A line without steps leaves the earlier figures in place.
            if (line.figures.albumSteps) a.figures = line.figures;
            updateAlbumRow(static_cast<size_t>(current_.album));
        }
        return;
    }
    if (line.type == Line::Folder) {
        ++failed_;
        showMessage(GTK_MESSAGE_WARNING, "Folder " + line.path + ": " + line.error);
        return;
    }
    if (line.type != Line::File) return;
    // A listing may report names found while walking, so they are brought to the form used as key.
    // The other actions were given the stored path and are looked up by it as it is.
    const std::string path = current_.action == Action::List ? canonical(line.path) : line.path;
    size_t t;
    auto found = byPath_.find(path);
    if (found == byPath_.end()) {
        // Only a listing may add files; elsewhere an unknown name has no row to report to.
        if (current_.action != Action::List) return;
        // Files found in a walked folder belong to that folder; files named singly go by the
        // directory they lie in.
        const size_t a = albumFor(line.folder.empty() ? dirName(path) : canonical(line.folder));
        Track tr;
        tr.path = path;
        tr.album = a;
        // Appended under the album's row before the copy below, so that the stored track knows its
        // row.
        gtk_tree_store_append(store_, &tr.iter, &albums_[a].iter);
        tracks_.push_back(tr);
        t = tracks_.size() - 1;
        byPath_[path] = t;
        albums_[a].tracks.push_back(t);
        // Expanding needs a child row, hence here and not in albumFor(). Doing it for the first
        // file only leaves an album closed once the user has closed it.
        if (albums_[a].tracks.size() == 1) {  // a new album shows open, as it fills
            GtkTreePath* row = gtk_tree_model_get_path(GTK_TREE_MODEL(store_), &albums_[a].iter);
            gtk_tree_view_expand_row(GTK_TREE_VIEW(view_), row, FALSE);
            gtk_tree_path_free(row);
        }
    } else {
        t = found->second;
    }
    // Taken only now, because adding a track above may have moved the vector's contents.
    Track& tr = tracks_[t];
    if (!line.format.empty()) tr.format = line.format;
    if (line.action == "failed") {
        tr.error = line.error.empty() ? "failed" : line.error;
        // The figures stay as they were; the error text alone marks the file, and apply() measures
        // such a file again.
        ++failed_;
    } else {
        tr.error.clear();
        // Remembered because the figures may be replaced by a line that names no method.
        const std::string method = tr.figures.method;
        if (line.action == "deleted") {
            tr.figures = Figures{};
            tr.changedSteps = 0;
        } else if (line.figures.trackSteps || line.action == "checked") {
            // Replaces all figures at once, so old and new values never mix. "checked" does so
            // even without steps: the file then holds no results and shows as not measured.
            tr.figures = line.figures;
        }
        if (tr.figures.method.empty() && line.action != "deleted") tr.figures.method = method;
        if (line.changed && (line.action == "changed" || line.action == "undone")) {
            // Adds up over several changes: +3 and later -1 leave 2, shown as "changed by +2
            // steps".
            tr.changedSteps += line.changeLeft;
            if (line.action == "changed") lastChanged_.push_back(t);
        }
        // An undo restores the file, so whatever had added up is void.
        if (line.action == "undone") tr.changedSteps = 0;
    }
    updateTrackRow(t);
    // The album row counts measured, changed and failed files, so it follows every file line.
    updateAlbumRow(tr.album);
    if (current_.action == Action::List) {
        if (what_ == "Adding") {
            gtk_label_set_text(GTK_LABEL(status_), ("Adding: " + std::to_string(tracks_.size()) + " files").c_str());
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_));
        }
    } else {
        // Capped, as a file may be reported on more than one line.
        done_ = std::min(total_, done_ + 1);
        showProgress();
    }
}

// quelmor's lines on standard error tell how far the run is while its JSON lines wait for the
// album: "[k/n] p% ... analyzed" while it measures, "p% ... written" for each change.
bool LibraryWindow::onProgress(const std::string& piece) {
    Progress p;
    // Returning false makes the process keep the text as an error message.
    if (!parseProgress(piece, p)) return false;
    if (p.writing) {
        // Write lines carry no file number, so a falling percentage marks the next file: after
        // 100, a 5 raises written_ to 1.
        if (p.percent < writePercent_) ++written_;  // the next file
        writePercent_ = p.percent;
    } else {
        // A run over one file prints no count and is treated as file 1.
        measuring_ = p.file ? p.file : std::max(measuring_, 1);
        percent_ = p.percent;
    }
    showProgress();
    return true;
}

// Joins finished jobs and the present run into one figure. With 10 files, 4 of them in earlier
// jobs, and the third file of this run half measured, inJob is 2.5: the bar stands at 0.65 and the
// text says "7 of 10".
void LibraryWindow::showProgress() {
    // Keeps the "cancelling" text of cancel() from being overwritten by late lines.
    if (busy_ && cancelled_) return;
    const size_t jobFiles = current_.paths.size();
    double inJob = 0;  // files of the current run done, in part
    std::string doing = what_;
    // Once file lines have come in for this run they are the better measure, and the percentages
    // are no longer used.
    if (done_ > jobDone_) {
        inJob = double(done_ - jobDone_);
    } else if (writePercent_ >= 0) {
        inJob = std::min(double(jobFiles), written_ + writePercent_ / 100.0);
        doing = "Writing";
    } else if (measuring_ > 0) {
        inJob = std::min(double(jobFiles), measuring_ - 1 + percent_ / 100.0);
        doing = "Measuring";
    }
    // Without a total, as for a listing, the fraction is 0 rather than a division by zero.
    const double fraction = total_ ? std::min(1.0, (double(jobDone_) + inJob) / double(total_)) : 0.0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
    // Adds 1 for the file in hand while going by percentages; counted file lines already include
    // it.
    const size_t file = std::min(total_, jobDone_ + static_cast<size_t>(inJob) + (done_ > jobDone_ ? 0 : 1));
    reached_ = file;
    std::string s = what_ + ": " + std::to_string(file) + " of " + std::to_string(total_) + " files";
    if (doing != what_) s += " (" + upper(doing.substr(0, 1)).append(doing.substr(1)) + ")";
    gtk_label_set_text(GTK_LABEL(status_), s.c_str());
}

void LibraryWindow::onJobDone(int status, const std::string& errors) {
    // Status 1 with failed files is quelmor's usual report; anything else is told as it is.
    if (status != 0 && !cancelled_ && !(status == 1 && failed_ > 0)) {
        std::string last = errors;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        // Only the last line of the errors fits the message bar, and it is usually the one that
        // tells why the run ended.
        if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
        runErrors_ = "quelmor ended with status " + std::to_string(status) + (last.empty() ? "" : ": " + last);
    }
    if (current_.album >= 0) updateAlbumRow(static_cast<size_t>(current_.album));
    // Sets the count to the end of this job even if some files sent no line, so the next job
    // starts from the right base. A cancelled run keeps the count it really reached.
    if (current_.action != Action::List && !cancelled_) done_ = std::min(total_, jobDone_ + current_.paths.size());
    gtk_widget_queue_draw(picture_);
    runNext();
}

void LibraryWindow::finishOperation() {
    busy_ = false;
    // Moved out first and busy_ already cleared, because the follow-up may call startOperation(),
    // which sets both anew.
    std::function<void()> then = std::move(then_);
    then_ = nullptr;
    std::string s = what_ + (cancelled_ ? ": cancelled" : ": done");
    if (total_ && cancelled_)
        s += " at file " + std::to_string(std::max(reached_, done_)) + " of " + std::to_string(total_);
    else if (total_)
        s += ", " + std::to_string(done_) + " of " + std::to_string(total_) + " files";
    if (failed_) s += ", " + std::to_string(failed_) + " failed";
    // Adding has no total to report, so the size of the whole list is shown instead.
    if (what_ == "Adding")
        s = std::to_string(tracks_.size()) + " files in " + std::to_string(albums_.size()) + " albums";
    gtk_label_set_text(GTK_LABEL(status_), s.c_str());
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), cancelled_ ? 0.0 : 1.0);
    // There is one message bar, so an unexpected end of a run takes precedence over the count of
    // failed files.
    if (!runErrors_.empty())
        showMessage(GTK_MESSAGE_ERROR, runErrors_);
    else if (failed_)
        showMessage(GTK_MESSAGE_WARNING, std::to_string(failed_) + (failed_ == 1 ? " file" : " files") +
                                             " could not be processed: see the Error column.");
    updateActions();
    gtk_widget_queue_draw(picture_);
    // Comes last: a new operation started here overwrites the status text, counters and errors
    // used above.
    if (then) then();
}

void LibraryWindow::analyse() {
    if (busy_ || quelmor_.empty()) return;
    gtk_widget_hide(messageBar_);
    // Widened to whole albums, because measuring a few files alone would give an album gain for
    // just those files.
    startOperation("Analysing", jobsFor(Action::Analyse, ClipChoice::Lower, targets(true)), nullptr);
}

// Leads to review() either directly or after measuring. No file is changed before the review has
// seen its figures.
void LibraryWindow::apply(Action action) {
    if (busy_ || quelmor_.empty()) return;
    gtk_widget_hide(messageBar_);
    // An album change has to reach every file of the album to keep their relative levels; a track
    // change can be made to single files.
    std::vector<size_t> tracks = targets(action == Action::ApplyAlbum);
    if (tracks.empty()) return;
    const bool album = action == Action::ApplyAlbum;
    bool missing = false;
    for (size_t t : tracks) {
        const Figures& f = tracks_[t].figures;
        // The album gain may stand with the file or with its album; either will do.
        const bool albumKnown = f.albumSteps || albums_[tracks_[t].album].figures.albumSteps;
        // A file with an error counts as missing figures, so it gets another try before the
        // change.
        missing = missing || !f.trackSteps || !f.maxSample || (album && !albumKnown) || !tracks_[t].error.empty();
    }
    // The review needs every figure: measure first where one is missing.
    if (missing) {
        // For a track change the measuring still covers whole albums, so that their album figures
        // stay right, while the change itself keeps to `tracks`.
        std::vector<Job> jobs = jobsFor(Action::Analyse, ClipChoice::Lower, album ? tracks : targets(true));
        // `tracks` is copied into the follow-up, so a selection altered while measuring does not
        // alter what gets changed.
        startOperation("Analysing", std::move(jobs), [this, action, tracks] {
            if (!cancelled_) review(action, tracks);
        });
        return;
    }
    review(action, tracks);
}

// Lists the files that the change would make clip and asks whether to lower them (-k) or to
// go ahead (-c). quelmor itself is never left to ask.
void LibraryWindow::review(Action action, std::vector<size_t> tracks) {
    const bool album = action == Action::ApplyAlbum;
    std::vector<size_t> usable;
    std::string list;
    size_t clipping = 0;
    for (size_t t : tracks) {
        const Track& tr = tracks_[t];
        if (!tr.error.empty()) continue;  // quelmor would fail on it again
        usable.push_back(t);
        const Figures& f = tr.figures;
        // The steps of the change about to be made: the track's own, or for an album the file's
        // album figure before the one held by the album.
        const auto steps = album ? (f.albumSteps ? f.albumSteps : albums_[tr.album].figures.albumSteps) : f.trackSteps;
        if (f.maxSample && steps && clipsAt(*f.maxSample, *steps)) {
            ++clipping;
            // The dialog names at most 12 files so that it fits the screen; counting goes on for
            // the heading and the "more" line.
            if (clipping <= 12)
                list += "\n" + baseName(tr.path) + " (" + gainText(std::nullopt, steps) + peakText(f.maxSample) +
                        " peak, " + std::to_string(*steps) + " steps)";
        }
    }
    if (usable.empty()) return;
    if (clipping == 0) {
        // Nothing would clip by these figures, so there is no question; the saved option still
        // decides the answer handed to quelmor.
        change(action, options_.avoidClipping ? ClipChoice::Lower : ClipChoice::GoAhead, usable);
        return;
    }
    if (clipping > 12) list += "\n… and " + std::to_string(clipping - 12) + " more";
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                               "%zu of %zu files would clip", clipping, usable.size());
    gtk_window_set_title(GTK_WINDOW(dialog), "Review the Change");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s%s",
        album ? "With the album change, these files' loudest samples would pass full scale:"
              : "With the track change, these files' loudest samples would pass full scale:",
        list.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "Apply _Anyway", 2, "_Lower Them", 1,
                           nullptr);
    // The saved option only chooses the button that Enter presses; the user still decides.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), options_.avoidClipping ? 1 : 2);
    struct Pending {
        LibraryWindow* self;
        Action action;
        std::vector<size_t> tracks;
    };
    // The dialog does not block, so the data must outlive this function. GLib deletes it through
    // the function given below when the connection goes, answered or not.
    auto* pending = new Pending{this, action, usable};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Destroyed before the change starts. `p` stays usable, because GLib keeps the closure
            // of a running handler until it returns.
            gtk_widget_destroy(GTK_WIDGET(d));
            // Cancel, Escape and closing the dialog send other responses, and nothing is changed.
            if (response == 1 || response == 2)
                p->self->change(p->action, response == 1 ? ClipChoice::Lower : ClipChoice::GoAhead, p->tracks);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

void LibraryWindow::change(Action action, ClipChoice clip, std::vector<size_t> tracks) {
    // Emptied here, then filled by onLine() with each file reported as changed.
    lastChanged_.clear();
    const std::string what = action == Action::ApplyAlbum ? "Applying album gain" : "Applying track gain";
    startOperation(what, jobsFor(action, clip, tracks), [this, tracks] {
        // A cancelled run reports nothing of the files it changed before it stopped: its Undo
        // covers all of them (quelmor leaves those it did not change alone).
        const bool cancelled = cancelled_;
        if (cancelled) lastChanged_ = tracks;
        const size_t changed = lastChanged_.size();
        // Comes before the undo bar is shown, because starting the refresh hides that bar. It also
        // resets cancelled_, which is why the value was copied first.
        refresh(tracks);
        if (changed) {
            const std::string text = cancelled
                                         ? "Cancelled: the files changed before the run stopped can be changed back."
                                         : "Changed " + std::to_string(changed) + (changed == 1 ? " file." : " files.");
            gtk_label_set_text(GTK_LABEL(undoLabel_), text.c_str());
            gtk_widget_show(undoLabel_);
            gtk_widget_show(undoBar_);
        }
    });
}

void LibraryWindow::undo(std::vector<size_t> tracks) {
    if (busy_ || tracks.empty()) return;
    gtk_widget_hide(messageBar_);
    // Reads the files again afterwards, also after a cancelled undo, so the list shows what they
    // now hold.
    startOperation("Undoing", jobsFor(Action::Undo, ClipChoice::Lower, tracks), [this, tracks] { refresh(tracks); });
}

void LibraryWindow::onUndo(GtkButton*, gpointer self) {
    auto* w = static_cast<LibraryWindow*>(self);
    // Works on the selected files, or on every file when nothing is selected, unlike the undo bar,
    // which covers only the last change.
    w->undo(w->targets(false));
}

// Asks first: without its stored undo information a changed file cannot be changed back.
void LibraryWindow::removeTags() {
    if (busy_) return;
    std::vector<size_t> tracks = targets(false);
    if (tracks.empty()) return;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "Remove the stored results of %zu %s?", tracks.size(),
                                               tracks.size() == 1 ? "file" : "files");
    gtk_window_set_title(GTK_WINDOW(dialog), "Remove Tags");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Their measurements and undo information are deleted: a file that was changed can then no longer be "
        "changed back.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Remove", GTK_RESPONSE_ACCEPT, nullptr);
    // Enter cancels, as the removal cannot be taken back.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    struct Pending {
        LibraryWindow* self;
        std::vector<size_t> tracks;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            gtk_widget_destroy(GTK_WIDGET(d));
            // The main loop runs on while the dialog is open, so another operation may have begun
            // since it was shown.
            if (response != GTK_RESPONSE_ACCEPT || p->self->busy_) return;
            gtk_widget_hide(p->self->messageBar_);
            p->self->startOperation("Removing tags", p->self->jobsFor(Action::RemoveTags, ClipChoice::Lower, p->tracks),
                                    nullptr);
        }),
        new Pending{this, tracks}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

// Reads the stored results again after a change, so that the list shows what the files hold.
void LibraryWindow::refresh(const std::vector<size_t>& tracks) {
    if (tracks.empty()) return;
    // The stored results quelmor shows hold no album figures: those known are stale now, and
    // the next Analyse gives them again (from the stored results, without decoding).
    for (size_t t : tracks) albums_[tracks_[t].album].figures = Figures{};
    // One listing per album, with the files named. They are all known already, so onLine() updates
    // their rows and adds none.
    std::vector<Job> jobs = jobsFor(Action::List, ClipChoice::Lower, tracks);
    const bool visible = gtk_widget_get_visible(undoBar_);
    // Saved because "Reading" would replace the line that tells how the change went; the follow-up
    // puts it back.
    const std::string said = gtk_label_get_text(GTK_LABEL(status_));  // how the change ended
    startOperation("Reading", std::move(jobs), [this, visible, said] {
        if (visible) gtk_widget_show(undoBar_);
        gtk_label_set_text(GTK_LABEL(status_), said.c_str());
    });
}

void LibraryWindow::cancel() {
    if (!busy_ || cancelled_) return;
    // Set before the signal is sent, so that whatever the run still reports is already treated as
    // part of a cancelled operation.
    cancelled_ = true;
    jobs_.clear();
    // Only asks quelmor to stop. The operation ends later, when onJobDone() comes and runNext()
    // sees cancelled_; until then busy_ holds and no action can start.
    process_.cancel();
    gtk_label_set_text(GTK_LABEL(status_), (what_ + ": cancelling, the file in hand is finished first…").c_str());
    updateActions();
}

void LibraryWindow::saveOptionsNow() {
    std::string error;
    // A failed save is only reported; the options stay in force for this session.
    if (!saveOptions(options_, optionsPath(), error))
        showMessage(GTK_MESSAGE_WARNING, "The options could not be saved: " + error);
}

// Adds what the chooser gave once it is answered; the main loop runs on meanwhile.
void LibraryWindow::runChooser(GtkWidget* dialog) {
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!options_.lastFolder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options_.lastFolder.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         // Stays empty unless the choice was accepted, and addPaths() does nothing
                         // with an empty list.
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             // Copied into strings, because the names and their list are freed
                             // right after.
                             for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
                             g_slist_free_full(files, g_free);
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         static_cast<LibraryWindow*>(data)->addPaths(paths);
                     }),
                     this);
    gtk_widget_show(dialog);
}

void LibraryWindow::onAddFiles(GtkButton*, gpointer data) {
    auto* self = static_cast<LibraryWindow*>(data);
    GtkWidget* d = gtk_file_chooser_dialog_new("Add Files", GTK_WINDOW(self->window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Add", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* music = gtk_file_filter_new();
    gtk_file_filter_set_name(music, "Music (MP3, M4A, AAC)");
    // The patterns match letter case as written, hence two spellings of some. Other names can be
    // reached through "All files".
    for (const char* p : {"*.mp3", "*.MP3", "*.m4a", "*.M4A", "*.mp4", "*.aac"}) gtk_file_filter_add_pattern(music, p);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), music);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), all);
    self->runChooser(d);
}

void LibraryWindow::onAddFolder(GtkButton*, gpointer data) {
    auto* self = static_cast<LibraryWindow*>(data);
    self->runChooser(gtk_file_chooser_dialog_new("Add Folders", GTK_WINDOW(self->window_),
                                                 GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 "_Add", GTK_RESPONSE_ACCEPT, nullptr));
}

// Fills the widgets from options_ and writes them back only on Save, so Cancel needs no undoing.
// The new values apply to runs started afterwards; rows already measured keep their figures.
void LibraryWindow::showOptions() {
    GtkWidget* d = gtk_dialog_new_with_buttons("Options", GTK_WINDOW(window_), GTK_DIALOG_MODAL, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    GtkWidget* rg = gtk_radio_button_new_with_mnemonic(nullptr, "_ReplayGain 1 (89 dB)");
    GtkWidget* r128 = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(rg), "EBU R_128, target");
    // The same range that loadOptions() accepts, so a target saved here is not refused at the next
    // start.
    GtkWidget* target = gtk_spin_button_new_with_range(-30, -5, 1);
    atk_object_set_name(gtk_widget_get_accessible(target), "Target (LUFS)");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(target), options_.targetLufs);
    GtkWidget* truePeak = gtk_check_button_new_with_mnemonic("_True peak (R128)");
    GtkWidget* avoid = gtk_check_button_new_with_mnemonic("_Avoid clipping: lower files that would clip");
    GtkWidget* id3 = gtk_check_button_new_with_mnemonic("Also write _ID3v2 frames (MP3)");
    GtkWidget* jobs = gtk_spin_button_new_with_range(0, 64, 1);
    atk_object_set_name(gtk_widget_get_accessible(jobs), "Jobs");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(jobs), options_.jobs);
    // Setting this one button is enough: the first radio button of a group starts active and gives
    // way when the other is switched on.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r128), options_.method == Method::R128);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(truePeak), options_.truePeak);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(avoid), options_.avoidClipping);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(id3), options_.id3v2);
    gtk_grid_attach(GTK_GRID(grid), rg, 0, 0, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), r128, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), target, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), truePeak, 0, 2, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), avoid, 0, 3, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), id3, 0, 4, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new("Files at once (0: one per processor)"), 0, 5, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), jobs, 1, 5, 1, 1);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(d))), grid);
    struct Fields {
        LibraryWindow* self;
        GtkWidget *r128, *target, *truePeak, *avoid, *id3, *jobs;
    };
    // Lives on the heap because the function returns while the dialog is still open; it is freed
    // together with the signal connection.
    auto* fields = new Fields{this, r128, target, truePeak, avoid, id3, jobs};
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* f = static_cast<Fields*>(data);
            if (response == GTK_RESPONSE_ACCEPT) {
                Options& o = f->self->options_;
                auto on = [](GtkWidget* w) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != 0; };
                o.method = on(f->r128) ? Method::R128 : Method::ReplayGain1;
                o.targetLufs = gtk_spin_button_get_value(GTK_SPIN_BUTTON(f->target));
                o.truePeak = on(f->truePeak);
                o.avoidClipping = on(f->avoid);
                o.id3v2 = on(f->id3);
                o.jobs = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(f->jobs));
                f->self->saveOptionsNow();
            }
            // Comes after the values have been read, since the widgets go with the dialog.
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        fields, [](gpointer data, GClosure*) { delete static_cast<Fields*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(d);
}

// With several rows selected the first one counts, and a track row stands for its album. Without a
// selection it is the first album, and -1 when none is listed.
long LibraryWindow::selectedAlbum() const {
    GtkTreeModel* model = nullptr;
    GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(GTK_TREE_VIEW(view_)), &model);
    long album = albums_.empty() ? -1 : 0;
    if (rows) {
        GtkTreeIter iter;
        if (gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(rows->data))) {
            gint a = 0;
            gtk_tree_model_get(model, &iter, COL_ALBUM_INDEX, &a, -1);
            album = a;
        }
    }
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return album;
}

// A bar per track of the selected album: its loudness against the target (the middle line),
// the album's level as a dashed line, and a red bar and mark for a file that would clip.
void LibraryWindow::drawPicture(cairo_t* cr, int width, int height) {
    cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
    cairo_paint(cr);
    const long a = selectedAlbum();
    const double left = 56, right = width - 12, top = 26, bottom = height - 20;
    const double mid = (top + bottom) / 2, range = 12.0;  // dB shown above and below the target
    // Screen y grows downwards, so louder values are subtracted from the middle. At a height of
    // 170 the middle is 88 and 12 dB span 62 pixels: +6 dB lands at 57. Values beyond 12 dB stop
    // at the edge.
    auto y = [&](double db) { return mid - std::clamp(db, -range, range) / range * (bottom - top) / 2; };
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    // The test for -1 must come first, as it guards the index. Returning here also keeps the
    // division by the number of tracks below from seeing 0.
    if (a < 0 || albums_[static_cast<size_t>(a)].tracks.empty()) {
        cairo_move_to(cr, left, mid);
        cairo_show_text(cr, "Select an album to see its tracks' loudness.");
        return;
    }
    const Album& al = albums_[static_cast<size_t>(a)];
    std::string title = baseName(al.folder) + ": loudness against the target (dB)";
    cairo_move_to(cr, left, 16);
    cairo_show_text(cr, title.c_str());
    for (double db : {-range, -6.0, 0.0, 6.0, range}) {
        char label[16];
        std::snprintf(label, sizeof label, "%+.0f", db);
        cairo_move_to(cr, 8, y(db) + 4);
        cairo_show_text(cr, label);
        cairo_set_source_rgba(cr, 0, 0, 0, db == 0.0 ? 0.6 : 0.12);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, left, y(db) + 0.5);
        // The half pixel puts a one-pixel line on the centre of a pixel row when y is whole;
        // otherwise it would blur over two.
        cairo_line_to(cr, right, y(db) + 0.5);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    }
    // Draws the first 400 files at most, which keeps the bars from growing too thin and bounds the
    // work of each redraw.
    const size_t n = std::min<size_t>(al.tracks.size(), 400);
    const double slot = (right - left) / double(n);
    for (size_t i = 0; i < n; ++i) {
        const Track& tr = tracks_[al.tracks[i]];
        const Figures& f = tr.figures;
        // A bar takes 70% of its slot with 15% free on either side, but never less than one pixel.
        // 12 tracks on a width of 1100 get slots of 86 pixels.
        const double x = left + slot * double(i) + slot * 0.15, w = std::max(1.0, slot * 0.7);
        // An unmeasured file gets a faint stub on the target line, so the bars after it keep their
        // numbers.
        if (!f.trackDb) {
            cairo_set_source_rgba(cr, 0, 0, 0, 0.15);
            cairo_rectangle(cr, x, mid - 1, w, 2);
            cairo_fill(cr);
            continue;
        }
        // The suggested change is the way back to the target, so its opposite is the distance from
        // it: +3 dB suggested means 3 dB too quiet, a bar downwards.
        const double loudness = -*f.trackDb;  // above the target: louder
        const auto steps = f.albumSteps ? f.albumSteps : al.figures.albumSteps;
        // Red if either change would clip, since the picture does not know which one will be
        // applied.
        const bool clips = f.maxSample && ((steps && clipsAt(*f.maxSample, *steps)) ||
                                           (f.trackSteps && clipsAt(*f.maxSample, *f.trackSteps)));
        if (clips)
            cairo_set_source_rgb(cr, 0.75, 0.11, 0.16);
        else
            cairo_set_source_rgb(cr, 0.21, 0.52, 0.89);
        const double y0 = y(0), y1 = y(loudness);
        // Cairo's rectangle starts at the upper edge, which is the target line for quiet files and
        // the bar's end for loud ones. A file right on target still shows one pixel.
        cairo_rectangle(cr, x, std::min(y0, y1), w, std::max(1.0, std::abs(y1 - y0)));
        cairo_fill(cr);
        if (clips && slot >= 10) {
            cairo_move_to(cr, x + w / 2 - 3, std::min(y0, y1) - 3);
            cairo_show_text(cr, "!");
        }
        // Numbers are left out where slots are too narrow for them; the mark above needs less room
        // and goes at 10 pixels.
        if (slot >= 18) {
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            cairo_move_to(cr, x + w / 2 - 4, bottom + 14);
            cairo_show_text(cr, std::to_string(i + 1).c_str());
        }
    }
    const auto albumDb = al.figures.albumDb;
    // Known only after an analysis or apply run; refresh() clears it, so after a change the line
    // is gone until the next Analyse.
    if (albumDb) {
        cairo_set_source_rgb(cr, 0.9, 0.5, 0.1);
        const double dash[] = {6, 4};
        cairo_set_dash(cr, dash, 2, 0);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, left, y(-*albumDb));
        cairo_line_to(cr, right, y(-*albumDb));
        cairo_stroke(cr);
        // Ends the dashes, which would otherwise stay in force for later strokes on this context.
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_move_to(cr, right - 330, 16);
        char legend[96];
        std::snprintf(legend, sizeof legend, "dashed: album level %+.2f dB; red: would clip", -*albumDb);
        cairo_show_text(cr, legend);
    }
}

}  // namespace

// The caller gets the window alone. Destroying it deletes the library object, so there is nothing
// else to free.
GtkWidget* createLibraryWindow(const std::vector<std::string>& paths) {
    auto* library = new LibraryWindow(paths);  // owned by its window from here on
    return library->window();
}

std::string libraryWindowMessage(GtkWidget* window) {
    // Null for a window that is not a library window or is already being destroyed; both read as
    // having no message.
    auto* library = static_cast<LibraryWindow*>(g_object_get_data(G_OBJECT(window), "vantrel-library"));
    return library ? library->message() : "";
}
