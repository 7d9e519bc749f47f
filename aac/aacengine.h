// Inside the AAC gain engine: write mode, the track walk, one field's patch
// and the bookkeeping of open files. Only the engine and its tests use this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aac/aacfile.h"
#include "aac/gaindata.h"
#include "aac/mp4/mp4metafile.h"

// Switches gd to write mode on first use (changes are kept in memory over
// the file's bytes and reach the disk only in the rewrite at close) and
// returns the object to use. When the file cannot be opened again the
// reason is printed, every temporary file of the run is removed and the
// process ends with status 1. Null, with nothing changed, for a file that
// has failed already or that is no longer the file read at open (which is
// reported and marks the file as failed).
MP4MetaFile* PrepareToWrite(GainData* gd);

// Walks every sample of the track, locating the global_gain fields and, with
// gd->analyze, decoding and measuring (and feeding analysis unless it is
// null). 0, 1 (a sample was not readable) or the failing access unit's code.
int parseMp4File(GainData* gd, ProgressCallback reportProgress, GainAnalysis* analysis);

// Writes orig_gain + delta into the bits gf describes.
void modifyGain(MP4TrackId track, MP4MetaFile* mp4MetaFile, int delta, const GainFixup* gf);

// Every GainData between aac_open and aac_close, so that a fatal stop can
// remove the temporary copies of all of them.
struct AacEngineState {
    std::vector<GainData*> openFiles;
    // False: rewrites are created under their temporary name from the start,
    // as on a file system without unnamed files.
    bool unnamedRewrites = true;
};
extern AacEngineState aacEngine;

// Marks the file as failed and reports the MP4 layer's error through DoError.
void reportMp4Failure(GainData* gd, const char* doing, const std::string& report);
