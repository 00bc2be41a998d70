// Grey images to PNG files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sivrek::tools {

// Writes the width x height grey image (rows first row first) as an 8-bit grey PNG. False when
// the image is smaller than its size says or the file cannot be written.
bool WriteGreyPng(const std::string& path, std::span<const uint8_t> image, int32_t width,
                  int32_t height);

}  // namespace sivrek::tools
