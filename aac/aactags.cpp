// The ReplayGain results and undo steps of an AAC file as freeform MP4 items.
#include <cstdio>
#include <string>
#include <vector>

#include "aac/aacengine.h"

// Keeps the gain results and undo steps as text in named freeform items, formatting numbers on the
// way in and scanning them on the way out. Reads go straight to the open MP4MetaFile, while every
// change first passes through PrepareToWrite, so it stays in memory until aac_close rewrites the
// file. MP4 errors don't leave these functions: they are reported and mark the file as failed,
// which makes aac_close skip the rewrite. The names below are indexed by rg_tag_e and must keep
// its order.
const char* const RGTags[num_rg_tags] = {
    "replaygain_track_gain",   "replaygain_album_gain",   "replaygain_track_peak", "replaygain_album_peak",
    "replaygain_track_minmax", "replaygain_album_minmax", "replaygain_undo",
};

namespace {

bool validTag(rg_tag_e tag) { return int(tag) >= 0 && int(tag) < num_rg_tags; }

// The item's text from the current file (with the changes made so far in the
// run, so values set earlier are seen); false when absent.
bool readNamedItem(GainData* gd, const char* name, std::string& text) {
    if (!gd || !gd->mp4MetaFile) return false;
    std::vector<uint8_t> value;
    try {
        if (!gd->mp4MetaFile->GetMetadataFreeForm(name, value)) return false;
    } catch (const MP4Error& e) {
        // The caller sees the item as absent, but the file is now marked as failed.
        reportMp4Failure(gd, "could not read the items of", e.report());
        return false;
    }
    text.assign(value.begin(), value.end());
    return true;
}

bool readItem(GainData* gd, rg_tag_e tag, std::string& text) {
    return validTag(tag) && readNamedItem(gd, RGTags[tag], text);
}

int writeNamedItem(GainData* gd, const char* name, const std::string& text) {
    if (!gd) return 0;
    MP4MetaFile* file = PrepareToWrite(gd);
    // Setters return 0 even here; the failure shows only in the handle's abort mark.
    if (!file) return 0;
    try {
        file->SetMetadataFreeForm(name, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    } catch (const MP4Error& e) {
        reportMp4Failure(gd, "could not write the items of", e.report());
    }
    return 0;
}

int writeItem(GainData* gd, rg_tag_e tag, const std::string& text) {
    return validTag(tag) ? writeNamedItem(gd, RGTags[tag], text) : 0;
}

}  // namespace

const char* const MethodTag = "replaygain_method";
const char* const ReferenceTag = "replaygain_reference_loudness";

int aac_get_tag_text(GainData* gh, const char* name, std::string& text) { return readNamedItem(gh, name, text) ? 0 : 1; }

int aac_set_tag_text(GainData* gh, const char* name, const std::string& text) { return writeNamedItem(gh, name, text); }

int aac_delete_tag(GainData* gh, const char* name) {
    if (!gh) return 0;
    std::string text;
    // Leaving before PrepareToWrite keeps an absent item from causing a rewrite at close.
    if (!readNamedItem(gh, name, text)) return 0;
    MP4MetaFile* file = PrepareToWrite(gh);
    if (!file) return 0;
    try {
        file->DeleteMetadataFreeForm(name);
    } catch (const MP4Error& e) {
        reportMp4Failure(gh, "could not delete the items of", e.report());
    }
    return 0;
}

int aac_get_tag_float(GainData* gh, rg_tag_e tag, double* value) {
    std::string text;
    if (!readItem(gh, tag, text)) return 1;
    double v;
    // Text that doesn't scan leaves *value as it was, yet the result is still 0, so callers should
    // set a default first.
    if (value && std::sscanf(text.c_str(), "%lf", &v) == 1) *value = v;
    return 0;
}

int aac_get_tag_int_2(GainData* gh, rg_tag_e tag, int* p1, int* p2) {
    std::string text;
    if (!readItem(gh, tag, text)) return 1;
    int a, b;
    // "89,210" sets both numbers; "89" sets only *p1 and leaves *p2 alone.
    const int n = std::sscanf(text.c_str(), "%d,%d", &a, &b);
    if (n >= 1 && p1) *p1 = a;
    if (n >= 2 && p2) *p2 = b;
    return 0;
}

int aac_set_tag_float(GainData* gh, rg_tag_e tag, double value) {
    // Sized for any double, so no text is ever cut short.
    char buf[400];
    // Two decimals are kept: -6.504 is stored as "-6.50".
    std::snprintf(buf, sizeof buf, "%-.2f", value);
    return writeItem(gh, tag, buf);
}

int aac_set_tag_int_2(GainData* gh, rg_tag_e tag, int p1, int p2) {
    // Two ints of at most 11 characters, the comma and the terminator need 24 bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d,%d", p1, p2);
    return writeItem(gh, tag, buf);
}

int aac_clear_rg_tags(GainData* gh) {
    if (!gh) return 0;
    // The reference level goes with our method item; without it, it is someone else's.
    std::string method;
    const bool ours = readNamedItem(gh, MethodTag, method);
    // Unlike aac_delete_tag, this enters write mode even when no item exists, so the file is
    // rewritten at close.
    MP4MetaFile* file = PrepareToWrite(gh);
    if (!file) return 0;
    try {
        for (int i = 0; i < num_rg_tags; ++i) file->DeleteMetadataFreeForm(RGTags[i]);
        if (ours) {
            file->DeleteMetadataFreeForm(MethodTag);
            file->DeleteMetadataFreeForm(ReferenceTag);
        }
    } catch (const MP4Error& e) {
        // Some items may be gone from memory by now; the failure mark keeps that partial state off
        // the disk.
        reportMp4Failure(gh, "could not delete the items of", e.report());
    }
    return 0;
}
