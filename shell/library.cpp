// Options, quelmor's command lines and the reading of its JSON lines.
#include "shell/library.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vantrel {

namespace {

// The one key-file group that loadOptions and saveOptions share. Renaming it, or any key below,
// turns the settings a user has already saved back into defaults.
constexpr const char* kGroup = "options";

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The format must take exactly one double. Step counts are passed here too and convert on the way:
// "%+.0f" with 3 gives "+3". A result longer than 63 characters is cut, not overrun.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// Starts from a default Options and overwrites only what reads without error, so a missing file, a
// missing key and an unreadable value end the same way.
Options loadOptions(const std::string& path) {
    Options o;
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return o;
    GKeyFile* k = file.get();
    // Copies the value out, because the string GLib returns belongs to the caller and has to be
    // freed. No value means that the key is missing or could not be read.
    auto text = [&](const char* key) -> std::optional<std::string> {
        gchar* v = g_key_file_get_string(k, kGroup, key, nullptr);
        if (!v) return std::nullopt;
        std::string s = v;
        g_free(v);
        return s;
    };
    // GLib returns FALSE both for a stored false and for a failure, so only the error tells them
    // apart. On an error the default already in `into` stays.
    auto flag = [&](const char* key, bool& into) {
        GError* e = nullptr;
        gboolean v = g_key_file_get_boolean(k, kGroup, key, &e);
        if (e)
            g_error_free(e);
        else
            into = v;
    };
    // Any stored text other than "r128" selects ReplayGain 1.
    if (auto m = text("method")) o.method = *m == "r128" ? Method::R128 : Method::ReplayGain1;
    GError* e = nullptr;
    // A missing key yields 0.0 together with an error. The limits are those of the dialog's spin
    // button: -23 is taken, while -40 leaves the default of -18.
    double target = g_key_file_get_double(k, kGroup, "target", &e);
    if (e)
        g_error_free(e);
    else if (target >= -30.0 && target <= -5.0)
        o.targetLufs = target;
    // A failed read leaves `e` pointing at a freed error, and GLib wants a null pointer before
    // each call that may set one.
    e = nullptr;
    int jobs = g_key_file_get_integer(k, kGroup, "jobs", &e);
    if (e)
        g_error_free(e);
    else if (jobs >= 0 && jobs <= 1024)
        o.jobs = jobs;
    flag("true-peak", o.truePeak);
    flag("avoid-clipping", o.avoidClipping);
    flag("id3v2", o.id3v2);
    if (auto f = text("last-folder")) o.lastFolder = *f;
    return o;
}

// Writes a new key file from scratch, so keys or comments that a user added to the old file are
// gone after a save.
bool saveOptions(const Options& o, const std::string& path, std::string& error) {
    KeyFile file(g_key_file_new());
    GKeyFile* k = file.get();
    g_key_file_set_string(k, kGroup, "method", o.method == Method::R128 ? "r128" : "replaygain1");
    g_key_file_set_double(k, kGroup, "target", o.targetLufs);
    g_key_file_set_boolean(k, kGroup, "true-peak", o.truePeak);
    g_key_file_set_boolean(k, kGroup, "avoid-clipping", o.avoidClipping);
    g_key_file_set_boolean(k, kGroup, "id3v2", o.id3v2);
    g_key_file_set_integer(k, kGroup, "jobs", o.jobs);
    g_key_file_set_string(k, kGroup, "last-folder", o.lastFolder.c_str());
    gchar* folder = g_path_get_dirname(path.c_str());
    // The result is not checked here: if the folder could not be made, the save below fails and
    // reports the reason.
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    GError* e = nullptr;
    if (!g_key_file_save_to_file(k, path.c_str(), &e)) {
        error = e->message;
        g_error_free(e);
        return false;
    }
    return true;
}

std::string optionsPath() {
    gchar* p = g_build_filename(g_get_user_config_dir(), "vantrel", "settings.ini", nullptr);
    std::string path = p;
    g_free(p);
    return path;
}

// The order is mode, clipping answer, measuring options, jobs, then paths. Applying the album gain
// with Lower, R128 at -18, true peak, 4 jobs and a file "-a.mp3" gives: --json -a -k --target -18
// --true-peak -j 4 ./-a.mp3.
std::vector<std::string> quelmorArguments(Action action, const Options& o, ClipChoice clip,
                                          const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"--json"};
    // Only these three actions are given the target, true peak and ID3v2 options; listing, undoing
    // and removing tags run without them.
    const bool measures = action == Action::Analyse || action == Action::ApplyTrack || action == Action::ApplyAlbum;
    switch (action) {
    case Action::List:
        args.insert(args.end(), {"-q", "--recursive", "-s", "c"});
        break;
    case Action::Analyse:
        break;
    case Action::ApplyTrack:
        args.push_back("-r");
        break;
    case Action::ApplyAlbum:
        args.push_back("-a");
        break;
    case Action::Undo:
        args.push_back("-u");
        break;
    case Action::RemoveTags:
        args.insert(args.end(), {"-s", "d"});
        break;
    }
    if (action == Action::ApplyTrack || action == Action::ApplyAlbum)
        args.push_back(clip == ClipChoice::Lower ? "-k" : "-c");
    if (measures) {
        if (o.method == Method::R128) {
            args.push_back("--target");
            args.push_back(formatted("%g", o.targetLufs));
            if (o.truePeak) args.push_back("--true-peak");
        }
        if (o.id3v2) args.push_back("--id3v2");
    }
    if (o.jobs > 0 && action != Action::List) {
        args.push_back("-j");
        args.push_back(std::to_string(o.jobs));
    }
    // Names that start with '-' must not be read as options.
    for (const std::string& p : paths) args.push_back(!p.empty() && p[0] == '-' ? "./" + p : p);
    return args;
}

bool parseLine(const std::string& text, Line& line) {
    // With the last argument false, bad JSON comes back as a discarded value instead of an
    // exception, which would otherwise travel up through the main loop's C callbacks.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    line = Line{};
    // A key that is missing or holds another type reads as empty text, so one odd field does not
    // cost the whole line.
    auto str = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto num = [&](const char* key) -> std::optional<double> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    // Takes only JSON integers: 3 is read, 3.0 counts as absent.
    auto integer = [&](const char* key) -> std::optional<int> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int>();
    };
    const std::string type = str("type");
    line.type = type == "file"     ? Line::File
                : type == "album"  ? Line::Album
                : type == "folder" ? Line::Folder
                                   : Line::Other;
    line.path = str("path");
    line.folder = str("folder");
    line.format = str("format");
    line.action = str("action");
    line.error = str("error");
    Figures& f = line.figures;
    // An album line names its peak "album_max_sample" and has no track figures, so trackDb and
    // trackSteps stay unset.
    if (line.type == Line::Album) {
        f.albumDb = num("album_db_change");
        f.albumSteps = integer("album_steps");
        f.maxSample = num("album_max_sample");
        line.files = integer("files").value_or(0);
    } else {
        f.trackDb = num("track_db_change");
        f.trackSteps = integer("track_steps");
        f.albumDb = num("album_db_change");
        f.albumSteps = integer("album_steps");
        f.maxSample = num("max_sample");
    }
    f.method = str("method");
    // `changed` keeps a reported change of 0 apart from a line that reports none.
    if (auto left = integer("change_left")) {
        line.changed = true;
        line.changeLeft = *left;
    }
    return true;
}

// Fills a local copy and hands it over only at the end, so `progress` is untouched when the text
// is not a progress line. "[3/12] 52% of 961222 bytes analyzed" gives file 3, files 12, percent
// 52, writing false.
bool parseProgress(const std::string& text, Progress& progress) {
    Progress p;
    const char* s = text.c_str();
    while (*s == ' ') ++s;
    if (*s == '[') {
        char* end = nullptr;
        p.file = static_cast<int>(std::strtol(s + 1, &end, 10));
        // strtol leaves `end` where it began when it finds no digits, so "[/12]" is refused here.
        if (end == s + 1 || *end != '/') return false;
        const char* count = end + 1;
        p.files = static_cast<int>(std::strtol(count, &end, 10));
        if (end == count || *end != ']' || p.file < 1 || p.files < p.file) return false;
        s = end + 1;
        while (*s == ' ') ++s;
    }
    char* end = nullptr;
    p.percent = static_cast<int>(std::strtol(s, &end, 10));
    if (end == s || *end != '%' || p.percent < 0 || p.percent > 100) return false;
    const std::string rest = end;
    if (rest.find(" bytes analyzed") != std::string::npos)
        p.writing = false;
    else if (rest.find(" bytes written") != std::string::npos)
        p.writing = true;
    else
        return false;
    progress = p;
    return true;
}

// Each step multiplies the samples by the fourth root of 2, about 1.19. A peak of 20000 becomes
// 28284 after 2 steps and does not clip; after 3 steps it is 33636 and does. Landing exactly on
// 32767 is no clipping.
bool clipsAt(double maxSample, int steps) { return maxSample * std::pow(2.0, steps / 4.0) > 32767.0; }

// Needs both figures and gives empty text when either is missing. -3.01 dB with -2 steps reads
// "-3.01 dB (-2)".
std::string gainText(const std::optional<double>& db, const std::optional<int>& steps) {
    if (!db || !steps) return "";
    return formatted("%+.2f dB", *db) + " (" + formatted("%+.0f", *steps) + ")";
}

// Shows the peak as a share of 16-bit full scale: 16384 gives "0.5000".
std::string peakText(const std::optional<double>& maxSample) {
    return maxSample ? formatted("%.4f", *maxSample / 32768.0) : "";
}

std::string methodText(const std::string& method) {
    if (method == "replaygain1") return "ReplayGain 1";
    if (method == "r128") return "EBU R128";
    return method;
}

// A change takes precedence over the measured state: 1 gives "changed by +1 step", -3 gives
// "changed by -3 steps".
std::string stateText(bool measured, int changedSteps) {
    if (changedSteps != 0)
        return "changed by " + formatted("%+.0f", changedSteps) + (std::abs(changedSteps) == 1 ? " step" : " steps");
    return measured ? "measured" : "not measured";
}

}  // namespace vantrel
