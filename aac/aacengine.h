// Inside the AAC gain engine: write mode, the track walk and the reports of
// one open file. Only the engine and its tests use this.
#pragma once

#include <string>

#include "aac/aacfile.h"
#include "aac/gaindata.h"
#include "mp4/mp4metafile.h"

// Switches gd to write mode on first use (changes are kept in memory over
// the file's bytes and reach the disk only in the rewrite at close) and
// returns the object to use. When the file cannot be opened again the run
// stops: QuelmorError is thrown with the reason, and nothing is changed.
// Null, with nothing changed, for a file that has failed already or that is
// no longer the file read at open (which is reported and marks the file as
// failed).
MP4MetaFile* PrepareToWrite(GainData* gd);

// Walks every sample of the track, locating the global_gain fields into
// gd->walk and, with gd->analyze, decoding and measuring (and feeding
// analysis unless it is null, or else r128 unless that is null; with
// `beside`, analysis on a second thread). 0, 1 (a sample was not readable)
// or the failing access unit's code.
int walkAacTrack(GainData* gd, ProgressCallback reportProgress, GainAnalysis* analysis, R128Loudness* r128 = nullptr,
                 bool beside = false);

// Marks the file as failed and reports the MP4 layer's error as an error of the file.
void reportMp4Failure(GainData* gd, const char* doing, const std::string& report);
