// The AAC gain engine as the driver sees it: open an MP4/M4A file, measure
// its single AAC track, change every global_gain, keep the ReplayGain items,
// and rewrite the file when it is closed.
//
// Everything the user must be told goes to the Report given at open, which
// the handle keeps until it is released: error() for what DoError would
// print on standard output, diagnostic() for standard error, failed() where
// the run's result becomes a failure without a message. A file that cannot
// be made ready for its changes at all stops the run: QuelmorError is
// thrown, its text for standard error, and the caller drops every open
// file's changes (aac_abandon) before it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Report;

// One open AAC file; opaque to the driver, released by aac_close or aac_abandon.
struct GainData;
class GainAnalysis;
class R128Loudness;

// Progress in percent of the samples walked and the file's size in bytes
// (the driver's progress printers fit); the result is not used.
typedef int (*ProgressCallback)(uint32_t percent, uint32_t bytes);

// 0 with *gh set: an MP4 file ready for analysis and writing. 0 with *gh
// null: not an MP4 file. 1: an MP4 file that cannot be processed (the reason
// has been told as a diagnostic; a fragmented file is one of them). The file
// is always replaced by a rewritten copy; preserve_timestamp non-zero keeps
// the file's access and modification times. report must outlive the handle.
// True when the first n bytes of a file are those of an MP4 file as aac_open
// takes it: an "ftyp" box first.
bool aac_is_mp4_head(const unsigned char* head, size_t n);

int aac_open(const char* mp4_file_name, int preserve_timestamp, Report& report, GainData** gh);

// From now on everything about the file is told to `report` instead of the
// one given at open (which must outlive the handle as well): a caller that
// measures the file on another thread keeps its messages apart this way.
void aac_set_report(GainData* gh, Report& report);

// Where the file system has no unnamed files, the rewrite is created under
// its temporary name from the start; this makes gh's rewrite go that way
// wherever it is (for tests).
void aac_use_named_rewrite(GainData* gh);

// Finishes the file (it is rewritten on disk only here, when it was changed)
// and releases everything. The rewrite is made in a new file that no name
// leads to (where the file system allows), read back to check that it holds
// every sample, synced, and renamed over the file under a rollback journal;
// then the folder is synced. Any failure leaves the file as it was and
// nothing beside it, and is reported. Always 0.
int aac_close(GainData* gh);

// For a run that stops early: drops the file's changes and releases the
// handle without touching the file, so that no change is finished and
// nothing is left behind.
void aac_abandon(GainData* gh);

// Sample rate of the track in Hz, as its configuration gives it: the rate of
// the decoded samples.
uint32_t aac_get_sample_rate(GainData* gh);

// The libraries that decode the samples of AAC files, by the versions the
// program was built with: libavcodec is loaded only once an AAC file is
// decoded, and naming it must not load it.
std::string aac_sample_decoder_name();

// Decodes the whole track, feeding every block to AnalyzeSamples on the
// caller's analysis, unless an analysing walk was made already. peak: largest
// absolute sample on the 16-bit scale; min_gain / max_gain: range of the
// non-zero global_gain fields (255 / 0 when none). Any out-parameter may be
// null. 0 on success. With `beside`, the analysis runs on a second thread
// while the walk decodes, with the same results.
int aac_compute_gain(GainData* gh, GainAnalysis& analysis, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress, bool beside = false);
// The same without loudness analysis.
int aac_compute_peak(GainData* gh, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress);
// The same, feeding every decoded channel (full scale 1.0, the decoder's
// channel order) to r128, which must have been started with the track's rate
// and channel count (aac_get_channels); it measures what it was made to.
int aac_compute_r128(GainData* gh, R128Loudness& r128, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress);
// Channels of the coded audio: as the decoder reported them, but 1 for a
// mono stream that the decoder hands out as two equal channels.
uint32_t aac_get_channels(GainData* gh);

// Adds left steps to every channel-0 field and right steps to every
// channel-1 field, kept until the rewrite at close. 0 on success, -1 when refused
// (individual channels on a file that is not two-channel, a field that would
// leave 0..255, a write that failed), or a walk's failure code. Any failure
// marks the file so that closing leaves it as it was.
int aac_modify_gain(GainData* gh, int left, int right, ProgressCallback reportProgress);

// Lets go of the fields located by the last walk when no change has used
// them yet (the end of a file's turn): a later aac_modify_gain walks the
// track again, without analysis, to find the same ones. The analysis values
// stay. Nothing for a failed file.
void aac_release_walk(GainData* gh);

// Drops what the measuring walk found (peak, range, located fields, and the
// failure of that walk), so that the next aac_compute_gain or
// aac_compute_peak walks the track again as the first one did: for a caller
// that measured the file ahead of its turn and finds it changed since.
void aac_forget_measurement(GainData* gh);

// The ReplayGain items, stored as freeform items of mean "com.apple.iTunes".
enum rg_tag_e {
    replaygain_track_gain = 0,
    replaygain_album_gain = 1,
    replaygain_track_peak = 2,
    replaygain_album_peak = 3,
    replaygain_track_minmax = 4,
    replaygain_album_minmax = 5,
    replaygain_undo = 6,
};
constexpr int num_rg_tags = 7;

// Item names by rg_tag_e.
extern const char* const RGTags[num_rg_tags];

// 0 when the item exists (the destination set from its text when it scans),
// 1 when it does not.
int aac_get_tag_float(GainData* gh, rg_tag_e tag, double* value);
int aac_get_tag_int_2(GainData* gh, rg_tag_e tag, int* p1, int* p2);
// Store "%-.2f" / "%d,%d" texts; they reach the file at aac_close. Always 0.
int aac_set_tag_float(GainData* gh, rg_tag_e tag, double value);
int aac_set_tag_int_2(GainData* gh, rg_tag_e tag, int p1, int p2);
// Deletes all seven items, and the method item with the reference level
// beside it when the file holds the method item. Always 0.
int aac_clear_rg_tags(GainData* gh);

// The loudness method of the stored figures and the reference level stored
// with an R128 record, as freeform items of the same mean.
extern const char* const MethodTag;     // "replaygain_method"
extern const char* const ReferenceTag;  // "replaygain_reference_loudness"
// 0 with the item's text, 1 when it does not exist.
int aac_get_tag_text(GainData* gh, const char* name, std::string& text);
// Stores the text / deletes the item (nothing when absent); as the items
// above, reaching the file at aac_close. Always 0.
int aac_set_tag_text(GainData* gh, const char* name, const std::string& text);
int aac_delete_tag(GainData* gh, const char* name);
