// The stored gain record of an MP4 (AAC) file as its ReplayGain items.
#pragma once

#include "record/gainrecord.h"

struct GainData;

// Reads every item present into info, setting its presence flag; absent
// items leave the record as it was.
void ReadQuelmorTags(GainData* gh, TavrickTagInfo* info);

// Stores every value present in info; other items of the file stay as they
// are. The items reach the file when it is closed.
void WriteQuelmorTags(GainData* aacH, TavrickTagInfo* info);
