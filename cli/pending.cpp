// Placeholders for the paths that are not part of this build yet: every
// file is treated as MP3 and nothing is analysed. Each goes once its path lands.
#include "cli/paths.h"

GainData* recogniseMp4File(DriverRun&, int) { return nullptr; }
void readMp4Record(DriverRun&, int) {}
void writeMp4Record(const char*, GainData*, TavrickTagInfo&) {}
void closeAacFiles(DriverRun&) {}

void startAnalysisTurn(DriverRun&, int) {}

void checkStoredResults(DriverRun&, int) {}
void undoFileChanges(DriverRun&, int) {}
void deleteStoredResults(DriverRun&, int) {}
void analyseFile(DriverRun&, int) {}

void albumSteps(DriverRun&) {}
