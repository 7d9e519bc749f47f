// APE tags read and written by another program (python3-mutagen), as an
// independent view of what quelmor stores.
#pragma once

#include <string>
#include <utility>
#include <vector>

using ApeItems = std::vector<std::pair<std::string, std::string>>;

// The text items of the file's APE tag in file order (binary items as
// "<binary N bytes>"); `found` tells whether there was an APE tag at all.
ApeItems readApeItems(const std::string& path, bool* found = nullptr);

// Replaces the file's APE tag by one holding these text items, then the
// binary ones (mutagen places it before an ID3v1 tag). True on success.
bool writeApeItems(const std::string& path, const ApeItems& items, const ApeItems& binaryItems = {});

// The value of one item ("" when absent).
std::string apeValue(const ApeItems& items, const std::string& key);
