/*
 * Turns a command line into options, finds a reader and runs the chosen command against a client
 * interface. Run picks the host: with --emulate it builds an EmulatedSession in this process and
 * the commands poll it, otherwise a DbusClient serves both as the client and as the notice they
 * wait on. RunCapture and RunStatus first get a handle from WaitForReader and then print what the
 * host answers. RunCapture loops over sensor actions, writes a PNG for each image and keeps a
 * StatusLine up to date while nothing happens. Exit codes are 0 for success, 1 for a command that
 * came up short, 2 for a finger file that cannot be used, and the error's own code when a D-Bus
 * call throws.
 */
#include "commands.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#include "core/sensor_state.h"
#include "dbus_client.h"
#include "emulator/eeprom/eeprom_store.h"
#include "emulator/reader/scene_choice.h"
#include "finger_status.h"
#include "params/param_file.h"
#include "platform/paths.h"
#include "png_writer.h"
#include "sivrek/client.h"

namespace sivrek::tools {
namespace {

using std::chrono::steady_clock;

// The second, longer wait of a capture, begun only after the first wait of kNoReaderAfter has
// found nothing and the user has been told.
constexpr auto kOpenWait = std::chrono::milliseconds(kOpenReaderWaitMs);
// Used only without a notice, where the host has to be asked again and again. It bounds how late
// an action is noticed.
constexpr auto kPollPause = std::chrono::milliseconds(5);
constexpr auto kStatusPause = std::chrono::milliseconds(200);  // how often the verdict is asked
// A tighter cap than ParseCount's own, applied to --place-ms after the number has been parsed.
constexpr int32_t kMaxPlaceMs = 5000;

// Leaves `kind` as it was when the name is unknown, so the caller's default survives a failed
// parse.
bool ParseKind(const std::string& name, ReaderKind& kind) {
  const std::optional<ReaderKind> named = ReaderKindNamed(name);
  if (named) kind = *named;
  return named.has_value();
}

// Accepts a whole decimal number from 1 to 100000 and leaves `value` alone otherwise. "12x" fails
// because parsing stops at the x, an empty text because nothing was read, and a number too big for
// long because strtol then returns the largest long, which is above the limit. The upper limit
// also makes the cast to int32_t exact.
bool ParseCount(const std::string& text, int32_t& value) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n < 1 || n > 100000) return false;
  value = static_cast<int32_t>(n);
  return true;
}

// The returned texts are literals, so the pointer stays valid for the whole run.
const char* ActionName(int32_t code) {
  switch (code) {
    case kActionImage:
      return "image ready";
    case kActionFingerPlaced:
      return "finger placed";
    case kActionFingerLifted:
      return "finger lifted";
    case kActionReaderOpened:
      return "reader opened";
    case kActionReaderRemoved:
      return "reader removed";
    default:
      return "unknown action";
  }
}

// An information item as text: the reply, or what the host answered when there is none.
struct Item {
  // The number of bytes replied when positive; zero or less means there is no reply, and the
  // number itself is then shown to the user.
  int32_t result = 0;
  // Zero-filled, so bytes the reply did not reach read as 0.
  std::array<uint8_t, 64> bytes{};
  std::string text() const {
    // The host's count may be negative or larger than the array, so it is held between 0 and 64
    // before it is used as a length: a result of 100 yields 64 characters, a result of -1 an empty
    // text.
    const auto n = static_cast<std::size_t>(result > 0 ? std::min(result, 64) : 0);
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

Item ReadItem(ClientInterface& client, int32_t handle, int32_t item) {
  Item i;
  // The array is passed as a view, so the reply lands directly in the returned Item.
  client.GetReaderInfo(handle, item, std::span<uint8_t>(i.bytes), i.result);
  return i;
}

// The image's size: the canvas the host reports, or, when it cannot say, the canvas the byte
// count fits.
void ImageSize(ClientInterface& client, int32_t handle, int32_t bytes, int32_t& width,
               int32_t& height) {
  // Both items come back as decimal text, so they go through atoi; text that is no number gives 0
  // and leads to the table below.
  const Item w = ReadItem(client, handle, kInfoCanvasWidth);
  const Item h = ReadItem(client, handle, kInfoCanvasHeight);
  width = w.result > 0 ? std::atoi(w.text().c_str()) : 0;
  height = h.result > 0 ? std::atoi(h.text().c_str()) : 0;
  // The reported canvas counts only when it accounts for the bytes delivered. With 256 x 360
  // reported (92160) but 100800 bytes received, the check fails and the table finds 280 x 360
  // instead.
  if (width > 0 && height > 0 && width * height == bytes) return;
  // The four products, 100800, 92160, 307200 and 153600, all differ, so a byte count matches at
  // most one entry and their order does not matter. A new size must keep this true.
  for (const auto& [cw, ch] : std::array<std::pair<int32_t, int32_t>, 4>{
           {{280, 360}, {256, 360}, {640, 480}, {320, 480}}}) {
    if (cw * ch == bytes) {
      width = cw;
      height = ch;
      return;
    }
  }
  // No known canvas fits: the bytes become a single row, which keeps width times height equal to
  // the byte count.
  width = bytes;
  height = 1;
}

// The capture's status line: the host's verdict on the last frame in words, asked every 200 ms
// while nothing happens (or, over D-Bus, as the daemon tells it). An advice shows once it has held
// for two looks (AdviceHold). On a terminal it is one line refreshed in place; otherwise a plain
// line is written each time the advice shown changes.
class StatusLine {
 public:
  // `notice` may be null, and this decides how Refresh gets its verdict. The client, notice and
  // stream are only referred to, so they must outlive the status line.
  StatusLine(ClientInterface& client, ActionNotice* notice, int32_t handle, std::ostream& out,
             bool live)
      : client_(client), notice_(notice), handle_(handle), out_(out), live_(live) {}

  // The verdict text of item 301 (empty when the host gives none).
  std::string Ask() { return ReadItem(client_, handle_, kInfoLastVerdict).text(); }

  // Meant to be called often. With a notice it reads the verdict already told to this process;
  // without one it limits its own questions to the host, so the caller need not pace its calls.
  void Refresh() {
    std::string verdict;
    if (notice_) {
      verdict = notice_->Verdict();
    } else {
      const auto now = steady_clock::now();
      // With the capture loop sleeping 5 ms a turn, up to about 40 calls return here between two
      // questions to the host.
      if (now < next_) return;
      next_ = now + kStatusPause;
      verdict = Ask();
    }
    if (verdict.empty()) return;
    // Each verdict that gets this far counts as one look for hold_. An empty answer means there is
    // no advice to show yet, and what stands on the screen stays there.
    const std::string advice = hold_.Poll(verdict);
    if (advice.empty()) return;
    if (live_) {
      // The carriage return goes back to the first column and the escape sequence erases to the
      // end of the line, so a shorter text leaves no remains of a longer one. The flush is needed
      // because no newline follows.
      out_ << "\r\033[K" << advice << "  [" << verdict << "]" << std::flush;
      shown_ = true;
    } else if (advice != lastAdvice_) {
      // Only a change of advice writes a line here. A new verdict that leads to the same advice
      // stays silent, which keeps redirected output short.
      out_ << "status: " << advice << " [" << verdict << "]" << std::endl;
    }
    lastAdvice_ = advice;
  }

  // Takes the line away before other output (a terminal only).
  void Clear() {
    // Writes nothing unless a live line is on the screen, so escape sequences do not reach a file
    // or pipe when `live_` is false.
    if (live_ && shown_) out_ << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  ClientInterface& client_;
  ActionNotice* notice_;
  int32_t handle_;
  std::ostream& out_;
  bool live_;
  bool shown_ = false;
  AdviceHold hold_;
  std::string lastAdvice_;
  steady_clock::time_point next_{};
};

// The words of the actions for a reader whose frames are not examined: what it delivers are
// frames, not fingers.
const char* FrameActionName(int32_t code) {
  // Only the two finger actions get other words; the remaining codes fall through to ActionName.
  switch (code) {
    case kActionFingerPlaced:
      return "frame taken";
    case kActionFingerLifted:
      return "no frame (a read failed)";
    default:
      return ActionName(code);
  }
}

constexpr char kFramesNotExamined[] =
    "this reader (USB kind 2) delivers every frame as it comes, without finger detection: each "
    "frame is saved as an image, not as a finger";

bool IsCommand(const std::string& word) {
  // ParseOptions accepts only these words as a command, so a new command must be added here as
  // well as where it is run.
  for (const char* c : {"capture", "status", "info", "mode", "crop", "exposure", "aux", "model",
                        "eeprom", "params"}) {
    if (word == c) return true;
  }
  return false;
}

// Base 0 lets strtol take decimal, 0x hex and octal, with a sign. ParseOptions uses this to tell a
// negative number from an option: "-5" is a number, while "--5" is not because strtol reads
// nothing from it.
bool IsNumber(const std::string& word) {
  char* end = nullptr;
  std::strtol(word.c_str(), &end, 0);
  return !word.empty() && end != word.c_str() && *end == '\0';
}

}  // namespace

// Tries to open device 0 until the handle is positive or the limit has passed, and returns the
// host's last answer in either case. The caller must therefore test for a value above 0, not
// merely for one that is not 0.
int32_t WaitForReader(ClientInterface& client, ActionNotice* notice,
                      std::chrono::milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  int32_t handle = 0;
  for (;;) {
    // The attempt comes before the clock is looked at, so the reader is tried at least once even
    // with a limit of zero.
    client.OpenReader(0, handle);
    const auto now = steady_clock::now();
    if (handle > 0 || now >= end) return handle;
    // A reader that opens queues its reader-opened action.
    if (notice) {
      // Any notice ends this wait, a changed verdict included; that costs just one more attempt,
      // and the remaining time is worked out afresh on each turn.
      notice->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// SIVREK_VERSION must be a string literal, since the pieces are joined at compile time.
std::string Version() { return "sivrekctl " SIVREK_VERSION "\n"; }

// The defaults in this text are typed by hand: the 2 images and the sivrek-images folder repeat
// the initial values in Options and have to be changed together with them.
std::string Usage() {
  return "usage: sivrekctl [--session] [--log] COMMAND [options]\n"
         "       sivrekctl --help | --version\n"
         "       sivrekctl --emulate usb1|usb2|camera|composite [--eeprom FILE] [--log]\n"
         "                 [--log-dir DIR] [--params-dir DIR] COMMAND [options]\n"
         "commands:\n"
         "  capture [--images N] [--timeout SECONDS] [--out DIR]\n"
         "          [--finger FILE.png|FILE.pgm] [--scene NAME] [--place-ms MS]\n"
         "          open the reader, begin capture, print every action and save each image as\n"
         "          a PNG in DIR (default sivrek-images); stops after N images (default 2).\n"
         "          While it waits, one status line says what the host makes of the finger.\n"
         "          The emulated reader shows two fingers in turn; --finger places the image\n"
         "          in FILE instead (8-bit grey, one pixel to one image pixel); --scene shows\n"
         "          a finger the host refuses: off-centre, faint, small, moving or lifted;\n"
         "          --place-ms sets how long a finger takes to come down (default 300).\n"
         "          A finger is taken once it has stopped spreading. A USB kind-2 reader\n"
         "          examines no frame: every frame it delivers is saved, as frame-N.png\n"
         "  status  the reader's state and information items\n"
         "  info    every information item\n"
         "  mode normal|raw|corrected|full     the delivery mode (control code 991)\n"
         "  crop X Y W H                       the crop window (990)\n"
         "  exposure N                         the exposure (997)\n"
         "  aux SELECTOR LEVEL                 an auxiliary output (1006)\n"
         "  model N                            the client reader model (1004)\n"
         "  eeprom read ADDR N                 raw EEPROM bytes, ADDR 200 and above (item 9991)\n"
         "  eeprom write ADDR HEX...           raw EEPROM bytes, ADDR 200 and above (999)\n"
         "  eeprom text [TEXT]                 the EEPROM text (item 207; 1001 to write)\n"
         "  params [--write FILE]              the parameter block (item 205; 992 to write\n"
         "                                     15 words, decimal or 0x hex, from FILE)\n"
         "Without --emulate sivrekctl talks to sivrekd on the system bus (--session: the session\n"
         "bus); --log then switches the daemon's diagnostic log on.\n"
         "--emulate runs the host in this process on an emulated reader of that kind (so\n"
         "--session and --system do not go with it);\n"
         "--eeprom FILE gives it the EEPROM image in FILE (when it exists) and saves the\n"
         "image there when the command ends, so a session can be continued or replayed.\n";
}

// Reads the words once from left to right and checks combinations only afterwards, so options may
// come in any order, before or after the command. When a plain value option is repeated the last
// one wins. On failure `options` may already hold what was read before the mistake, so it should
// not be used.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  // Needed beside options.sessionBus because that flag is false both for --system and when no bus
  // was named, and only the first clashes with --emulate.
  std::string busGiven;  // --session or --system, when given
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Fetches the word after the current option. It moves the loop's own index, so the value is
    // not read a second time as an option or command.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    if (a == "--emulate") {
      if (!value(v)) return false;
      if (!ParseKind(v, options.kind)) {
        error = "unknown reader kind '" + v + "' (usb1, usb2, camera or composite)";
        return false;
      }
      options.emulate = true;
    } else if (a == "--session") {
      options.sessionBus = true;
      busGiven = a;
    } else if (a == "--system") {
      options.sessionBus = false;
      busGiven = a;
    } else if (a == "--log") {
      options.log = true;
    } else if (a == "--log-dir") {
      if (!value(options.logFolder)) return false;
    } else if (a == "--params-dir") {
      if (!value(options.paramFolder)) return false;
    } else if (a == "--out") {
      if (!value(options.outFolder)) return false;
    } else if (a == "--images") {
      if (!value(v)) return false;
      if (!ParseCount(v, options.images)) {
        error = "--images wants a count from 1 to 100000, not '" + v + "'";
        return false;
      }
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      int32_t seconds = 0;
      if (!ParseCount(v, seconds)) {
        error = "--timeout wants seconds from 1 to 100000, not '" + v + "'";
        return false;
      }
      options.timeout = std::chrono::seconds(seconds);
    } else if (a == "--finger") {
      if (!value(options.scene.fingerFile)) return false;
    } else if (a == "--scene") {
      if (!value(v)) return false;
      emulator::TroubleKind trouble{};
      if (emulator::TroubleNamed(v, trouble)) options.scene.trouble = trouble;
      if (!options.scene.trouble) {
        error = "unknown scene '" + v + "' (off-centre, faint, small, moving or lifted)";
        return false;
      }
    } else if (a == "--place-ms") {
      if (!value(v)) return false;
      int32_t ms = 0;
      // Two limits apply in turn: ParseCount refuses 0 and anything that is no number, and the
      // second test refuses what it lets through above the cap, such as 5001.
      if (!ParseCount(v, ms) || ms > kMaxPlaceMs) {
        error = "--place-ms wants milliseconds from 1 to 5000, not '" + v + "'";
        return false;
      }
      options.scene.placeMs = static_cast<uint32_t>(ms);
    } else if (a == "--eeprom") {
      if (!value(options.eepromFile)) return false;
    } else if (a == "--write") {
      if (!value(options.writeFile)) return false;
    } else if (options.command.empty() && IsCommand(a)) {
      // Only the first command word gets here. Once the command is set a later one is an ordinary
      // argument, so in "eeprom text info" the word "info" is the text.
      options.command = a;
    } else if (!options.command.empty() && (a.empty() || a[0] != '-' || IsNumber(a))) {
      // Words after the command are kept in order and unchecked. An empty word is allowed, and is
      // tested first so that a[0] is not read from it; a word with a leading dash passes only when
      // it is a number, as in "crop -5 0 100 100".
      options.arguments.push_back(a);
    } else {
      error = "unknown argument '" + a + "'";
      return false;
    }
  }
  if (options.command.empty()) {
    error = "no command given";
    return false;
  }
  // This and the next two checks need the complete line, since either half of a clash may come
  // first.
  if (options.emulate && !busGiven.empty()) {
    error =
        busGiven + " names sivrekd's bus, --emulate runs the host in sivrekctl: give one of them";
    return false;
  }
  if (!options.scene.fingerFile.empty() && options.scene.trouble) {
    error = "--finger and --scene each choose what the sensor shows: give one of them";
    return false;
  }
  if (!options.emulate && (!options.scene.fingerFile.empty() || options.scene.trouble)) {
    error = "--finger and --scene choose what an emulated reader shows: give --emulate KIND too";
    return false;
  }
  return true;
}

// Builds the host and its emulated reader in a fixed order: runtime, device listener, client, log,
// EEPROM image, scene, then the reader is plugged in and the runtime started. Failing to load the
// EEPROM or to make the scene is reported on `out` and does not stop the session.
EmulatedSession::EmulatedSession(const Options& options, std::ostream& out)
    : hardware_(SystemClock()), eepromFile_(options.eepromFile), out_(out) {
  const std::string logFolder = options.logFolder.empty() ? DefaultLogFolder() : options.logFolder;
  const std::string paramFolder =
      options.paramFolder.empty() ? DefaultParamFolder() : options.paramFolder;
  runtime_ = std::make_unique<HostRuntime>(SystemClock(), LogPathIn(logFolder),
                                           hardware_.Platform(ParamFilePathIn(paramFolder)));
  // Set once runtime_ exists, because the callback uses it, and before Plug, so that an event
  // raised while plugging in is passed on. The callback holds `this`, so the session must stay
  // where it is.
  hardware_.SetDeviceListener([this](uint32_t type, const std::u16string& name) {
    const auto record = emulator::InterfaceEventRecord(name);
    runtime_->DeviceEvent(type, record.data());
  });
  // sivrekctl waits for a finger to settle before it is taken (control code 1007 switches it).
  runtime_->host().settleFinger.store(1);
  client_ = runtime_->NewClient();
  // Switched on before the reader is plugged in and the runtime started, so the log is open when
  // those happen.
  if (options.log) {
    int32_t ret = 0;
    client_->OpenLogger(1, ret);
    out << "diagnostic log: " << runtime_->host().log.path() << std::endl;
  }
  // Stays empty when no file was named, when it does not exist yet or when it cannot be loaded. A
  // file that does not exist is passed over without a message, as the destructor will create it.
  std::vector<uint8_t> eeprom;
  if (!eepromFile_.empty() && std::filesystem::exists(eepromFile_)) {
    if (auto image = emulator::LoadEepromImage(eepromFile_)) {
      eeprom = std::move(*image);
      out << "emulated EEPROM loaded from " << eepromFile_ << std::endl;
    } else {
      out << "cannot load an EEPROM image from " << eepromFile_ << "; using the default"
          << std::endl;
    }
  }
  // Fingers come and go only for a capture; the other commands see an empty sensor.
  std::shared_ptr<emulator::FrameSource> frames;
  if (options.command == "capture") {
    std::string error;
    frames = emulator::ChosenFingerScene(SystemClock(), options.kind, options.scene, error);
    // The null source still goes to Plug, so the capture runs on without the chosen finger.
    if (!frames) out << "cannot show the finger: " << error << std::endl;
  }
  reader_ = hardware_.Plug({options.kind, eeprom, frames});
  runtime_->Start();
}

// Ends the host before the EEPROM is copied: the client goes first, then the runtime that made it
// is stopped, and only then is the memory read, so the saved image includes what the command
// wrote.
EmulatedSession::~EmulatedSession() {
  client_.reset();
  runtime_->Stop();
  if (eepromFile_.empty()) return;
  std::vector<uint8_t> image;
  // An emulated reader keeps its EEPROM in its firmware's memory or, when it has no firmware, in
  // its camera; the other branch relies on the camera being there.
  if (reader_->firmware) {
    const auto memory = reader_->firmware->Memory();
    image.assign(memory.begin(), memory.end());
  } else {
    image = reader_->camera->Eeprom();
  }
  if (emulator::SaveEepromImage(eepromFile_, image)) {
    out_ << "emulated EEPROM saved to " << eepromFile_ << std::endl;
  } else {
    out_ << "cannot save the emulated EEPROM to " << eepromFile_ << std::endl;
  }
}

// Returns 0 once options.images images have been handled and 1 when there is no reader, no output
// folder or not enough time. The timeout starts only after the reader is open and capture has
// begun, so waiting for a reader does not use it up.
int RunCapture(const Options& options, ClientInterface& client, std::ostream& out,
               ActionNotice* notice) {
  // A short silent wait comes first, so a reader that is already connected produces no "waiting
  // for a reader" line.
  int32_t handle = WaitForReader(client, notice, kNoReaderAfter);
  if (handle <= 0) {
    out << "waiting for a reader..." << std::endl;
    handle = WaitForReader(client, notice, kOpenWait);
  }
  if (handle <= 0) {
    out << "no reader connected: none was found in "
        << std::chrono::duration_cast<std::chrono::seconds>(kOpenWait).count() << " s" << std::endl;
    return 1;
  }
  out << "reader open, handle " << handle << std::endl;
  std::error_code ec;
  // The error_code form reports a failure in `ec` instead of throwing, and a folder that exists
  // already is no error. It runs before BeginCapture, so capture does not start without a place
  // for its images.
  std::filesystem::create_directories(options.outFolder, ec);
  if (ec) {
    out << "cannot make the folder " << options.outFolder << ": " << ec.message() << std::endl;
    return 1;
  }

  int32_t ret = 0;
  client.BeginCapture(handle, ret);
  // A reader whose frames are not examined: known at once on the emulator, and from the host's
  // verdict on the first frame delivered over D-Bus.
  bool framesOnly = options.emulate && options.kind == ReaderKind::UsbKind2;
  if (framesOnly) out << kFramesNotExamined << std::endl;
  out << (framesOnly ? "waiting for frames" : "waiting for finger") << std::endl;
  // One buffer serves the whole capture. Each poll may overwrite it, so an image has to be written
  // out before the next poll.
  std::vector<uint8_t> buffer(kImageBufferSize);
  int32_t saved = 0;
  StatusLine status(client, notice, handle, out, options.liveStatus);
  const auto end = steady_clock::now() + options.timeout;
  while (saved < options.images && steady_clock::now() < end) {
    int32_t code = 0;
    int32_t param1 = 0;
    int32_t size = 0;
    client.GetSensorAction(handle, code, param1, std::span<uint8_t>(buffer), size);
    if (code == kActionNone) {
      if (notice) {
        // Nothing is asked of the host until it says something happened; the status line looks
        // at the verdict it was told at least every 200 ms meanwhile, so an advice that holds
        // without the verdict changing still shows.
        for (bool told = false; !told;) {
          const auto left = end - steady_clock::now();
          // Leaves the inner loop at the deadline; the outer condition then ends the capture.
          if (left <= steady_clock::duration::zero()) break;
          // The cast drops fractions of a millisecond, so the added one keeps the wait above zero
          // near the deadline: with 0.4 ms left it waits 1 ms instead of spinning, and with
          // seconds left it waits 201 ms.
          told = notice->Wait(
              std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                       std::chrono::duration_cast<std::chrono::milliseconds>(kStatusPause)) +
              std::chrono::milliseconds(1));
          if (!framesOnly) status.Refresh();
        }
      } else {
        std::this_thread::sleep_for(kPollPause);
        if (!framesOnly) status.Refresh();
      }
      continue;
    }
    // The live line has no newline of its own, so it must be erased before an action is printed or
    // the two would run together.
    status.Clear();
    // Asks the host directly, and before the action is printed, so that the first frame is already
    // called "frame taken". Once framesOnly is set it stays set and the question is not repeated.
    if (!framesOnly && code == kActionFingerPlaced && FramesNotExamined(status.Ask())) {
      framesOnly = true;
      out << kFramesNotExamined << std::endl;
    }
    out << "action " << code << ": " << (framesOnly ? FrameActionName(code) : ActionName(code));
    if (code == kActionImage) {
      int32_t width = 0;
      int32_t height = 0;
      ImageSize(client, handle, size, width, height);
      // The counter is raised while the name is built, so numbering starts at 1: finger-1.png, or
      // frame-1.png when frames are not examined.
      const std::string path =
          (std::filesystem::path(options.outFolder) /
           ((framesOnly ? "frame-" : "finger-") + std::to_string(++saved) + ".png"))
              .string();
      // The view is cut to the buffer's length because `size` is the host's number and could
      // exceed what was received here.
      const bool written =
          WriteGreyPng(path,
                       std::span<const uint8_t>(buffer).first(
                           static_cast<std::size_t>(std::min(size, kImageBufferSize))),
                       width, height);
      out << ", " << width << " x " << height << (written ? " saved as " : " NOT saved to ")
          << path;
    }
    out << std::endl;
    // Asks for the next finger only after a lift, and not when the wanted number of images has
    // been reached.
    if (code == kActionFingerLifted && saved < options.images && !framesOnly)
      out << "waiting for finger" << std::endl;
  }
  status.Clear();
  // Asked while the handle is still open, although it is printed only if images are missing.
  const std::string verdict = status.Ask();
  client.StopCapture(handle, ret);
  client.CloseReader(handle, ret);
  if (saved < options.images) {
    out << "timed out after " << options.timeout.count() << " s with " << saved << " of "
        << options.images << " images" << std::endl;
    // Advice about the last finger takes precedence; when this is empty the verdict itself is put
    // into words.
    const std::string last = LastFingerAdvice(verdict);
    if (!verdict.empty()) {
      out << "the host's last verdict: " << verdict << " ("
          << (last.empty() ? VerdictAdvice(verdict) : "the last finger: " + last) << ")"
          << std::endl;
    }
    return 1;
  }
  out << saved << " images in " << std::filesystem::absolute(options.outFolder).string()
      << std::endl;
  return 0;
}

// Prints one line per information item. An item without a reply is shown with the host's answer
// and does not change the exit code; only a missing reader returns 1.
int RunStatus(const Options& options, ClientInterface& client, std::ostream& out,
              ActionNotice* notice) {
  const int32_t handle = WaitForReader(client, notice, kNoReaderAfter);
  if (handle <= 0) {
    out << "no reader connected (the host answered " << handle << ")" << std::endl;
    return 1;
  }
  out << "reader open, handle " << handle << std::endl;
  const bool every = options.command == "info";
  // `binary` marks replies that are raw bytes and not text. The parameter block and the device ids
  // have layouts of their own below; other binary items show their first byte.
  struct Row {
    int32_t item;
    const char* name;
    bool binary;
  };
  std::vector<Row> items = {
      {kInfoProductName, "product", false},
      {kInfoManufacturerName, "manufacturer", false},
      {kInfoReaderCount, "readers", false},
      {kInfoParamsOk, "parameter block ok", false},
      {kInfoCanvasWidth, "image width", false},
      {kInfoCanvasHeight, "image height", false},
      {kInfoEepromText, "EEPROM text", false},
      {kInfoDeviceIds, "vendor:product", true},
      {kInfoSensorExposure, "sensor exposure", true},
      {kInfoSupportAuxDevice, "auxiliary device", true},
  };
  if (every) {
    items.insert(items.end(), {{kInfoConstantTwo, "constant", false},
                               {kInfoResolution, "resolution (dpi)", false},
                               {kInfoParamBlock, "parameter block", true},
                               {kInfoLastVerdict, "last verdict", false}});
  }
  for (const auto& i : items) {
    const Item reply = ReadItem(client, handle, i.item);
    out << "  " << i.name << " (item " << i.item << "): ";
    if (reply.result <= 0) {
      out << "no reply (the host answered " << reply.result << ")" << std::endl;
    } else if (i.item == kInfoParamBlock && reply.result >= 30) {
      // Fifteen 16-bit words, low byte first, which is why 30 bytes are required: the bytes 0x2C
      // 0x01 print as 300. A shorter reply falls to the binary branch and shows one byte.
      for (std::size_t w = 0; w < 15; ++w)
        out << (w > 0 ? " " : "") << (reply.bytes[2 * w] | (reply.bytes[2 * w + 1] << 8));
      out << std::endl;
    } else if (i.item == kInfoDeviceIds && reply.result >= 4) {
      // Two ids of at most four hex digits, a colon and the end mark take 10 characters. The bytes
      // 34 12 78 56 (hex) print as 1234:5678.
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04x:%04x", reply.bytes[0] | (reply.bytes[1] << 8),
                    reply.bytes[2] | (reply.bytes[3] << 8));
      out << ids << std::endl;
    } else if (i.binary) {
      // Without the cast the byte would be printed as a character.
      out << static_cast<int>(reply.bytes[0]) << std::endl;
    } else {
      out << reply.text() << std::endl;
    }
  }
  return 0;
}

namespace {

// Whatever is neither capture nor status goes to RunTechnician; ParseOptions has already refused
// words that are no command.
int RunCommand(const Options& options, ClientInterface& client, std::ostream& out,
               ActionNotice* notice) {
  if (options.command == "capture") return RunCapture(options, client, out, notice);
  if (options.command == "status") return RunStatus(options, client, out, notice);
  return RunTechnician(options, client, out, notice);
}

}  // namespace

int Run(const Options& options, std::ostream& out, std::ostream& err) {
  if (options.emulate) {
    if (!options.scene.fingerFile.empty()) {
      std::string error;
      // The file is tried before the session exists, so a bad one ends the command with 2 before a
      // host is started or an EEPROM file is written.
      const auto image = emulator::LoadFingerImage(options.scene.fingerFile, error);
      // The order matters: the image is looked into only when it was loaded, and the message below
      // tells the two failures apart in the same way.
      if (!image || !emulator::FingerprintFromImage(*image)) {
        err << "sivrekctl: cannot place the finger: "
            << (image ? options.scene.fingerFile + " is smaller than 32 x 32 pixels" : error)
            << std::endl;
        return 2;
      }
    }
    // A local object on purpose: its destructor saves the EEPROM after the command has finished,
    // whatever exit code the command returned.
    EmulatedSession session(options, out);
    return RunCommand(options, session.client(), out, nullptr);
  }
  try {
    // Connecting throws ClientError on failure, so it has to be inside the try block, like the
    // calls made by the command.
    DbusClient client(options.sessionBus ? Bus::kSession : Bus::kSystem);
    if (options.log) {
      int32_t ret = 0;
      client.OpenLogger(1, ret);
      // The daemon's state folder: its own under systemd, else where it would put it.
      const std::string where = options.sessionBus ? LogPathIn(DefaultLogFolder())
                                                   : "/var/lib/sivrek/" + std::string(kLogFileName);
      // Only an answer of exactly 1 counts as a log being written. The path shown is worked out
      // here and not asked from the daemon.
      if (ret == 1) {
        out << "diagnostic log: on, written by sivrekd to " << where << std::endl;
      } else {
        out << "diagnostic log: switched on, but sivrekd cannot write it (" << where
            << ", unless sivrekd was given --log-dir): it is NOT being written; the journal says "
               "why (journalctl -u sivrekd)"
            << std::endl;
      }
    }
    // The same object is passed twice, as the client to call and as the notice to wait on.
    return RunCommand(options, client, out, &client);
  } catch (const ClientError& e) {
    // Catches a failure at any point of the command, also in the middle of a capture; the code
    // comes from where the error was thrown.
    err << "sivrekctl: " << e.what() << std::endl;
    return e.exitCode();
  }
}

}  // namespace sivrek::tools
