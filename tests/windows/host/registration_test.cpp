// The command-line switches and the registrar's scripts, on Windows (run under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/windows/command_line.h"
#include "host/windows/reader_backend.h"
#include "host/windows/registrar.h"
#include "host/windows/usage.h"
#include "host/windows/version.h"

namespace sivrek::windows {
namespace {

// One row of the switch table. The two results come from separate lookups over the same raw line,
// so a row can expect a registration and the service switch together, as "/Service /RegServer"
// does.
struct SwitchCase {
  const wchar_t* line;
  Registration registration;
  bool service;
};

TEST(CommandLineTest, SwitchesAsTheHostScansThem) {
  // The rows fix the matching rules: '-' and '/' both start a switch, case is ignored, a space or
  // a tab may come before it, and the name must match whole, so /RegServerX is nothing. With two
  // registration switches the first one wins, and a bare RegServer without a prefix does not
  // count.
  const SwitchCase cases[] = {
      {L"Sivrek.exe -regserver", Registration::kRegServer, false},
      {L"Sivrek.exe /RegServer", Registration::kRegServer, false},
      {L"Sivrek.exe /REGSERVER", Registration::kRegServer, false},
      {L"Sivrek.exe /RegServerX", Registration::kNone, false},
      {L"Sivrek.exe /Service /RegServer", Registration::kRegServer, true},
      {L"Sivrek.exe /Service", Registration::kNone, true},
      {L"Sivrek.exe -service", Registration::kNone, true},
      {L"Sivrek.exe /ServiceX", Registration::kNone, false},
      {L"Sivrek.exe /UnregServer", Registration::kUnregServer, false},
      {L"Sivrek.exe /UnregServerPerUser", Registration::kUnregServerPerUser, false},
      {L"Sivrek.exe\t-RegServerPerUser", Registration::kRegServerPerUser, false},
      {L"Sivrek.exe /RegServerPerUser /UnregServer", Registration::kRegServerPerUser, false},
      {L"Sivrek.exe -Embedding", Registration::kNone, false},
      {L"Sivrek.exe /Automation", Registration::kNone, false},
      {L"Sivrek.exe", Registration::kNone, false},
      {L"\"C:\\my-dir\\Sivrek.exe\" /regserver", Registration::kRegServer, false},
      {L"Sivrek.exe RegServer", Registration::kNone, false},
  };
  for (const SwitchCase& c : cases) {
    // A failing row is identified by its length in characters, for example 19 for "Sivrek.exe
    // /Service".
    SCOPED_TRACE(testing::Message() << "line " << static_cast<int>(std::wcslen(c.line)));
    EXPECT_EQ(FindRegistration(c.line), c.registration);
    EXPECT_EQ(HasSwitch(c.line, L"Service"), c.service);
  }
}

TEST(CommandLineTest, EmulatorSwitchValue) {
  EXPECT_EQ(SwitchValue(L"Sivrek.exe /Emulator:camera", L"Emulator"), L"camera");
  // Either ':' or '=' separates name from value, and the value stops at the next space, so "
  // -Embedding" is not part of it.
  EXPECT_EQ(SwitchValue(L"Sivrek.exe -emulator=usb2 -Embedding", L"Emulator"), L"usb2");
  // A switch without a separator yields no value at all, as does a longer name that merely starts
  // with Emulator.
  EXPECT_FALSE(SwitchValue(L"Sivrek.exe /Emulator", L"Emulator"));
  EXPECT_FALSE(SwitchValue(L"Sivrek.exe /EmulatorX:usb1", L"Emulator"));
}

// Widens each byte to one wchar_t without decoding, which is right only for ASCII scripts. A file
// that cannot be opened gives an empty string, not an error.
std::wstring ReadScript(const char* name) {
  std::ifstream in(std::string(SIVREK_HOST_WINDOWS_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  return std::wstring(bytes.begin(), bytes.end());
}

// Values put in for %APPID% and %MODULE% in the scripts. The module path carries its own quotes
// because it contains a space, and they must survive into the LocalServer32 value.
const Replacements kReplacements = {{L"APPID", L"{7B3E9C04-AD61-4F2B-9E85-C41D76A0B3F9}"},
                                    {L"MODULE", L"\"C:\\Program Files\\Sivrek\\Sivrek.exe\""}};

// The executable's version resource (this test program carries the host's resources) holds the
// project's version, and /Version and /? tell the same one.
TEST(VersionTest, ResourceSwitchesAndUsage) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  // A size of 0 means no version resource was found, so nothing further can be read.
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
  // VerQueryValueW returns pointers into info, so the vector must stay alive and unresized while
  // fixed and text are used.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word holds the major number and the low word the minor: 2.5 would be 0x00020005.
  EXPECT_EQ(fixed->dwFileVersionMS,
            static_cast<DWORD>(SIVREK_VERSION_MAJOR << 16 | SIVREK_VERSION_MINOR));
  // The patch number sits in the high word, so the fourth part of the version must be 0.
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(SIVREK_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), SIVREK_VERSION_WIDE);
  // The literals are joined at compile time, which needs SIVREK_VERSION_WIDE to be a wide string
  // literal.
  EXPECT_EQ(VersionText(), L"Sivrek " SIVREK_VERSION_WIDE L"\n");

  for (const wchar_t* line : {L"Sivrek.exe /?", L"Sivrek.exe -help", L"Sivrek.exe /HELP"}) {
    EXPECT_TRUE(WantsUsage(line)) << line;
  }
  for (const wchar_t* line : {L"Sivrek.exe", L"Sivrek.exe /Service", L"Sivrek.exe /Helpful"}) {
    EXPECT_FALSE(WantsUsage(line)) << line;
  }
  const std::wstring usage = UsageText();
  for (const wchar_t* word : {L"/Service", L"/RegServer", L"/UnregServer", L"/RegServerPerUser",
                              L"/UnregServerPerUser", L"/Emulator:", L"/Version", L"/Help"}) {
    EXPECT_NE(usage.find(word), std::wstring::npos) << word;
  }
}

TEST(RegistrarTest, ParsesTheClassScript) {
  std::vector<RegistryScript> scripts;
  std::wstring error;
  ASSERT_TRUE(ParseRegistryScript(ReadScript("fpdevctl.rgs"), kReplacements, scripts, error))
      << std::string(error.begin(), error.end());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].root, L"HKCR");
  // Keys are then taken by position, so this must stop the test before index 2 is read. Adding or
  // reordering top-level keys in the script means changing both.
  ASSERT_EQ(scripts[0].keys.size(), 3u);
  const ScriptKey& clsid = scripts[0].keys[2];
  EXPECT_EQ(clsid.flag, ScriptKey::Flag::kNoRemove);
  ASSERT_EQ(clsid.keys.size(), 1u);
  const ScriptKey& ours = clsid.keys[0];
  EXPECT_EQ(ours.flag, ScriptKey::Flag::kForceRemove);
  EXPECT_EQ(ours.name, L"{6E1D4A70-92C3-4F15-A8B2-3D7C05E91F48}");
  EXPECT_EQ(ours.defaultValue.text, L"FpDevCtl Class");
  // Named values are held apart from the key's default value, so AppID is the only entry here.
  ASSERT_EQ(ours.values.size(), 1u);
  EXPECT_EQ(ours.values[0].name, L"AppID");
  EXPECT_EQ(ours.values[0].text, L"{7B3E9C04-AD61-4F2B-9E85-C41D76A0B3F9}");
  // The subkeys may come in any order. LocalServer32 has to be present, while Programmable is
  // checked only if it occurs.
  bool sawServer = false;
  for (const ScriptKey& key : ours.keys) {
    if (key.name == L"LocalServer32") {
      sawServer = true;
      EXPECT_EQ(key.defaultValue.text, L"\"C:\\Program Files\\Sivrek\\Sivrek.exe\"");
    }
    if (key.name == L"Programmable") {
      EXPECT_EQ(key.flag, ScriptKey::Flag::kForceRemove);
    }
  }
  EXPECT_TRUE(sawServer);
}

TEST(RegistrarTest, RejectsMalformedScripts) {
  // In order: an unclosed quote, an unclosed brace, an unknown value type, a placeholder with no
  // replacement, and an unknown root.
  const wchar_t* bad[] = {
      L"HKCR { Key = s 'unterminated }", L"HKCR { Key { ", L"HKCR { Key = x 'y' }",
      L"HKCR { Key = s '%UNKNOWN%' }",   L"HKXX { Key }",
  };
  for (const wchar_t* text : bad) {
    std::vector<RegistryScript> scripts;
    std::wstring error;
    const bool parsed = ParseRegistryScript(text, kReplacements, scripts, error);
    // A root that names no hive parses but cannot be applied.
    if (parsed) {
      EXPECT_EQ(RegisterScript(scripts, ClassesRoot::kPerUser), E_INVALIDARG);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

bool KeyExists(HKEY root, const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Reads a string value; a null name means the key's default value. An absent value, one of another
// type and one too long for the buffer all come back as "<missing>".
std::wstring ValueOf(HKEY root, const wchar_t* path, const wchar_t* name) {
  wchar_t buffer[512] = {};
  // The size is in bytes: 1024 less 2 leaves the last character zero.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

// A script under a test key of the current user: ForceRemove replaces a key as a whole, NoRemove
// keeps a key (and what others put in it) on removal while its named values go.
TEST(RegistrarTest, AppliesAndRemovesWithTheKeyFlags) {
  const std::wstring text =
      L"HKCU { NoRemove 'Software' { NoRemove SivrekRegistrarTest {"
      L"  val Mine = s '%APPID%'\n"
      L"  Ours = s 'default' { Sub = d '7' }\n"
      L"  ForceRemove Fresh = s 'new' { Kept = s 'k' }\n"
      L"} } }";
  // Clears what an interrupted run may have left; the key is usually absent, so the result is not
  // checked.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest");
  HKEY key = nullptr;
  // Planted before registering, and missing from the script, so its disappearance shows that
  // ForceRemove deleted Fresh before writing it anew.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Fresh\\Stale", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Stands for another program's key: the script doesn't name it, so it must outlive the removal.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Others", 0, nullptr,
                            0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  std::vector<RegistryScript> scripts;
  std::wstring error;
  ASSERT_TRUE(ParseRegistryScript(text, kReplacements, scripts, error));
  ASSERT_EQ(RegisterScript(scripts, ClassesRoot::kMachine), S_OK);
  const wchar_t* base = L"Software\\SivrekRegistrarTest";
  EXPECT_EQ(ValueOf(HKEY_CURRENT_USER, base, L"Mine"), L"{7B3E9C04-AD61-4F2B-9E85-C41D76A0B3F9}");
  EXPECT_EQ(ValueOf(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Ours", nullptr),
            L"default");
  DWORD number = 0;
  DWORD size = sizeof number;
  // The type filter makes this fail if the 'd' value was stored as the string "7" instead of a
  // DWORD.
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Ours\\Sub", nullptr,
                         RRF_RT_REG_DWORD, nullptr, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 7u);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Fresh\\Stale"));
  EXPECT_EQ(ValueOf(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Fresh\\Kept", nullptr),
            L"k");

  ASSERT_EQ(UnregisterScript(scripts, ClassesRoot::kMachine), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Others"));
  EXPECT_EQ(ValueOf(HKEY_CURRENT_USER, base, L"Mine"), L"<missing>");
  // Ours carries no flag, so removal takes it together with its subkey Sub.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Ours"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\SivrekRegistrarTest\\Fresh"));
  // Removing again finds nothing to remove, and that is no failure.
  EXPECT_EQ(UnregisterScript(scripts, ClassesRoot::kMachine), S_OK);
  // NoRemove kept the base key and Others, so the test has to delete them itself.
  RegDeleteTreeW(HKEY_CURRENT_USER, base);
  RegDeleteKeyW(HKEY_CURRENT_USER, base);
}

}  // namespace
}  // namespace sivrek::windows

namespace sivrek::windows {
namespace {

// The emulator kind: the switch first, else HKLM\Software\Sivrek Emulator; a name that is no
// kind chooses none and says so.
TEST(ReaderChoiceTest, SwitchThenSettingsValue) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Sivrek", 0, nullptr, 0,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The first check needs the setting absent. A value already on the machine is deleted and not
  // restored.
  RegDeleteValueW(key, L"Emulator");
  std::wstring error;
  EXPECT_FALSE(ChosenEmulator(L"Sivrek.exe -Embedding", error));
  // Choosing no emulator is a normal outcome and must leave the error empty, unlike an unknown
  // name.
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(ChosenEmulator(L"Sivrek.exe /Emulator:usb2", error), ReaderKind::UsbKind2);
  // An array rather than a pointer, so that sizeof counts the terminator REG_SZ needs: 10
  // characters, 20 bytes.
  const wchar_t composite[] = L"Composite";
  ASSERT_EQ(RegSetValueExW(key, L"Emulator", 0, REG_SZ, reinterpret_cast<const BYTE*>(composite),
                           sizeof composite),
            ERROR_SUCCESS);
  EXPECT_EQ(ChosenEmulator(L"Sivrek.exe -Embedding", error), ReaderKind::CompositeCamera);
  // The registry still says Composite here, so this shows the switch overriding it.
  EXPECT_EQ(ChosenEmulator(L"Sivrek.exe -emulator=camera", error), ReaderKind::Camera);
  // An unknown name in the switch does not fall back to the Composite setting, and the error
  // quotes the name.
  EXPECT_FALSE(ChosenEmulator(L"Sivrek.exe /Emulator:floppy", error));
  EXPECT_NE(error.find(L"floppy"), std::wstring::npos);
  RegDeleteValueW(key, L"Emulator");
  RegCloseKey(key);
}

}  // namespace
}  // namespace sivrek::windows
