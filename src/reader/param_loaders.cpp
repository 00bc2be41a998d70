/*
 * Turns one section of the tuning file into fields of the record and, in the two camera loaders,
 * into camera controls, channel properties and register writes. A Settings object opens the file
 * and settles the section once, so the keys of one call come from the same section. The camera
 * loaders read the sensor type first, because the section search depends on it, then store fields
 * and set the exposure before they touch the camera controls. A control failure that counts ends
 * the call before the channel properties are set, and what was stored or written by then stays.
 */
#include "reader/param_loaders.h"

#include <array>
#include <memory>
#include <string>

#include "reader/reader_registers.h"
#include "registers/property_request.h"
#include "registers/sensor_registers.h"

namespace sivrek {
namespace {

constexpr char kLogSetMediaParams[] = "SetMediaParams sensorType=%d, appIndex=%d, expos=%d\n";

// Keys of the settings sections.
constexpr char kExposure[] = "Exposure";
constexpr char kBrightness[] = "Brightness";
constexpr char kContrast[] = "Contrast";
constexpr char kHue[] = "Hue";
constexpr char kSaturation[] = "Saturation";
constexpr char kGamma[] = "Gamma";
constexpr char kSharpness[] = "Sharpness";
constexpr char kWhiteBalance[] = "WhiteBalance";
constexpr char kRgain[] = "Rgain";
constexpr char kGgain[] = "Ggain";
constexpr char kBgain[] = "Bgain";
constexpr char kFlicker[] = "Flicker";
constexpr char kVertical[] = "Vertical";
constexpr char kMirror[] = "Mirror";
constexpr char kFilterBackground[] = "FilterBackground";
constexpr char kVerticalCorrected[] = "VerticalCorrected";
constexpr char kMirrorCorrected[] = "MirrorCorrected";
constexpr char kForceCheckFingerLeave[] = "ForceCheckFingerLeave";
constexpr char kSupportAuxDevice[] = "SupportAuxDevice";
constexpr char kSensorExposure[] = "SensorExposure";
constexpr char kSensorMirrored[] = "SensorMirrored";
constexpr char kCalcCounts[] = "CalcCounts";
constexpr char kMaxLuma[] = "MaxLuma";
constexpr char kMinLuma[] = "MinLuma";

// Extension-unit (or, on composite cameras, camera-control) properties.

// The camera loader's colour matrix, row by row, for controller registers 266 to 274.
constexpr std::array<int32_t, 9> kColorMatrix = {0x60, 0xF0, 0xF0, 0xF0, 0x60,
                                                 0xF0, 0xF0, 0xF0, 0x60};

// USB products whose corrections are fixed whatever the file says.
constexpr int32_t kProductCorrected1 = 0x0824;
constexpr int32_t kProductCorrected2 = 0x0828;
constexpr int32_t kProductNoFilter1 = 0x0827;
constexpr int32_t kProductNoFilter2 = 0x0A00;

// The tuning file through the platform's own profile functions where it has them, else through
// the portable reader that gives the same answers.
std::unique_ptr<ProfileFile> OpenTuningFile(const std::string& path) {
  if (std::unique_ptr<ProfileFile> platform = OpenPlatformProfile(path)) return platform;
  return std::make_unique<IniFile>(IniFile::Load(path));
}

// The keys of the section in use; every key gives its default when there is no section.
class Settings {
 public:
  // The search uses reader.sensorType as it stands now, so a loader that reads the type from the
  // sensor must do so before building this object.
  Settings(const ParamContext& context, const ReaderDevice& reader)
      : file_(OpenTuningFile(context.paramFile)),
        section_(FindSettingsSection(*file_, reader.ReaderInternalModel, reader.Version,
                                     reader.sensorType)) {}

  int32_t Int(std::string_view key, int32_t defaultValue) const {
    // Without a section the name is empty, so the default is returned without asking the file.
    if (section_.index < 0) return defaultValue;
    return file_->ReadInt(section_.name, key, defaultValue);
  }
  int32_t index() const { return section_.index; }

 private:
  // Declared before section_ because members are initialised in this order and the section search
  // already reads *file_.
  std::unique_ptr<ProfileFile> file_;
  SettingsSection section_;
};

// Sensor register 0 into sensorType; a failed read gives 0.
void ReadSensorType(const ReaderDevice& reader, ReaderTuning& tuning, Clock& clock) {
  int32_t type = 0;
  const RegisterDevice registers = RegistersOf(reader, clock);
  if (ReadSensorRegister(&registers, kSensorTypeRegister, &type) == 0) type = 0;
  // `tuning` is the record's own part, so this store also changes the reader.sensorType that the
  // section search reads next.
  tuning.sensorType = type;
}

// A reader without a register channel is passed over silently and nothing is reported back, so
// these properties cannot make a loader fail.
void SetChannelProperty(const ReaderDevice& reader, uint32_t id, int32_t value) {
  if (reader.registerChannel) reader.registerChannel->SetProperty(id, value, 0, 0);
}

int32_t SetManual(CameraControls& amp, VideoProcAmpProperty property, int32_t value) {
  return amp.SetVideoProcAmp(property, value, kControlFlagsManual);
}

// The fields every loader reads the same way.
void ReadCorrections(const Settings& s, ReaderTuning& tuning) {
  tuning.FilterBackground = s.Int(kFilterBackground, 0);
  tuning.VerticalCorrected = s.Int(kVerticalCorrected, 0);
  tuning.MirrorCorrected = s.Int(kMirrorCorrected, 0);
}

}  // namespace

// Searches downwards for the nearest usable section. With reader name "X" and version 3 it tries
// X_3, X_2, X_1 and X_0; if only X_1 has a positive Exposure, the result is index 1.
SettingsSection FindSettingsSection(const ProfileFile& file, int32_t readerModel, uint16_t version,
                                    int32_t sensorType) {
  SettingsSection section;
  section.readerName =
      file.ReadString(kReaderIdSection, std::to_string(readerModel), "", kReaderNameSize);
  // An unknown model ends here with index -1, before names such as "_3" could be built from an
  // empty reader name.
  if (section.readerName.empty()) return section;
  // A signed copy, so that the loop can step from 0 to -1 and end; an unsigned counter would never
  // fail i >= 0.
  int32_t i = version;
  // For this model a version of 3 starts the search at 8 and still falls through to 3 and below,
  // while version 9 starts at 9 as usual.
  if (readerModel == kModelSearchFrom8 && version <= 7 && sensorType != kType2Sensor) i = 8;
  for (; i >= 0; --i) {
    const std::string name = section.readerName + "_" + std::to_string(i);
    // Exposure marks a section as usable: a missing section, a missing key and a value of 0 all
    // read as not positive and are passed over, whatever other keys the section holds.
    if (file.ReadInt(name, kExposure, 0) > 0) {
      section.index = i;
      section.name = name;
      return section;
    }
  }
  return section;
}

bool SetMediaParams(const ReaderDevice& reader, ReaderTuning& tuning, const ParamContext& context) {
  ReadSensorType(reader, tuning, context.clock);
  const Settings s(context, reader);

  // A section is chosen only if its Exposure is positive, so the default 6 applies just when no
  // section was found.
  const int32_t exposure = s.Int(kExposure, 6);
  const int32_t brightness = s.Int(kBrightness, 16);
  const int32_t contrast = s.Int(kContrast, 20);
  const int32_t hue = s.Int(kHue, 0);
  const int32_t saturation = s.Int(kSaturation, 48);
  const bool tunedModel = context.clientReaderModel == kClientModelTunedGamma;
  // Gamma and Sharpness keys count for client model 1029 alone. Model 1028 gets gamma 1 and
  // sharpness 1, other models gamma 1 and sharpness 4, whatever the file says.
  const int32_t gamma = tunedModel ? s.Int(kGamma, 1) : 1;
  int32_t sharpness = 4;
  if (tunedModel) {
    sharpness = s.Int(kSharpness, 4);
  } else if (context.clientReaderModel == kClientModelSharpness1) {
    sharpness = 1;
  }
  const int32_t red = s.Int(kRgain, 4);
  const int32_t green = s.Int(kGgain, 64);
  const int32_t blue = s.Int(kBgain, 32);
  const int32_t flicker = s.Int(kFlicker, 1);
  const int32_t vertical = s.Int(kVertical, 0);
  const int32_t mirror = s.Int(kMirror, 0);
  ReadCorrections(s, tuning);
  tuning.ForceCheckFingerLeave = s.Int(kForceCheckFingerLeave, 0);
  tuning.SupportAuxDevice = s.Int(kSupportAuxDevice, 0);
  // Zero, whether written or by default, means no setting and keeps the value already in the
  // record.
  if (const int32_t sensorExposure = s.Int(kSensorExposure, 0); sensorExposure != 0) {
    tuning.SensorExposure = sensorExposure;
  }
  const int32_t sensorMirrored = s.Int(kSensorMirrored, 0);

  const RegisterDevice registers = RegistersOf(reader, context.clock);
  // Exposure goes out before the camera controls are checked, so it is applied even when the
  // loader then returns false.
  SetCameraExposure(&registers, exposure);
  context.log.Printf(kLogSetMediaParams, tuning.sensorType, s.index(), exposure);

  if (!reader.captureFilter || !reader.captureFilter->controls().OffersVideoProcAmp()) {
    return false;
  }
  CameraControls& amp = reader.captureFilter->controls();
  // Gamma is the one control whose failure stops the loader at once. A failed Brightness only
  // skips Contrast, and the results of Contrast and Hue are ignored.
  if (!ControlSucceeded(SetManual(amp, VideoProcAmpProperty::Gamma, gamma))) return false;
  if (ControlSucceeded(SetManual(amp, VideoProcAmpProperty::Brightness, brightness))) {
    SetManual(amp, VideoProcAmpProperty::Contrast, contrast);
  }
  SetManual(amp, VideoProcAmpProperty::Hue, hue);
  // From here `last` carries the first failure through the chain: if ColorEnable fails,
  // Saturation, BacklightCompensation and Sharpness are skipped and the loader returns false
  // without writing properties, gains or matrix.
  int32_t last = SetManual(amp, VideoProcAmpProperty::ColorEnable, 0);
  if (ControlSucceeded(last)) last = SetManual(amp, VideoProcAmpProperty::Saturation, saturation);
  if (ControlSucceeded(last)) {
    last = SetManual(amp, VideoProcAmpProperty::BacklightCompensation, 0);
  }
  if (ControlSucceeded(last)) last = SetManual(amp, VideoProcAmpProperty::Sharpness, sharpness);
  if (!ControlSucceeded(last)) return false;

  SetChannelProperty(reader, kVerticalProperty, vertical);
  SetChannelProperty(reader, kFlickerProperty, flicker);
  SetChannelProperty(reader, kMirrorProperty, mirror);
  SetColorGains(&registers, red, green, blue);
  for (std::size_t i = 0; i < kColorMatrix.size(); ++i) {
    // Entry 4, the middle of the matrix, goes to register 266 + 4 = 270.
    WriteControllerRegister(&registers, kColorMatrixRegister + static_cast<int32_t>(i),
                            kColorMatrix[i]);
  }
  // The value may come from the file or, when the file gives none, from what the record held
  // before.
  if (reader.Version >= kSensorExposureLayoutVersion && tuning.SensorExposure > 0) {
    SetSensorExposure(&registers, tuning.SensorExposure);
  }
  // A setting of 0 leaves the register as it is; it does not clear mirror bits that are already
  // set.
  if (sensorMirrored == 1 && tuning.sensorType != kType2Sensor) {
    // Only a register that could be read is written back: a failed read must not turn into a
    // write that clears the register's other bits.
    int32_t value = 0;
    if (ReadSensorRegister(&registers, kSensorMirrorRegister, &value) != 0) {
      WriteSensorRegister(&registers, kSensorMirrorRegister, value | kSensorMirrorBits);
    }
  }
  return true;
}

bool SetCompositeMediaParams(const ReaderDevice& reader, ReaderTuning& tuning,
                             const ParamContext& context) {
  ReadSensorType(reader, tuning, context.clock);
  const Settings s(context, reader);

  const int32_t exposure = s.Int(kExposure, 144);
  const int32_t gamma = s.Int(kGamma, 140);
  const int32_t brightness = s.Int(kBrightness, 5);
  const int32_t contrast = s.Int(kContrast, 31);
  const int32_t saturation = s.Int(kSaturation, 0);
  const int32_t sharpness = s.Int(kSharpness, 14);
  const int32_t whiteBalance = s.Int(kWhiteBalance, 7795);
  const int32_t mirror = s.Int(kMirror, 0);
  const int32_t vertical = s.Int(kVertical, 0);
  ReadCorrections(s, tuning);
  tuning.SupportAuxDevice = s.Int(kSupportAuxDevice, 0);
  tuning.ForceCheckFingerLeave = s.Int(kForceCheckFingerLeave, 0);
  if (const int32_t sensorExposure = s.Int(kSensorExposure, 0); sensorExposure != 0) {
    tuning.SensorExposure = sensorExposure;
  }

  const RegisterDevice registers = RegistersOf(reader, context.clock);
  SetExposure(&registers, exposure);
  // Stored ahead of the camera-control check, so these limits are kept even when the loader
  // returns false.
  tuning.CalcCounts = s.Int(kCalcCounts, 0);
  tuning.MaxLuma = s.Int(kMaxLuma, 0);
  tuning.MinLuma = s.Int(kMinLuma, 0);

  if (!reader.captureFilter || !reader.captureFilter->controls().OffersVideoProcAmp()) {
    return false;
  }
  CameraControls& amp = reader.captureFilter->controls();
  SetManual(amp, VideoProcAmpProperty::Gamma, gamma);
  SetManual(amp, VideoProcAmpProperty::Brightness, brightness);
  SetManual(amp, VideoProcAmpProperty::Contrast, contrast);
  SetManual(amp, VideoProcAmpProperty::Saturation, saturation);
  SetManual(amp, VideoProcAmpProperty::WhiteBalance, whiteBalance);
  // Sharpness alone decides the result here; failures of the five controls before it are ignored
  // and do not stop the later ones.
  if (!ControlSucceeded(SetManual(amp, VideoProcAmpProperty::Sharpness, sharpness))) return false;

  SetChannelProperty(reader, kMirrorProperty, mirror);
  SetChannelProperty(reader, kVerticalProperty, vertical);
  return true;
}

// Works on the record only and sends nothing to the reader. The sensor type is not read here, so
// the section search uses the one already in the record.
bool SetUsbParams(const ReaderDevice& reader, ReaderTuning& tuning, const ParamContext& context) {
  const Settings s(context, reader);
  ReadCorrections(s, tuning);
  tuning.SupportAuxDevice = s.Int(kSupportAuxDevice, 0);
  // Must follow ReadCorrections, since it overrides what the file gave. For product 0x0824 a
  // VerticalCorrected of 0 in the file ends as 1; for 0x0827 only FilterBackground is forced and
  // both Corrected fields keep the file's values.
  switch (reader.productId) {
    case kProductCorrected1:
    case kProductCorrected2:
      tuning.FilterBackground = 0;
      tuning.VerticalCorrected = 1;
      tuning.MirrorCorrected = 1;
      break;
    case kProductNoFilter1:
    case kProductNoFilter2:
      tuning.FilterBackground = 0;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace sivrek
