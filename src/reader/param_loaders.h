// The three loaders that apply the reader tuning file to the open reader: the camera loader
// (SetMediaParams), the composite-camera loader (SetCompositeMediaParams) and the USB loader
// (SetUsbParams). Each finds the reader's settings section, reads its keys (or their defaults),
// stores what the frame pipeline and the control codes need in the record, and sends the rest to
// the camera's controls, properties and registers. The file is read afresh at each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/diagnostic_log.h"
#include "params/ini_file.h"
#include "platform/clock.h"
#include "reader/reader_device.h"

namespace sivrek {

inline constexpr char kReaderIdSection[] = "ReaderID";
inline constexpr uint32_t kReaderNameSize = 32;  // a reader name: 31 characters and the zero

// Reader models and products with rules of their own.
inline constexpr int32_t kModelSearchFrom8 = 16;
inline constexpr int32_t kClientModelTunedGamma = 1029;
inline constexpr int32_t kClientModelSharpness1 = 1028;

// What a loader needs besides the record.
struct ParamContext {
  std::string paramFile;          // the tuning file's path
  int32_t clientReaderModel = 0;  // the process-wide model set with control code 1004
  DiagnosticLog& log;
  Clock& clock;
};

// The settings section the reader uses: the reader name from "ReaderID" and the index of the
// section, or index -1 when there is none.
struct SettingsSection {
  std::string readerName;
  int32_t index = -1;
  std::string name;  // "<reader name>_<index>", empty when there is none
};

SettingsSection FindSettingsSection(const ProfileFile& file, int32_t readerModel, uint16_t version,
                                    int32_t sensorType);

// Each reads the open reader `reader` and writes only its tuning part `tuning` (the record's
// own, in the reader layer), besides the reader's controls, properties and registers. Each
// returns true when it ran to its end, false when a camera-control step failed (the remaining
// steps are then skipped; the fields read until then are kept).
bool SetMediaParams(const ReaderDevice& reader, ReaderTuning& tuning, const ParamContext& context);
bool SetCompositeMediaParams(const ReaderDevice& reader, ReaderTuning& tuning,
                             const ParamContext& context);
bool SetUsbParams(const ReaderDevice& reader, ReaderTuning& tuning, const ParamContext& context);

}  // namespace sivrek
