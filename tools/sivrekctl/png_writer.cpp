/*
 * Checks that the buffer covers width x height bytes, then has stb write it as one channel with
 * rows `width` bytes apart.
 */
#include "png_writer.h"

#include <stb/stb_image_write.h>

namespace sivrek::tools {

bool WriteGreyPng(const std::string& path, std::span<const uint8_t> image, int32_t width,
                  int32_t height) {
  if (width <= 0 || height <= 0 ||
      image.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return false;
  }
  return stbi_write_png(path.c_str(), width, height, 1, image.data(), width) != 0;
}

}  // namespace sivrek::tools
