// Placeholders for the MP4 hooks until MP4 files join the driver: every
// file is treated as MP3.
#include "cli/paths.h"

GainData* recogniseMp4File(DriverRun&, int) { return nullptr; }
void readMp4Record(DriverRun&, int) {}
void writeMp4Record(const char*, GainData*, TavrickTagInfo&) {}
void closeAacFiles(DriverRun&) {}
bool measureMp4File(DriverRun&, int, FileMeasure&) { return false; }
void clearMp4Record(DriverRun&, int) {}
