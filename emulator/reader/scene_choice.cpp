#include "emulator/reader/scene_choice.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cctype>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"

namespace sivrek::emulator {
namespace {

bool EndsWith(std::string text, const std::string& tail) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<GreyImage> LoadFingerImage(const std::string& path, std::string& error) {
  if (EndsWith(path, ".pgm")) return ReadPgm(path, error);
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
  GreyImage image;
  if (w > 0 && h > 0 && w <= kMaxFingerImageSide && h <= kMaxFingerImageSide) {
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

std::shared_ptr<FrameSource> ChosenFingerScene(Clock& clock, ReaderKind kind,
                                               const SceneChoice& choice, std::string& error) {
  // The emulated reader holds the default EEPROM image, so its scene is made for that.
  const EepromContents contents{};
  if (!choice.fingerFile.empty()) {
    const auto image = LoadFingerImage(choice.fingerFile, error);
    if (!image) return nullptr;
    auto print = FingerprintFromImage(*image);
    if (!print) {
      error = choice.fingerFile + ": the image must be at least 32 x 32 pixels";
      return nullptr;
    }
    return ImageFingerScene(kind, contents, std::make_shared<const Fingerprint>(std::move(*print)),
                            FingerInTurn(choice.placeMs), clock);
  }
  if (choice.trouble) {
    return FingerScene(kind, contents, TroubleTimeline(*choice.trouble), clock, {11});
  }
  return FingerScene(kind, contents, TwoFingersInTurn(choice.placeMs), clock, {11, 23});
}

bool TroubleNamed(const std::string& name, TroubleKind& kind) {
  for (TroubleKind k : kTroubleKinds) {
    if (name == TroubleName(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace sivrek::emulator
