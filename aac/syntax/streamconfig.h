// What the syntax walker knows of an AAC stream; fixed for the stream.
#pragma once

#include <cstdint>

struct stream_config {
    uint8_t object_type = 0;  // 1 Main, 2 LC, 4 LTP, 17 ER LC, 19 ER LTP, 23 LD
    uint8_t sf_index = 0;     // sampling frequency index 0-11
    uint16_t frameLength = 1024;  // 1024 or 960; 512 or 480 for object type 23
    uint8_t channelConfiguration = 0;
    uint8_t aacSectionDataResilienceFlag = 0;
    uint8_t aacScalefactorDataResilienceFlag = 0;
    uint8_t aacSpectralDataResilienceFlag = 0;
};
