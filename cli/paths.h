// The per-file paths and run steps that the per-file frame (cli/files.cpp)
// hands work to: analysis and the Track change, the stored-result modes and
// undo, the album steps, and MP4 files (cli/mp4files.cpp).
#pragma once

#include <string>
#include <vector>

#include "cli/analysis.h"
#include "cli/run.h"

struct AheadJob;

// MP4 files: recognition at setup (null: treat as MP3; a file that cannot be
// processed ends the run), reading and writing the record, closing at the end.
GainData* recogniseMp4File(DriverRun& run, int i);
void readMp4Record(DriverRun& run, int i);
void writeMp4Record(const char* filename, GainData* aacH, TavrickTagInfo& tag);
void closeAacFiles(DriverRun& run);
// For a run that stops early: drops every open MP4 file's changes and lets
// the files go untouched.
void abandonAacFiles(DriverRun& run);
// A gain change of an MP4 file through the AAC gain engine: a file that may
// not be written is refused as an MP3 file would be, and a refused change is
// reported. 0 on success.
int changeAacGain(const char* filename, GainData* aacH, int leftgainchange, int rightgainchange);
// Measures the MP4 file i on the analysis path: starts or switches the
// analysis engine (run.path.first / lastfreq), counts the file in
// numFiles, sets its fileUsable entry and fills `m`. False when nothing was
// measured.
bool measureMp4File(DriverRun& run, int i, FileMeasure& m);
// The same for a measurement made ahead of the file's turn: prints what it
// told, and reports and counts as measureMp4File does.
bool takeMp4Measurement(DriverRun& run, int i, AheadJob& job, FileMeasure& m);
// Deletes the stored results of the MP4 file i (-s d).
void clearMp4Record(DriverRun& run, int i);

// The paths of a file's turn besides the fixed changes.
void checkStoredResults(DriverRun& run, int i);   // -s c
void undoFileChanges(DriverRun& run, int i);      // -u
void deleteStoredResults(DriverRun& run, int i);  // -s d
// Analysis, then the Track change with -r; `ahead`: the file's measurement,
// made ahead of its turn on another thread, else it is measured here.
void analyseFile(DriverRun& run, int i, AheadJob* ahead = nullptr);

// Told on standard error before a change that the limits would hold
// `fields` global_gain fields of filename short of (at 0 or 255), so that
// undoing it cannot bring them back; the change is made all the same.
void warnLimitedFields(const char* filename, uint64_t fields);

// Asks on the console whether a change that may clip is to be made:
// 1 = make it, 0 = leave the file (also when standard input has ended).
int queryUserForClipping(const char* argv_mainloop, int intGainChange);

// The Track change after file i's analysis (-r): intGainChange steps,
// lowered with -k or questioned where maxsample (16-bit scale) would clip.
void applyTrackChange(DriverRun& run, int i, Float_t maxsample, int intGainChange);

// After the loop: album result, album change and the final writing of records.
void albumSteps(DriverRun& run);

// The plan of an album change of `steps` steps over the usable files,
// written beside each of them before the first is changed (not for a single
// file). False, reported, when it cannot be written: no file may be changed.
bool beginAlbumPlan(DriverRun& run, int steps);
// After the group's files are let go: a plan the whole album followed
// (`whole`, and no failure since it began) is removed; otherwise the files it
// reached are taken back.
void finishAlbumPlan(DriverRun& run, bool whole);
// Finishes a plan: taken back where it reached some of its files but not
// all, then removed. False (reported) when that could not be done; the plan
// is then left for the next run.
bool settleAlbumPlan(const AlbumPlan& plan);
// Before a group's files are set up: the plans found beside the names
// [fileStart, argc) are settled. The names to be left alone are returned:
// those with a plan that is not to be trusted, that does not list them, or
// that could not be settled (each reported).
std::vector<std::string> settleNamedAlbumPlans(char** argv, int argc, int fileStart);
