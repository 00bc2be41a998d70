/*
 * Turns the user's choice into the source of frames that an emulated reader shows. An image file
 * is tried first, then a refused finger; with neither set, two fingers take turns. A file is read
 * into a grey image and then made into a print, and a failure at either step leaves its reason in
 * `error` and yields a null scene.
 */
#include "demo_scene.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cctype>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"

namespace sivrek::tools {
namespace {

// Lowers its own copy of `text` but not `tail`, so the ending must be passed in lower case:
// "A.PNG" then matches ".png".
bool EndsWith(std::string text, const std::string& tail) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The length test has to come first: for a shorter text the subtraction would wrap round and
  // compare would throw.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<emulator::GreyImage> LoadFingerImage(const std::string& path, std::string& error) {
  if (EndsWith(path, ".pgm")) return emulator::ReadPgm(path, error);
  if (!EndsWith(path, ".png")) {
    error = path + ": a finger image is a .png or a .pgm file";
    return std::nullopt;
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 1);
  if (pixels == nullptr) {
    error = path + ": " + (stbi_failure_reason() != nullptr ? stbi_failure_reason() : "not a PNG");
    return std::nullopt;
  }
  emulator::GreyImage image;
  // An image out of range is not copied and leaves `pixels` empty. The test after the free reports
  // it, so stb's buffer is released on both paths.
  if (w > 0 && h > 0 && w <= emulator::kMaxFingerImageSide && h <= emulator::kMaxFingerImageSide) {
    image.width = w;
    image.height = h;
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  }
  stbi_image_free(pixels);
  if (image.pixels.empty()) {
    error = path + ": the image must be at most 4096 x 4096 pixels";
    return std::nullopt;
  }
  return image;
}

std::shared_ptr<emulator::FrameSource> DemoFingerScene(Clock& clock, ReaderKind kind,
                                                       const SceneChoice& choice,
                                                       std::string& error) {
  // The emulated reader holds the default EEPROM image, so its scene is made for that.
  const emulator::EepromContents contents{};
  if (!choice.fingerFile.empty()) {
    const auto image = LoadFingerImage(choice.fingerFile, error);
    if (!image) return nullptr;
    auto print = emulator::FingerprintFromImage(*image);
    if (!print) {
      error = choice.fingerFile + ": the image must be at least 32 x 32 pixels";
      return nullptr;
    }
    return emulator::ImageFingerScene(
        kind, contents, std::make_shared<const emulator::Fingerprint>(std::move(*print)),
        emulator::FingerInTurn(choice.placeMs), clock);
  }
  if (choice.trouble) {
    return emulator::FingerScene(kind, contents, emulator::TroubleTimeline(*choice.trouble), clock,
                                 {11});
  }
  return emulator::FingerScene(kind, contents, emulator::TwoFingersInTurn(choice.placeMs), clock,
                               {11, 23});
}

}  // namespace sivrek::tools
